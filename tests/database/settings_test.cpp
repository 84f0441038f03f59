// The connection settings of the data-source name as the store applies them:
// time zone, date-time parsing, character sets, and failures at opening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "database/store_fixture.h"

namespace todo {
namespace {

using testing::createScratchDatabase;
using testing::dsnFor;
using testing::LogCapture;
using testing::runSql;

// Creates the tables directly, without a migration, and lets each test open one or more stores on
// them with parameters of its own. All of these stores write to the same log_.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = createScratchDatabase("settings");
    runSql(name_, std::string(testing::kCreateToDos) + ";" + testing::kCreateUsers);
  }
  std::unique_ptr<Database> open(const std::string& params) {
    return testing::openStore(dsnFor(name_, params), log_);
  }

  std::string name_;
  LogCapture log_;
};

// A datetime column holds a wall clock without a zone, so loc alone decides which instant it
// stands for. Two stores on one database make the difference visible.
TEST_F(SettingsTest, TimesCrossTheConnectionInItsZone) {
  auto utc = open("charset=utf8mb4&parseTime=true&loc=UTC");
  auto berlin = open("charset=utf8mb4&parseTime=true&loc=Europe%2FBerlin");
  ASSERT_TRUE(utc && berlin);
  ToDo summer;
  summer.ID = 1;
  summer.CreatedAt = *parseRFC3339("2026-07-01T10:00:00.123Z");
  summer.UpdatedAt = *parseRFC3339("2026-01-15T23:30:00+01:00");
  ASSERT_TRUE(berlin->InsertRecord(summer).ok());
  ToDo same = summer;
  same.ID = 2;
  ASSERT_TRUE(utc->InsertRecord(same).ok());
  // Berlin is two hours ahead of UTC in July and one in January. 10:00 UTC is therefore stored as
  // 12:00 by the first store, and 23:30+01:00 as 23:30 there but as 22:30 by the UTC store.
  EXPECT_EQ(runSql(name_, "SELECT id, created_at, updated_at FROM to_dos ORDER BY id"),
            "1\t2026-07-01 12:00:00.123\t2026-01-15 23:30:00.000\n"
            "2\t2026-07-01 10:00:00.123\t2026-01-15 22:30:00.000\n");

  Result<ToDo> r = berlin->FirstByKey<ToDo>(1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(formatRFC3339(r->CreatedAt), "2026-07-01T12:00:00.123+02:00");
  EXPECT_EQ(formatRFC3339(r->UpdatedAt), "2026-01-15T23:30:00+01:00");
  r = utc->FirstByKey<ToDo>(2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(formatRFC3339(r->CreatedAt), "2026-07-01T10:00:00.123Z");
  // Compared as an instant, since the value read carries the offset of UTC and the original that
  // of +01:00.
  EXPECT_TRUE(r->UpdatedAt.sameInstant(summer.UpdatedAt));
  // A row written in one zone and read in another shows the same wall clock.
  r = utc->FirstByKey<ToDo>(1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(formatRFC3339(r->CreatedAt), "2026-07-01T12:00:00.123Z");
}

TEST_F(SettingsTest, WithParseTimeOffTimeValuesCannotBeRead) {
  auto db = open("charset=utf8mb4&parseTime=false&loc=UTC");
  ASSERT_TRUE(db);
  ToDo t;
  t.Title = "written fine";
  ASSERT_TRUE(db->InsertRecord(t).ok());
  // Leaves both time columns NULL, in contrast to row 1, whose times the insert filled in.
  runSql(name_, "INSERT INTO to_dos (id, title) VALUES (9, 'no times')");

  Status st = db->FindByKey<ToDo>(1).status();
  EXPECT_TRUE(st.isFailure());
  EXPECT_NE(st.message().find("created_at"), std::string::npos) << st.message();
  Result<std::optional<ToDo>> r = db->FindByKey<ToDo>(9);  // NULL times need no parsing
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Title, "no times");

  // One unreadable row fails the whole list.
  st = db->ListRecords<ToDo>().status();
  EXPECT_TRUE(st.isFailure());
  EXPECT_NE(st.message().find("created_at"), std::string::npos) << st.message();
  auto entries = log_.takeFailures();
  // The find of key 1 and the list logged one entry each, the find of key 9 none. The list's entry
  // counts both rows although no list was returned.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1].find("[rows:2]"), std::string::npos) << entries[1];
}

TEST_F(SettingsTest, CharsetsAreTriedInOrder) {
  auto db = open("charset=klingon,latin1,utf8mb4&parseTime=true&loc=UTC");
  ASSERT_TRUE(db);
  sql::ResultSet rs;
  ASSERT_TRUE(
      db->pool()
          .run([&](sql::Connection& c) { return c.query("SELECT @@character_set_client", &rs); })
          .ok());
  // The unknown first name is passed over, latin1 is accepted and utf8mb4 is not reached.
  EXPECT_EQ(rs.rows[0][0].text, "latin1");

  // An empty list, a list of unknown names only, a name with other text attached and no charset at
  // all each make opening fail, with one log entry apiece.
  for (const char* params : {"charset=&parseTime=true", "charset=klingon&parseTime=true",
                             "charset=utf8mb4;DROP&parseTime=true", "parseTime=true"}) {
    // Calls Open directly because openStore would record a test failure for the errors expected
    // here.
    auto opened = Database::Open(dsnFor(name_, params), log_.sink());
    EXPECT_FALSE(opened.ok()) << params;
  }
  EXPECT_EQ(log_.takeFailures().size(), 4u);
}

TEST_F(SettingsTest, OpenFailuresAreLoggedAtTheCaller) {
  // clang-format off
  auto opened = Database::Open(dsnFor(name_, "charset=utf8mb4&parseTime=true&loc=Europe/Berlin"), log_.sink()); const int line = __LINE__;
  // clang-format on
  ASSERT_FALSE(opened.ok());
  auto entries = log_.takeFailures();
  ASSERT_EQ(entries.size(), 1u);
  // The slash in loc has to be written as %2F. This entry has no elapsed time or SQL, so nothing
  // needs masking.
  EXPECT_EQ(testing::entryText(entries[0]),
            "\x1b[35mtests/database/settings_test.cpp:" + std::to_string(line) +
                "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error "
                "invalid DSN: did you forget to escape a param value?");

  testing::TestDb t = testing::testDb();
  // This name parses, so the failure comes from the server's refusal of the password, and it too
  // is logged once.
  opened = Database::Open(
      t.user + ":wrong@tcp(" + t.address + ")/" + name_ + "?charset=utf8mb4&parseTime=true",
      log_.sink());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.status().message().starts_with("Error 1045 (28000): "))
      << opened.status().message();
  EXPECT_EQ(log_.takeFailures().size(), 1u);
}

// A stand-in for a proxy whose server went away: it accepts connections on a
// port of its own, closes the first `drop` of them at once, and relays the
// next one to the test server.
class DroppingRelay {
 public:
  // Binds to port 0, so the system picks a free port, which getsockname then reports. The thread
  // starts last, once the members it reads are set.
  explicit DroppingRelay(int drop) : drop_(drop) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept fail, which ends serve(). The listener is closed only
  // after the join, so its descriptor cannot be reused while the thread may still pass it to
  // accept.
  ~DroppingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  // Handles one client at a time. With drop_ at 1 the first connection raises the count to 1 and
  // is closed, the second raises it to 2 and is relayed.
  void serve() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      if (++accepted_ <= drop_) {
        ::close(client);
        continue;
      }
      relay(client);
      ::close(client);
    }
  }
  // Copies bytes both ways until a side closes, a write falls short or ten seconds pass without
  // traffic. If the server cannot be reached, the caller just closes the client.
  static void relay(int client) {
    std::string target = testing::testDb().address;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only the port is taken from the address; the connection itself goes to the loopback
    // interface.
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(target.find(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      for (bool open = true; open && ::poll(fds, 2, 10000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          // Any event leads to a read, a hang-up included; the read then yields 0 or an error and
          // ends the loop.
          if (fds[i].revents == 0) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) == n;
        }
      }
    }
    ::close(server);
  }

  int drop_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test thread reads it while the relay's thread may still be counting.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(SettingsTest, ConnectionLostWhileConnectingIsTriedOnceMore) {
  // One connection closed before the server's greeting: the second attempt
  // gets through. Two in a row: the failure is the caller's, after exactly
  // two attempts.
  testing::TestDb t = testing::testDb();
  for (int drop : {1, 2}) {
    SCOPED_TRACE(drop);
    DroppingRelay relay(drop);
    // Declared after relay and so destroyed before it: closing the store's connection ends the
    // copying, which lets the relay's destructor join its thread.
    auto opened = Database::Open(t.user + ":" + t.password + "@tcp(" + relay.address() + ")/" +
                                     name_ + "?charset=utf8mb4&parseTime=true",
                                 log_.sink());
    EXPECT_EQ(opened.ok(), drop == 1) << opened.status().message();
    if (drop == 2) {
      EXPECT_TRUE(opened.status().message().starts_with("Error 2013 (HY000): "))
          << opened.status().message();
    }
    // Two in both cases: one dropped and one relayed, or both dropped with no third attempt.
    EXPECT_EQ(relay.accepted(), 2);
    log_.takeFailures();
  }
}

TEST_F(SettingsTest, UnixSocketAndMissingTable) {
  testing::TestDb t = testing::testDb();
  // This database gets no tables, so the first list fails on the server and not while connecting.
  std::string other = createScratchDatabase("empty");
  auto db = testing::openStore(t.user + ":" + t.password + "@unix(" + t.socket + ")/" + other +
                                   "?charset=utf8mb4&parseTime=true",
                               log_);
  ASSERT_TRUE(db);
  EXPECT_NE(db->ServerVersion().find("MariaDB"), std::string::npos);
  Result<std::vector<ToDo>> list = db->ListRecords<ToDo>();
  EXPECT_EQ(list.status().message(),
            "Error 1146 (42S02): Table '" + other + ".to_dos' doesn't exist");
  // The failed statement leaves its connection usable.
  runSql(other, testing::kCreateToDos);
  list = db->ListRecords<ToDo>();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // One idle connection shows that the failed statement's connection went back to the pool and
  // served the next call.
  EXPECT_EQ(db->pool().idleCount(), 1u);
}

// The private test server itself answers.
TEST(TestDatabase, IsReachable) {
  // Works without the store, so a failure here points to the test server or its set-up.
  std::string db = createScratchDatabase();
  EXPECT_EQ(runSql(db, "SELECT 1+1"), "2\n");
}

}  // namespace
}  // namespace todo
