#include "support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/run_command.h"

namespace todo::testing {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // getenv() gives null for an unset variable, which a std::string must not be built from; unset
  // and empty look the same to callers.
  return v ? v : "";
}

}  // namespace

TestDb testDb() {
  TestDb db;
  db.address = env("TODO_TEST_DB_ADDRESS");
  db.socket = env("TODO_TEST_DB_SOCKET");
  db.user = env("TODO_TEST_DB_USER");
  db.password = env("TODO_TEST_DB_PASSWORD");
  db.serverPid = std::atoi(env("TODO_TEST_DB_PID").c_str());
  db.dataDir = env("TODO_TEST_DB_DIR");
  if (db.address.empty()) ADD_FAILURE() << "no test database: run the tests with scripts/test";
  return db;
}

std::string createScratchDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The pid separates test programs running at once, the counter separates calls within one, and
  // the random part guards against a pid used again later.
  std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
                     "_" + std::to_string(rd() % 100000);
  // No database is named for the client, as the new one does not exist yet.
  runSql("", "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
  return name;
}

std::string runSql(const std::string& database, const std::string& sql) {
  TestDb db = testDb();
  char path[] = "/tmp/todo-sql-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return "";
  }
  ::write(fd, sql.data(), sql.size());
  ::close(fd);
  // The SQL arrives by file, so its quotes and backticks never meet the shell; 2>&1 puts the
  // client's errors into r.out for the failure message.
  std::string cmd = "MYSQL_PWD='" + db.password + "' mariadb --no-defaults -N -B --socket='" +
                    db.socket + "' -u'" + db.user + "' " +
                    (database.empty() ? "" : "'" + database + "' ") + "< " + path + " 2>&1";
  CommandResult r = runShell(cmd);
  unlink(path);
  if (r.status != 0) ADD_FAILURE() << "SQL failed: " << sql << "\n" << r.out;
  return std::move(r.out);
}

}  // namespace todo::testing
