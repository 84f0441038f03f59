/*
 * Validates, repairs and encodes UTF-8. Validation and repair both step through the text with
 * utf8SequenceLength, so they agree on what is well formed.
 */
#include "common/utf8.h"

namespace todo {

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void appendRepairedUtf8(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceLength(s, i);
    if (len != 0) {
      i += len;
      continue;
    }
    // Copies the good run before the bad byte in one append; start then moves just past that byte,
    // so the bytes after it are examined afresh.
    out.append(s.substr(start, i - start));
    out.append("\xEF\xBF\xBD");
    start = ++i;
  }
  // The rest after the last bad byte, or the whole of s when there was none.
  out.append(s.substr(start));
}

std::string repairedUtf8(std::string_view s) {
  std::string out;
  appendRepairedUtf8(out, s);
  return out;
}

void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte carries the top bits and each later byte six more: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace todo
