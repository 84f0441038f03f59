/*
 * Checks how text from the environment becomes configuration, and how log lines are laid out. The
 * parsers for single values are called directly with a setting's name and a text, while the access
 * and intake tests set variables and go through readSettings. Refused values must give a message
 * that quotes both the setting's name and the offending text, so each table checks the message as
 * well as the outcome. The environment is shared by the whole process, so the tests that set
 * variables unset them at their end, and later tests start without them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <vector>

#include "common/log.h"
#include "config/environment.h"
#include "config/settings.h"

namespace todo {
namespace {

TEST(GetEnvOrDefault, UnsetAndEmptyTakeTheFallback) {
  ::unsetenv("TODO_CFGTEST_KEY");
  // The variable is removed first, since the shell that started the tests could have set it.
  EXPECT_EQ(GetEnvOrDefault("TODO_CFGTEST_KEY", "fb"), "fb");
  ::setenv("TODO_CFGTEST_KEY", "", 1);
  // For a variable set to nothing getenv returns a pointer to an empty string, not null, so a null
  // check alone would miss this case.
  EXPECT_EQ(GetEnvOrDefault("TODO_CFGTEST_KEY", "fb"), "fb");
  ::setenv("TODO_CFGTEST_KEY", " v ", 1);
  // Only the exactly empty text counts as missing. Blanks around a value are kept, not trimmed.
  EXPECT_EQ(GetEnvOrDefault("TODO_CFGTEST_KEY", "fb"), " v ");
  ::unsetenv("TODO_CFGTEST_KEY");
}

// The punctuation between the eight parts is fixed and stays when a part is empty: no password
// still leaves the colon before the at sign, and no protocol or address leaves a bare pair of
// parentheses.
TEST(Dsn, ComposedVerbatim) {
  EXPECT_EQ(composeDsn("app", "", "tcp", "127.0.0.1:3306", "tasks", "utf8mb4", "true", "Local"),
            "app:@tcp(127.0.0.1:3306)/tasks?charset=utf8mb4&parseTime=true&loc=Local");
  // Nothing is escaped: the store reports a bad name when it opens it.
  EXPECT_EQ(composeDsn("u", "p:@/?", "", "", "", "", "", "Europe/Berlin"),
            "u:p:@/?@()/?charset=&parseTime=&loc=Europe/Berlin");
}

TEST(Dsn, FromTheEnvironment) {
  const char* names[] = {"DB_USER", "DB_PASSWORD", "DB_PROTOCOL",  "DB_ADDRESS",
                         "DB_NAME", "DB_CHARSET",  "DB_PARSETIME", "DB_LOC"};
  // Clears whatever the surrounding shell exported, so that the next expectation really sees all
  // eight variables unset.
  for (const char* name : names) ::unsetenv(name);
  // The argument stands in for the user alone. The other seven parts have no fallback and come out
  // empty.
  EXPECT_EQ(dsnFromEnvironment("docuser"), "docuser:@()/?charset=&parseTime=&loc=");

  ::setenv("DB_USER", "", 1);  // empty: the document's user
  ::setenv("DB_PASSWORD", "pw", 1);
  ::setenv("DB_PROTOCOL", "tcp", 1);
  ::setenv("DB_ADDRESS", "db:3307", 1);
  ::setenv("DB_NAME", "tasks", 1);
  ::setenv("DB_CHARSET", "utf8mb4", 1);
  ::setenv("DB_PARSETIME", "True", 1);
  ::setenv("DB_LOC", "", 1);  // empty contributes an empty part
  EXPECT_EQ(dsnFromEnvironment("docuser"),
            "docuser:pw@tcp(db:3307)/tasks?charset=utf8mb4&parseTime=True&loc=");
  ::setenv("DB_USER", "envuser", 1);
  // A non-empty DB_USER wins over the argument. The 11 characters compared are exactly
  // "envuser:pw@", the user and password part.
  EXPECT_EQ(dsnFromEnvironment("docuser").substr(0, 11), "envuser:pw@");
  for (const char* name : names) ::unsetenv(name);
}

TEST(ListenAddress, ParsedOrRefusedNamingTheValue) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // An accepted text is a dotted IPv4 address, a colon and a port from 1 to 65535. Both ends of
  // that range are listed, with 0 and 65536 just outside it. Host names, a bracketed IPv6 address,
  // and a blank, sign or letter in the port are refused.
  const Case cases[] = {
      {"", true, "0.0.0.0", 8000},  // unset or empty: as without the setting
      {"127.0.0.3:8000", true, "127.0.0.3", 8000},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.2:1", true, "127.0.0.2", 1},
      {"127.0.0.2", false, "", 0},
      {"127.0.0.2:", false, "", 0},
      {":8000", false, "", 0},
      {"localhost:8000", false, "", 0},
      {"127.0.0.2:0", false, "", 0},
      {"127.0.0.2:65536", false, "", 0},
      {"127.0.0.2:80x", false, "", 0},
      {"127.0.0.2:-1", false, "", 0},
      {"127.0.0.2: 80", false, "", 0},
      {"256.0.0.1:80", false, "", 0},
      {"[::1]:8000", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ListenAddress> a = parseAddressSetting("LISTEN_ADDRESS", c.text);
    const Status& st = a.status();
    EXPECT_EQ(a.ok(), c.ok) << st.message();
    // The value is read only on success. Refused rows carry an empty host and port 0 as mere
    // fillers that are not compared.
    if (c.ok) {
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
    } else {
      EXPECT_NE(st.message().find(std::string("LISTEN_ADDRESS \"") + c.text + "\""),
                std::string::npos)
          << st.message();
    }
  }
}

TEST(ThreadCountSetting, WholeNumbersInRangeOrEmptyForTheDefault) {
  struct Case {
    std::string_view text;
    bool ok;
    size_t threads;
  };
  // A result of 0 stands for the default and comes only from the empty text. A written 0 is
  // refused, so the two cannot be confused. 1024 is the largest count accepted, and the twenty
  // nines exceed 64 bits, so they must be refused rather than wrapped into range.
  const Case cases[] = {
      {"", true, 0},     {"1", true, 1},
      {"64", true, 64},  {"1024", true, 1024},
      {"0", false, 0},   {"1025", false, 0},
      {"-1", false, 0},  {"+4", false, 0},
      {"4 ", false, 0},  {" 4", false, 0},
      {"4x", false, 0},  {"0x10", false, 0},
      {"1e3", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<size_t> threads = parseThreadCount("STORE_THREADS", c.text);
    const Status& st = threads.status();
    EXPECT_EQ(threads.ok(), c.ok) << st.message();
    if (c.ok) {
      EXPECT_EQ(*threads, c.threads);
    }
    if (!c.ok) {
      // The view is copied into a std::string first, because joining needs a string on that side.
      EXPECT_NE(st.message().find(std::string("STORE_THREADS \"") + std::string(c.text) + "\""),
                std::string::npos)
          << st.message();
    }
  }
}

TEST(ThrottleSettings, DurationsAndRatesWithTheirUnitsOrRefusedNamingTheValue) {
  using std::chrono::milliseconds;
  // Zero can mark a refused row because no accepted duration is zero: "0s" is itself refused.
  struct DurationCase {
    std::string_view text;
    int64_t ms;  // 0: refused
  };
  // A duration is a whole number directly followed by its unit, and a bare "1" is refused. 15m
  // gives 15 * 60 * 1000 = 900000 ms. 24h is accepted and 25h is not, although it would fit the
  // type easily.
  for (const DurationCase& c : std::vector<DurationCase>{{"500ms", 500},
                                                         {"1s", 1000},
                                                         {"15m", 900'000},
                                                         {"24h", 86'400'000},
                                                         {"25h", 0},
                                                         {"0s", 0},
                                                         {"1", 0},
                                                         {"1.5s", 0},
                                                         {"s", 0},
                                                         {"-1s", 0},
                                                         {"1 s", 0},
                                                         {"99999999999999999999s", 0}}) {
    SCOPED_TRACE(c.text);
    Result<milliseconds> parsed = parseDurationSetting("LOGIN_FIRST_DELAY", c.text);
    // An ASSERT, because the branch below reads the parsed value and must not do so after a
    // mismatch.
    ASSERT_EQ(parsed.ok(), c.ms != 0) << parsed.status().message();
    if (c.ms != 0) {
      EXPECT_EQ(parsed->count(), c.ms);
    } else {
      EXPECT_TRUE(parsed.status().message().starts_with("LOGIN_FIRST_DELAY \"" +
                                                        std::string(c.text) + "\""));
    }
  }
  struct RateCase {
    std::string_view text;
    uint32_t count;  // 0: refused
    int64_t seconds;
  };
  // A rate is a count, a slash and a unit, and the period is kept in seconds: "600/hour" gives 600
  // per 3600. "min" and "m" both mean 60 seconds. A day is not a known unit, and a count of zero
  // is refused, which lets 0 mark the refused rows.
  for (const RateCase& c : std::vector<RateCase>{{"30/min", 30, 60},
                                                 {"5/s", 5, 1},
                                                 {"600/hour", 600, 3600},
                                                 {"1/m", 1, 60},
                                                 {"30", 0, 0},
                                                 {"0/min", 0, 0},
                                                 {"30/day", 0, 0},
                                                 {"/min", 0, 0},
                                                 {"30/ min", 0, 0}}) {
    SCOPED_TRACE(c.text);
    Result<RequestRate> parsed = parseRateSetting("LOGIN_CLIENT_RATE", c.text);
    ASSERT_EQ(parsed.ok(), c.count != 0) << parsed.status().message();
    if (c.count != 0) {
      EXPECT_EQ(parsed->count, c.count);
      EXPECT_EQ(parsed->period.count(), c.seconds);
    }
  }
}

TEST(AccessSettings, PolicyAndAdministratorRolesOrRefusedNamingTheValue) {
  struct Case {
    std::string_view policy, admins;
    std::optional<AccessPolicy> expected;  // nullopt: refused
    std::vector<int64_t> roles;
  };
  // The policy must match exactly, including case. Role ids are split at commas, blanks around
  // them are dropped, and negative ones are allowed: " 1, 7 ,-2" gives 1, 7, -2 in that order. An
  // empty entry, even after a trailing comma, refuses the whole list, and so does an id of 0.
  const Case cases[] = {
      {"", "", AccessPolicy::kOpen, {}},
      {"open", "", AccessPolicy::kOpen, {}},
      {"owner", "", AccessPolicy::kOwner, {}},
      {"owner", "7", AccessPolicy::kOwner, {7}},
      {"owner", " 1, 7 ,-2", AccessPolicy::kOwner, {1, 7, -2}},
      {"Owner", "", std::nullopt, {}},
      {"owners", "", std::nullopt, {}},
      {"owner", "1,,2", std::nullopt, {}},
      {"owner", "1,", std::nullopt, {}},
      {"owner", "admin", std::nullopt, {}},
      {"owner", "1.5", std::nullopt, {}},
      {"owner", "1,0", std::nullopt, {}},  // every newcomer's role
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " / " + std::string(c.admins));
    ::setenv("ACCESS_POLICY", std::string(c.policy).c_str(), 1);
    ::setenv("ADMIN_ROLE_IDS", std::string(c.admins).c_str(), 1);
    // Both variables are set anew for each row, so nothing carries over from the row before.
    Result<Settings> read = readSettings();
    ASSERT_EQ(read.ok(), c.expected.has_value()) << read.status().message();
    if (c.expected) {
      EXPECT_EQ(read->access.policy, *c.expected);
      EXPECT_EQ(read->access.adminRoleIds, c.roles);
    } else {
      // Each refused row has one bad setting: either the policy is not "owner", or it is and the
      // role list is at fault. That decides which name the message must start with.
      const bool policyBad = c.policy != "owner";
      EXPECT_TRUE(read.status().message().starts_with(
          policyBad ? "ACCESS_POLICY \"" + std::string(c.policy) + "\""
                    : "ADMIN_ROLE_IDS \"" + std::string(c.admins) + "\""))
          << read.status().message();
    }
  }
  ::unsetenv("ACCESS_POLICY");
  ::unsetenv("ADMIN_ROLE_IDS");
}

// Besides the layout, this covers control characters. The last message contains a NUL in its
// middle, so its length of 24 bytes is given explicitly, and the NUL must come out as \x00 instead
// of ending the line.
TEST(LogLine, Format) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 126 and 0 stand for January 2026.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogLine("Error loading .env file", t),
            "2026/01/05 07:08:09 Error loading .env file\n");
  // A newline that already ends the message is not doubled.
  EXPECT_EQ(formatLogLine("already ended\n", t), "2026/01/05 07:08:09 already ended\n");
  // Whatever a message quotes stays on its line and moves no terminal;
  // quotes, backslashes and UTF-8 stay as they are.
  EXPECT_EQ(formatLogLine(std::string("a\r\nb\tc\x1b[2J\x7f\x01\0d \"q\" \\ \xC3\xA9\n", 24), t),
            "2026/01/05 07:08:09 a\\r\\nb\\tc\\x1b[2J\\x7f\\x01\\x00d \"q\" \\ \xC3\xA9\n");
}

TEST(LogLine, FatalWritesOneLineAndExitsWithOne) {
  // The statement runs in a child process, so its exit does not end the test run. The pattern is
  // matched against the child's stderr, with digits in place of the time because the real clock is
  // used.
  EXPECT_EXIT(
      logFatal("Error loading .env file"), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading \\.env file\n$");
}

TEST(IntakeSettings, ReadIntoTheServerOptionsOrRefusedNamingTheValue) {
  const char* names[] = {"MAX_CONNECTIONS", "MAX_CONNECTIONS_PER_CLIENT", "MIN_DATA_RATE",
                         "BODY_MEMORY_BUDGET"};
  for (const char* name : names) ::unsetenv(name);
  // With nothing set, three of the options are 0, meaning that no number was given, while the
  // minimum rate has a default of its own, 500.
  Result<Settings> unset = readSettings();
  ASSERT_TRUE(unset.ok()) << unset.status().message();
  EXPECT_EQ(unset->server.maxConnections, 0u);  // follows the descriptor limit
  EXPECT_EQ(unset->server.maxConnectionsPerClient, 0u);
  EXPECT_EQ(unset->server.minRate, 500u);
  EXPECT_EQ(unset->server.bodyBudget, 0u);

  // Values pair with the names by index. The "0" belongs to MIN_DATA_RATE, where zero is a legal
  // setting and must replace the default of 500.
  const char* values[] = {"1000", "8", "0", "1048576"};
  for (size_t i = 0; i < std::size(names); ++i) ::setenv(names[i], values[i], 1);
  Result<Settings> set = readSettings();
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_EQ(set->server.maxConnections, 1000u);
  EXPECT_EQ(set->server.maxConnectionsPerClient, 8u);
  EXPECT_EQ(set->server.minRate, 0u);
  EXPECT_EQ(set->server.bodyBudget, 1048576u);

  // Zero is refused for MAX_CONNECTIONS and BODY_MEMORY_BUDGET, where a 0 in the options already
  // means unset.
  const std::pair<const char*, const char*> refused[] = {{"MAX_CONNECTIONS", "0"},
                                                         {"MAX_CONNECTIONS_PER_CLIENT", "x"},
                                                         {"MIN_DATA_RATE", "-1"},
                                                         {"BODY_MEMORY_BUDGET", "0"}};
  // The variables not yet reached still hold the valid values from above, and each bad one is
  // removed at the end of its turn. So exactly one setting is wrong at a time, and the message can
  // only be about that one.
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    ::setenv(name, text, 1);
    Result<Settings> bad = readSettings();
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.status().message().starts_with(std::string(name) + " \"" + text + "\""))
        << bad.status().message();
    ::unsetenv(name);
  }
  for (const char* name : names) ::unsetenv(name);
}

}  // namespace
}  // namespace todo
