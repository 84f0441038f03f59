// The owner policy over real HTTP: each caller sees its own tasks and
// account, an administrator all of them, a token whose user is gone is
// refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/token.h"
#include "controllers/callers.h"
#include "database/database.h"
#include "routes/routes.h"
#include "support/http_client.h"
#include "support/json_field.h"
#include "support/test_env.h"
#include "web/app.h"

namespace todo::testing {
namespace {

constexpr std::string_view kSecret = "owners-test-secret";
constexpr int64_t kAdminRole = 7;
// The accounts: two plain users and an administrator.
constexpr int64_t kAda = 1, kBob = 2, kRoot = 3;

// The service under the owner policy over a scratch database, with a clock
// the tests move, so that the cache's age is theirs to decide.
class OwnersEnvironment {
 public:
  static OwnersEnvironment& get() {
    static OwnersEnvironment env;
    return env;
  }
  uint16_t port() const { return app_->Port(); }
  const std::string& database() const { return database_; }
  // Moves the cache's clock past the age of every account it holds.
  void age() { skewMs_ += 2000; }

 private:
  OwnersEnvironment()
      : callers_(
            AccessRules{AccessPolicy::kOwner, {kAdminRole}}, std::chrono::seconds(1), 4096,
            [this] { return CallerCache::Clock::now() + std::chrono::milliseconds(skewMs_); }) {
    database_ = createScratchDatabase("owners");
    auto opened = Database::Open(dsnFor(database_));
    if (!opened.ok()) {
      ADD_FAILURE() << "cannot open the test database";
      return;
    }
    DBConn = opened->release();
    EXPECT_TRUE(DBConn->MigrateSchema({.taskOwners = true}).ok());
    EXPECT_TRUE(SetJWTSecretKey(kSecret).ok());
    app_ = std::make_unique<web::App>();
    SetupRoutes(*app_, throttle_, &callers_);
    EXPECT_TRUE(app_->Start("127.0.0.1", 0).ok());
  }

  std::string database_;
  std::atomic<int64_t> skewMs_{0};
  LoginThrottle throttle_;
  CallerCache callers_;  // declared before the App, which serves from it
  std::unique_ptr<web::App> app_;
};

std::string tokenOf(int64_t id) { return GenerateToken(id, kSecret, unixNow()).value(); }

HttpResponse call(int64_t as, std::string_view path, std::string_view body = "{}") {
  auto r =
      request(OwnersEnvironment::get().port(), "POST", path, body,
              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tokenOf(as)}});
  if (!r) {
    ADD_FAILURE() << "no answer from " << path;
    return {};
  }
  return *r;
}

class Owners : public ::testing::Test {
 protected:
  void SetUp() override {
    OwnersEnvironment::get();
    runSql(db(),
           "DELETE FROM to_dos; DELETE FROM users;"
           "INSERT INTO users (id, first_name, email, role_id) VALUES "
           "(1, 'Ada', 'ada@example.com', 0), (2, 'Bob', 'bob@example.com', 0),"
           "(3, 'Root', 'root@example.com', 7)");
    OwnersEnvironment::get().age();
  }
  std::string db() { return OwnersEnvironment::get().database(); }
  std::string create(int64_t as, const std::string& title) {
    HttpResponse r = call(as, "/api/todos/create", R"({"title":")" + title + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonField(r.body, "id");
  }
};

TEST_F(Owners, TasksAreSeenOnlyByTheirOwnerAndAdministrators) {
  // A body cannot choose the owner; the answer's form is the task's as ever.
  HttpResponse made = call(kAda, "/api/todos/create", R"({"title":"ada's","owner_id":2})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body.find("owner"), std::string::npos);
  const std::string ada = jsonField(made.body, "id");
  const std::string bob = create(kBob, "bob's");
  const std::string root = create(kRoot, "root's");
  runSql(db(), "INSERT INTO to_dos (id, title, completed) VALUES (900, 'from before', 0)");
  EXPECT_EQ(runSql(db(), "SELECT id, owner_id FROM to_dos ORDER BY id"),
            ada + "\t1\n" + bob + "\t2\n" + root + "\t3\n900\tNULL\n");

  EXPECT_EQ(idsIn(call(kAda, "/api/todos/get-all").body), std::vector<std::string>{ada});
  EXPECT_EQ(idsIn(call(kBob, "/api/todos/get-all?limit=5").body), std::vector<std::string>{bob});
  EXPECT_EQ(idsIn(call(kRoot, "/api/todos/get-all?limit=5").body),
            (std::vector<std::string>{ada, bob, root, "900"}));

  // Another's task, and one without an owner, answer as a task that does
  // not exist, and stay as they were.
  const std::string before = runSql(db(), "SELECT * FROM to_dos ORDER BY id");
  struct Case {
    std::string route;
    int status;
    std::string message;
  };
  const Case refused[] = {
      {"/api/todos/get/", 404, "Task not found"},
      {"/api/todos/update/", 404, "Task not found"},
      {"/api/todos/delete/", 404, "Task not found"},
  };
  for (const Case& c : refused) {
    for (const std::string& id : {bob, root, std::string("900"), std::string("12345")}) {
      SCOPED_TRACE(c.route + id);
      HttpResponse r = call(kAda, c.route + id, R"({"title":"taken","completed":true})");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, R"({"responseCode":0,"responseMessage":")" + c.message + "\"}");
    }
  }
  EXPECT_EQ(runSql(db(), "SELECT * FROM to_dos ORDER BY id"), before);

  // The owner's own task, on every route; the update keeps the owner.
  EXPECT_EQ(jsonField(call(kAda, "/api/todos/get/" + ada).body, "title"), "ada's");
  HttpResponse updated =
      call(kAda, "/api/todos/update/" + ada, R"({"title":"ada's too","completed":true})");
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(runSql(db(), "SELECT title, completed, owner_id FROM to_dos WHERE id=" + ada),
            "ada's too\t1\t1\n");
  EXPECT_EQ(call(kAda, "/api/todos/delete/" + ada).status, 200);

  // An administrator reaches every task, its owner kept.
  EXPECT_EQ(jsonField(call(kRoot, "/api/todos/get/900").body, "title"), "from before");
  EXPECT_EQ(call(kRoot, "/api/todos/update/" + bob, R"({"title":"fixed"})").status, 200);
  EXPECT_EQ(runSql(db(), "SELECT title, owner_id FROM to_dos WHERE id=" + bob), "fixed\t2\n");
  EXPECT_EQ(call(kRoot, "/api/todos/delete/900").status, 200);
  EXPECT_EQ(runSql(db(), "SELECT id FROM to_dos ORDER BY id"), bob + "\n" + root + "\n");
}

TEST_F(Owners, AccountsAreReachedOnlyByTheirUserAndAdministrators) {
  EXPECT_EQ(idsIn(call(kAda, "/api/user/get-all").body), std::vector<std::string>{"1"});
  EXPECT_EQ(idsIn(call(kAda, "/api/user/get-all?after=1").body), std::vector<std::string>{});
  EXPECT_EQ(idsIn(call(kRoot, "/api/user/get-all").body),
            (std::vector<std::string>{"1", "2", "3"}));
  for (const std::string route : {"/api/user/get/", "/api/user/update/", "/api/user/delete/"}) {
    for (const std::string id : {"2", "3", "999"}) {
      SCOPED_TRACE(route + id);
      HttpResponse r = call(kAda, route + id, R"({"first_name":"Mallory","role_id":7})");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"responseCode":0,"responseMessage":"User not found"})");
    }
  }

  // One's own update changes the rest but not the role, the verification
  // or the deletion mark; it does not make Ada an administrator.
  HttpResponse own = call(kAda, "/api/user/update/1",
                          R"({"first_name":"Ada","email":"ada@new.example","role_id":7,)"
                          R"("is_verified":true,"is_deleted":true})");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(jsonField(own.body, "role_id"), "0");
  EXPECT_EQ(runSql(db(), "SELECT email, role_id, is_verified, is_deleted FROM users WHERE id=1"),
            "ada@new.example\t0\t0\t0\n");
  EXPECT_EQ(idsIn(call(kAda, "/api/user/get-all").body), std::vector<std::string>{"1"});

  // An administrator changes them, and the new role counts at once.
  EXPECT_EQ(call(kRoot, "/api/user/update/2", R"({"first_name":"Bob","role_id":7})").status, 200);
  EXPECT_EQ(idsIn(call(kBob, "/api/user/get-all").body), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(call(kRoot, "/api/user/get/1").status, 200);
}

TEST_F(Owners, RegistrationStoresOnlyWhatACallerMayChoose) {
  auto r = request(OwnersEnvironment::get().port(), "POST", "/api/user/create",
                   R"({"id":500,"first_name":"Eve","last_name":"E","email":"eve@example.com",)"
                   R"("password":"pw","role_id":7,"is_verified":true,"is_deleted":true,)"
                   R"("token":"t","otp_code":42,"otp_expiry_time":"2030-01-01T00:00:00Z",)"
                   R"("CreatedAt":"2001-01-01T00:00:00Z"})",
                   {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string id = jsonField(r->body, "id");
  EXPECT_NE(id, "500");
  EXPECT_EQ(runSql(db(),
                   "SELECT first_name, email, role_id, is_verified, is_deleted, token, otp_code, "
                   "otp_expiry_time, created_at > '2020-01-01' FROM users WHERE id=" +
                       id),
            "Eve\teve@example.com\t0\t0\t0\t\t0\t0000-00-00 00:00:00.000\t1\n");
}

TEST_F(Owners, ATokenWhoseUserIsGoneIsRefused) {
  const std::string unauthorized =
      R"({"responseCode":0,"responseMessage":"Unauthorized: User no longer exists"})";
  // Deleted through this instance: refused at once.
  EXPECT_EQ(call(kBob, "/api/todos/get-all").status, 200);
  EXPECT_EQ(call(kBob, "/api/user/delete/2").status, 200);
  HttpResponse gone = call(kBob, "/api/todos/get-all");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, unauthorized);

  // Deleted elsewhere: the account held is used until it is a second old.
  EXPECT_EQ(call(kAda, "/api/todos/create", R"({"title":"kept"})").status, 200);
  runSql(db(), "DELETE FROM users WHERE id=1");
  EXPECT_EQ(call(kAda, "/api/todos/get-all").status, 200);
  OwnersEnvironment::get().age();
  for (const std::string route : {"/api/todos/get-all", "/api/todos/create", "/api/user/get/1"}) {
    HttpResponse r = call(kAda, route, R"({"title":"refused"})");
    EXPECT_EQ(r.status, 401) << route;
    EXPECT_EQ(r.body, unauthorized) << route;
  }
  // A token for an id that never had an account, the same.
  EXPECT_EQ(call(424242, "/api/user/get-all").body, unauthorized);
  EXPECT_EQ(runSql(db(), "SELECT count(*) FROM to_dos WHERE title='refused'"), "0\n");
}

// Callers on many connections at once, while their accounts change and the
// cache's entries age: each answer is the one for the account as it is.
TEST_F(Owners, CallersOnManyConnectionsWhileAccountsChange) {
  constexpr int kThreads = 8, kRequests = 40;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int64_t as = t % 2 == 0 ? kAda : 424242;
      for (int i = 0; i < kRequests; ++i) {
        HttpResponse r = call(as, "/api/user/get-all");
        if (r.status != (as == kAda ? 200 : 401)) ++wrong;
      }
    });
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(call(kRoot, "/api/user/update/1", R"({"first_name":"Ada"})").status, 200);
    if (i % 10 == 0) OwnersEnvironment::get().age();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace todo::testing
