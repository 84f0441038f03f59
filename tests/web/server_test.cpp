// The server over real loopback HTTP: framing, limits, keep-alive, and
// answers every client sees.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/http_client.h"
#include "web/app.h"

namespace todo::web {
namespace {

using todo::testing::HttpConnection;
using todo::testing::requestText;

// Largest body the server takes, in bytes: 4,194,304. The fixture sets no limit of its own, so
// this has to equal the default of ServerOptions; the body test sends exactly this many bytes and
// then one more.
constexpr size_t kBodyLimit = 4 * 1024 * 1024;

// Registered for both HEAD and GET, so a HEAD answer has the same text to take its Content-Length
// from.
HandlerResult welcomeMessage(Context& ctx) {
  ctx.Status(200).Send("Welcome 😊");
  return Done();
}

// Each test gets its own App listening on its own loopback port, so a connection one test spoils
// cannot disturb another.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Head("/", welcomeMessage);
    app_.Get("/", welcomeMessage);
    // Answers with the count instead of the body, so the 4 MiB tests can check that the body
    // arrived whole without sending it back.
    app_.Post("/size", [](Context& ctx) {
      ctx.Send(std::to_string(ctx.Body().size()));
      return Done();
    });
    app_.Post("/echo", [](Context& ctx) {
      ctx.Send(std::string(ctx.Body()));
      return Done();
    });
    // Sets neither status nor body: the plain answer is then 200 with Content-Length 0.
    app_.Get("/empty", [](Context&) { return Done(); });
    app_.Get("/json", [](Context& ctx) {
      ctx.Set("Content-Type", "application/json");
      ctx.Send("{}");
      return Done();
    });
    // Sends a text with a 204 on purpose; the test below checks that it never reaches the wire.
    app_.Get("/nocontent", [](Context& ctx) {
      ctx.Status(204).Send("must not be sent");
      return Done();
    });
    // Comes last, after every route is registered; the tests connect to the port it returns.
    port_ = todo::testing::startOnLoopback(app_);
  }

  App app_{ServerOptions{.ioThreads = 2}};
  uint16_t port_ = 0;
};

TEST_F(ServerTest, WelcomeAnswersCarryDateLengthAndTypeButNoServer) {
  HttpConnection conn(port_);
  auto get = conn.exchange(requestText("GET", "/"));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(get->body, "Welcome 😊");
  // Counts bytes, not characters: "Welcome " takes 8 and the emoji takes 4 in UTF-8, which makes
  // 12.
  EXPECT_EQ(get->header("Content-Length"), "12");
  EXPECT_EQ(get->header("Content-Type"), "text/plain; charset=utf-8");
  // regex_match has to cover the whole value, so extra text on either side fails too. Only the
  // shape of the date is checked, not the time it names.
  EXPECT_TRUE(std::regex_match(
      get->header("Date"),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << get->header("Date");
  EXPECT_FALSE(get->has("Server"));

  // HEAD: same headers, Content-Length of the GET body, no body bytes (the
  // next answer on the connection starts right after the head).
  auto head = conn.exchange(requestText("HEAD", "/"), /*headRequest=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "12");
  EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
  auto after = conn.exchange(requestText("GET", "/empty"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->header("Content-Length"), "0");
  EXPECT_FALSE(after->has("Content-Type"));  // no body, no default type
}

TEST_F(ServerTest, NoContentAnswersHaveNoBodyAndNoLength) {
  HttpConnection conn(port_);
  // Both requests go out together, so the JSON answer follows the 204 directly and any stray body
  // byte would stand in front of its status line.
  ASSERT_TRUE(conn.send(requestText("GET", "/nocontent") + requestText("GET", "/json")));
  // Read like a HEAD answer, because a 204 has no body and no length to wait for.
  auto r = conn.read(/*headRequest=*/true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->has("Content-Length"));
  EXPECT_FALSE(r->has("Content-Type"));
  auto json = conn.read();  // would fail to parse if the 204 had leaked a body
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->header("Content-Type"), "application/json");
  // The type set by the handler takes the place of the default text/plain; a second header beside
  // it would make this count 2.
  EXPECT_EQ(json->count("Content-Type"), 1u);
  EXPECT_EQ(json->body, "{}");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpConnection conn(port_);
  // Mixes the ways a request can end: no body, a counted body and a chunked one, whose chunks
  // "sec" and "ond" join to "second". Taking one byte too many or too few for any of them would
  // garble the request behind it.
  std::string batch = requestText("GET", "/json") +
                      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nfirst" +
                      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n" +
                      requestText("GET", "/");
  ASSERT_TRUE(conn.send(batch));
  for (const char* expected : {"{}", "first", "second", "Welcome 😊"}) {
    auto r = conn.read();
    ASSERT_TRUE(r.has_value()) << expected;
    EXPECT_EQ(r->body, expected);
  }
  // The connection is still usable.
  auto again = conn.exchange(requestText("GET", "/"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, HeadOfExactly4096BytesIsReadAndOneMoreIsRefused) {
  // Pads a request so that its head, request line and closing blank line included, is exactly
  // `size` bytes. The fixed parts take 32 and 4 bytes, so 4096 needs 4060 letters. A size below 36
  // would wrap the unsigned subtraction.
  auto headOfSize = [](size_t size) {
    std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  {
    HttpConnection conn(port_);
    auto r = conn.exchange(headOfSize(4096));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  HttpConnection conn(port_);
  auto r = conn.exchange(headOfSize(4097));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "Request Header Fields Too Large");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(conn.closedWithNothingMore());
}

TEST_F(ServerTest, BodiesUpTo4MiBAreReadAndLargerOnesRefused) {
  // Here the length is announced in the head, so an oversized body can be refused before it is
  // read.
  auto withLength = [](size_t n) {
    return "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  auto chunked = [](size_t n) {
    // Two chunks, so that only their sum crosses the limit.
    size_t first = n / 2;
    // Chunk sizes are written in hexadecimal. For one byte over the limit the chunks are 2,097,152
    // and 2,097,153 bytes, written as 200000 and 200001.
    auto hex = [](size_t v) {
      char buf[32];
      snprintf(buf, sizeof buf, "%zx", v);
      return std::string(buf);
    };
    return "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(first) +
           "\r\n" + std::string(first, 'c') + "\r\n" + hex(n - first) + "\r\n" +
           std::string(n - first, 'c') + "\r\n0\r\n\r\n";
  };
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the list needs a single one.
  for (auto make : {+withLength, +chunked}) {
    {
      HttpConnection conn(port_);
      auto r = conn.exchange(make(kBodyLimit));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::to_string(kBodyLimit));
    }
    HttpConnection conn(port_);
    conn.send(make(kBodyLimit + 1));  // the server may answer before all is sent
    auto r = conn.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Request Entity Too Large");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closedWithNothingMore());
  }
}

TEST_F(ServerTest, ChunkedBodiesArrivingByteByByteAreReadWhole) {
  // The last chunk and its end in pieces: the parser looks at a last chunk
  // again with the rest of the body, which must be there whole (an empty
  // body is nothing but the last chunk).
  for (const std::string body : {"0\r\n\r\n", "3;note=\"a b\"\r\nabc\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(body);
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (char c : body) {
      usleep(2000);  // each byte a read of its own
      ASSERT_TRUE(conn.send(std::string(1, c)));
    }
    auto r = conn.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // The 5-byte body is the lone last chunk, which echoes as nothing. The other one carries a
    // chunk extension with a quoted blank, which must not end up in the data.
    EXPECT_EQ(r->body, body.size() == 5 ? "" : "abc");
  }
}

TEST_F(ServerTest, UnparsableRequestsGet400AndClose) {
  // One fault in each: a request line without a target, a length that is no number, an unknown
  // version, a header without a colon, and a chunk size that is not hexadecimal. The last fault
  // shows up only after a valid head, while the body is being read.
  for (const std::string& raw :
       {std::string("HELLO\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n"),
        std::string("GET / HTTP/9.9\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n"),
        std::string(
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
    SCOPED_TRACE(raw);
    HttpConnection conn(port_);
    auto r = conn.exchange(raw);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    // The wording is left open here; only an empty text would fail.
    EXPECT_FALSE(r->body.empty());
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(conn.closedWithNothingMore());
  }
}

// A header value continued on the next line used to be read from a buffer
// that no longer existed by the time the handler ran; such heads are refused.
TEST_F(ServerTest, FoldedHeaderLinesGet400AndTheServerGoesOn) {
  // A continuation line may start with a blank or a tab, so there is one of each.
  for (const std::string& raw :
       {std::string("POST /echo HTTP/1.1\r\nContent-Type: application/json\r\n 41\r\n"
                    "Content-Length: 2\r\n\r\n{}"),
        std::string("GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n")}) {
    SCOPED_TRACE(raw);
    HttpConnection conn(port_);
    auto r = conn.exchange(raw);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "obsolete line folding is not accepted");
    EXPECT_TRUE(conn.closedWithNothingMore());
  }
  // A new connection, since the refused ones are closed; it shows that the server itself still
  // answers.
  HttpConnection conn(port_);
  auto r = conn.exchange(requestText("GET", "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreHonoured) {
  {
    // HTTP/1.1 keeps the connection open by default, so here the client has to ask for the close.
    HttpConnection conn(port_);
    auto r = conn.exchange(requestText("GET", "/", "Connection: close\r\n"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closedWithNothingMore());
  }
  {
    // HTTP/1.0 works the other way round: without keep-alive the server closes after the answer.
    // The missing Host header is no error in this version.
    HttpConnection conn(port_);
    auto r = conn.exchange("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "Welcome 😊");
    EXPECT_TRUE(conn.closedWithNothingMore());
  }
  HttpConnection conn(port_);
  auto r = conn.exchange("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  // A second answer on the same connection proves that it really stayed open.
  EXPECT_TRUE(conn.exchange(requestText("GET", "/")).has_value());
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  HttpConnection conn(port_);
  // Only the head is sent; the four body bytes are held back until the interim answer has arrived.
  ASSERT_TRUE(conn.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // An interim answer is a head without a body, so it is read like the answer to HEAD.
  auto interim = conn.read(/*headRequest=*/true);
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  // Sends the bare body, which completes the request already begun, and then reads the final
  // answer.
  auto r = conn.exchange("data");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "data");
}

TEST(ConnectionLimit, ConnectionsBeyondTheLimitGet503) {
  App app(ServerOptions{.ioThreads = 1, .maxConnections = 2});
  app.Get("/", welcomeMessage);
  uint16_t port = todo::testing::startOnLoopback(app);
  // Held by pointer so that it can be closed in the middle of the test, while `second` stays open
  // to the end.
  auto first = std::make_unique<HttpConnection>(port);
  HttpConnection second(port);
  // A full exchange on both connections makes sure the server has taken them in before the third
  // one arrives.
  ASSERT_TRUE(first->exchange(requestText("GET", "/")).has_value());
  ASSERT_TRUE(second.exchange(requestText("GET", "/")).has_value());
  {
    HttpConnection third(port);
    // Nothing is sent first: the refusal comes on connecting, without waiting for a request.
    auto r = third.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(third.closedWithNothingMore());
  }
  // A closed connection frees its place. A refused attempt holds one too
  // until the server has seen it closed: close it before trying again.
  first.reset();
  bool served = false;
  // The server notices a close in its own time, so the test tries again every 20 ms and gives up
  // only after 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!served && std::chrono::steady_clock::now() < deadline) {
    {
      HttpConnection again(port);
      auto r = again.exchange(requestText("GET", "/"));
      served = r.has_value() && r->status == 200;
    }
    if (!served) usleep(20000);
  }
  EXPECT_TRUE(served);
}

TEST(ServerListen, FailsWithTheReasonWhenThePortIsTaken) {
  App first;
  uint16_t port = todo::testing::startOnLoopback(first);
  App second;
  todo::Status status = second.Start("127.0.0.1", port);
  ASSERT_FALSE(status.ok());
  // Searching backwards from position 0 can match only at the very start, so this checks for a
  // prefix.
  EXPECT_EQ(status.message().rfind("failed to listen: ", 0), 0u) << status.message();
  EXPECT_NE(status.message().find("in use"), std::string::npos) << status.message();

  // Port 0 lets the system pick a free port, so the address is the only thing left that can fail.
  status = second.Start("not-an-address", 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("failed to listen: ", 0), 0u) << status.message();
}

}  // namespace
}  // namespace todo::web
