#include "codec/field_slot.h"

#include <charconv>
#include <cmath>
#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace todo {
namespace {

// The power of ten of the first significant digit of the number that starts
// at literal[i], its exponent part left out: 2 for "123.4", -3 for
// "0.00123". Moves i past the digits and the fraction.
int64_t firstDigitPowerOf(std::string_view literal, size_t& i) {
  bool seenNonZero = false;
  int64_t digitsBeforePoint = 0;
  int64_t zerosAfterPoint = 0;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    if (literal[i] != '0') seenNonZero = true;
    if (seenNonZero) ++digitsBeforePoint;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      if (!seenNonZero && literal[i] == '0') ++zerosAfterPoint;
      if (literal[i] != '0') seenNonZero = true;
    }
  }
  return digitsBeforePoint > 0 ? digitsBeforePoint - 1 : -(zerosAfterPoint + 1);
}

// The exponent part at literal[i] ("e-12": -12), 0 when there is none;
// saturated, so that a huge one cannot overflow a sum.
int64_t exponentOf(std::string_view literal, size_t i) {
  int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    const bool negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    for (; i < literal.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return exponent;
}

}  // namespace

std::optional<double> parseJsonDouble(std::string_view literal) {
  double value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc() && end == literal.data() + literal.size()) {
    if (std::isinf(value)) return std::nullopt;
    return value;
  }
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range is either overflow (refused) or underflow, which reads as
  // a zero of the literal's sign. The power of ten of the first significant
  // digit tells them apart; the exponent is saturated so huge ones cannot
  // overflow the sum.
  size_t i = literal.front() == '-' ? 1 : 0;
  const int64_t firstDigitPower = firstDigitPowerOf(literal, i);
  const int64_t exponent = exponentOf(literal, i);
  if (firstDigitPower + exponent > 0) return std::nullopt;
  return literal.front() == '-' ? -0.0 : 0.0;
}

// The match is exact: "off", "yes" and "tRUE" give nothing.
std::optional<bool> parseBoolText(std::string_view t) {
  if (t == "on" || t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return std::nullopt;
}

Status setFromText(const FieldSlot& slot, std::string_view text) {
  return std::visit(
      [&](auto* target) -> Status {
        using T = std::remove_pointer_t<decltype(target)>;
        // Tested before any parser runs, so an empty field resets a number, boolean or time
        // instead of failing to parse.
        if (text.empty()) {
          *target = T{};
          return Status::Ok();
        }
        std::optional<T> value;
        std::string_view expected;
        if constexpr (std::is_same_v<T, std::string>) {
          // A string has a value from here on, so `expected` can stay empty: the failure below is
          // not reached for it.
          value.emplace();
          appendRepairedUtf8(*value, text);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          value = parseSignedNumber(text);
          expected = "an integer";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          value = parseWholeNumber<uint64_t>(text);
          expected = "an unsigned integer";
        } else if constexpr (std::is_same_v<T, bool>) {
          value = parseBoolText(text);
          expected = "a boolean";
        } else {
          value = parseRFC3339(text);
          expected = "an RFC 3339 time";
        }
        if (!value) {
          return Status::Failure(std::string(slot.member) + ": " + quoteForAnswer(text) +
                                 " is not " + std::string(expected));
        }
        *target = std::move(*value);
        return Status::Ok();
      },
      slot.target);
}

}  // namespace todo
