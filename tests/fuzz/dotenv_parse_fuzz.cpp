// Fuzz target for the .env parser and the quoting of its error texts.
// Checks, beyond "no crash": every parsed name is one the grammar can
// produce, names are unique, failures carry one of the two error forms, the
// quoting yields printable UTF-8 only, and a result written back as
// single-quoted statements parses to the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"
#include "config/dotenv.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || isBlank(c);
}

void checkPrintableUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t rune = 0;
    size_t len = todo::decodeUtf8(s, i, &rune);
    check(len != 0);
    check(rune >= 0x20 && !(rune >= 0x7F && rune < 0xA0));
    i += len;
  }
}

// A pair can be written back single-quoted when the value holds no quote of
// that kind, does not end in a backslash (which would hide the closing quote)
// and holds no CR LF (read back as LF); and the name does not begin with
// "export" and a blank (read back without it).
bool writableBack(const std::string& name, const std::string& value) {
  if (value.find('\'') != std::string::npos || value.find("\r\n") != std::string::npos) {
    return false;
  }
  if (!value.empty() && value.back() == '\\') return false;
  return !(name.size() > 6 && name.starts_with("export") && isBlank(name[6]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPrintableUtf8(todo::quoteForMessage(text));

  todo::Result<todo::EnvPairs> parsed = todo::parseDotEnv(text);
  if (!parsed.ok()) {
    const std::string& m = parsed.status().message();
    check(m.starts_with("unexpected character \"") || m.starts_with("unterminated quoted value "));
    return 0;
  }
  const todo::EnvPairs& pairs = *parsed;
  std::set<std::string> names;
  std::string back;
  bool allWritable = true;
  for (const auto& [name, value] : pairs) {
    check(!name.empty());
    check(names.insert(name).second);
    for (char c : name) check(isNameChar(c));
    check(!isBlank(name.front()) && !isBlank(name.back()));
    allWritable = allWritable && writableBack(name, value);
    back += name + "='" + value + "'\n";
  }
  if (allWritable) {
    todo::Result<todo::EnvPairs> again = todo::parseDotEnv(back);
    check(again.ok() && *again == pairs);
  }
  return 0;
}
