// Awkward clients on the wire against the whole service: heads at the read
// buffer's edge arriving in pieces, NUL bytes, a thousand pipelined
// requests, and clients that send one byte at a time beside normal traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "endpoints/service_fixture.h"
#include "hardening.h"

namespace todo::testing {
namespace {

using Clock = std::chrono::steady_clock;

uint16_t port() { return ServiceEnvironment::get().port(); }

// Sends `bytes` in pieces of `piece` bytes (0: all at once) with a short
// pause between pieces, so the server reads them separately.
bool sendInPieces(HttpConnection& conn, const std::string& bytes, size_t piece,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
  if (piece == 0) return conn.send(bytes);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!conn.send(std::string_view(bytes).substr(at, piece))) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// A GET whose request line and headers, blank line included, take exactly
// `size` bytes; `inPath` puts the padding in the request line.
std::string headOfSize(size_t size, bool inPath) {
  std::string line = "GET /pad HTTP/1.1\r\n";
  std::string headers = "Host: t\r\nX-Pad: \r\n\r\n";
  size_t pad = size - line.size() - headers.size();
  if (inPath) return "GET /pad" + std::string(pad, 'p') + " HTTP/1.1\r\n" + headers;
  return line + "Host: t\r\nX-Pad: " + std::string(pad, 'h') + "\r\n\r\n";
}

TEST(ProtocolAbuse, HeadsAtTheBufferEdgeWhateverPiecesTheyArriveIn) {
  struct Case {
    size_t size;
    bool inPath;
    size_t piece;
    int status;
  };
  const Case cases[] = {
      {4096, false, 0, 404},    {4096, true, 0, 404},    {4096, false, 1000, 404},
      {4096, true, 1023, 404},  {4097, false, 0, 431},   {4097, true, 0, 431},
      {4097, false, 1000, 431}, {4097, true, 1025, 431}, {8192, false, 512, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.inPath ? " in path" : " in header") + " pieces of " +
                 std::to_string(c.piece));
    HttpConnection conn(port());
    ASSERT_TRUE(sendInPieces(conn, headOfSize(c.size, c.inPath), c.piece));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r->body, "Request Header Fields Too Large");
      EXPECT_TRUE(conn.closedByPeer());
    } else {
      // The connection goes on serving.
      ASSERT_TRUE(conn.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto next = conn.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "Cannot GET /next");
    }
  }
}

TEST(ProtocolAbuse, NulAndControlBytesInTheHeadAre400AndClose) {
  const std::string cases[] = {
      std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 31),
      std::string("GET\0/ HTTP/1.1\r\nHost: t\r\n\r\n", 27),
      std::string("GET / HTTP/1.1\0\r\nHost: t\r\n\r\n", 28),
      std::string("GET / HTTP/1.1\r\nHost: t\0x\r\n\r\n", 29),
      std::string("GET / HTTP/1.1\r\nX\0: y\r\n\r\n", 26),
  };
  for (const std::string& head : cases) {
    SCOPED_TRACE(::testing::PrintToString(head));
    HttpConnection conn(port());
    ASSERT_TRUE(conn.send(head));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(conn.closedByPeer());
  }
  EXPECT_EQ(request(port(), "GET", "/after")->status, 404);
}

TEST(ProtocolAbuse, BrokenBodyFramingIsRefusedAndCloses) {
  const std::string head =
      "POST /api/report/generate-excel HTTP/1.1\r\nHost: t\r\n"
      "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"negative length", head + "Content-Length: -1\r\n\r\n", 400},
      {"length past 64 bits", head + "Content-Length: 18446744073709551616\r\n\r\n", 400},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"length over 4 MiB", head + "Content-Length: 4194305\r\n\r\n", 413},
      {"chunk size past 64 bits", head + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
       400},
      {"chunk over 4 MiB", head + "Transfer-Encoding: chunked\r\n\r\n400001\r\n", 413},
      {"chunks adding up past 4 MiB",
       head + "Transfer-Encoding: chunked\r\n\r\n300000\r\n" + std::string(0x300000, ' ') +
           "\r\n100001\r\n",
       413},
      {"chunk header past the buffer",
       head + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e') + "\r\n", 400},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    ASSERT_TRUE(conn.send(c.bytes));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(conn.closedByPeer(5000));
  }
  EXPECT_EQ(request(port(), "GET", "/after")->status, 404);
}

TEST(ProtocolAbuse, AThousandPipelinedRequestsAreAnsweredInOrder) {
  const std::string token = tokenFor(1);
  constexpr int kRequests = 1000;
  // Every tenth is a creation, answered from the worker pool while the
  // others are answered on the I/O thread: order must still hold.
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 10 == 0) {
      batch +=
          rawPost("/api/todos/create", R"({"title":"pipe-)" + std::to_string(i) + "\"}", token);
    } else {
      batch += "GET /p/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    }
  }
  HttpConnection conn(port());
  // The answers are read while the requests still go out: neither side may
  // wait for the other.
  std::thread sender([&] { conn.send(batch); });
  int inOrder = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto r = conn.read(false, 20000);
    if (!r) {
      ADD_FAILURE() << "no answer " << i;
      break;
    }
    bool expected =
        i % 10 == 0 ? r->status == 200 && jsonField(r->body, "title") == "pipe-" + std::to_string(i)
                    : r->status == 404 && r->body == "Cannot GET /p/" + std::to_string(i);
    if (!expected) {
      ADD_FAILURE() << "answer " << i << ": " << r->status << " " << r->body;
      break;
    }
    ++inOrder;
  }
  sender.join();
  EXPECT_EQ(inOrder, kRequests);
}

TEST(ProtocolAbuse, ClientsSendingOneByteAtATimeStallNobody) {
  const std::string token = tokenFor(1);
  constexpr int kSlowClients = 20;
  std::atomic<int> slowAnswered{0};
  std::atomic<bool> normalDone{false};
  std::vector<std::thread> slow;
  for (int s = 0; s < kSlowClients; ++s) {
    slow.emplace_back([&, s] {
      HttpConnection conn(port());
      const std::string title = "slow-" + std::to_string(s) + std::string(150, 'x');
      std::string body = R"({"title":")" + title + "\"}";
      // One byte every 10 ms until the normal traffic is over, then the rest.
      // Half of them send the head at once and dribble only the body, so
      // that both reading states are held open.
      std::string bytes = rawPost("/api/todos/create", body, token);
      size_t at = s % 2 == 0 ? 0 : bytes.size() - body.size();
      if (!conn.send(bytes.substr(0, at))) return;
      for (; at < bytes.size() && !normalDone; ++at) {
        if (!conn.send(bytes.substr(at, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      conn.send(bytes.substr(at));
      auto r = conn.read();
      if (r && r->status == 200 && jsonField(r->body, "title") == title) {
        slowAnswered.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double slowest = 0;
  const auto begin = Clock::now();
  for (int i = 0; i < 40 || Clock::now() - begin < std::chrono::seconds(1); ++i) {
    auto start = Clock::now();
    Call c = post(i % 2 == 0 ? "/api/todos/get-all" : "/api/todos/create", R"({"title":"normal"})",
                  token);
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_EQ(c.status, 200);
  }
  normalDone = true;
  for (std::thread& t : slow) t.join();
  // Generous: the point is that nothing waits for the slow clients.
  EXPECT_LT(slowest, 2.0);
  EXPECT_EQ(slowAnswered.load(), kSlowClients);
}

}  // namespace
}  // namespace todo::testing
