// The id that ties a request to its access log line, and that the answer
// carries back in X-Request-Id while the access log is on: the caller's own
// X-Request-Id when well formed, else the trace id of a valid W3C
// traceparent, else 128 random bits in hex.
#pragma once

#include <cstddef>
#include <string_view>

#include "web/context.h"

namespace todo::web {

// An X-Request-Id is used when it is 1 to 128 characters of A-Z a-z 0-9 and
// ". _ : -" (anything else could forge or break a log line or a header).
bool wellFormedRequestId(std::string_view id);

// The trace id of a W3C traceparent header ("00-<32 hex>-<16 hex>-<2 hex>"):
// lower-case hex, trace and parent ids not all zeros, version not "ff";
// a version above 00 may carry more fields after a "-". Empty when the
// header is not such a value.
std::string_view traceIdOf(std::string_view traceparent);

// 128 random bits in hex, from a generator of the calling thread's own.
std::string_view generatedRequestId(char (&buffer)[32]);

// One request's id, held by value (the request's views end with it).
class RequestId {
 public:
  static constexpr size_t kMaxSize = 128;
  // The id of the request in `ctx`; with `headRead` false (no head was read
  // for the answer) a generated one.
  static RequestId Of(const Context& ctx, bool headRead);

  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[kMaxSize]{};
  size_t size_ = 0;
};

}  // namespace todo::web
