/*
 * Compares and quotes short texts for messages. quoteForMessage decodes one UTF-8 character at a
 * time and escapes what would not show, while quoteForAnswer wraps appendForAnswer, which cuts and
 * repairs but escapes nothing.
 */
#include "common/text.h"

#include "common/utf8.h"

namespace todo {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string quoteForMessage(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t rune = 0;
    size_t len = decodeUtf8(text, i, &rune);
    // A bad byte is escaped alone and decoding restarts at the next one: FF followed by "a" gives
    // \xff and then a.
    if (len == 0) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default: {
        // Control characters, the soft hyphen, the line and paragraph separators, the byte order
        // mark and two noncharacters.
        bool invisible = rune < 0x20 || (rune >= 0x7F && rune < 0xA0) || rune == 0xAD ||
                         rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF || rune == 0xFFFE ||
                         rune == 0xFFFF;
        if (!invisible) {
          out.append(text.substr(i, len));
        } else if (rune < 0x80) {
          out += "\\x";
          out += kHex[rune >> 4];
          out += kHex[rune & 0xF];
        } else {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

void appendForAnswer(std::string& out, std::string_view text) {
  constexpr size_t kShown = 64;
  // The cut counts bytes and can split a character, so repair runs after it and turns each
  // leftover byte into U+FFFD.
  appendRepairedUtf8(out, text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
}

std::string quoteForAnswer(std::string_view text) {
  std::string out = "\"";
  appendForAnswer(out, text);
  out += '"';
  return out;
}

}  // namespace todo
