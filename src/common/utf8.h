// UTF-8 decoding and repair, written once for every reader and writer of
// text. A byte that is not part of a well-formed sequence (overlong forms,
// surrogates, code points above U+10FFFF and cut-off sequences count as not
// well-formed) is treated on its own, so one bad byte never swallows the good
// bytes after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace todo {

// Decodes the character at text[pos] (pos < text.size()): returns its length
// (1 to 4) and sets *rune, or returns 0 for a byte that does not start a
// valid, shortest, non-surrogate sequence up to U+10FFFF. Inline: the
// encoders call it per character, and callers that want only the length
// lose the code point arithmetic.
inline size_t decodeUtf8(std::string_view text, size_t pos, char32_t* rune) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    *rune = lead;
    return 1;
  }
  // The accepted range of the second byte narrows for the lead bytes whose
  // sequences would otherwise be overlong, surrogates or above U+10FFFF.
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - pos < len) return 0;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
  char32_t cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(pos + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + k) & 0x3F);
  }
  *rune = cp;
  return len;
}

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[pos], or
// 0 when the byte at s[pos] starts none. Requires pos < s.size().
inline size_t utf8SequenceLength(std::string_view s, size_t pos) {
  char32_t rune;
  return decodeUtf8(s, pos, &rune);
}

bool isValidUtf8(std::string_view s);

// Appends s to out with each byte that is not part of well-formed UTF-8
// replaced by U+FFFD (EF BF BD).
void appendRepairedUtf8(std::string& out, std::string_view s);
std::string repairedUtf8(std::string_view s);

// Appends the UTF-8 form of a code point (<= U+10FFFF, not a surrogate).
void appendCodePoint(std::string& out, char32_t cp);

}  // namespace todo
