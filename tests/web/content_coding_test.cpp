// Content codings undone as the server does before routing: the order they
// were applied in, the size limit, and the lists refused outright.
#include "web/content_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/coded_body.h"

namespace todo::web {
namespace {

using testing::brotli;
using testing::deflateWith;
using Step = ContentDecoder::Step;

constexpr size_t kLimit = 4 << 20;

TEST(ContentCoding, UndoesTheCodingsLastAppliedFirst) {
  const std::string json = R"({"title":"squeezed"})";
  struct Case {
    std::string_view encoding;
    std::string body;
  };
  const Case cases[] = {
      {"gzip", deflateWith(json, 31)},
      {"GZIP", deflateWith(json, 31) + deflateWith("", 31)},  // two gzip members
      {"deflate", deflateWith(json, 15)},
      {"deflate", deflateWith(json, -15)},  // raw deflate, as some clients send it
      {"br", brotli(json)},
      {"brotli", brotli(json)},
      // Listed in the order applied: brotli first, then gzip over it.
      {"br, gzip", deflateWith(brotli(json), 31)},
      {"deflate,br", brotli(deflateWith(json, 15))},
      {"identity", json},
      {"", json},
      {"gzip, identity, gzip, gzip, gzip",
       deflateWith(deflateWith(deflateWith(deflateWith(json, 31), 31), 31), 31)},
  };
  for (const Case& c : cases) {
    DecodedBody d = decodeContent(c.encoding, c.body, kLimit);
    ASSERT_EQ(d.step, Step::kDone) << c.encoding << ": " << d.failure;
    EXPECT_EQ(d.body, json) << c.encoding;
  }
  const std::string gz = deflateWith(json, 31);
  const Case broken[] = {
      {"gzip", json},
      {"gzip", ""},
      {"gzip", gz.substr(0, gz.size() - 6)},
      {"gzip", gz + "junk"},
      {"deflate", "not deflate at all"},
      {"br", json},
      {"br", brotli(json) + "junk"},
      {"gzip, br", deflateWith(brotli(json), 31)},  // undone in the wrong order
  };
  for (const Case& c : broken) {
    DecodedBody d = decodeContent(c.encoding, c.body, kLimit);
    EXPECT_EQ(d.step, Step::kFailed) << c.encoding;
    EXPECT_FALSE(d.failure.empty()) << c.encoding;
  }
}

TEST(ContentCoding, RefusesUnknownCodingsAndLongStacks) {
  const std::vector<std::vector<std::string_view>> refused = {
      {"x-evil"},
      {"gzip, compress"},
      {"gzip", "zstd"},  // a second header line counts as much as the first
      {"gzip, gzip, gzip, gzip, gzip"},
      {"gzip, gzip, gzip", "br, br"},
  };
  for (const auto& lines : refused) {
    CodingList list = parseContentCodings(lines);
    EXPECT_FALSE(list.refusal.empty()) << lines[0];
    EXPECT_TRUE(list.undo.empty()) << lines[0];
  }
  const std::vector<std::string_view> split = {"deflate", "br"};
  CodingList list = parseContentCodings(split);
  ASSERT_TRUE(list.refusal.empty());
  EXPECT_EQ(list.undo, (std::vector{ContentCoding::kBrotli, ContentCoding::kDeflate}));
}

TEST(ContentCoding, StopsAsSoonAsALayerPassesTheLimit) {
  const std::string zeros(1 << 20, '\0');
  // A 1 GiB gzip bomb: the same 1 MiB member a thousand times over.
  const std::string member = deflateWith(zeros, 31);
  std::string gzipBomb;
  for (int i = 0; i < 1024; ++i) gzipBomb += member;
  const std::string bombs[][2] = {
      {"gzip", gzipBomb},
      {"br", brotli(zeros, 1024)},
      {"deflate", deflateWith(zeros, 15, 64)},  // 64 MiB in one stream
      // A small outer layer over an inner one that passes the limit.
      {"deflate, gzip", deflateWith(deflateWith(zeros, 15, 8), 31)},
  };
  for (const auto& [encoding, body] : bombs) {
    ASSERT_LT(body.size(), kLimit) << encoding;
    const std::string_view lines[] = {encoding};
    ContentDecoder decoder(parseContentCodings(lines).undo, body, kLimit);
    Step step = Step::kMore;
    while (step == Step::kMore) {
      step = decoder.step(std::chrono::microseconds(500));
    }
    EXPECT_EQ(step, Step::kTooLarge) << encoding;
    // It never held much more than the limit, and it stopped there.
    EXPECT_LT(decoder.held(), 3 * kLimit) << encoding;
  }
  // Exactly at the limit is still fine.
  DecodedBody d = decodeContent("gzip", deflateWith(std::string(kLimit, ' '), 31), kLimit);
  ASSERT_EQ(d.step, Step::kDone);
  EXPECT_EQ(d.body.size(), kLimit);
}

}  // namespace
}  // namespace todo::web
