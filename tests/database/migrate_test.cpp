/*
 * Runs the schema migration against scratch databases on a real server and checks the resulting
 * tables, the number of DDL statements sent and what was logged. Each test gets its own database,
 * prepares it with plain SQL where needed, then opens the store and migrates. The last two tests
 * add a second session that holds the migration's named lock, to show that a migration waits for
 * it and gives up after its time limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "database/store_fixture.h"

namespace todo {
namespace {

using testing::createScratchDatabase;
using testing::dsnFor;
using testing::LogCapture;
using testing::runSql;

// SetUp only creates the database. Opening the store is a separate step, so a test can first put
// old tables in place.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = createScratchDatabase("migrate"); }
  void open() {
    db_ = testing::openStore(dsnFor(name_), log_);
    ASSERT_NE(db_, nullptr);
  }
  // The DDL statements the migrations have sent so far.
  uint64_t ddlCount() { return db_->SchemaStatements(); }
  std::string showCreate(const std::string& db, const std::string& table) {
    // The server answers with the table's name, a tab and the statement. The name is cut off and
    // the statement alone is compared.
    std::string out = runSql(db, "SHOW CREATE TABLE `" + table + "`");
    return out.substr(out.find('\t') + 1);
  }
  std::string columns(const std::string& table) {
    // Gives one line per column in table order, with tabs between the fields. No database is
    // selected, so the query names the schema itself.
    return runSql("",
                  "SELECT column_name, column_type, is_nullable, column_default FROM "
                  "information_schema.columns WHERE table_schema = '" +
                      name_ + "' AND table_name = '" + table + "' ORDER BY ordinal_position");
  }

  std::string name_;
  // Declared before db_ and so destroyed after it: the store logs here as long as it lives.
  LogCapture log_;
  std::unique_ptr<Database> db_;
};

TEST_F(MigrateTest, EmptyDatabaseGetsBothTablesAndASecondRunOnlyReads) {
  open();
  ASSERT_TRUE(db_->MigrateSchema().ok());
  EXPECT_EQ(ddlCount(), 3u);  // one CREATE TABLE each, and the e-mail index

  // The tables are exactly what the reference statements create, with the
  // log-in's index on users.email beside the same columns.
  std::string reference = createScratchDatabase("reference");
  // Comparing the server's own SHOW CREATE TABLE text covers column types, defaults, keys and
  // table options in one go.
  runSql(reference, std::string(testing::kCreateToDos) + ";" + testing::kCreateUsers +
                        ";CREATE INDEX `idx_users_email` ON `users` (`email`)");
  EXPECT_EQ(showCreate(name_, "to_dos"), showCreate(reference, "to_dos"));
  EXPECT_EQ(showCreate(name_, "users"), showCreate(reference, "users"));

  // A second run on an up-to-date schema must find nothing to change, so the count stays where it
  // was.
  uint64_t before = ddlCount();
  ASSERT_TRUE(db_->MigrateSchema().ok());
  EXPECT_EQ(ddlCount(), before);
  EXPECT_TRUE(log_.takeFailures().empty());
}

TEST_F(MigrateTest, DriftedTablesAreBroughtInLine) {
  // The drift covers several kinds: a shorter title type, dates without milliseconds, a column
  // comment, a column the migration does not know, a wrong default on is_verified, a unique e-mail
  // key and a missing phone_number.
  runSql(name_,
         "CREATE TABLE to_dos (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, title varchar(100), "
         "completed tinyint(1), legacy int, created_at datetime, updated_at datetime(3) NULL "
         "COMMENT 'old');"
         "INSERT INTO to_dos (title, completed, legacy) VALUES ('kept', 1, 42);"
         "CREATE TABLE users (id bigint AUTO_INCREMENT PRIMARY KEY, first_name varchar(255), "
         "last_name varchar(255), role_id bigint NOT NULL, email varchar(255) UNIQUE, password "
         "varchar(255), is_verified boolean DEFAULT true, is_deleted tinyint(1) DEFAULT 0, token "
         "longtext, otp_code bigint, otp_expiry_time datetime(3) NULL, created_at datetime(3) "
         "NULL, updated_at datetime(3) NULL)");
  open();
  ASSERT_TRUE(db_->MigrateSchema().ok());
  // The unknown legacy column stays, since the migration alters and adds columns but drops none
  // here.
  EXPECT_EQ(columns("to_dos"),
            "id\tbigint(20) unsigned\tNO\tNULL\n"
            "title\tlongtext\tYES\tNULL\n"
            "completed\ttinyint(1)\tYES\tNULL\n"
            "legacy\tint(11)\tYES\tNULL\n"
            "created_at\tdatetime(3)\tYES\tNULL\n"
            "updated_at\tdatetime(3)\tYES\tNULL\n");
  // The row written before the migration keeps its values through the column changes.
  EXPECT_EQ(runSql(name_, "SELECT title, completed, legacy FROM to_dos"), "kept\t1\t42\n");
  // phone_number was missing, so it was added and stands last. The default of is_verified went
  // from true to 0.
  EXPECT_EQ(columns("users"),
            "id\tbigint(20)\tNO\tNULL\n"
            "first_name\tvarchar(255)\tYES\tNULL\n"
            "last_name\tvarchar(255)\tYES\tNULL\n"
            "role_id\tbigint(20)\tNO\tNULL\n"  // nullability is left alone
            "email\tvarchar(255)\tYES\tNULL\n"
            "password\tvarchar(255)\tYES\tNULL\n"
            "is_verified\ttinyint(1)\tYES\t0\n"
            "is_deleted\ttinyint(1)\tYES\t0\n"
            "token\tlongtext\tYES\tNULL\n"
            "otp_code\tbigint(20)\tYES\tNULL\n"
            "otp_expiry_time\tdatetime(3)\tYES\tNULL\n"
            "created_at\tdatetime(3)\tYES\tNULL\n"
            "updated_at\tdatetime(3)\tYES\tNULL\n"
            "phone_number\tvarchar(255)\tYES\tNULL\n");
  EXPECT_EQ(runSql(name_,
                   "SELECT index_name, non_unique, column_name FROM information_schema.statistics "
                   "WHERE table_schema = DATABASE() AND table_name = 'users' ORDER BY index_name"),
            "idx_users_email\t1\temail\n"
            "PRIMARY\t0\tid\n");  // the unique one on email dropped, ours added

  uint64_t before = ddlCount();
  ASSERT_TRUE(db_->MigrateSchema().ok());
  EXPECT_EQ(ddlCount(), before);
  EXPECT_TRUE(log_.takeFailures().empty());
}

TEST_F(MigrateTest, FirstFailureStopsTheMigration) {
  // The text 'maybe' cannot become a boolean, so the server rejects that column change. updated_at
  // and the users table are left out on purpose, to show that nothing after the failure is
  // created.
  runSql(name_,
         "CREATE TABLE to_dos (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, title longtext, "
         "completed varchar(10), created_at datetime(3) NULL);"
         "INSERT INTO to_dos (completed) VALUES ('maybe')");
  open();
  // clang-format off
  Status st = db_->MigrateSchema(); const int line = __LINE__;
  // clang-format on
  ASSERT_TRUE(st.isFailure());
  EXPECT_TRUE(st.message().starts_with("Error 1292 (22007): ")) << st.message();
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  // The log entry names the place that called MigrateSchema, which is why the call and __LINE__
  // must share one source line. The elapsed time varies, so it is masked as X.
  EXPECT_EQ(testing::maskElapsed(testing::entryText(entries[0])),
            "\x1b[31;1mtests/database/migrate_test.cpp:" + std::to_string(line) + " \x1b[35;1m" +
                st.message() +
                "\n\x1b[0m\x1b[33m[Xms] \x1b[34;1m[rows:0]\x1b[0m ALTER TABLE `to_dos` MODIFY "
                "COLUMN `completed` boolean");
  // Neither the later column of to_dos nor the users table was touched.
  EXPECT_EQ(runSql(name_,
                   "SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                   "DATABASE() AND column_name = 'updated_at'"),
            "0\n");
  EXPECT_EQ(runSql(name_, "SHOW TABLES"), "to_dos\n");
}

// Another instance's migration, as the lock shows it: a session that holds
// the named lock. The name is the server's, not the database's: tests that
// migrate databases of their own beside this one take it for a moment too,
// so it is waited for rather than expected free.
class HeldMigrationLock {
 public:
  explicit HeldMigrationLock(const std::string& dsn) {
    db_ = testing::openStore(dsn, log_);
    auto got = db_->pool().acquire(true);
    // A named lock belongs to the session that took it, so the connection is kept out of the pool
    // until release().
    lease_.emplace(std::move(*got));
    sql::ResultSet rs;
    EXPECT_TRUE((*lease_)->query("SELECT GET_LOCK('todo-api.migrate', 30)", &rs).ok());
    // GET_LOCK answers 1 when the lock was obtained and 0 when the wait ran out.
    EXPECT_EQ(rs.rows.at(0).at(0).text, "1") << "lock held elsewhere for 30 s";
  }
  // Must run on the same connection, since the server lets only the holding session release the
  // lock. Only then does the connection go back to the pool.
  void release() {
    sql::ResultSet rs;
    EXPECT_TRUE((*lease_)->query("SELECT RELEASE_LOCK('todo-api.migrate')", &rs).ok());
    lease_.reset();
  }

 private:
  LogCapture log_;
  std::unique_ptr<Database> db_;
  // Declared last and so destroyed first, which returns the connection while its pool still
  // exists.
  std::optional<sql::Pool::Lease> lease_;
};

TEST_F(MigrateTest, WaitsForAnotherInstancesMigrationWithoutLoggingTheWait) {
  open();
  HeldMigrationLock other(dsnFor(name_));
  // Taken once the other session holds the lock and before the releaser starts, so the measured
  // time includes its whole 800 ms sleep. The check for 700 ms leaves some slack.
  auto start = std::chrono::steady_clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    other.release();
  });
  Status st = db_->MigrateSchema();
  // Joined before any ASSERT can return, because destroying a thread that is still joinable ends
  // the process.
  releaser.join();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_EQ(runSql(name_, "SHOW TABLES"), "to_dos\nusers\n");
  EXPECT_TRUE(log_.takeFailures().empty());
  // Other statements may be slow on a busy server, so only entries that mention the lock count
  // against the test.
  for (const std::string& e : log_.takeSlow()) EXPECT_EQ(e.find("LOCK"), std::string::npos) << e;
}

TEST_F(MigrateTest, LockNotHadInTimeIsALoggedFailureAndNothingIsMigrated) {
  open();
  // Keeps the test short. The same number shows up in the error message and in the logged GET_LOCK
  // statement.
  db_->setMigrationLockTimeout(std::chrono::seconds(1));
  HeldMigrationLock other(dsnFor(name_));
  Status st = db_->MigrateSchema();
  ASSERT_TRUE(st.isFailure());
  EXPECT_NE(st.message().find("migration lock not obtained within 1 s"), std::string::npos)
      << st.message();
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("SELECT GET_LOCK('todo-api.migrate', 1)"), std::string::npos)
      << entries[0];
  EXPECT_EQ(runSql(name_, "SHOW TABLES"), "");

  // Once the other instance is done, the lock is free again and nothing of
  // this instance's attempt lingers.
  other.release();
  // The same store is used again, so this also shows that a failed attempt leaves it able to
  // migrate.
  ASSERT_TRUE(db_->MigrateSchema().ok());
  EXPECT_EQ(runSql(name_, "SHOW TABLES"), "to_dos\nusers\n");
}

}  // namespace
}  // namespace todo
