/*
 * Tests the decoding of JSON configuration text into Config, then the reading of it from disk.
 * Most cases call decodeConfig directly on literals and compare members or the exact error text.
 * The ConfigFile fixture adds a temporary directory for readConfigFile, which returns failures as
 * a status, and for dbConfiguration, which ends the process on failure and so runs in a child
 * process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config_file.h"

namespace todo {
namespace {

TEST(ConfigDecode, FillsEveryMember) {
  // Besides the known members, the document has an unknown key with nested values and 1e400, a
  // number too large for a double. Such a value must be skipped without failing the decode. The
  // port -1 shows that decoding applies no port range, only that of int64.
  Result<Config> decoded = decodeConfig(R"({
    "database": {"host": "db.local", "port": 3306, "user": "app", "password": "pw",
                 "database": "tasks", "DB_PROTOCOL": "tcp", "DB_ADDRESS": "10.0.0.1:3306",
                 "DB_CHARSET": "utf8mb4", "DB_LOC": "Local"},
    "livedatabase": {"host": "live", "port": -1},
    "port": 8000, "livePort": 9223372036854775807,
    "authSecret": "s3cret", "migrate": "TRUE",
    "smtpOptions": {"host": "mail", "port": 25, "auth": {"user": "u", "pass": "p"}},
    "uploadsMask": "0644",
    "unknown": [1, {"deep": [true, null]}, "x", 1e400, -0.5E-7]
  })");
  // ASSERT stops the test here on failure, because the dereference below needs a decoded value.
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const Config& c = *decoded;
  EXPECT_EQ(c.Database.Host, "db.local");
  EXPECT_EQ(c.Database.Port, 3306);
  EXPECT_EQ(c.Database.User, "app");
  EXPECT_EQ(c.Database.Password, "pw");
  EXPECT_EQ(c.Database.Database, "tasks");
  EXPECT_EQ(c.Database.Protocol, "tcp");
  EXPECT_EQ(c.Database.Address, "10.0.0.1:3306");
  EXPECT_EQ(c.Database.Charset, "utf8mb4");
  EXPECT_EQ(c.Database.Loc, "Local");
  EXPECT_EQ(c.LiveDatabase.Host, "live");
  EXPECT_EQ(c.LiveDatabase.Port, -1);
  EXPECT_EQ(c.Port, 8000);
  EXPECT_EQ(c.LivePort, INT64_MAX);
  EXPECT_EQ(c.AuthSecret, "s3cret");
  EXPECT_EQ(c.Migrate, "TRUE");
  EXPECT_EQ(c.SmtpOptions.Host, "mail");
  EXPECT_EQ(c.SmtpOptions.Port, 25);
  EXPECT_EQ(c.SmtpOptions.Auth.User, "u");
  EXPECT_EQ(c.SmtpOptions.Auth.Pass, "p");
  EXPECT_EQ(c.UploadsMask, "0644");
}

TEST(ConfigDecode, KeyMatchingDuplicatesAndNull) {
  // Keys match whatever their letter case, at the top level and inside a nested block alike:
  // AuthSECRET fills AuthSecret and db_protocol fills Database.Protocol.
  Result<Config> decoded = decodeConfig(R"({"MIGRATE": "TRUE", "AuthSECRET": "k",
                              "Database": {"db_protocol": "unix", "HOST": "h"}})");
  ASSERT_TRUE(decoded.ok());
  const Config& c = *decoded;
  EXPECT_EQ(c.Migrate, "TRUE");
  EXPECT_EQ(c.AuthSecret, "k");
  EXPECT_EQ(c.Database.Protocol, "unix");
  EXPECT_EQ(c.Database.Host, "h");

  // For repeated scalar keys the last one wins, even when the spellings differ only in case. The
  // second database block changes the host to h2 but does not mention user, so u from the first
  // block must survive.
  Result<Config> repeated = decodeConfig(R"({"migrate": "a", "MIGRATE": "b", "port": 1, "port": 2,
                              "database": {"host": "h1", "user": "u"},
                              "database": {"host": "h2"}})");
  ASSERT_TRUE(repeated.ok());
  const Config& d = *repeated;
  EXPECT_EQ(d.Migrate, "b");
  EXPECT_EQ(d.Port, 2);
  EXPECT_EQ(d.Database.Host, "h2");
  EXPECT_EQ(d.Database.User, "u");  // a repeated block is merged into

  // A null leaves the member at its empty or zero default instead of raising a type error, for
  // text, numbers and whole blocks.
  Result<Config> nulls = decodeConfig(R"({"migrate": null, "port": null, "database": null,
                              "smtpOptions": {"auth": null}})");
  ASSERT_TRUE(nulls.ok());
  const Config& e = *nulls;
  EXPECT_EQ(e.Migrate, "");
  EXPECT_EQ(e.Port, 0);
  EXPECT_EQ(e.Database.Host, "");

  // A bare null document is accepted like an empty object, and blanks around the top-level value
  // are ignored.
  EXPECT_TRUE(decodeConfig("null").ok());
  EXPECT_TRUE(decodeConfig(" {} \n").ok());
}

TEST(ConfigDecode, TextIsKeptAsUtf8) {
  Result<Config> c =
      decodeConfig("{\"authSecret\": \"a\\u0000b\\ud83d\\ude00\xff\\ud800x\\udc00\"}");
  ASSERT_TRUE(c.ok());
  // NUL stays, a pair becomes one character, invalid bytes and unpaired
  // surrogates become U+FFFD.
  EXPECT_EQ(c->AuthSecret,
            std::string("a\0b\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD", 17));
}

TEST(ConfigDecode, Errors) {
  // The input is a std::string so that cases with a NUL byte keep their full length; the error
  // text has none and can stay a C string.
  struct Case {
    std::string json;
    const char* error;
  };
  // The messages are compared exactly, so their wording is part of what callers may rely on. Type
  // errors carry the path with the key names of the document: a wrong port inside database is
  // reported as Config.database.port. A wrong element in a list is reported under the list's own
  // name with the element type, so 1 inside previousAuthSecrets names type string, while a
  // non-list there names []string. For number targets the offending digits are quoted, for text
  // targets they are not.
  const Case cases[] = {
      // Syntax.
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"port": 1)", "unexpected end of JSON input"},
      {R"({"migrate": "TRU)", "unexpected end of JSON input"},
      {R"({"a": 1} x)", "invalid character 'x' after top-level value"},
      {R"({} {})", "invalid character '{' after top-level value"},
      {std::string("{}\0", 3), R"(invalid character '\x00' after top-level value)"},
      {std::string("{\"a\":\"x\0\"}", 10), R"(invalid character '\x00' in string literal)"},
      {R"({"a": })", "invalid character '}' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a": 1 "b": 2})", "invalid character '\"' after object key:value pair"},
      {R"({a: 1})", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a": [1 2]})", "invalid character '2' after array element"},
      {R"({"a": tru})", "invalid character '}' in literal"},
      {R"({"a": -x})", "invalid character 'x' in numeric literal"},
      // Long or exponent numbers are read specially: their neighbours still
      // fail where they should.
      {"--92233720368547758089", "invalid character '-' in numeric literal"},
      {"[1e5e]", "invalid character 'e' after array element"},
      {"[0123e400]", "invalid character '1' after array element"},
      {R"({"a": 1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a": 1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a": "\q"})", "invalid character 'q' in string escape code"},
      {R"({"a": "\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"a\": \"x\ny\"}", R"(invalid character '\n' in string literal)"},
      {"\xEF\xBB\xBF{}", R"(invalid character '\xef' looking for beginning of value)"},
      {R"({"a": NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"a": 1,})", "invalid character '}' looking for beginning of object key string"},
      // Types, each under its path; the first one is reported.
      {R"({"port": "8000"})", "json: cannot unmarshal string into field Config.port of type int64"},
      {R"({"port": 1.5})",
       "json: cannot unmarshal number 1.5 into field Config.port of type int64"},
      {R"({"port": 1e2})",
       "json: cannot unmarshal number 1e2 into field Config.port of type int64"},
      {R"({"port": 1e400})",
       "json: cannot unmarshal number 1e400 into field Config.port of type int64"},
      {R"({"livePort": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Config.livePort of type "
       "int64"},
      {R"({"migrate": true})",
       "json: cannot unmarshal bool into field Config.migrate of type string"},
      {R"({"migrate": 1})",
       "json: cannot unmarshal number into field Config.migrate of type string"},
      {R"({"migrate": {}})",
       "json: cannot unmarshal object into field Config.migrate of type string"},
      {R"({"database": "x"})",
       "json: cannot unmarshal string into field Config.database of type DatabaseConfig"},
      {R"({"database": {"port": "1"}})",
       "json: cannot unmarshal string into field Config.database.port of type int64"},
      {R"({"smtpOptions": {"auth": [1]}})",
       "json: cannot unmarshal array into field Config.smtpOptions.auth of type SmtpAuth"},
      {R"({"port": "x", "migrate": true})",
       "json: cannot unmarshal string into field Config.port of type int64"},
      {R"({"previousAuthSecrets": "old"})",
       "json: cannot unmarshal string into field Config.previousAuthSecrets of type []string"},
      {R"({"previousAuthSecrets": ["a", 1]})",
       "json: cannot unmarshal number into field Config.previousAuthSecrets of type string"},
      {R"({"previousAuthSecrets": [["a"]], "port": "x"})",
       "json: cannot unmarshal array into field Config.previousAuthSecrets of type string"},
      {"[]", "json: cannot unmarshal array into value of type Config"},
      {"\"x\"", "json: cannot unmarshal string into value of type Config"},
      // A syntax error anywhere wins over an earlier type error.
      {R"({"port": "x"} x)", "invalid character 'x' after top-level value"},
  };
  // The checks are EXPECT, so one wrong message does not hide the cases after it, and the input is
  // printed to identify the failing entry.
  for (const Case& c : cases) {
    Result<Config> config = decodeConfig(c.json);
    EXPECT_FALSE(config.ok()) << c.json;
    EXPECT_EQ(config.status().message(), c.error) << c.json;
  }
}

TEST(ConfigDecode, PreviousSecretsAreAListOfText) {
  Result<Config> c = decodeConfig(
      R"({"previousAuthSecrets": ["x"], "PREVIOUSAUTHSECRETS": ["a", null, "b\u00e9"],)"
      R"( "authSecret": "k"})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  // A later list replaces the earlier one; null is an empty text (which the
  // key set then refuses).
  EXPECT_EQ(c->PreviousAuthSecrets, (std::vector<std::string>{"a", "", "b\xC3\xA9"}));
  EXPECT_EQ(c->AuthSecret, "k");
  // A null in place of the whole list gives no elements, unlike a null inside the list, which
  // gives one empty text.
  EXPECT_TRUE(decodeConfig(R"({"previousAuthSecrets": null})")->PreviousAuthSecrets.empty());
}

TEST(ConfigDecode, IntegerRangeAndNesting) {
  // INT64_MIN has to be read with its sign, since its digits alone exceed INT64_MAX. Negative zero
  // is a valid integer and becomes 0.
  Result<Config> c = decodeConfig(R"({"port": -9223372036854775808, "livePort": -0})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Port, INT64_MIN);
  EXPECT_EQ(c->LivePort, 0);

  // The outer object counts as a level too, so this text is 9999 deep and the next one 10001. The
  // limit applies even below an unknown key, whose value is otherwise ignored.
  std::string deep = R"({"unknown": )" + std::string(9998, '[') + std::string(9998, ']') + "}";
  EXPECT_TRUE(decodeConfig(deep).ok());
  std::string tooDeep = R"({"unknown": )" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(decodeConfig(tooDeep).status().message(), "exceeded max depth");
  // Four hundred nines exceed the range of a double. Since the key is unknown the number must be
  // passed over, and the port after it must still be read.
  std::string hugeUnknown = R"({"unknown": )" + std::string(400, '9') + R"(, "port": 7})";
  Result<Config> afterHuge = decodeConfig(hugeUnknown);
  ASSERT_TRUE(afterHuge.ok());
  EXPECT_EQ(afterHuge->Port, 7);
}

// Gives each test its own directory with a config folder inside, matching the relative path
// ./config/config.json that dbConfiguration opens. No config.json exists until write is called,
// which lets a test begin with the missing-file case.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep the directories of tests running at the same
    // time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("todo-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "config");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next call reads it. Opening truncates, so each write replaces the previous document, and
    // binary mode keeps the bytes unchanged.
    std::ofstream(dir_ / "config" / "config.json", std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFile, ReadConfigFileMessages) {
  std::string path = (dir_ / "config" / "config.json").string();
  // This must come before the first write, while the file is still absent. Opening and parsing
  // failures have different prefixes, each followed directly by the underlying message.
  EXPECT_EQ(readConfigFile(path).status().message(),
            "Error opening JSON file:open " + path + ": no such file or directory");
  write("");
  EXPECT_EQ(readConfigFile(path).status().message(),
            "Error parsing JSON file:unexpected end of JSON input");
  write(R"({"database": {"host": "h", "user": "u"}, "migrate": "TRUE"})");
  Result<Config> c = readConfigFile(path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Database.Host, "h");
  EXPECT_EQ(c->Migrate, "TRUE");
}

// Regular expression for the date and time that start a log line. It begins with ^, so when a
// pattern built from it also ends in $, nothing else may appear on stderr.
const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(ConfigFile, DbConfigurationEndsTheProcessOnFailure) {
  std::filesystem::path dir = dir_;
  // EXPECT_EXIT runs this in a child process, so neither the directory change nor the exit touches
  // the test runner. The directory is captured by value into a local copy. If dbConfiguration
  // returns, the exit code tells whether the setting arrived: 0 for TRUE and 3 otherwise, which
  // cannot be mistaken for the 1 of a failed load.
  auto runIn = [dir] {
    std::filesystem::current_path(dir);
    Config c = dbConfiguration();
    std::exit(c.Migrate == "TRUE" ? 0 : 3);
  };
  // The dots of the path are escaped because the expected text is a regular expression.
  EXPECT_EXIT(runIn(), ::testing::ExitedWithCode(1),
              std::string(kStamp) +
                  "Error opening JSON file:open \\./config/config\\.json: no such file or "
                  "directory\n$");
  write(R"({"port": "8000"})");
  EXPECT_EXIT(runIn(), ::testing::ExitedWithCode(1),
              std::string(kStamp) +
                  "Error parsing JSON file:json: cannot unmarshal string into field "
                  "Config\\.port of type int64\n$");
  write(R"({"migrate": "TRUE"})");
  // On success nothing may be written to stderr, hence the empty pattern.
  EXPECT_EXIT(runIn(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace todo
