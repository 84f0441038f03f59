// The answer's head as the server writes it from a handler's Context,
// without a socket: what the server writes itself wins over the handler.
#include "web/answer_head.h"

#include <gtest/gtest.h>

#include <string>

namespace todo::web {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string headOf(const Context& ctx, AnswerFraming framing = {}) {
  framing.date = kDate;
  std::string out = "kept:";
  writeAnswerHead(out, ctx, framing);
  EXPECT_EQ(out.rfind("kept:", 0), 0u) << "appends";
  return out.substr(5);
}

TEST(AnswerHead, StatusLineNosniffLengthTypeDateAndConnection) {
  struct Case {
    int code;
    std::string body;
    AnswerFraming framing;
    std::string head;
  };
  const Case cases[] = {
      {200,
       "hi",
       {},
       "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n"
       "Content-Length: 2\r\nDate: " +
           std::string(kDate) + "\r\n\r\n"},
      // An empty body has no type to name, but still its length.
      {404,
       "",
       {.closeAfter = true},
       "HTTP/1.1 404 Not Found\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\nDate: " +
           std::string(kDate) + "\r\nConnection: close\r\n\r\n"},
      // No body, no length: 1xx, 204 and 304 carry none whatever was set.
      {204,
       "ignored",
       {.http10 = true},
       "HTTP/1.1 204 No Content\r\nX-Content-Type-Options: nosniff\r\nDate: " + std::string(kDate) +
           "\r\nConnection: keep-alive\r\n\r\n"},
      {304,
       "",
       {},
       "HTTP/1.1 304 Not Modified\r\nX-Content-Type-Options: nosniff\r\nDate: " +
           std::string(kDate) + "\r\n\r\n"},
      // A code the library has no reason phrase for goes without one.
      {299,
       "",
       {},
       "HTTP/1.1 299 \r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\nDate: " +
           std::string(kDate) + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.Status(c.code).Send(c.body);
    EXPECT_EQ(headOf(ctx, c.framing), c.head) << c.code;
  }
}

TEST(AnswerHead, HandlerHeadersKeptExceptWhatTheServerWritesItself) {
  Context ctx;
  ctx.Status(201).Send("{}");
  ctx.Set("Content-Type", "application/json");
  ctx.Set("X-Split", "a\r\nSet-Cookie: evil\nz");
  ctx.Set("x-content-type-options", "sniff");  // the server's own, written once
  for (const char* own : {"Content-Length", "date", "Transfer-Encoding", "CONNECTION"}) {
    ctx.Set(own, "from the handler");
  }
  EXPECT_EQ(headOf(ctx, {.closeAfter = true}),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
            "X-Split: a  Set-Cookie: evil z\r\nX-Content-Type-Options: nosniff\r\nContent-Length: "
            "2\r\nDate: " +
                std::string(kDate) + "\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace todo::web
