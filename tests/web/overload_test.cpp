// Overload and slow clients: a full class of blocking work answers 503 at
// once without touching other classes, and clients that stall are cut off
// by the connection's deadlines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/http_client.h"
#include "web/app.h"
#include "web/gate.h"

namespace todo::web {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using todo::testing::HttpConnection;
using todo::testing::requestText;
using Clock = std::chrono::steady_clock;

// Waits up to 5 s for `done`.
template <class Pred>
bool eventually(Pred done) {
  // Up to 500 checks with 10 ms between them make the 5 s. The condition is evaluated once more
  // after the loop, so a change during the last sleep still counts, and it must stay true once it
  // has become true.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class WorkClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Use("/", Cors());
    app_.Get("/store", Offloaded(
                           [this](Context& ctx) {
                             ++started_;
                             gate_.wait();
                             ctx.Send("stored");
                             return Done();
                           },
                           Work::kStore));
    app_.Get("/hash", Offloaded(
                          [](Context& ctx) {
                            ctx.Send("hashed");
                            return Done();
                          },
                          Work::kHashing));
    port_ = todo::testing::startOnLoopback(app_);
  }
  void TearDown() override { gate_.open(); }

  Gate gate_;
  std::atomic<int> started_{0};
  App app_{ServerOptions{.ioThreads = 1, .store = {.inFlight = 1, .queued = 1}}};
  uint16_t port_ = 0;
};

TEST_F(WorkClassTest, AFullQueueAnswers503AtOnceAndServesAgainAfterwards) {
  HttpConnection running(port_), waiting(port_);
  ASSERT_TRUE(running.send(requestText("GET", "/store")));
  // The first request must have left the queue for the thread before the second is sent, or the
  // second could find the only place still taken and be refused itself.
  ASSERT_TRUE(eventually([&] { return started_ == 1; }));
  ASSERT_TRUE(waiting.send(requestText("GET", "/store")));
  ASSERT_TRUE(eventually([&] { return app_.Load(Work::kStore).queued == 1; }));

  // No room: refused at once, the handler never runs, the connection stays.
  HttpConnection refused(port_);
  // The Origin header makes this a cross-origin request, so the refusal is also checked for what
  // the Cors() middleware adds.
  auto r = refused.exchange(requestText("GET", "/store", "Origin: https://a.example\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  // Without this header a browser would hide the 503 from a page of another origin.
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r->body.empty());
  EXPECT_FALSE(r->has("Connection"));
  EXPECT_EQ(app_.Load(Work::kStore).refused, 1u);

  // Another class has room of its own.
  auto hashed = refused.exchange(requestText("GET", "/hash"));
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->body, "hashed");

  // The running handler now returns and frees the only thread for the queued request, so both
  // connections get the normal answer.
  gate_.open();
  for (HttpConnection* conn : {&running, &waiting}) {
    auto answer = conn->read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "stored");
  }
  // Two and not three: the refused request never reached the handler. This has to be checked
  // before the next request, which raises the count again.
  EXPECT_EQ(started_, 2);
  auto again = refused.exchange(requestText("GET", "/store"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "stored");
}

// A request still queued when its wait runs out is answered then, by a
// timer, while the one ahead of it still holds the class's only place: for
// the store-bound fibers and for both worker pools.
class WorkQueueWait : public ::testing::TestWithParam<Work> {};

TEST_P(WorkQueueWait, ARequestThatWaitedTooLongIsAnswered503WithoutRunning) {
  Gate gate;
  std::atomic<int> runs{0};
  App app(ServerOptions{.ioThreads = 1,
                        .store = {.inFlight = 1, .queued = 4},
                        .hashing = {.inFlight = 1, .queued = 4},
                        .reports = {.inFlight = 1, .queued = 4},
                        .maxQueueWait = 200ms});
  app.Get("/slow", Offloaded(
                       [&](Context& ctx) {
                         if (runs++ == 0) gate.wait();
                         ctx.Send("ran");
                         return Done();
                       },
                       GetParam()));
  uint16_t port = todo::testing::startOnLoopback(app);
  HttpConnection first(port), second(port);
  ASSERT_TRUE(first.send(requestText("GET", "/slow")));
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(second.send(requestText("GET", "/slow")));
  auto r = second.read();
  const auto waited = Clock::now() - sent;
  gate.open();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_GE(waited, 190ms);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first.read()->body, "ran");
  EXPECT_EQ(app.Load(GetParam()).refused, 1u);
}

INSTANTIATE_TEST_SUITE_P(Classes, WorkQueueWait,
                         ::testing::Values(Work::kStore, Work::kHashing, Work::kReport));

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Get("/", [](Context& ctx) {
      ctx.Send("hello");
      return Done();
    });
    app_.Post("/echo", [](Context& ctx) {
      ctx.Send(std::string(ctx.Body()));
      return Done();
    });
    port_ = todo::testing::startOnLoopback(app_);
  }

  static constexpr auto kDeadline = 300ms;
  App app_{ServerOptions{.ioThreads = 1,
                         .headTimeout = kDeadline,
                         .bodyTimeout = kDeadline,
                         .writeTimeout = kDeadline,
                         .idleTimeout = kDeadline}};
  uint16_t port_ = 0;
};

TEST_F(DeadlineTest, AHalfHeadOrHalfBodyGets408ThenTheConnectionCloses) {
  const std::string halfHead = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  // Three of the ten announced body bytes: the head is complete here, so the body deadline has to
  // act and not the one for the head.
  const std::string halfBody = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc";
  for (const std::string& partial : {halfHead, halfBody}) {
    SCOPED_TRACE(partial);
    HttpConnection conn(port_);
    const auto start = Clock::now();
    ASSERT_TRUE(conn.send(partial));
    auto r = conn.read();
    ASSERT_TRUE(r.has_value());
    // The 50 ms of slack accepts an answer from 250 ms on; what must not pass is a 408 sent
    // without waiting.
    EXPECT_GE(Clock::now() - start, kDeadline - 50ms);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closedWithNothingMore());
  }
}

TEST_F(DeadlineTest, AHeadSentByteByByteMeetsTheDeadlineOfTheWholeHead) {
  HttpConnection conn(port_);
  // More than 50 bytes at 20 ms each take over a second, several times the 300 ms deadline. A
  // timer restarted by each byte would never fire.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  // Each byte comes well within the deadline, the whole head does not.
  for (char c : head) {
    // A failed send means that the server has already closed, which is expected here; the answer
    // is still read below.
    if (!conn.send(std::string_view(&c, 1))) break;
    std::this_thread::sleep_for(20ms);
  }
  auto r = conn.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 408);
}

TEST_F(DeadlineTest, IdleConnectionsAreClosedAfterTheirDeadlineWithoutAnAnswer) {
  HttpConnection fresh(port_);  // never sends anything
  HttpConnection used(port_);
  auto r = used.exchange(requestText("GET", "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
  const auto start = Clock::now();
  EXPECT_TRUE(used.closedWithNothingMore());
  EXPECT_GE(Clock::now() - start, kDeadline - 50ms);
  // Also closed without a 408, since no request had been started on it.
  EXPECT_TRUE(fresh.closedWithNothingMore());
}

TEST(SlowReader, ALargeAnswerToAClientThatDoesNotReadHoldsNoWorker) {
  const std::string big(32 << 20, 'x');
  std::atomic<bool> bigAnswered{false};
  // The write deadline is far longer than the other clients wait here: only
  // a worker that let go of the stalled answer can serve them in time.
  App app(ServerOptions{.ioThreads = 1, .store = {.inFlight = 1, .queued = 1}, .writeTimeout = 5s});
  app.Get("/big", Offloaded([&](Context& ctx) {
            ctx.Send(big);
            bigAnswered = true;
            return Done();
          }));
  app.Get("/small", Offloaded([](Context& ctx) {
            ctx.Send("small");
            return Done();
          }));
  uint16_t port = todo::testing::startOnLoopback(app);

  // The client reads nothing until the end: the answer fills the socket
  // buffers on both sides (a few MiB each) and stalls.
  HttpConnection slow(port);
  timeval patience{20, 0};
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ASSERT_TRUE(slow.send(requestText("GET", "/big")));
  ASSERT_TRUE(eventually([&] { return bigAnswered && app.Load(Work::kStore).busy == 0; }));

  for (int i = 0; i < 3; ++i) {
    HttpConnection other(port, /*timeoutMs=*/2500);
    auto r = other.exchange(requestText("GET", "/small"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "small");
  }

  // The write deadline then ends the stalled answer: the client finds the
  // connection closed before the whole body.
  std::this_thread::sleep_for(6s);
  size_t received = 0;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(slow.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  EXPECT_LT(received, big.size());
}

}  // namespace
}  // namespace todo::web
