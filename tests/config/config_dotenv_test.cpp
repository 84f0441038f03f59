#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "config/dotenv.h"

namespace todo {
namespace {

// A case expects either pairs or an error: when error is null, want must match in content and
// order, otherwise only the failure text is compared. The what text labels the case in failure
// output.
struct ParseCase {
  const char* what;
  std::string text;
  EnvPairs want;
  const char* error = nullptr;  // expected failure text instead of pairs
};

TEST(DotEnvParse, StatementsValuesAndErrors) {
  // References are resolved while reading from top to bottom. In the case with A=1 and
  // B=${A}-$A-$C-${C}, C is assigned only later, so B becomes 1-1-- and D, which follows C,
  // becomes 13. Lower-case $a stays as text, while $A} expands and keeps the brace. For an
  // unquoted value a comment starts at the last blank followed by a hash, so a #b #c gives a #b.
  // Single quotes switch off both escapes and references.
  const ParseCase cases[] = {
      {"empty file", "", {}},
      {"only blanks and comments", " \n\t# a comment\n   # indented = not a value\n\n", {}},
      {"plain", "DB_NAME=tasks\nDB_USER=app\n", {{"DB_NAME", "tasks"}, {"DB_USER", "app"}}},
      {"colon separator", "DB_NAME: tasks", {{"DB_NAME", "tasks"}}},
      {"export prefix", "export DB_NAME=tasks\nexport\tB=2", {{"DB_NAME", "tasks"}, {"B", "2"}}},
      {"export without blank is part of the name", "exportA=1", {{"exportA", "1"}}},
      {"name with dots and inner blanks", "a.b c  = x", {{"a.b c", "x"}}},
      {"line without separator is ignored", "JUST A NAME\nA=1\nexport", {{"A", "1"}}},
      {"empty values", "A=\nB=  \nC=2", {{"A", ""}, {"B", ""}, {"C", "2"}}},
      {"empty name sets nothing", "=x\nA=1", {{"A", "1"}}},
      {"later duplicate wins, first position kept", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"unquoted trimmed", "A=   x  y \t", {{"A", "x  y"}}},
      {"hash without blank stays", "A=ab#cd", {{"A", "ab#cd"}}},
      {"hash after blank is a comment", "A=ab #cd", {{"A", "ab"}}},
      {"the last blank-hash starts the comment", "A=a #b #c", {{"A", "a #b"}}},
      {"comment right after the separator", "A= # note\nB=#x", {{"A", ""}, {"B", "#x"}}},
      {"unquoted keeps backslashes", R"(A=a\nb\\c)", {{"A", R"(a\nb\\c)"}}},
      {"single quotes are literal", R"(A='a\nb $X #c')", {{"A", R"(a\nb $X #c)"}}},
      {"double-quote escapes", R"(A="a\nb\rc\qd\\e")", {{"A", std::string("a\nb\rcqd\\e")}}},
      {"escaped quote inside", R"(A="say \"hi\" now")", {{"A", "say \"hi\" now"}}},
      {"only the delimiting quotes are stripped", R"(A="\"" B='')", {{"A", "\""}, {"B", ""}}},
      {"quoted value spans lines",
       "A=\"line1\nline2\"\nB='x\ny'\nC=3",
       {{"A", "line1\nline2"}, {"B", "x\ny"}, {"C", "3"}}},
      {"text after the closing quote", "A=\"x\" # note\nB=2", {{"A", "x"}, {"B", "2"}}},
      {"expansion from earlier values",
       "A=1\nB=${A}-$A-$C-${C}\nC=3\nD=\"$A$C\"",
       {{"A", "1"}, {"B", "1-1--"}, {"C", "3"}, {"D", "13"}}},
      {"expansion sees the latest value", "A=1\nA=2\nB=$A", {{"A", "2"}, {"B", "2"}}},
      {"not a reference",
       "a=1\nB=$a ${A $ ${} $A}\nA=x\nC=$A}",
       {{"a", "1"}, {"B", "$a ${A $ ${} }"}, {"A", "x"}, {"C", "x}"}}},
      {"escaped dollar",
       "A=1\nB=\\$A\nC=\"\\$A \\${A}\"\nD='$A'",
       {{"A", "1"}, {"B", "$A"}, {"C", "$A ${A}"}, {"D", "$A"}}},
      {"CR LF line ends",
       "A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC=ab #cd\r\n",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "ab"}}},
      {"lone CR ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"unterminated double quote", "A=\"abc\nB=1", {}, "unterminated quoted value \"abc"},
      {"unterminated single quote", "A='abc", {}, "unterminated quoted value 'abc"},
      {"closing quote after a backslash does not end the value",
       R"(A="abc\")",
       {},
       R"(unterminated quoted value "abc\")"},
      {"bad name character",
       "OK=1\nA-B=1\nC=2",
       {},
       R"(unexpected character "-" in variable name near "A-B=1")"},
      {"hash in a name line",
       "A # note",
       {},
       R"(unexpected character "#" in variable name near "A # note")"},
      {"non-ASCII name character",
       "\xC3\x84=1",
       {},
       "unexpected character \"\xC3\x84\" in variable name near \"\xC3\x84=1\""},
      {"control and invalid bytes are escaped",
       std::string("A\x01\xff=\"1\"", 7),
       {},
       R"(unexpected character "\x01" in variable name near "A\x01\xff=\"1\"")"},
  };
  for (const ParseCase& c : cases) {
    Result<EnvPairs> got = parseDotEnv(c.text);
    // The failure branch never reads the pairs, since a failed result holds none to compare.
    if (c.error != nullptr) {
      EXPECT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.error) << c.what;
    } else {
      // Stops the whole table when a valid case fails to parse, because the next line dereferences
      // the result.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(DotEnvParse, ExpansionNeverReadsTheProcessEnvironment) {
  ::setenv("TODO_CFGTEST_OUTSIDE", "from-env", 1);
  // The variable exists in the process with a value, so an empty result proves that references see
  // only names assigned earlier in the same text. Both the bare and the quoted braced form are
  // tried.
  Result<EnvPairs> got = parseDotEnv("A=$TODO_CFGTEST_OUTSIDE\nB=\"${TODO_CFGTEST_OUTSIDE}\"");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (EnvPairs{{"A", ""}, {"B", ""}}));
  ::unsetenv("TODO_CFGTEST_OUTSIDE");
}

TEST(DotEnvParse, QuotingForMessages) {
  EXPECT_EQ(quoteForMessage("plain"), "\"plain\"");
  // Quotes, backslashes and control characters are escaped so that the message stays on one line;
  // 0x7f has no short form and is written in hexadecimal.
  EXPECT_EQ(quoteForMessage("a\"b\\c\n\t\x7f"), R"("a\"b\\c\n\t\x7f")");
  // The complete three-byte character is kept as it is, while the two bytes of a truncated one are
  // escaped separately.
  EXPECT_EQ(quoteForMessage("\xE2\x82\xAC \xE2\x82"), "\"\xE2\x82\xAC \\xe2\\x82\"");
  // These two are well-formed UTF-8, but they are a control character and a line separator, so
  // they appear as code points instead of raw bytes.
  EXPECT_EQ(quoteForMessage("\xC2\x85\xE2\x80\xA8"), R"("\u0085\u2028")");
  EXPECT_EQ(quoteForMessage("\xED\xA0\x80"), R"("\xed\xa0\x80")");  // a surrogate is not UTF-8
}

// Gives each test a private directory, named after process id and test name, for its .env file.
// The directory is removed afterwards, but environment variables set by a load are not restored
// here.
class DotEnvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("todo-dotenv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the path so that a call can be nested in loadDotEnv. The temporary stream closes
  // before the return, so the content is complete by then; a second call replaces the file.
  std::string write(const std::string& text) {
    std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

// Gives null for an unset variable and an empty string for one set to nothing, a difference the
// tests below depend on. The pointer refers to the environment itself, so compare it before the
// variable is changed again.
const char* env(const char* name) { return std::getenv(name); }

TEST_F(DotEnvLoad, TheProcessEnvironmentWins) {
  ::setenv("TODO_CFGTEST_SET", "keep", 1);
  ::setenv("TODO_CFGTEST_EMPTY", "", 1);
  ::unsetenv("TODO_CFGTEST_NEW");
  ::unsetenv("TODO_CFGTEST_TWICE");
  // Four situations in one file: a variable already set, one set but empty, one unset, and one
  // unset but assigned twice in the file.
  std::string path = write(
      "TODO_CFGTEST_SET=file\nTODO_CFGTEST_EMPTY=file\nTODO_CFGTEST_NEW=new\n"
      "TODO_CFGTEST_TWICE=first\nTODO_CFGTEST_TWICE=second\n");
  Status status = loadDotEnv(path);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_STREQ(env("TODO_CFGTEST_SET"), "keep");
  // An empty variable counts as present, so the file must not fill it. GetEnvOrDefault, by
  // contrast, treats an empty variable like an unset one.
  EXPECT_STREQ(env("TODO_CFGTEST_EMPTY"), "");
  EXPECT_STREQ(env("TODO_CFGTEST_NEW"), "new");
  // The duplicate within the file has to be settled before the rule that existing variables win is
  // applied; otherwise first would block second.
  EXPECT_STREQ(env("TODO_CFGTEST_TWICE"), "second");
}

TEST_F(DotEnvLoad, FailuresSetNothing) {
  ::unsetenv("TODO_CFGTEST_BEFORE_ERROR");
  // The first line is valid, and the hyphen in the second name is the error. The name from the
  // first line must remain unset, so a load applies all of the file or nothing.
  Status bad = loadDotEnv(write("TODO_CFGTEST_BEFORE_ERROR=1\nA B-C=2\n"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(env("TODO_CFGTEST_BEFORE_ERROR"), nullptr);

  std::string missing = (dir_ / "absent").string();
  Status absent = loadDotEnv(missing);
  EXPECT_EQ(absent.message(), "open " + missing + ": no such file or directory");

  // A directory is reported as a read failure, while the absent file above fails on open; the
  // prefix tells the two apart.
  Status directory = loadDotEnv(dir_.string());
  EXPECT_EQ(directory.message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(DotEnvLoad, EmptyFileAndNulValues) {
  EXPECT_TRUE(loadDotEnv(write("")).ok());
  ::unsetenv("TODO_CFGTEST_NUL");
  ::unsetenv("TODO_CFGTEST_AFTER_NUL");
  // setenv would silently cut the value at the NUL byte: such a value is
  // left out rather than set to something else.
  std::string text = "TODO_CFGTEST_NUL='a";
  // The NUL is appended as a single character, because a literal converted to std::string would
  // end at it and drop the rest.
  text += '\0';
  text += "b'\nTODO_CFGTEST_AFTER_NUL=ok\n";
  ASSERT_TRUE(loadDotEnv(write(text)).ok());
  EXPECT_EQ(env("TODO_CFGTEST_NUL"), nullptr);
  // Leaving out the value with the NUL is not an error: the load succeeds and the following line
  // still takes effect.
  EXPECT_STREQ(env("TODO_CFGTEST_AFTER_NUL"), "ok");
}

}  // namespace
}  // namespace todo
