// JSON string escaping, in the two forms the service writes: answers, which
// a browser may embed in a page, and log lines, which people read.
#pragma once

#include <string>
#include <string_view>

namespace todo {

// Both forms escape the quote and the backslash as \" and \\ and the other
// control characters below U+0020 as \u00xx (lower-case hex), and keep every
// other well-formed UTF-8 sequence. Where they differ:
enum class JsonEscaping {
  // Answers: \n \r \t in their short forms; <, > and & as \u003c, \u003e and
  // \u0026 and U+2028 and U+2029 as \u2028 and \u2029, so that the text is
  // safe inside HTML and JavaScript; DEL as it is; each byte that is not
  // part of well-formed UTF-8 as the escape \ufffd.
  kHtmlSafe,
  // Log lines: every control character as \u00xx, DEL (\u007f) as well, so
  // that a terminal showing the log acts on none; nothing else escaped; each
  // byte that is not part of well-formed UTF-8 as U+FFFD itself.
  kLog,
};

// Appends `text` escaped as the inside of a JSON string (no quotes).
void appendJsonEscaped(std::string& out, std::string_view text, JsonEscaping how);

}  // namespace todo
