/*
 * Measures, checks, repairs and encodes UTF-8. The check and the repair both walk a string by the
 * length utf8SequenceLength returns, where 0 means that the byte at that position starts no valid
 * sequence. appendCodePoint goes the other way, from a number to bytes.
 */
#include "json/utf8.h"

namespace todo {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// pos must lie below s.size(), as s[pos] is read before any length check.
size_t utf8SequenceLength(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return 1;
  size_t len;
  // The accepted range of the second byte narrows for the lead bytes whose
  // sequences would otherwise be overlong, surrogates or above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would decode to the surrogate U+D800, and F4 90 80 80 to U+110000; the limit on the
    // second byte alone rules out both.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - pos < len) return 0;
  const auto second = static_cast<unsigned char>(s[pos + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!isContinuation(static_cast<unsigned char>(s[pos + k]))) return 0;
  }
  return len;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Copies valid runs whole and resumes one byte after a bad one, so a cut-off E2 82 at the end
// gives two U+FFFD.
void appendRepairedUtf8(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceLength(s, i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.substr(start, i - start));
    out.append("\xEF\xBF\xBD");
    start = ++i;
  }
  out.append(s.substr(start));
}

std::string repairedUtf8(std::string_view s) {
  std::string out;
  appendRepairedUtf8(out, s);
  return out;
}

// cp must be at most U+10FFFF and not a surrogate. U+20AC takes the three-byte branch and gives E2
// 82 AC.
void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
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
