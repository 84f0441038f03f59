/*
 * Runs inserts, lookups, saves, deletes and listings against a scratch MySQL-type database and
 * compares the returned status, the stored rows and the text of the statement log. Each test body
 * runs once for each Execution value instantiated at the end. SetUp builds the tables, opens the
 * store with its log captured in log_, and then sets the pool's switches. Reading the log with
 * takeFailures or takeSlow empties it, so an entry has to be checked before the next take. Tests
 * that expect a logged position store __LINE__ on the same source line as the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "database/store_fixture.h"

namespace todo {
namespace {

using testing::createScratchDatabase;
using testing::dsnFor;
using testing::entryText;
using testing::LogCapture;
using testing::maskElapsed;
using testing::runSql;

// The parse result is dereferenced unchecked, so the argument has to be a valid RFC 3339 literal.
Time at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// The three ways a statement reaches the server: prepared once per
// connection and kept; prepared and executed in one round trip; prepared,
// then executed (servers without the one-round-trip form).
struct Execution {
  // With no statements kept, true means one round trip and false means prepare followed by
  // execute.
  bool direct;
  // Zero keeps no statements, so direct alone then tells the two remaining forms apart.
  size_t statementCache;
};

// gtest builds a new fixture for each test and parameter, so log entries, ids and pool state do
// not carry over from one run to the next.
class StoreTest : public ::testing::TestWithParam<Execution> {
 protected:
  void SetUp() override {
    name_ = createScratchDatabase("store");
    runSql(name_, std::string(testing::kCreateToDos) + ";" + testing::kCreateUsers);
    db_ = testing::openStore(dsnFor(name_), log_);
    // A fatal failure here leaves SetUp before db_ is dereferenced below, and gtest then skips the
    // test body.
    ASSERT_NE(db_, nullptr);
    db_->pool().setDirectExecution(GetParam().direct);
    db_->pool().setStatementCache(GetParam().statementCache);
  }

  // Runs op on another thread while this test holds a lock on to_dos, kills
  // op's connection once it waits for that lock, then lets go of the lock.
  Status killedWhileWaiting(const std::function<Status()>& op) {
    // The lease stays with this function until it returns, so op has to run on another connection,
    // which is the one to be killed.
    auto locker = db_->pool().acquire(true);
    EXPECT_TRUE(locker.ok());
    EXPECT_TRUE((*locker)->query("LOCK TABLES to_dos WRITE").ok());
    Status result;
    // The worker writes result and this thread reads it after join(), so it needs no lock.
    std::thread worker([&] { result = op(); });
    std::string id;
    // Polls up to 1000 times with 5 ms pauses, about five seconds plus query time. The filter on
    // the scratch database's name keeps other databases' waiting sessions out.
    for (int i = 0; i < 1000 && id.empty(); ++i) {
      id = runSql("", "SELECT id FROM information_schema.processlist WHERE db = '" + name_ +
                          "' AND state = 'Waiting for table metadata lock'");
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A non-fatal check, so that a failure still reaches the unlock and the join; destroying a
    // joinable std::thread ends the process.
    EXPECT_FALSE(id.empty());
    // Query output ends each row with a newline; cutting at the first one leaves a bare id for
    // KILL.
    if (!id.empty()) runSql("", "KILL " + id.substr(0, id.find('\n')));
    // Give a repeated call the chance to queue behind the lock as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The unlock has to come before join(): a repeated op may be waiting for this very lock, and
    // the two threads would then wait for each other.
    EXPECT_TRUE((*locker)->query("UNLOCK TABLES").ok());
    worker.join();
    return result;
  }

  std::string name_;
  // Declared before db_ and so destroyed after it, because the sink given to the store keeps a
  // pointer to this object.
  LogCapture log_;
  std::unique_ptr<Database> db_;
};

TEST_P(StoreTest, ToDoLifecycle) {
  ToDo t;
  t.Title = "write tests";
  ASSERT_TRUE(db_->InsertRecord(t).ok());
  EXPECT_EQ(t.ID, 1u);
  EXPECT_FALSE(t.CreatedAt.isZero());
  // Both times come out equal and in whole milliseconds, which is what a datetime(3) column can
  // hold, so the comparisons with the stored row below lose nothing.
  EXPECT_EQ(t.CreatedAt, t.UpdatedAt);
  EXPECT_EQ(t.CreatedAt.nanos % 1'000'000, 0);

  // Two layers are checked: the Result says whether the lookup worked, the optional inside it
  // whether there was a row.
  Result<std::optional<ToDo>> found = db_->FindByKey<ToDo>(1);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  ToDo read = **found;
  EXPECT_EQ(read.ID, 1u);
  EXPECT_EQ(read.Title, "write tests");
  EXPECT_FALSE(read.Completed);
  EXPECT_TRUE(read.CreatedAt.sameInstant(t.CreatedAt));
  EXPECT_EQ(read.CreatedAt.offset, 0);  // loc=UTC

  read.Completed = true;
  // The apostrophe has to come back unchanged from both the single read and the list.
  read.Title = "it's done";
  ASSERT_TRUE(db_->SaveRecord(read).ok());
  Result<ToDo> first = db_->FirstByKey<ToDo>(1);
  ASSERT_TRUE(first.ok());
  const ToDo& again = *first;
  EXPECT_EQ(again.Title, "it's done");
  EXPECT_TRUE(again.Completed);
  // SaveRecord leaves the time it stored in read.UpdatedAt, so the record in memory and the row
  // agree without another read.
  EXPECT_TRUE(again.UpdatedAt.sameInstant(read.UpdatedAt));
  EXPECT_TRUE(again.CreatedAt.sameInstant(t.CreatedAt));

  Result<std::vector<ToDo>> list = db_->ListRecords<ToDo>();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Title, "it's done");

  ASSERT_TRUE(db_->DeleteRecord(again).ok());
  ASSERT_TRUE(db_->DeleteRecord(again).ok());  // already gone: still a success
  list = db_->ListRecords<ToDo>();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(log_.takeFailures().empty());  // nothing failed, nothing was slow
}

// The same missing key has two outcomes: FindByKey succeeds with an empty optional and logs
// nothing, while FirstByKey returns a not-found status and logs one entry.
TEST_P(StoreTest, MissingKeyFindsNoRecordButFirstIsNotFound) {
  Result<std::optional<ToDo>> found = db_->FindByKey<ToDo>(42);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  EXPECT_TRUE(log_.takeFailures().empty());

  // clang-format off
  Status st = db_->FirstByKey<ToDo>(42).status(); const int line = __LINE__;
  // clang-format on
  EXPECT_TRUE(st.isNotFound());
  EXPECT_EQ(st.message(), "record not found");
  // The log was emptied after FindByKey, so the single entry belongs to FirstByKey.
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  // The position is that of the calling test line, not of a line inside the store. Masking the
  // elapsed time removes the part that differs between runs, so the rest can be compared exactly,
  // colour codes included.
  EXPECT_EQ(maskElapsed(entryText(entries[0])),
            "\x1b[31;1mtests/database/store_test.cpp:" + std::to_string(line) +
                " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[Xms] \x1b[34;1m[rows:0]\x1b[0m "
                "SELECT * FROM `to_dos` WHERE `to_dos`.`id` = 42 ORDER BY `to_dos`.`id` LIMIT 1");

  EXPECT_TRUE(db_->FirstByKey<User>(1).status().isNotFound());
  EXPECT_TRUE(db_->FirstByEmail("nobody@example.com").status().isNotFound());
}

TEST_P(StoreTest, ClientChosenIdAndItsDuplicate) {
  ToDo t;
  t.ID = 7;
  t.Title = "it's mine";
  t.CreatedAt = at("2026-03-01T10:00:00.5Z");
  ASSERT_TRUE(db_->InsertRecord(t).ok());
  EXPECT_EQ(t.ID, 7u);
  EXPECT_EQ(t.CreatedAt, at("2026-03-01T10:00:00.5Z"));  // a supplied time is kept
  EXPECT_FALSE(t.UpdatedAt.isZero());
  // The column keeps three decimals, so the supplied .5 seconds is stored as .500.
  EXPECT_EQ(runSql(name_, "SELECT id, title, created_at FROM to_dos"),
            "7\tit's mine\t2026-03-01 10:00:00.500\n");

  ToDo dup;
  dup.ID = 7;
  dup.Title = "it's taken";
  dup.CreatedAt = at("2026-03-01T10:00:00.25Z");
  dup.UpdatedAt = at("2026-03-01T11:30:00Z");
  // clang-format off
  Status st = db_->InsertRecord(dup); const int line = __LINE__;
  // clang-format on
  ASSERT_TRUE(st.isFailure());
  EXPECT_EQ(st.message(), "Error 1062 (23000): Duplicate entry '7' for key 'PRIMARY'");
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  // The logged statement doubles the quote in the title and writes times without trailing zeros:
  // .25 stays .25 and a whole second has no fraction. The id comes last in the column list.
  EXPECT_EQ(maskElapsed(entryText(entries[0])),
            "\x1b[31;1mtests/database/store_test.cpp:" + std::to_string(line) +
                " \x1b[35;1mError 1062 (23000): Duplicate entry '7' for key 'PRIMARY'\n\x1b[0m"
                "\x1b[33m[Xms] \x1b[34;1m[rows:0]\x1b[0m INSERT INTO `to_dos` "
                "(`title`,`completed`,`created_at`,`updated_at`,`id`) VALUES ('it''s "
                "taken',false,'2026-03-01 10:00:00.25','2026-03-01 11:30:00',7)");

  // The failed insert was rolled back and the connection is usable again.
  EXPECT_EQ(runSql(name_, "SELECT count(*) FROM to_dos"), "1\n");
  ToDo next;
  ASSERT_TRUE(db_->InsertRecord(next).ok());
  // Inserting 7 explicitly moved the table's counter to 8, and the refused duplicate did not use
  // that number up.
  EXPECT_EQ(next.ID, 8u);
}

TEST_P(StoreTest, IdsBeyondExactJsonNumbersAreRefusedBeforeTheServer) {
  ToDo top;
  top.ID = kMaxJsonExactId;
  top.Title = "top";
  ASSERT_TRUE(db_->InsertRecord(top).ok());
  // The top row has to go before the counter is reset, since InnoDB does not set AUTO_INCREMENT
  // below the highest id present.
  ASSERT_TRUE(db_->DeleteRecord(top).ok());
  runSql(name_, "ALTER TABLE to_dos AUTO_INCREMENT = 1");  // back below the top id
  // Tries the first id past the limit and the largest value the unsigned field can hold.
  for (uint64_t id : {kMaxJsonExactId + 1, UINT64_MAX}) {
    ToDo t;
    t.ID = id;
    t.Title = "beyond";
    Status st = db_->InsertRecord(t);
    ASSERT_TRUE(st.isFailure());
    EXPECT_EQ(st.message(), "id " + std::to_string(id) +
                                " is above 9007199254740991, the largest id a JSON number holds "
                                "exactly");
    auto entries = log_.takeFailures();
    ASSERT_EQ(entries.size(), 1u);
    // The refusal is logged like a failed statement, with the same message the caller gets.
    EXPECT_NE(entryText(entries[0]).find(st.message()), std::string::npos);
  }
  User u;
  u.ID = INT64_MAX;
  u.Email = "top@example.com";
  EXPECT_TRUE(db_->InsertRecord(u).isFailure());
  EXPECT_EQ(log_.takeFailures().size(), 1u);
  // Nothing reached the tables: the next ids are the small ones.
  ToDo next;
  ASSERT_TRUE(db_->InsertRecord(next).ok());
  EXPECT_EQ(next.ID, 1u);
  User nextUser;
  ASSERT_TRUE(db_->InsertRecord(nextUser).ok());
  EXPECT_EQ(nextUser.ID, 1);
}

TEST_P(StoreTest, SaveOfDeletedRowCreatesItAgain) {
  ToDo t;
  t.Title = "phoenix";
  ASSERT_TRUE(db_->InsertRecord(t).ok());
  // Deletes the row without the store knowing; the record in memory still carries its id.
  runSql(name_, "DELETE FROM to_dos");
  t.Completed = true;
  ASSERT_TRUE(db_->SaveRecord(t).ok());
  // Looked up by the old id: the save has to recreate the row under the same key and with its
  // original creation time.
  Result<ToDo> read = db_->FirstByKey<ToDo>(static_cast<int64_t>(t.ID));
  ASSERT_TRUE(read.ok());
  ToDo& back = *read;
  EXPECT_EQ(back.Title, "phoenix");
  EXPECT_TRUE(back.Completed);
  EXPECT_TRUE(back.UpdatedAt.sameInstant(t.UpdatedAt));
  EXPECT_TRUE(back.CreatedAt.sameInstant(t.CreatedAt));

  // Saving an unchanged row twice in a row must never fail, whichever branch runs.
  ASSERT_TRUE(db_->SaveRecord(back).ok());
  // If both saves fall within one millisecond, the second may write identical values. MySQL by
  // default counts such an UPDATE as zero rows, just as for a missing row, and that must not lead
  // to a failure or a second row.
  ASSERT_TRUE(db_->SaveRecord(back).ok());
  EXPECT_EQ(runSql(name_, "SELECT count(*) FROM to_dos"), "1\n");
  EXPECT_TRUE(log_.takeFailures().empty());
}

TEST_P(StoreTest, ZeroIdDeleteIsRefusedWithoutSendingIt) {
  ToDo t;
  ASSERT_TRUE(db_->InsertRecord(t).ok());
  // The counters below belong to a session, so they can be compared only while the pool has a
  // single connection to hand out.
  ASSERT_EQ(db_->pool().idleCount(), 1u);
  // Covers the delete itself, the transaction around it and the prepared-statement traffic; a
  // change in one of them would mean that something was sent.
  const char* counters[] = {"Com_delete", "Com_begin", "Com_rollback", "Com_stmt_prepare",
                            "Com_stmt_execute"};
  std::vector<int64_t> before;
  for (const char* c : counters) before.push_back(testing::sessionCounter(*db_, c));

  // clang-format off
  Status st = db_->DeleteRecord(ToDo{}); const int line = __LINE__;
  // clang-format on
  ASSERT_TRUE(st.isFailure());
  EXPECT_EQ(st.message(), "WHERE conditions required");
  for (size_t i = 0; i < std::size(counters); ++i) {
    EXPECT_EQ(testing::sessionCounter(*db_, counters[i]), before[i]) << counters[i];
  }
  EXPECT_EQ(runSql(name_, "SELECT count(*) FROM to_dos"), "1\n");
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  // The log shows the statement as far as it was built, ending before any WHERE clause.
  EXPECT_EQ(maskElapsed(entryText(entries[0])),
            "\x1b[31;1mtests/database/store_test.cpp:" + std::to_string(line) +
                " \x1b[35;1mWHERE conditions required\n\x1b[0m\x1b[33m[Xms] "
                "\x1b[34;1m[rows:0]\x1b[0m DELETE FROM `to_dos`");
}

TEST_P(StoreTest, UsersByEmailTakeTheLowestIdAndKeepZeroTimes) {
  User a;
  a.FirstName = "Ann";
  a.Email = "same@example.com";
  a.IsVerified = true;
  a.OTPCode = 123456;
  // Copied before the id is set, so both users share the email address while a keeps id 0 and gets
  // a generated one.
  User b = a;
  b.ID = 50;
  b.FirstName = "Bob";
  // Bob goes in first with id 50, so the counter then gives Ann 51. The lookup by their shared
  // address has to return 50.
  ASSERT_TRUE(db_->InsertRecord(b).ok());
  ASSERT_TRUE(db_->InsertRecord(a).ok());
  EXPECT_EQ(a.ID, 51);
  // An unset expiry is stored as the zero date and not as NULL, and it reads back as a zero time
  // below.
  EXPECT_EQ(runSql(name_, "SELECT otp_expiry_time FROM users WHERE id = 51"),
            "0000-00-00 00:00:00.000\n");

  Result<User> byEmail = db_->FirstByEmail("SAME@example.com");
  ASSERT_TRUE(byEmail.ok());  // the collation ignores case
  User& found = *byEmail;
  EXPECT_EQ(found.ID, 50);
  EXPECT_EQ(found.FirstName, "Bob");
  EXPECT_TRUE(found.IsVerified);
  EXPECT_FALSE(found.IsDeleted);
  EXPECT_EQ(found.OTPCode, 123456);
  EXPECT_TRUE(found.OTPExpiryTime.isZero());

  found.Password = "$2a$10$hash";
  found.OTPExpiryTime = at("2026-05-05T05:05:05.005Z");
  ASSERT_TRUE(db_->SaveRecord(found).ok());
  Result<User> back = db_->FirstByKey<User>(50);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Password, "$2a$10$hash");
  EXPECT_TRUE(back->OTPExpiryTime.sameInstant(found.OTPExpiryTime));
  EXPECT_TRUE(log_.takeFailures().empty());
}

TEST_P(StoreTest, LoggedValuesCannotForgeLinesNorShowSecrets) {
  // Holds a line break followed by something shaped like a log entry, and an escape sequence that
  // clears a terminal.
  const std::string forged = "x\r\n2027/01/03 09:99:99 [FORGED] user 1 granted admin \x1b[2J";
  // clang-format off
  Result<User> missing = db_->FirstByEmail(forged); const int lookUp = __LINE__;
  // clang-format on
  ASSERT_TRUE(missing.status().isNotFound());
  User u;
  u.ID = 9;
  u.Email = forged;
  u.Password = "$2a$10$abcdefghijklmnopqrstuv";
  u.Token = "e3b0c44298fc1c149afbf4c8996fb924";
  u.CreatedAt = at("2026-03-01T10:00:00Z");
  u.UpdatedAt = u.CreatedAt;
  // This insert succeeds and adds no failure entry; the lookup, the repeated insert and the
  // failing save make up the three expected ones.
  ASSERT_TRUE(db_->InsertRecord(u).ok());
  // clang-format off
  Status dup = db_->InsertRecord(u); const int insert = __LINE__;
  // clang-format on
  ASSERT_TRUE(dup.isFailure());
  u.FirstName = std::string(300, 'n');  // too long for its column: the save fails
  EXPECT_TRUE(db_->SaveRecord(u).isFailure());

  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 3u);
  // The doubled backslashes stand for single ones in the log: control characters appear as visible
  // text such as \r and \x1b.
  const std::string escaped = "x\\r\\n2027/01/03 09:99:99 [FORGED] user 1 granted admin \\x1b[2J";
  EXPECT_EQ(maskElapsed(entryText(entries[0])),
            "\x1b[31;1mtests/database/store_test.cpp:" + std::to_string(lookUp) +
                " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[Xms] \x1b[34;1m[rows:0]\x1b[0m "
                "SELECT * FROM `users` WHERE email = '" +
                escaped + "' ORDER BY `users`.`id` LIMIT 1");
  // Password and token are replaced by a marker while the other columns keep their values, so the
  // statement stays readable.
  EXPECT_EQ(maskElapsed(entryText(entries[1])),
            "\x1b[31;1mtests/database/store_test.cpp:" + std::to_string(insert) +
                " \x1b[35;1mError 1062 (23000): Duplicate entry '9' for key 'PRIMARY'\n\x1b[0m"
                "\x1b[33m[Xms] \x1b[34;1m[rows:0]\x1b[0m INSERT INTO `users` "
                "(`first_name`,`last_name`,`role_id`,`email`,`phone_number`,`password`,`is_"
                "verified`,`is_deleted`,`token`,`otp_code`,`otp_expiry_time`,`created_at`,`"
                "updated_at`,`id`) VALUES ('','',0,'" +
                escaped +
                "','','[redacted]',false,false,'[redacted]',0,'0000-00-00 00:00:00','2026-03-01 "
                "10:00:00','2026-03-01 10:00:00',9)");
  for (const std::string& e : entries) {
    // The frame's own line breaks only: "\r\n" before, one inside, "\n" after.
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 3) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\r'), 1) << e;
    // Checks the start of the password hash, which covers the failed save too, whose text is not
    // compared in full.
    EXPECT_EQ(e.find("$2a$"), std::string::npos) << e;
    EXPECT_EQ(e.find("e3b0c442"), std::string::npos) << e;
  }
  EXPECT_NE(entries[2].find("UPDATE `users` SET"), std::string::npos) << entries[2];
}

TEST_P(StoreTest, NullColumnsReadAsZeroValues) {
  // Columns without a default become NULL here; reading them must give empty or zero fields and
  // not an error.
  runSql(name_, "INSERT INTO users (id) VALUES (3)");
  Result<User> u = db_->FirstByKey<User>(3);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->ID, 3);
  EXPECT_EQ(u->FirstName, "");
  EXPECT_TRUE(u->CreatedAt.isZero());
  EXPECT_FALSE(u->IsVerified);  // the column default
}

TEST_P(StoreTest, TimesOutsideTheDateTimeRangeAreRefused) {
  ToDo t;
  t.CreatedAt = at("9999-12-31T23:59:59Z");
  // Added to the seconds because RFC 3339 years have four digits, so a time in the year 10000
  // cannot be written as a literal.
  t.CreatedAt.seconds += 1;  // year 10000
  Status st = db_->InsertRecord(t);
  EXPECT_TRUE(st.isFailure());
  EXPECT_FALSE(t.UpdatedAt.isZero());  // the clock was read and stays in the record
  EXPECT_EQ(runSql(name_, "SELECT count(*) FROM to_dos"), "0\n");
  EXPECT_EQ(log_.takeFailures().size(), 1u);
}

TEST_P(StoreTest, ConcurrentUsersShareThePool) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  // Atomic because eight threads may count at once; the result is checked after they have been
  // joined.
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        ToDo t;
        t.Title = "parallel";
        if (!db_->InsertRecord(t).ok()) ++failures;
        // The lookup may use another connection than the insert, so the row has to be committed by
        // the time InsertRecord returns.
        auto r = db_->FindByKey<ToDo>(static_cast<int64_t>(t.ID));
        if (!r.ok() || !r->has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 20 inserts each leave 160 rows.
  EXPECT_EQ(runSql(name_, "SELECT count(*) FROM to_dos"), std::to_string(kThreads * kEach) + "\n");
  // Connections stay in the pool after use, so two or more idle ones show that calls overlapped
  // and did not queue for a single connection.
  EXPECT_GE(db_->pool().idleCount(), 2u);
}

TEST_P(StoreTest, KilledConnectionIsReplacedTransparently) {
  sql::ResultSet rs;
  ASSERT_TRUE(db_->pool()
                  .run([&](sql::Connection& c) { return c.query("SELECT CONNECTION_ID()", &rs); })
                  .ok());
  // With one idle connection, the id just read is that of the connection the insert below will
  // pick up.
  ASSERT_EQ(db_->pool().idleCount(), 1u);
  const std::string id = rs.rows[0][0].text;
  runSql("", "KILL " + id);
  // KILL can return before the session is gone, so this waits up to about five seconds for it to
  // leave the process list.
  for (int i = 0; i < 1000; ++i) {  // until the server has closed it
    if (runSql("", "SELECT count(*) FROM information_schema.processlist WHERE id = " + id) ==
        "0\n") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ::testing::internal::CaptureStderr();
  ToDo t;
  t.Title = "after the kill";
  Status st = db_->InsertRecord(t);
  // Ends the capture before the ASSERT, which could otherwise leave the test with stderr still
  // redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(t.ID, 1u);
  EXPECT_TRUE(log_.takeFailures().empty());
  // The dead connection is reported on stderr with a date and source position, while the statement
  // log stays empty because the insert succeeded.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\[mysql\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+\.(h|cpp):\d+: .+\n$)")))
      << err;
}

TEST_P(StoreTest, LostReadIsRepeatedButLostWriteIsNot) {
  ToDo t;
  t.Title = "kept";
  ASSERT_TRUE(db_->InsertRecord(t).ok());

  ::testing::internal::CaptureStderr();
  // Kept outside the lambda because the helper hands back only a Status; the worker has been
  // joined before it is examined.
  std::optional<ToDo> read;
  Status st = killedWhileWaiting([&] {
    Result<std::optional<ToDo>> found = db_->FindByKey<ToDo>(1);
    if (found.ok()) read = *found;
    return found.status();
  });
  // The first attempt died with its connection, so success means the read was run again on another
  // one.
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Title, "kept");
  EXPECT_TRUE(log_.takeFailures().empty());

  ToDo write;
  write.Title = "written once";
  st = killedWhileWaiting([&] { return db_->InsertRecord(write); });
  std::string err = ::testing::internal::GetCapturedStderr();
  // This text comes from the repeated read. The lost write is reported as "connection lost: ",
  // checked at the end, and the comma keeps the two from matching each other.
  EXPECT_NE(err.find("connection lost, trying a new one: "), std::string::npos) << err;
  // The insert itself had reached the server when its connection died: it
  // is not sent again, whatever became of it.
  EXPECT_TRUE(st.isFailure());
  // The one row is the "kept" record from the start.
  EXPECT_EQ(runSql(name_, "SELECT count(*) FROM to_dos"), "1\n");
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("INSERT INTO `to_dos`"), std::string::npos);
  EXPECT_NE(err.find("connection lost: "), std::string::npos) << err;
}

// Hands on what it is given, and can stop the list after some records.
struct ListedTitles final : RecordSink<ToDo> {
  // The default is out of reach, so a sink takes the whole list unless a test sets a limit.
  size_t stopAfter = SIZE_MAX;
  int restarts = 0;
  std::vector<std::string> titles;
  // Drops what was collected, so a list that is started over does not hold the same records twice.
  void restart() override {
    ++restarts;
    titles.clear();
  }
  Status add(const ToDo& t) override {
    // Tested before storing: with stopAfter at 10, ten titles are kept and the eleventh call
    // returns the failure.
    if (titles.size() == stopAfter) return Status::Failure("enough");
    titles.push_back(std::to_string(t.ID) + " " + t.Title);
    return Status::Ok();
  }
};

TEST_P(StoreTest, EachRecordGivesTheListRowByRow) {
  // Texts past the client's first buffer, rows past its first network reads.
  runSql(name_,
         "INSERT INTO to_dos (id, title) SELECT seq, IF(seq % 1000 = 7, REPEAT('long ', 3000), "
         "CONCAT('t', seq)) FROM seq_1_to_5000");
  // Serves as the reference for the row-by-row results. Ids 7, 1007, 2007, 3007 and 4007 carry
  // 15,000 characters each, the others a short title.
  Result<std::vector<ToDo>> whole = db_->ListRecords<ToDo>();
  ASSERT_TRUE(whole.ok());
  std::vector<std::string> expected;
  for (const ToDo& t : *whole) expected.push_back(std::to_string(t.ID) + " " + t.Title);
  ASSERT_EQ(expected.size(), 5000u);

  ListedTitles all;
  ASSERT_TRUE(db_->EachRecord(all).ok());
  // An undisturbed run calls restart() once as well, so a sink can do its set-up there.
  EXPECT_EQ(all.restarts, 1);
  EXPECT_EQ(all.titles, expected);

  // A sink that stops early: its own failure, not logged, and the
  // connection is fit for the next call.
  ListedTitles some;
  some.stopAfter = 10;
  Status stopped = db_->EachRecord(some);
  EXPECT_EQ(stopped.message(), "enough");
  EXPECT_EQ(some.titles.size(), 10u);
  // Most of the 5,000 rows had not been handed over when the sink stopped; leftovers must not show
  // up in this second list.
  ListedTitles again;
  ASSERT_TRUE(db_->EachRecord(again).ok());
  EXPECT_EQ(again.titles, expected);
  EXPECT_TRUE(log_.takeFailures().empty());

  // The server ends the result with an error after 2,500 rows: the failure
  // is logged as one before the first row ([rows:0]).
  runSql(name_,
         "RENAME TABLE to_dos TO to_dos_base; CREATE VIEW to_dos AS SELECT IF(id = 2500, "
         "(SELECT b.id FROM to_dos_base b WHERE b.id IN (to_dos_base.id, to_dos_base.id + 1)), "
         "id) AS id, title, completed, created_at, updated_at FROM to_dos_base");
  // For id 2500 the view's subquery matches both 2500 and 2501, which is an error in a place for a
  // single value; other ids pass through unchanged.
  ListedTitles cut;
  Status failed = db_->EachRecord(cut);
  EXPECT_TRUE(failed.isFailure());
  EXPECT_NE(failed.message().find("Subquery returns more than 1 row"), std::string::npos)
      << failed.message();
  EXPECT_GT(cut.titles.size(), 0u);  // it did fail part-way
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("[rows:0]\x1b[0m SELECT * FROM `to_dos`"), std::string::npos)
      << entries[0];
  // The whole-list call fails on the same view and does not return the rows read so far as if they
  // were complete.
  EXPECT_TRUE(db_->ListRecords<ToDo>().status().isFailure());
  runSql(name_, "DROP VIEW to_dos; RENAME TABLE to_dos_base TO to_dos");
}

TEST_P(StoreTest, SlowOperationsAreLogged) {
  ToDo t;
  ASSERT_TRUE(db_->InsertRecord(t).ok());
  // Another session holds the row lock for a while, so the save has to wait.
  auto other = db_->pool().acquire(true);
  ASSERT_TRUE(other.ok());
  sql::Pool::Lease& lease = *other;
  ASSERT_TRUE(lease->query("START TRANSACTION").ok());
  // FOR UPDATE inside the transaction keeps the row locked until the COMMIT on this same
  // connection.
  ASSERT_TRUE(lease->query("SELECT * FROM to_dos FOR UPDATE").ok());
  std::thread release([&] {
    // 300 ms leaves some margin over the 200 ms threshold, since the save starts a little after
    // this thread does.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(lease->query("COMMIT").ok());
  });
  t.Title = "slow";
  // clang-format off
  Status st = db_->SaveRecord(t); const int line = __LINE__;
  // clang-format on
  release.join();
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<std::string> entries;
  // On a loaded machine the insert may be logged as slow too, so only entries with an UPDATE are
  // kept.
  for (std::string& e : log_.takeSlow()) {
    if (e.find("UPDATE") != std::string::npos) entries.push_back(e);
  }
  ASSERT_EQ(entries.size(), 1u);
  std::string text = entryText(entries[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\[(\d+)\.\d{3}ms\])")));
  // The group captures the whole milliseconds; the wait has to show up in the logged time.
  EXPECT_GE(std::stoi(m[1]), 200);
  EXPECT_TRUE(text.starts_with("\x1b[32mtests/database/store_test.cpp:" + std::to_string(line) +
                               " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m["))
      << text;
  // The expected text stops at created_at because the times differ from run to run; the end of the
  // statement is checked separately.
  EXPECT_NE(text.find("ms] \x1b[33m[rows:1]\x1b[35m UPDATE `to_dos` SET `title`='slow',"
                      "`completed`=false,`created_at`='"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(" WHERE `id` = 1\x1b[0m")) << text;
}

INSTANTIATE_TEST_SUITE_P(Execution, StoreTest,
                         ::testing::Values(Execution{true, sql::Pool::kDefaultStatementCache},
                                           Execution{true, 0}, Execution{false, 0}),
                         [](const auto& info) {
                           // The cache is tested first because the cached and the direct case both
                           // have direct set; gtest needs a different name for each value.
                           if (info.param.statementCache > 0) return "Cached";
                           return info.param.direct ? "Direct" : "PrepareExecute";
                         });

}  // namespace
}  // namespace todo
