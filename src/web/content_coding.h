// Content codings of request bodies (Content-Encoding): gzip, deflate and
// Brotli, undone before the request is routed, in small steps, so that no
// body holds the I/O thread that decodes it for more than a moment.
//
// What a stranger's coded body may cost is bounded before any work is done:
// at most kMaxContentCodings codings, each layer's output (the decoded body
// and every layer between) at most the body limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace todo::web {

enum class ContentCoding : uint8_t { kGzip, kDeflate, kBrotli };

// Clients apply one coding, two when a proxy adds its own; four leaves room
// for that and still keeps the work a body can ask for to four times the
// body limit.
inline constexpr size_t kMaxContentCodings = 4;

// What the server decodes, for the Accept-Encoding of a 415 answer.
inline constexpr std::string_view kReadCodings = "gzip, deflate, br";

// The codings of the Content-Encoding lines of a request, in the order they
// are to be undone: the last one listed was applied last (RFC 9110, 8.4), so
// it comes first. "identity" and empty items stand for no coding. Letter
// case is ignored, blanks around items allowed; "brotli" is read as "br".
struct CodingList {
  std::vector<ContentCoding> undo;
  // Why the list is refused (415): an unknown coding or too many; empty
  // when the list is usable.
  std::string refusal;
};
CodingList parseContentCodings(std::span<const std::string_view> headerLines);

// Undoes a list of codings, one layer after the other, a step at a time.
class ContentDecoder {
 public:
  enum class Step {
    kMore,      // call step() again
    kDone,      // take() the decoded body
    kFailed,    // the body is not what its codings say (failure())
    kTooLarge,  // a layer would pass `limit` bytes; decoding stopped there
  };

  // `body` is the coded body, given up to the decoder.
  ContentDecoder(std::vector<ContentCoding> undo, std::string body, size_t limit);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes for about `slice` of time, at least one bounded piece (64 KiB
  // in, 64 KiB out at most).
  Step step(std::chrono::microseconds slice);
  // Runs step() until the end; for callers off the I/O threads.
  Step run();

  // The bytes the decoder holds now (input and output of the current
  // layer), for counting against a budget.
  size_t held() const;
  std::string take() { return std::move(in_); }
  const std::string& failure() const { return failure_; }

  // One layer's state (content_coding.cpp).
  class Layer;

 private:
  Step piece();
  Step finishLayer();

  std::vector<ContentCoding> undo_;
  size_t next_ = 0;  // the layer being undone
  std::string in_;   // its input; the decoded body once all are done
  std::string out_;  // its output so far
  const size_t limit_;
  std::unique_ptr<Layer> layer_;
  std::string failure_;
};

// The whole of decoding in one call, for callers off the I/O threads (tools,
// tests): the decoded body, or why not.
struct DecodedBody {
  ContentDecoder::Step step = ContentDecoder::Step::kDone;
  std::string body;     // kDone
  std::string failure;  // kFailed, or the refusal of the list
};
DecodedBody decodeContent(std::string_view contentEncoding, std::string body, size_t limit);

}  // namespace todo::web
