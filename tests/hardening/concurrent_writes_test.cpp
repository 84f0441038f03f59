// Many writers at once through real HTTP: every creation that was answered
// 200 is a row (and no row lacks its answer), and concurrent updates of one
// task leave it exactly as one of the writers wrote it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "endpoints/service_fixture.h"
#include "hardening.h"

namespace todo::testing {
namespace {

// Runs `perConnection(connection index)` on `connections` threads at once.
template <class Fn>
void onConnections(int connections, Fn perConnection) {
  std::vector<std::thread> threads;
  threads.reserve(connections);
  // Each thread gets its own copy of the callable, but the callers' lambdas capture by reference,
  // so all threads share the test's locals. Joining before the return keeps those references
  // valid.
  for (int i = 0; i < connections; ++i) threads.emplace_back(perConnection, i);
  for (std::thread& t : threads) t.join();
}

TEST(ConcurrentWrites, EveryAnsweredCreationIsARowAndEveryRowWasAnswered) {
  ServiceEnvironment& env = ServiceEnvironment::get();
  const std::string token = tokenFor(1);
  const std::string before = runSql(env.database(), "SELECT COUNT(*) FROM to_dos");
  constexpr int kConnections = 200;
  constexpr int kPerConnection = 5;
  std::mutex mu;
  std::vector<std::string> ids;
  std::atomic<int> other{0};
  onConnections(kConnections, [&](int c) {
    HttpConnection conn(env.port());
    // A connection that never opened accounts for all five of its creations, so the final zero
    // check fails for requests that were not even sent.
    if (!conn.connected()) return (void)other.fetch_add(kPerConnection);
    for (int k = 0; k < kPerConnection; ++k) {
      std::string title = "load-" + std::to_string(c) + "-" + std::to_string(k);
      conn.send(rawPost("/api/todos/create", R"({"title":")" + title + "\"}", token));
      auto r = conn.read(false, 30000);
      // Comparing the title also catches an answer that belongs to another connection's request,
      // which the status alone would not show.
      if (!r || r->status != 200 || jsonField(r->body, "title") != title) {
        other.fetch_add(1);
        continue;
      }
      // The vector is shared by all threads and a push_back may reallocate it, so it needs the
      // lock; the failure counter is atomic and does not.
      std::lock_guard lock(mu);
      ids.push_back(jsonField(r->body, "id"));
    }
  });
  EXPECT_EQ(other.load(), 0) << "creations not answered 200 with their own title";
  // Taking the difference keeps rows that were there before the test out of the count. stol stops
  // at the newline that ends runSql's output.
  const long created =
      std::stol(runSql(env.database(), "SELECT COUNT(*) FROM to_dos")) - std::stol(before);
  EXPECT_EQ(created, static_cast<long>(ids.size()));
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << "an id was answered twice";
  std::string list;
  for (const std::string& id : distinct) list += (list.empty() ? "" : ",") + id;
  // With no ids the query below would read "IN ()", which is a syntax error in SQL.
  ASSERT_FALSE(list.empty());
  // IN counts a row once however often its id is listed, so the match is against the distinct ids.
  EXPECT_EQ(
      runSql(env.database(),
             "SELECT COUNT(*) FROM to_dos WHERE title LIKE 'load-%' AND id IN (" + list + ")"),
      std::to_string(distinct.size()) + "\n");
}

TEST(ConcurrentWrites, ConcurrentUpdatesOfOneTaskLeaveOneWritersRow) {
  ServiceEnvironment& env = ServiceEnvironment::get();
  const std::string token = tokenFor(1);
  Call created = post("/api/todos/create", R"({"title":"contended"})", token);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = jsonField(created.body, "id");
  constexpr int kWriters = 50;
  std::atomic<int> ok{0};
  onConnections(kWriters, [&](int w) {
    // Writer w's title and completed flag go together: a mixed row would
    // show a torn write.
    std::string body = R"({"title":"writer-)" + std::to_string(w) + R"(","completed":)" +
                       (w % 2 == 0 ? "true" : "false") + "}";
    auto r = request(env.port(), "POST", "/api/todos/update/" + id, body,
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    if (r && r->status == 200) ok.fetch_add(1);
  });
  EXPECT_EQ(ok.load(), kWriters);
  std::string row = runSql(env.database(), "SELECT title, completed FROM to_dos WHERE id=" + id);
  std::smatch m;
  // The pattern must match the whole output, so a row still titled "contended" or a second row
  // fails here. The match keeps iterators into row, which has to outlive it.
  ASSERT_TRUE(std::regex_match(row, m, std::regex("writer-(\\d+)\t([01])\n"))) << row;
  // Writer 8 sent true, so its row must hold 1; writer 7 sent false, so 0. Any other pairing mixes
  // two writers.
  EXPECT_EQ(m[2], std::stoi(m[1]) % 2 == 0 ? "1" : "0") << row;
  EXPECT_EQ(runSql(env.database(), "SELECT COUNT(*) FROM to_dos WHERE id=" + id), "1\n");
}

}  // namespace
}  // namespace todo::testing
