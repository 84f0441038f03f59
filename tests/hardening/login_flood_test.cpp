// A flood of log-ins (open to anyone who knows one e-mail address) must not
// starve guarded reads: hashing has threads of its own, and reads never wait
// behind it. Compared as a ratio against the same reads without the flood,
// measured in the same test, so a slow machine does not decide the outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "endpoints/service_fixture.h"
#include "hardening.h"
#include "web/server_options.h"

namespace todo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Guarded reads of task `id` from `connections` keep-alive connections for
// `span`; returns how many were answered 200 with the task.
int readsDuring(uint16_t port, const std::string& token, const std::string& id, int connections,
                Clock::duration span) {
  std::atomic<int> answered{0};
  const auto end = Clock::now() + span;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      HttpConnection conn(port);
      while (conn.connected() && Clock::now() < end) {
        if (!conn.send(rawPost("/api/todos/get/" + id, "{}", token))) return;
        auto r = conn.read(false, 30000);
        if (!r) return;
        if (r->status == 200 && jsonField(r->body, "title") == "read me") ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return answered;
}

TEST(LoginFlood, GuardedReadsKeepBeingAnsweredBesideAFloodOfLogIns) {
  ServiceEnvironment& env = ServiceEnvironment::get();
  const std::string token = tokenFor(1);
  ASSERT_EQ(post("/api/user/create",
                 R"({"first_name":"Flood","last_name":"Gate","email":"flood@example.com",)"
                 R"("password":"flood-password"})")
                .status,
            200);
  Call created = post("/api/todos/create", R"({"title":"read me"})", token);
  ASSERT_EQ(created.status, 200);
  const std::string id = jsonField(created.body, "id");

  const int alone = readsDuring(env.port(), token, id, 4, 1500ms);
  ASSERT_GT(alone, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> logins{0}, refused{0};
  std::vector<std::thread> flood;
  for (int c = 0; c < 32; ++c) {
    flood.emplace_back([&] {
      HttpConnection conn(env.port());
      const std::string login = rawPost(
          "/api/user/login", R"({"email":"flood@example.com","password":"flood-password"})");
      while (conn.connected() && !stop) {
        const auto sent = Clock::now();
        if (!conn.send(login)) return;
        auto r = conn.read(false, 30000);
        if (!r) return;
        if (r->status == 200) ++logins;
        // A log-in that waited its full queue time is answered 503 too: on a
        // machine slow enough to hash 32 in line past it, that one is no refusal.
        if (r->status == 503 && Clock::now() - sent < web::ServerOptions{}.maxQueueWait) ++refused;
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // every flood connection has a log-in in flight
  const int during = readsDuring(env.port(), token, id, 4, 1500ms);
  stop = true;
  for (std::thread& t : flood) t.join();

  // Before hashing had threads of its own, reads ran at well under 1 % of
  // their pace alone here.
  EXPECT_GE(static_cast<double>(during) / alone, 0.25) << during << " reads vs " << alone;
  EXPECT_GT(logins.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "32 log-ins at once fit the hashing queue";
}

}  // namespace
}  // namespace todo::testing
