#include "codec/field_slot.h"

#include <charconv>
#include <cmath>
#include <string>

#include "common/utf8.h"

namespace todo {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// For messages: the offending text, cut short and made printable.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  appendRepairedUtf8(out, text.substr(0, 64));
  if (text.size() > 64) out += "...";
  out += "\"";
  return out;
}

}  // namespace

std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const std::string_view unsignedPart =
      (!digits.empty() && digits.front() == '-' && digits.size() == text.size()) ? digits.substr(1)
                                                                                 : digits;
  if (!allDigits(unsignedPart)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> parseDecimalUint64(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
  int64_t exponent = 0;
  int64_t firstDigitPower = 0;
  bool seenNonZero = false;
  int64_t digitsBeforePoint = 0;
  int64_t zerosAfterPoint = 0;
  size_t i = literal.front() == '-' ? 1 : 0;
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
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    const bool negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    for (; i < literal.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  firstDigitPower = digitsBeforePoint > 0 ? digitsBeforePoint - 1 : -(zerosAfterPoint + 1);
  if (firstDigitPower + exponent > 0) return std::nullopt;
  return literal.front() == '-' ? -0.0 : 0.0;
}

std::optional<bool> parseBoolText(std::string_view t) {
  if (t == "on" || t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<std::string> setFromText(const FieldSlot& slot, std::string_view text) {
  return std::visit(
      [&](auto* target) -> std::optional<std::string> {
        using T = std::remove_pointer_t<decltype(target)>;
        if (text.empty()) {
          *target = T{};
          return std::nullopt;
        }
        std::optional<T> value;
        std::string_view expected;
        if constexpr (std::is_same_v<T, std::string>) {
          value.emplace();
          appendRepairedUtf8(*value, text);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          value = parseDecimalInt64(text);
          expected = "an integer";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          value = parseDecimalUint64(text);
          expected = "an unsigned integer";
        } else if constexpr (std::is_same_v<T, bool>) {
          value = parseBoolText(text);
          expected = "a boolean";
        } else {
          value = parseRFC3339(text);
          expected = "an RFC 3339 time";
        }
        if (!value) {
          return std::string(slot.member) + ": " + quoted(text) + " is not " +
                 std::string(expected);
        }
        *target = std::move(*value);
        return std::nullopt;
      },
      slot.target);
}

}  // namespace todo
