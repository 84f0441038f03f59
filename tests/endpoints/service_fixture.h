// The whole service in-process: every route registered exactly as start-up
// does, served on a free loopback port, over a scratch database of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/token.h"
#include "database/database.h"
#include "routes/routes.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "web/app.h"

namespace todo::testing {

inline constexpr std::string_view kTestSecret = "test-signing-secret";

// One service per test binary: DBConn and JWTSecretKey are process-wide.
class ServiceEnvironment {
 public:
  static ServiceEnvironment& get() {
    static ServiceEnvironment env;
    return env;
  }
  uint16_t port() const { return app_.Port(); }
  const std::string& database() const { return database_; }
  std::string dsn(std::string_view parseTime = "true") const {
    TestDb db = testDb();
    return db.user + ":" + db.password + "@tcp(" + db.address + ")/" + database_ +
           "?charset=utf8mb4&parseTime=" + std::string(parseTime) + "&loc=UTC";
  }

 private:
  ServiceEnvironment() {
    database_ = createScratchDatabase("svc");
    auto opened = Database::Open(dsn());
    if (!opened.ok()) {
      ADD_FAILURE() << "cannot open the test database";
      return;
    }
    DBConn = opened->release();
    EXPECT_TRUE(DBConn->MigrateSchema().ok());
    EXPECT_TRUE(SetJWTSecretKey(kTestSecret).ok());
    SetupRoutes(app_, throttle_);
    EXPECT_TRUE(app_.Start("127.0.0.1", 0).ok());
  }

  std::string database_;
  LoginThrottle throttle_;
  web::App app_;
};

struct Call {
  int status = 0;
  std::string body;
  std::string contentType;
};

// POSTs `body` as JSON (or with the given content type) to `path`, with a
// bearer token when one is given.
inline Call post(std::string_view path, std::string_view body = "{}", std::string_view token = "",
                 std::string_view contentType = "application/json") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!contentType.empty()) headers.emplace_back("Content-Type", std::string(contentType));
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  auto r = request(ServiceEnvironment::get().port(), "POST", path, body, headers);
  if (!r) {
    ADD_FAILURE() << "no answer from " << path;
    return {};
  }
  return {r->status, r->body, r->header("Content-Type")};
}

// A valid token for user `id` made with the test key.
inline std::string tokenFor(int64_t id) {
  return GenerateToken(id, kTestSecret, unixNow()).value();
}

}  // namespace todo::testing
