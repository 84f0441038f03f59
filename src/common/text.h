// Small ASCII and message-quoting helpers shared by the readers of settings,
// headers, bodies and tokens.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace todo {

// ASCII letters folded to lower case; every other byte as it is.
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when ASCII letter case is ignored (header names, codings, keys).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Takes the text up to the next line feed (or the end) off the front of
// `rest` and gives it, without the line feed.
inline std::string_view takeLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole of `text` as a decimal integer of type T: digits, with a
// leading "-" only for signed types; no "+", no blanks, nothing left over,
// and the value must fit T. Anything else gives nothing. Every setting,
// path id and literal that must be one whole number is read with this.
template <std::integral T>
std::optional<T> parseWholeNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Appends `value` in decimal, its digits padded with "0" on the left to at
// least `minDigits` (a "-" comes before the padding). Writes straight into
// `out`: every number of an answer, a sheet or a time goes through here.
template <std::integral T>
void appendDecimal(std::string& out, T value, size_t minDigits = 1) {
  char buf[24];  // the longest 64-bit value and its sign
  const char* const end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const char* digits = buf;
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      out.push_back('-');
      ++digits;
    }
  }
  const size_t count = static_cast<size_t>(end - digits);
  if (count < minDigits) out.append(minDigits - count, '0');
  out.append(digits, count);
}

// parseWholeNumber<int64_t> that also takes a leading "+" ("+-1" is no
// number): the form of hand-written numbers in form and XML values and in
// path ids.
inline std::optional<int64_t> parseSignedNumber(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  return parseWholeNumber<int64_t>(text);
}

// Text quoted for an error message: double quotes, C escapes, \xNN for
// bytes that are not valid UTF-8, \uNNNN for invisible characters, printable
// characters as they are.
std::string quoteForMessage(std::string_view text);

// A refused body value as the answer's error message shows it to the client:
// its first 64 bytes ("..." after a cut), each byte that is not UTF-8 as
// U+FFFD, nothing escaped. It differs from quoteForMessage, which writes for
// the console and the log where an invisible byte must show: this text goes
// back inside a JSON answer whose encoding escapes what needs it, so the
// client reads its value as it sent it, and the cut keeps a huge value from
// being echoed whole.
void appendForAnswer(std::string& out, std::string_view text);
// The same in double quotes.
std::string quoteForAnswer(std::string_view text);

}  // namespace todo
