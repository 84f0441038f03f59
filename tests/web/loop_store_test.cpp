// Store calls on an event loop's fibers: what the loop path can break that
// the route tests do not reach. Statements that wait are made to wait on a
// named lock this test holds, so that nothing depends on timing: a call is
// "in flight" while the server shows it waiting for the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "runtime/loop_fibers.h"
#include "sql/connection.h"
#include "sql/dsn.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "web/app.h"

namespace todo::testing {
namespace {

namespace asio = boost::asio;
using runtime::LoopFibers;
using namespace std::chrono_literals;

std::string scratchDsn() {
  static const std::string database = createScratchDatabase("loop");
  TestDb db = testDb();
  return db.user + ":" + db.password + "@tcp(" + db.address + ")/" + database +
         "?charset=utf8mb4&parseTime=true&loc=UTC";
}

// The test's own blocking connection: holds the locks, watches and kills.
class Control {
 public:
  Control() {
    auto dsn = sql::parseDsn(scratchDsn());
    EXPECT_TRUE(dsn.ok());
    auto opened = sql::Connection::open(*dsn, true);
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    conn_ = std::move(opened).value();
  }
  std::string one(const std::string& text) {
    sql::ResultSet rs;
    Status st = conn_->query(text, &rs);
    EXPECT_TRUE(st.ok()) << text << ": " << st.message();
    if (!st.ok() || rs.rows.empty() || rs.rows[0].empty()) return "";
    return rs.rows[0][0].text;
  }
  void lock(const std::string& name) { EXPECT_EQ(one("SELECT GET_LOCK('" + name + "', 5)"), "1"); }
  void unlock(const std::string& name) { one("DO RELEASE_LOCK('" + name + "')"); }
  // Connections of the server now waiting for one of our locks.
  int waiting(const std::string& namePrefix) {
    return std::stoi(
        one("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
            "'SELECT GET_LOCK(''" +
            namePrefix + "%'"));
  }
  std::string waiterId(const std::string& name) {
    return one("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT GET_LOCK(''" +
               name + "''%'");
  }
  bool waitUntilWaiting(const std::string& namePrefix, int count) {
    for (int i = 0; i < 500; ++i) {
      if (waiting(namePrefix) == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::unique_ptr<sql::Connection> conn_;
};

// One event loop on a thread of its own, with its fibers.
class Loop {
 public:
  explicit Loop(size_t fibers = 16)
      : guard_(asio::make_work_guard(ioc_)), fibers_(ioc_, fibers, 64), thread_([this] {
          loopThread_ = std::this_thread::get_id();
          ioc_.run();
        }) {}
  ~Loop() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
    fibers_.close();
  }

  struct Outcome {
    Status status;
    bool onLoopThread = false;
  };
  // Runs `fn` as a job on a fiber of the loop.
  template <class Fn>
  std::future<Outcome> run(Fn fn) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    asio::post(ioc_, [this, fn, promise] {
      LoopFibers::Job job;
      job.run = [this, fn, promise] {
        Outcome o{fn(), std::this_thread::get_id() == loopThread_};
        promise->set_value(std::move(o));
      };
      job.finished = [] {};
      EXPECT_NE(fibers_.submit(std::move(job)), LoopFibers::Outcome::kRefused);
    });
    return future;
  }
  void stop() {
    asio::post(ioc_, [this] { fibers_.stop(); });
  }
  LoopFibers& fibers() { return fibers_; }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  LoopFibers fibers_;
  std::thread::id loopThread_;
  std::thread thread_;
};

std::unique_ptr<Database> openStore() {
  auto opened = Database::Open(scratchDsn());
  EXPECT_TRUE(opened.ok());
  return std::move(opened).value();
}

Status query(Database& db, std::string text, sql::Retry retry = sql::Retry::kIfUnsent,
             std::atomic<int>* attempts = nullptr) {
  return db.pool().run(
      [&](sql::Connection& c) {
        if (attempts != nullptr) ++*attempts;
        return c.query(text);
      },
      retry);
}

bool ready(std::future<Loop::Outcome>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST(LoopStoreTest, SlowCallDoesNotHoldUpTheLoopsOtherCalls) {
  auto db = openStore();
  Control control;
  control.lock("slow");
  Loop loop;
  auto slow = loop.run([&] { return query(*db, "SELECT GET_LOCK('slow', 20)"); });
  ASSERT_TRUE(control.waitUntilWaiting("slow", 1));
  for (int i = 0; i < 3; ++i) {
    auto quick = loop.run([&] { return query(*db, "SELECT 1"); });
    ASSERT_TRUE(ready(quick, 5s));
    Loop::Outcome o = quick.get();
    EXPECT_TRUE(o.status.ok()) << o.status.message();
    EXPECT_TRUE(o.onLoopThread);
  }
  EXPECT_FALSE(ready(slow));
  control.unlock("slow");
  ASSERT_TRUE(ready(slow, 5s));
  EXPECT_TRUE(slow.get().status.ok());
}

TEST(LoopStoreTest, ManyCallsInFlightOnOneLoopEachOnItsOwnConnection) {
  auto db = openStore();
  Control control;
  constexpr int kCalls = 12;
  for (int i = 0; i < kCalls; ++i) control.lock("many" + std::to_string(i));
  Loop loop(kCalls);
  std::vector<std::future<Loop::Outcome>> calls;
  for (int i = 0; i < kCalls; ++i) {
    std::string text = "SELECT GET_LOCK('many" + std::to_string(i) + "', 20)";
    calls.push_back(loop.run([&db, text] { return query(*db, text); }));
  }
  // All waiting on the server at once: one thread, twelve connections.
  EXPECT_TRUE(control.waitUntilWaiting("many", kCalls));
  EXPECT_EQ(loop.fibers().stats().busy, static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) control.unlock("many" + std::to_string(i));
  for (auto& c : calls) {
    ASSERT_TRUE(ready(c, 5s));
    Loop::Outcome o = c.get();
    EXPECT_TRUE(o.status.ok()) << o.status.message();
    EXPECT_TRUE(o.onLoopThread);
  }
  EXPECT_GE(db->pool().stats().opened, static_cast<uint64_t>(kCalls));
}

// A connection killed while its call waits on the loop: a read is run once
// more on a new connection, a write is not (it may have run).
TEST(LoopStoreTest, ConnectionLostMidCallFollowsTheRetryRules) {
  for (sql::Retry retry : {sql::Retry::kIfLost, sql::Retry::kIfUnsent}) {
    SCOPED_TRACE(retry == sql::Retry::kIfLost ? "read" : "write");
    auto db = openStore();
    Control control;
    control.lock("lost");
    Loop loop;
    std::atomic<int> attempts{0};
    auto call =
        loop.run([&] { return query(*db, "SELECT GET_LOCK('lost', 20)", retry, &attempts); });
    ASSERT_TRUE(control.waitUntilWaiting("lost", 1));
    control.one("KILL CONNECTION " + control.waiterId("lost"));
    if (retry == sql::Retry::kIfLost) {
      ASSERT_TRUE(control.waitUntilWaiting("lost", 1));  // the second attempt
      control.unlock("lost");
      ASSERT_TRUE(ready(call, 5s));
      EXPECT_TRUE(call.get().status.ok());
      EXPECT_EQ(attempts.load(), 2);
    } else {
      ASSERT_TRUE(ready(call, 5s));
      Status st = call.get().status;
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(attempts.load(), 1);
      control.unlock("lost");
    }
  }
}

TEST(LoopStoreTest, StoppingTheLoopEndsAWaitingCallAsAFailure) {
  auto db = openStore();
  Control control;
  control.lock("stop");
  Loop loop;
  auto call = loop.run([&] { return query(*db, "SELECT GET_LOCK('stop', 20)"); });
  ASSERT_TRUE(control.waitUntilWaiting("stop", 1));
  loop.stop();
  ASSERT_TRUE(ready(call, 5s));
  EXPECT_FALSE(call.get().status.ok());
  for (int i = 0; i < 500 && loop.fibers().active() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loop.fibers().active(), 0u);
  control.unlock("stop");
}

// Through the HTTP server: the store-bound route runs on the loop that
// serves the connection.
class LoopRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = openStore();
    web::ServerOptions options;
    options.ioThreads = 1;
    app_ = std::make_unique<web::App>(options);
    Database* db = db_.get();
    auto route = [db](std::string text) {
      return web::Offloaded(
          [db, text](web::Context& c) {
            Status st = query(*db, text);
            c.Status(st.ok() ? 200 : 500).Send(st.ok() ? "ok" : st.message());
            return web::Done();
          },
          web::Work::kStore);
    };
    app_->Post("/wait", route("SELECT GET_LOCK('http', 20)"));
    app_->Post("/quick", route("SELECT 1"));
    port_ = startOnLoopback(*app_);
  }
  size_t busy() const { return app_->Load(web::Work::kStore).busy; }

  std::unique_ptr<Database> db_;
  std::unique_ptr<web::App> app_;
  uint16_t port_ = 0;
};

TEST_F(LoopRoutes, ClientThatGoesAwayLeavesNothingBehind) {
  Control control;
  control.lock("http");
  {
    HttpConnection gone(port_);
    ASSERT_TRUE(gone.send(requestText("POST", "/wait", "Content-Length: 0\r\n")));
    ASSERT_TRUE(control.waitUntilWaiting("http", 1));
  }  // closed while its call waits
  auto quick = request(port_, "POST", "/quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(busy(), 1u);
  const size_t idleBefore = db_->pool().idleCount();
  control.unlock("http");
  for (int i = 0; i < 500 && busy() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(busy(), 0u);
  // Its connection went back for the next request.
  EXPECT_EQ(db_->pool().idleCount(), idleBefore + 1);
  auto again = request(port_, "POST", "/quick");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(LoopRoutes, StopEndsARequestWaitingOnTheStore) {
  Control control;
  control.lock("http");
  HttpConnection waiting(port_);
  ASSERT_TRUE(waiting.send(requestText("POST", "/wait", "Content-Length: 0\r\n")));
  ASSERT_TRUE(control.waitUntilWaiting("http", 1));
  const auto start = std::chrono::steady_clock::now();
  app_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The request ended as a failure, or its connection was closed; nothing
  // hangs and nothing is left running.
  auto answer = waiting.read(false, 2000);
  if (answer) {
    EXPECT_EQ(answer->status, 500);
  }
  EXPECT_EQ(busy(), 0u);
  control.unlock("http");
}

// Fewer store slots than I/O threads: the slots stay exact, and the loops
// without one have their store-bound requests run on a loop that has one.
TEST(LoopSlots, FewerSlotsThanLoopsStayExactAndServeEveryLoop) {
  std::unique_ptr<Database> db = openStore();
  web::ServerOptions options;
  options.ioThreads = 4;
  options.store = {.inFlight = 2, .queued = 16};
  web::App app(options);
  // Takes the lock and lets go of it at once: each request waits for the
  // test's hold, then gets through.
  app.Post("/pass", web::Offloaded(
                        [&db](web::Context& c) {
                          Status st =
                              query(*db, "SELECT GET_LOCK('lend', 20), RELEASE_LOCK('lend')");
                          c.Status(st.ok() ? 200 : 500).Send(st.ok() ? "ok" : st.message());
                          return web::Done();
                        },
                        web::Work::kStore));
  const uint16_t port = startOnLoopback(app);
  Control control;
  control.lock("lend");
  // Connections go round-robin to the loops: 8 of them reach every loop twice.
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(conns.back()->send(requestText("POST", "/pass", "Content-Length: 0\r\n")));
  }
  ASSERT_TRUE(control.waitUntilWaiting("lend", 2));
  for (int i = 0; i < 500 && app.Load(web::Work::kStore).queued < 6; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  web::WorkStats load = app.Load(web::Work::kStore);
  EXPECT_EQ(load.busy, 2u);
  EXPECT_EQ(load.queued, 6u);
  EXPECT_EQ(load.threads, 2u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(control.waiting("lend"), 2);  // still no more than the slots
  control.unlock("lend");
  for (auto& conn : conns) {
    auto answer = conn->read(false, 10000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  EXPECT_EQ(app.Load(web::Work::kStore).threads, 2u);
  app.Stop();
}

}  // namespace
}  // namespace todo::testing
