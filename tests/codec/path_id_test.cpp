/*
 * Pins down which path texts parsePathId turns into a signed 64-bit key and which give
 * std::nullopt. One table lists accepted spellings with their values, the other lists refused
 * ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "controllers/path_id.h"

namespace todo {
namespace {

TEST(PathId, SignedDecimalWithinInt64) {
  // Leading zeros add nothing to the value, so the last entry fits although it has more digits
  // than INT64_MAX. Both limits are included, and INT64_MIN has no positive counterpart in
  // int64_t.
  const std::pair<std::string, int64_t> valid[] = {
      {"7", 7},
      {"007", 7},
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+0009223372036854775807", INT64_MAX},
  };
  for (const auto& [text, key] : valid) EXPECT_EQ(parsePathId(text), key) << text;
}

TEST(PathId, AnythingElseIsNotAnId) {
  // The two long numbers lie one past each limit and must be refused, not clamped or wrapped. The
  // final entry needs its explicit length, or the NUL after the 7 would be lost.
  const std::string invalid[] = {"7a",
                                 "%37",
                                 "1.0",
                                 "9223372036854775808",
                                 "-9223372036854775809",
                                 "",
                                 "+",
                                 "-",
                                 " 7",
                                 "7 ",
                                 "+-7",
                                 "-+7",
                                 "--7",
                                 "0x10",
                                 "1e3",
                                 "٣",
                                 std::string("7\0", 2)};
  for (const std::string& text : invalid) EXPECT_EQ(parsePathId(text), std::nullopt) << text;
}

}  // namespace
}  // namespace todo
