// Access to the private MariaDB that scripts/test starts for the tests.
#pragma once

#include <string>

namespace todo::testing {

struct TestDb {
  std::string address;  // 127.0.0.1:PORT
  std::string socket;
  std::string user;
  std::string password;
  int serverPid = 0;
  std::string dataDir;
};

// The server from the TODO_TEST_DB_* environment; fails the test (and
// returns an empty address) when scripts/test did not provide one.
TestDb testDb();

// The data-source name of `database` on that server, as the test user.
inline std::string dsnFor(const std::string& database,
                          const std::string& params = "charset=utf8mb4&parseTime=true&loc=UTC") {
  TestDb t = testDb();
  return t.user + ":" + t.password + "@tcp(" + t.address + ")/" + database + "?" + params;
}

// Creates a fresh, empty database with a unique name and returns its name.
std::string createScratchDatabase(const std::string& prefix = "t");

// Runs SQL through the mariadb command-line client as the test user; returns
// its stdout (tab-separated, no headers). Fails the test on error.
std::string runSql(const std::string& database, const std::string& sql);

}  // namespace todo::testing
