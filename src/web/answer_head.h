// The head of an answer, written from what the handler left in its Context:
// the status line, the handler's headers except those the server writes
// itself from what it really sends (Content-Length, Date, Transfer-Encoding,
// Connection), a plain-text Content-Type for a body without one,
// X-Content-Type-Options: nosniff on every answer, then Content-Length, Date,
// X-Request-Id (when given) and Connection. Pure: no socket, no clock.
#pragma once

#include <string>
#include <string_view>

#include "web/context.h"

namespace todo::web {

// Whether an answer with this status carries a body (and a Content-Length).
inline bool bodyAllowed(int code) { return code >= 200 && code != 204 && code != 304; }

struct AnswerFraming {
  bool closeAfter = false;  // "Connection: close": the connection ends after this answer
  bool http10 = false;      // the request was HTTP/1.0 kept alive: say "keep-alive"
  std::string_view date{};  // the Date header's text
  // Sent back as X-Request-Id when not empty (see RequestId).
  std::string_view requestId{};
};

// Appends the head for the answer in `ctx` to `out`, "\r\n\r\n" included.
void writeAnswerHead(std::string& out, const Context& ctx, const AnswerFraming& framing);

// Appends one header line; CR and LF in handler-supplied text become blanks
// so that no value can start a header or an answer of its own.
void appendHeader(std::string& out, std::string_view name, std::string_view value);

}  // namespace todo::web
