#include "common/json_escape.h"

#include "common/utf8.h"

namespace todo {
namespace {

// The escape of one ASCII byte that cannot stand as it is.
template <JsonEscaping kHow>
void appendEscapedAscii(std::string& out, unsigned char c) {
  constexpr bool kHtmlSafe = kHow == JsonEscaping::kHtmlSafe;
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '"' || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (kHtmlSafe && c == '\n') {
    out.append("\\n");
  } else if (kHtmlSafe && c == '\r') {
    out.append("\\r");
  } else if (kHtmlSafe && c == '\t') {
    out.append("\\t");
  } else {
    out.append("\\u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
}

// One loop for both forms, made twice: runs of bytes that need nothing are
// copied whole, and the form's choices cost no test per byte.
template <JsonEscaping kHow>
void appendEscaped(std::string& out, std::string_view s) {
  constexpr bool kHtmlSafe = kHow == JsonEscaping::kHtmlSafe;
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool plain = c >= 0x20 && c != '"' && c != '\\' &&
                         (kHtmlSafe ? c != '<' && c != '>' && c != '&' : c != 0x7f);
      if (plain) {
        ++i;
        continue;
      }
      flush();
      appendEscapedAscii<kHow>(out, c);
      start = ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      flush();
      out.append(kHtmlSafe ? "\\ufffd" : "\xEF\xBF\xBD");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (kHtmlSafe && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i + 3;
    }
    i += len;
  }
  flush();
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view text, JsonEscaping how) {
  if (how == JsonEscaping::kHtmlSafe) {
    appendEscaped<JsonEscaping::kHtmlSafe>(out, text);
  } else {
    appendEscaped<JsonEscaping::kLog>(out, text);
  }
}

}  // namespace todo
