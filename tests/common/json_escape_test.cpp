// The two escaping forms side by side on the same inputs, and the decimal
// formatter that answers, sheets and times share.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json_escape.h"
#include "common/text.h"
#include "common/time.h"

namespace todo {
namespace {

// Seeds the output with one bracket, so an appendJsonEscaped that cleared or overwrote its target
// would lose it and fail every row of the table below.
std::string escaped(std::string_view text, JsonEscaping how) {
  std::string out = "[";  // appends after what is there
  appendJsonEscaped(out, text, how);
  return out;
}

TEST(JsonEscape, AnswerAndLogFormsByteForByte) {
  struct Case {
    std::string in;
    std::string htmlSafe;
    std::string log;
  };
  // Inputs are std::string because one row contains a NUL: it passes its length, 3, since a plain
  // literal would end at that first byte.
  const std::vector<Case> cases = {
      {"plain /'", "plain /'", "plain /'"},
      {"a\"b\\c", R"(a\"b\\c)", R"(a\"b\\c)"},
      {"\n\r\t", R"(\n\r\t)", R"(\u000a\u000d\u0009)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)", R"(\u0000\u0001\u001f)"},
      {"\x7f", "\x7f", R"(\u007f)"},
      {"<b>&", R"(\u003cb\u003e\u0026)", "<b>&"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)", "\xe2\x80\xa8|\xe2\x80\xa9"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // Each byte outside well-formed UTF-8 is one replacement character:
      // an escape in answers, the character itself in the log.
      {"a\xff"
       "b",
       R"(a\ufffdb)",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x80", R"(\ufffd\ufffd)", "\xef\xbf\xbd\xef\xbf\xbd"},  // a separator cut short
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                             // a surrogate
      {"\xc0\xaf\"", R"(\ufffd\ufffd\")", "\xef\xbf\xbd\xef\xbf\xbd\\\""},  // overlong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.in, JsonEscaping::kHtmlSafe), "[" + c.htmlSafe) << c.in;
    EXPECT_EQ(escaped(c.in, JsonEscaping::kLog), "[" + c.log) << c.in;
  }
}

TEST(AppendDecimal, SignsExtremesAndPadding) {
  // A generic lambda keeps the type of each argument, so int, int64_t, uint64_t and uint32_t reach
  // appendDecimal unconverted.
  auto decimal = [](auto value, size_t minDigits) {
    std::string out = "=";
    appendDecimal(out, value, minDigits);
    return out;
  };
  EXPECT_EQ(decimal(0, 1), "=0");
  EXPECT_EQ(decimal(0, 0), "=0");
  // A minimum of zero digits still prints one, so zero never becomes empty text.
  EXPECT_EQ(decimal(42, 6), "=000042");
  EXPECT_EQ(decimal(123456, 3), "=123456");
  // The minimum counts digits and not the sign: -5 with 4 gives -0005, five characters.
  EXPECT_EQ(decimal(-5, 4), "=-0005");
  // The magnitude of this value is one more than int64_t can hold, so negating it in that type
  // before formatting would overflow.
  EXPECT_EQ(decimal(std::numeric_limits<int64_t>::min(), 1), "=-9223372036854775808");
  // Passing through a signed 64-bit type would turn this into -1.
  EXPECT_EQ(decimal(std::numeric_limits<uint64_t>::max(), 1), "=18446744073709551615");
  EXPECT_EQ(decimal(uint32_t{7}, 2), "=07");
}

TEST(AppendDecimal, TimesKeepTheirYearAndFractionDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Years below 1000 must come back padded to four digits. Trailing zeros of a fraction are
  // dropped, .120 becoming .12, while a ninth digit and the offset survive.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0987-06-05T04:03:02.000000001Z", "0987-06-05T04:03:02.000000001Z"},
      {"2024-01-02T03:04:05.120+01:00", "2024-01-02T03:04:05.12+01:00"},
      {"9999-12-31T23:59:59.999999999-00:30", "9999-12-31T23:59:59.999999999-00:30"},
  };
  for (const Case& c : cases) {
    std::optional<Time> t = parseRFC3339(c.in);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
}

}  // namespace
}  // namespace todo
