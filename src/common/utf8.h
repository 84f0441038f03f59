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
// valid, shortest, non-surrogate sequence up to U+10FFFF.
size_t decodeUtf8(std::string_view text, size_t pos, char32_t* rune);

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[pos], or
// 0 when the byte at s[pos] starts none. Requires pos < s.size().
size_t utf8SequenceLength(std::string_view s, size_t pos);

bool isValidUtf8(std::string_view s);

// Appends s to out with each byte that is not part of well-formed UTF-8
// replaced by U+FFFD (EF BF BD).
void appendRepairedUtf8(std::string& out, std::string_view s);
std::string repairedUtf8(std::string_view s);

// Appends the UTF-8 form of a code point (<= U+10FFFF, not a surrogate).
void appendCodePoint(std::string& out, char32_t cp);

}  // namespace todo
