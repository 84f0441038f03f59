// The start-up banner's content and frame.
#include <gtest/gtest.h>

#include <sstream>

#include "ops/banner.h"

namespace todo::ops {
namespace {

// Renders the banner from fixed values and checks its text, its frame and the choice of colour.
// Frame widths are compared in characters, not bytes: columns skips UTF-8 continuation bytes
// (10xxxxxx), so the two bytes c3 a9 count as one.
size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Banner, ShowsTheServiceAndFramesEveryLineAlike) {
  BannerInfo info;
  info.version = "1.0.0";
  info.address = "0.0.0.0";
  info.port = 8000;
  info.handlers = 18;
  info.pid = 4242;
  std::string text = renderBanner(info, /*colour=*/false);
  for (const char* part :
       {"todo-api v1.0.0", "http://127.0.0.1:8000", "(bound on host 0.0.0.0 and port 8000)",
        "handlers  18", "processes 1", "prefork   disabled", "pid       4242"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  // Zero means not measured yet; the first line sets the width for the rest. The plain rendering
  // is measured because colour escapes would count as columns.
  size_t width = 0;
  int count = 0;
  while (std::getline(lines, line)) {
    if (width == 0) width = columns(line);
    EXPECT_EQ(columns(line), width) << line;
    ++count;
  }
  EXPECT_EQ(count, 8);

  EXPECT_NE(renderBanner(info, /*colour=*/true).find("\x1b["), std::string::npos);
}

// An unset terminal type does not prevent colour, nor does "0" as the second argument.
TEST(Banner, ColourIsOffForDumbTerminalsNoColorAndPipes) {
  EXPECT_TRUE(bannerWantsColour("xterm", nullptr, true));
  EXPECT_TRUE(bannerWantsColour(nullptr, "0", true));
  EXPECT_FALSE(bannerWantsColour("dumb", nullptr, true));
  EXPECT_FALSE(bannerWantsColour("xterm", "1", true));
  EXPECT_FALSE(bannerWantsColour("xterm", nullptr, false));
}

}  // namespace
}  // namespace todo::ops
