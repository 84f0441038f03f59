// The `.env` file: a list of NAME=value statements that start-up adds to the
// process environment without overriding what is already there.
//
// Grammar (statements, not lines; CR LF is read as LF):
//   - white space before a statement is skipped; "#" starts a comment that
//     runs to the end of its line;
//   - an optional "export" followed by white space precedes the name;
//   - the name runs up to the first "=" or ":" and holds ASCII letters,
//     digits, "_", "." and blanks (trailing blanks dropped); any other
//     character fails the file; a line without a separator whose characters
//     are all name characters is ignored;
//   - white space after the separator is skipped (not the line feed);
//   - 'single quoted' values are literal; "double quoted" values turn \n and
//     \r into LF and CR, drop a backslash before any other character but "$",
//     and expand variables; both may span lines and end at the next quote of
//     their kind not preceded by a backslash;
//   - unquoted values run to the end of the line; the last "#" that follows
//     a blank starts a comment; the value is trimmed and expanded;
//   - expansion replaces $NAME and ${NAME} (NAME: A-Z, 0-9, "_") by the value
//     NAME received earlier in the same text (empty if none), never by the
//     process environment; "\$" is a literal "$".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace todo {

// Each name once, in the order of its first statement, with its last value.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Parses `.env` text. On failure returns the syntax error, e.g.
//   unexpected character "-" in variable name near "A-B=1"
//   unterminated quoted value "abc
// (the character and the text from the start of the name to the end of its
// line are quoted by quoteForMessage, common/text.h).
// A statement with an empty name ("=x") sets nothing and is left out.
Result<EnvPairs> parseDotEnv(std::string_view text);

// Reads and parses the file at `path` (missing or unreadable is a failure,
// an empty file sets nothing), then sets every parsed variable whose name is
// not present in the process environment; a variable set to the empty text
// counts as present. Calls setenv: use only at start-up, before any thread.
// A value holding a NUL byte cannot be represented and is not set.
Status loadDotEnv(const std::string& path = ".env");

}  // namespace todo
