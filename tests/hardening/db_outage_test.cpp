// The database server killed (SIGKILL) and restarted under the service.
// A private MariaDB of this test's own takes the blow, so that the shared
// test server stays up for the test binaries running beside this one.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/token.h"
#include "database/database.h"
#include "hardening.h"
#include "routes/routes.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "web/app.h"

namespace todo::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kSecret = "outage-secret";

// A MariaDB server in a temporary directory, started and restarted with
// scripts/mariadb and ended by its pid.
class PrivateMariaDb {
 public:
  PrivateMariaDb() : dir_(makeTempDir("todo-outage-db")) {
    start();
    std::string setup =
        "CREATE DATABASE outage; CREATE USER 'todo'@'127.0.0.1' IDENTIFIED BY 'pw';"
        " GRANT ALL PRIVILEGES ON outage.* TO 'todo'@'127.0.0.1';";
    shellOutput("mariadb --no-defaults --socket='" + dir_ + "/mysqld.sock' -uroot -e \"" + setup +
                "\"");
  }
  ~PrivateMariaDb() {
    shellOutput(script() + " stop '" + dir_ + "'");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the server (on the port of the earlier start, when there was one)
  // and waits until it answers.
  void start() {
    std::istringstream lines(shellOutput(script() + " start '" + dir_ + "'"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("MARIADB_PORT=", 0) == 0) port_ = std::stoi(line.substr(13));
      if (line.rfind("MARIADB_PID=", 0) == 0) pid_ = std::stoi(line.substr(12));
    }
    ASSERT_GT(pid_, 0);
  }

  // SIGKILL, then waits until the process is gone or only a zombie (its
  // parent, init here, may reap it late; the start script sees a zombie as
  // gone and starts afresh).
  void kill() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    for (int i = 0; i < 500 && alive(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(alive());
  }

  std::string dsn() const {
    return "todo:pw@tcp(127.0.0.1:" + std::to_string(port_) +
           ")/outage?charset=utf8mb4&parseTime=true&loc=UTC";
  }
  int port() const { return port_; }

 private:
  static std::string script() { return std::string(TODO_TESTS_DIR) + "../scripts/mariadb"; }
  bool alive() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  }

  std::string dir_;
  int port_ = 0;
  int pid_ = 0;
};

struct Outcome {
  Clock::time_point start;
  std::string path;
  int status = 0;  // 0: no answer
  std::string body;
};

// What each route answers when the store fails.
std::string storeFailure(const std::string& path) {
  std::string text = path == "/api/todos/create" || path.rfind("/api/todos/get/", 0) == 0
                         ? "Something went Wrong"
                         : "Something went wrong";
  return R"({"responseCode":0,"responseMessage":")" + text + "\"}";
}

TEST(DbOutage, KilledAndRestartedServerIsSurvivedAndServesAgainWithinTwoSeconds) {
  PrivateMariaDb db;
  auto opened = Database::Open(db.dsn());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  DBConn = opened->release();
  ASSERT_TRUE(DBConn->MigrateSchema().ok());
  ASSERT_TRUE(SetJWTSecretKey(kSecret).ok());
  LoginThrottle throttle;
  web::App app;
  SetupRoutes(app, throttle);
  ASSERT_TRUE(app.Start("127.0.0.1", 0).ok());
  const std::string token = GenerateToken(1, kSecret, unixNow()).value();
  auto call = [&](const std::string& path, const std::string& body) {
    Outcome o{Clock::now(), path, 0, ""};
    auto r = request(app.Port(), "POST", path, body,
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    if (r) {
      o.status = r->status;
      o.body = r->body;
    }
    return o;
  };
  // A few rows and a pool of several idle connections, all about to die.
  auto parallel = [&](int n) {
    std::vector<Outcome> got(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        got[i] = call(i % 2 ? "/api/todos/get-all" : "/api/todos/create", R"({"title":"pooled"})");
      });
    }
    for (std::thread& t : threads) t.join();
    return got;
  };
  for (const Outcome& o : parallel(12)) ASSERT_EQ(o.status, 200) << o.path << " " << o.body;
  ASSERT_GE(DBConn->pool().idleCount(), 4u);

  // Steady traffic from three clients over the whole outage.
  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const std::string paths[] = {"/api/todos/get-all", "/api/todos/create", "/api/todos/get/1"};
  for (const std::string& path : paths) {
    clients.emplace_back([&, path] {
      while (!stop) {
        Outcome o = call(path, R"({"title":"during"})");
        std::lock_guard lock(mu);
        outcomes.push_back(std::move(o));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  db.kill();
  const auto down = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  db.start();
  const auto up = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (std::thread& t : clients) t.join();

  int failedDuringOutage = 0, servedAfter = 0;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.path + " at " +
                 std::to_string(std::chrono::duration<double>(o.start - down).count()) +
                 " s after the kill");
    ASSERT_NE(o.status, 0) << "no answer";
    if (o.status != 200) {
      EXPECT_EQ(o.status, 500);
      EXPECT_EQ(o.body, storeFailure(o.path));
      if (o.start > down && o.start < up) ++failedDuringOutage;
    }
    if (o.start > up + std::chrono::seconds(2)) {
      EXPECT_EQ(o.status, 200) << o.body;
      ++servedAfter;
    }
  }
  EXPECT_GT(failedDuringOutage, 0);
  EXPECT_GT(servedAfter, 0);

  // Killed while idle: every pooled connection is dead, and the very first
  // requests after the return must not be answered from them.
  for (const Outcome& o : parallel(12)) ASSERT_EQ(o.status, 200) << o.path << " " << o.body;
  ASSERT_GE(DBConn->pool().idleCount(), 4u);
  db.kill();
  db.start();
  for (const Outcome& o : parallel(12)) EXPECT_EQ(o.status, 200) << o.path << " " << o.body;
  for (int i = 0; i < 20; ++i) {
    Outcome o = call("/api/todos/get-all", "{}");
    EXPECT_EQ(o.status, 200) << o.body;
  }
  app.Stop();
}

}  // namespace
}  // namespace todo::testing
