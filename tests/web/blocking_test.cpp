// Handlers that block run off the I/O threads and never stall other
// connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/http_client.h"
#include "web/app.h"
#include "web/gate.h"

namespace todo::web {
namespace {

using testing::Gate;
using todo::testing::HttpConnection;
using todo::testing::requestText;

class BlockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Use("/", Cors());
    // Stands in for the token guard: a local for the handler.
    app_.Use("/slow", [](Context& ctx) {
      ctx.SetLocal("userID", 42);
      return ctx.Next();
    });
    app_.Get(
        "/slow", Offloaded([this](Context& ctx) {
          ++started_;
          gate_.wait();
          ctx.Status(201).Send("slow user " + std::to_string(ctx.GetLocal("userID").value_or(-1)));
          return Done();
        }));
    app_.Get("/fast", [](Context& ctx) {
      ctx.Send("fast");
      return Done();
    });
    app_.Get("/fails", Offloaded([](Context&) { return Error("store down"); }));
    // A blocking handler that passes on: the rest of the chain runs on the
    // same worker, including a nested offloaded handler.
    app_.Get("/pass", Offloaded([](Context& ctx) {
               ctx.Set("X-First", "1");
               return ctx.Next();
             }));
    app_.Get("/pass", Offloaded([](Context& ctx) {
               ctx.Send("second");
               return Done();
             }));
    port_ = todo::testing::startOnLoopback(app_);
  }

  void TearDown() override { gate_.open(); }

  void waitForStarted(int n) {
    for (int i = 0; i < 500 && started_ < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started_.load(), n);
  }

  // Declared ahead of the app, so that they outlive its worker threads.
  Gate gate_;
  std::atomic<int> started_{0};
  // One I/O thread: a handler blocking it would stall everything. Room for
  // every slow handler at once, whatever the CPU count makes the default.
  App app_{ServerOptions{.ioThreads = 1, .store = {.inFlight = 8, .queued = 8}}};
  uint16_t port_ = 0;
};

TEST_F(BlockingTest, SlowHandlersDoNotStallOtherConnections) {
  constexpr int kSlow = 8;
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->send(requestText("GET", "/slow", "Origin: https://a.example\r\n")));
  }
  waitForStarted(kSlow);  // all eight are blocked at once, each on a worker

  for (int i = 0; i < 20; ++i) {
    HttpConnection conn(port_);
    auto r = conn.exchange(requestText("GET", "/fast"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "fast");
  }

  gate_.open();
  for (auto& conn : slow) {
    auto r = conn->read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "slow user 42");  // the middleware's local carried over
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");  // and its headers
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(BlockingTest, PipelinedAnswersKeepTheirOrderBehindASlowOne) {
  HttpConnection conn(port_);
  ASSERT_TRUE(conn.send(requestText("GET", "/slow") + requestText("GET", "/fast")));
  waitForStarted(1);
  gate_.open();
  auto first = conn.read();
  auto second = conn.read();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->body, "slow user 42");
  EXPECT_EQ(second->body, "fast");
}

TEST_F(BlockingTest, ErrorsAndPassingOnWorkFromAWorker) {
  HttpConnection conn(port_);
  auto r = conn.exchange(requestText("GET", "/fails"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "store down");

  r = conn.exchange(requestText("GET", "/pass"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "second");
  EXPECT_EQ(r->header("X-First"), "1");

  r = conn.exchange(requestText("HEAD", "/slow"), /*headRequest=*/true);  // no HEAD route: 405
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
}

}  // namespace
}  // namespace todo::web
