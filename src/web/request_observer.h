// RequestObserver: what sees every request the server answers, beside the
// answer itself: the request metrics and the access log. The server calls
// each observer on the connection's I/O thread, in the order they were
// given; an observer must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/context.h"

namespace todo::web {

// One answer, as the server gives it.
struct AnsweredRequest {
  const Context& ctx;  // the request and the answer; views valid during the call only
  int status = 0;
  uint64_t bodyBytes = 0;  // body bytes of the answer as sent
  size_t ioThread = 0;
  // Routed: the route table answered (or its middleware); otherwise the
  // server refused the request before routing (too large, late, malformed,
  // over the connection limit).
  bool routed = false;
  bool headRead = false;                   // a request head was read for this answer
  std::chrono::nanoseconds sinceHead{0};   // from reading the head (see timesFromHead())
  std::chrono::nanoseconds sinceRoute{0};  // from routing, when routed
  // The request's id (see RequestId), which the answer carries in
  // X-Request-Id; empty unless some observer wantsRequestId().
  std::string_view requestId{};
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // A request was read whole and goes to the route table.
  virtual void routing(size_t ioThread) = 0;
  // Its answer, or the server's refusal, is about to be sent.
  virtual void answered(const AnsweredRequest& answer) = 0;
  // Whether answered() reads sinceHead: the server reads the clock as each
  // head comes in only when some observer does.
  virtual bool timesFromHead() const { return false; }
  // Whether answered() reads requestId: the server gives each request an
  // id, and sends it back in the answer's X-Request-Id, only when some
  // observer does (the access log), so that without one every answer stays
  // as it was.
  virtual bool wantsRequestId() const { return false; }
};

}  // namespace todo::web
