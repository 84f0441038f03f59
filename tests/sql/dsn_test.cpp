/*
 * Checks how data source names are parsed and how zones turn wall clocks into instants. Two tables
 * feed parseDsn, one with texts it accepts and one with texts it refuses, and a further test
 * follows the loc parameter into the zone it selects. The last test uses Zone directly. It relies
 * on the system's zone data and changes TZ for the whole process until its end, so nothing else
 * may depend on TZ meanwhile.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "sql/dsn.h"

namespace todo::sql {
namespace {

TEST(Dsn, ReadsEveryPart) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* network;
    const char* address;
    const char* database;
    std::vector<std::string> charsets;
    bool parseTime;
  };
  const Case cases[] = {
      {"app:@tcp(127.0.0.1:3306)/tasks?charset=utf8mb4&parseTime=true&loc=Local",
       "app",
       "",
       "tcp",
       "127.0.0.1:3306",
       "tasks",
       {"utf8mb4"},
       true},
      {"u:p:a@ss@word@tcp(db.example:3307)/d%20b%2Fc?charset=utf8mb4,utf8&parseTime=1&loc=UTC",
       "u",
       "p:a@ss@word",
       "tcp",
       "db.example:3307",
       "d b/c",
       {"utf8mb4", "utf8"},
       true},
      {"u:p@(db.example)/x?charset=x&parseTime=False&loc=",
       "u",
       "p",
       "tcp",
       "db.example:3306",
       "x",
       {"x"},
       false},
      {"u:p@tcp()/?charset=&parseTime=TRUE", "u", "p", "tcp", "127.0.0.1:3306", "", {""}, true},
      {"u@unix(/run/my sql.sock)/x?parseTime=0",
       "u",
       "",
       "unix",
       "/run/my sql.sock",
       "x",
       {},
       false},
      {"u:p@tcp(::1)/x?parseTime=True", "u", "p", "tcp", "[::1]:3306", "x", {}, true},
      {"u:p@tcp([::1]:4000)/x?parseTime=FALSE", "u", "p", "tcp", "[::1]:4000", "x", {}, false},
      {"tcp(h:1)/x?parseTime=false&unknown=1&novalue", "", "", "tcp", "h:1", "x", {}, false},
  };
  for (const Case& c : cases) {
    auto got = parseDsn(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    const Dsn& d = *got;
    EXPECT_EQ(d.user, c.user) << c.text;
    EXPECT_EQ(d.password, c.password) << c.text;
    EXPECT_EQ(d.network, c.network) << c.text;
    EXPECT_EQ(d.address, c.address) << c.text;
    EXPECT_EQ(d.database, c.database) << c.text;
    EXPECT_EQ(d.charsets, c.charsets) << c.text;
    EXPECT_EQ(d.parseTime, c.parseTime) << c.text;
  }
}

TEST(Dsn, RefusesInvalidNames) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: any failure text
  };
  const Case cases[] = {
      {"u:p@tcp(h)/x?charset=utf8mb4&parseTime=&loc=UTC", "invalid bool value: "},
      {"u:p@tcp(h)/x?parseTime=yes", "invalid bool value: yes"},
      {"u:p@tcp(h:3306)/x?charset=utf8mb4&parseTime=true&loc=Europe/Berlin",
       "invalid DSN: did you forget to escape a param value?"},
      {"u:p@tcp(h)/x?parseTime=true&loc=Mars%2FOlympus_Mons", nullptr},
      {"u:p@tcp(h)/x?parseTime=true&loc=%zz", nullptr},
      {"u:p@tcp(h", nullptr},
      {"u:p@tcp(h/x?parseTime=true", nullptr},
      {"u:p@tcp(h)/x%?parseTime=true", nullptr},
  };
  for (const Case& c : cases) {
    auto got = parseDsn(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // Where no text is given, only the failure itself is required, so the wording stays free.
    if (c.error != nullptr) {
      EXPECT_EQ(got.status().message(), c.error) << c.text;
    }
  }
}

TEST(Dsn, LocNamesAZoneFromTheDatabase) {
  auto got = parseDsn("u:p@tcp(h)/x?parseTime=true&loc=Europe%2FBerlin");
  ASSERT_TRUE(got.ok());
  const Dsn& d = *got;
  EXPECT_EQ(d.locName, "Europe/Berlin");
  // Berlin is two hours ahead in July (7200 s) and one in January (3600 s), so a fixed offset
  // could not pass both lines.
  EXPECT_EQ(d.loc.offsetAt(parseRFC3339("2026-07-01T00:00:00Z")->seconds), 7200);
  EXPECT_EQ(d.loc.offsetAt(parseRFC3339("2026-01-01T00:00:00Z")->seconds), 3600);
  auto plus = parseDsn("u:p@tcp(h)/x?parseTime=true&loc=Etc%2FGMT+1");
  ASSERT_TRUE(plus.ok());
  // The plus stays a plus and is not decoded to a space. Etc zones count westward as positive, so
  // GMT+1 lies an hour behind UTC.
  EXPECT_EQ(plus->loc.offsetAt(0), -3600);
  auto utc = parseDsn("u:p@tcp(h)/x?parseTime=true&loc=UTC");
  ASSERT_TRUE(utc.ok());
  EXPECT_TRUE(utc->loc.isUTC());
}

TEST(Zone, WallClocksInGapsAndOverlapsPickOneInstant) {
  Zone berlin = *Zone::byName("Europe/Berlin");
  // Clocks jump from 02:00 to 03:00: 02:30 does not exist, the gap's end is taken.
  Time gap = berlin.fromWallClock(CivilTime{2026, 3, 29, 2, 30, 0, 0});
  EXPECT_EQ(formatRFC3339(gap), "2026-03-29T03:00:00+02:00");
  // Clocks go back from 03:00 to 02:00: 02:30 occurs twice, the earlier is taken.
  Time overlap = berlin.fromWallClock(CivilTime{2026, 10, 25, 2, 30, 0, 5'000'000});
  // The last field is in nanoseconds, so 5,000,000 prints as .005. The offset +02:00 marks the
  // first pass; the second would show +01:00.
  EXPECT_EQ(formatRFC3339(overlap), "2026-10-25T02:30:00.005+02:00");
  Time plain = berlin.fromWallClock(CivilTime{2026, 7, 1, 12, 0, 0, 0});
  EXPECT_EQ(formatRFC3339(plain), "2026-07-01T12:00:00+02:00");
  EXPECT_FALSE(Zone::byName("Nowhere/Special").has_value());

  // "Local" follows the machine's zone as the C library sees it (TZ first).
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv.
  std::string old = saved ? saved : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // India is 5 h 30 min ahead: 5 * 3600 + 1800 = 19800.
  EXPECT_EQ(Zone::byName("Local")->offsetAt(0), 19800);
  // A variable that was unset is unset again, because an empty TZ is a different setting to the C
  // library.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

}  // namespace
}  // namespace todo::sql
