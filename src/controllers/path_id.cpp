#include "controllers/path_id.h"

#include <charconv>

namespace todo {

std::optional<int64_t> parsePathId(std::string_view text) {
  // from_chars takes a "-" but not a "+", and would stop quietly at the
  // first non-digit: both are handled here.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool negative = !digits.empty() && digits.front() == '-' && digits.data() == text.data();
  std::string_view body = negative ? digits.substr(1) : digits;
  if (body.empty()) return std::nullopt;
  for (char c : body) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace todo
