#include "config/dotenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"

extern char** environ;

namespace todo {
namespace {

// Blanks inside a line; the line feed is not one of them, so a value never
// runs on into the next statement by accident.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool isSpace(char c) { return isBlank(c) || c == '\n'; }
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isNameChar(char c) { return isAsciiAlnum(c) || c == '_' || c == '.' || isBlank(c); }
bool isExpandChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

size_t endOfLine(std::string_view s, size_t from) {
  size_t end = s.find('\n', from);
  return end == std::string_view::npos ? s.size() : end;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The values set so far: the name's position in the result list.
struct Known {
  EnvPairs pairs;
  std::map<std::string, size_t, std::less<>> index;

  const std::string* find(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &pairs[it->second].second;
  }
  void set(std::string name, std::string value) {
    auto it = index.find(name);
    if (it != index.end()) {
      pairs[it->second].second = std::move(value);  // the later statement wins
      return;
    }
    index.emplace(name, pairs.size());
    pairs.emplace_back(std::move(name), std::move(value));
  }
};

// Appends the value of the reference that starts at the "$" at v[i] ($NAME
// or ${NAME}; nothing for a name not known) and moves i past it. False, and
// nothing changed, when no reference starts there.
bool appendReference(std::string_view v, size_t& i, const Known& known, std::string& out) {
  const bool braced = i + 1 < v.size() && v[i + 1] == '{';
  const size_t start = i + (braced ? 2 : 1);
  size_t j = start;
  while (j < v.size() && isExpandChar(v[j])) ++j;
  const bool closed = !braced || (j < v.size() && v[j] == '}');
  if (j == start || !closed) return false;
  if (const std::string* value = known.find(v.substr(start, j - start))) out += *value;
  i = braced ? j + 1 : j;
  return true;
}

// $NAME and ${NAME} from the values earlier in the same file; "\$" is "$".
// Anything else that looks almost like a reference stays as written.
std::string expandVariables(std::string_view v, const Known& known) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (c == '$' && appendReference(v, i, known, out)) continue;
    out += c;
    ++i;
  }
  return out;
}

// Escapes of a double-quoted value. "\$" is kept for expandVariables, which
// turns it into a literal "$" instead of a reference.
std::string unescapeDoubleQuoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char next = v[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == '$') {
      out += "\\$";
    } else {
      out += next;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : src_(std::move(text)) {}

  Result<EnvPairs> run() {
    Known known;
    for (;;) {
      while (pos_ < src_.size() && isSpace(src_[pos_])) ++pos_;
      if (pos_ == src_.size()) break;
      if (src_[pos_] == '#') {
        pos_ = endOfLine(src_, pos_);
        continue;
      }
      skipExport();
      std::string name;
      Status status = readName(&name);
      if (!status.ok()) return status;
      if (pos_ == src_.size() || src_[pos_] == '\n') continue;  // no separator: ignored
      ++pos_;                                                   // the separator
      while (pos_ < src_.size() && isBlank(src_[pos_])) ++pos_;
      std::string value;
      status = readValue(known, &value);
      if (!status.ok()) return status;
      if (name.empty()) continue;  // nothing can be set under an empty name
      known.set(std::move(name), std::move(value));
    }
    return std::move(known.pairs);
  }

 private:
  void skipExport() {
    constexpr std::string_view kExport = "export";
    std::string_view rest = std::string_view(src_).substr(pos_);
    if (rest.size() > kExport.size() && rest.starts_with(kExport) &&
        isBlank(rest[kExport.size()])) {
      pos_ += kExport.size();
      while (pos_ < src_.size() && isBlank(src_[pos_])) ++pos_;
    }
  }

  // Stops on the separator, or on the line end / end of text when the line
  // has none.
  Status readName(std::string* name) {
    size_t start = pos_;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '=' || c == ':') break;
      if (c == '\n') return Status::Ok();
      if (!isNameChar(c)) {
        char32_t rune = 0;
        size_t len = decodeUtf8(src_, pos_, &rune);
        std::string_view bad = std::string_view(src_).substr(pos_, len == 0 ? 1 : len);
        std::string_view near = std::string_view(src_).substr(start, endOfLine(src_, pos_) - start);
        return Status::Failure("unexpected character " + quoteForMessage(bad) +
                               " in variable name near " + quoteForMessage(near));
      }
      ++pos_;
    }
    std::string_view raw = std::string_view(src_).substr(start, pos_ - start);
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    name->assign(raw);
    return Status::Ok();
  }

  Status readValue(const Known& known, std::string* value) {
    if (pos_ < src_.size() && (src_[pos_] == '\'' || src_[pos_] == '"')) {
      char quote = src_[pos_];
      for (size_t i = pos_ + 1; i < src_.size(); ++i) {
        if (src_[i] != quote || src_[i - 1] == '\\') continue;
        std::string_view inner = std::string_view(src_).substr(pos_ + 1, i - pos_ - 1);
        *value =
            quote == '"' ? expandVariables(unescapeDoubleQuoted(inner), known) : std::string(inner);
        pos_ = i + 1;
        return Status::Ok();
      }
      return Status::Failure("unterminated quoted value " +
                             src_.substr(pos_, endOfLine(src_, pos_) - pos_));
    }
    size_t end = src_.find_first_of("\n\r", pos_);
    if (end == std::string::npos) end = src_.size();
    std::string_view line = std::string_view(src_).substr(pos_, end - pos_);
    // The last "#" that follows a blank starts the comment; the blanks after
    // the separator count, so "A= # note" is empty rather than "# note".
    bool blankBefore = pos_ > 0 && isBlank(src_[pos_ - 1]);
    for (size_t i = line.size(); i-- > 0;) {
      if (line[i] == '#' && (i > 0 ? isBlank(line[i - 1]) : blankBefore)) {
        line = line.substr(0, i);
        break;
      }
    }
    *value = expandVariables(trimBlanks(line), known);
    pos_ = end;
    return Status::Ok();
  }

  std::string src_;
  size_t pos_ = 0;
};

}  // namespace

Result<EnvPairs> parseDotEnv(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  return Parser(std::move(normalized)).run();
}

Status loadDotEnv(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (!text.ok()) return text.status();
  Result<EnvPairs> pairs = parseDotEnv(*text);
  if (!pairs.ok()) return pairs.status();

  // The names are taken before anything is set, so a name given twice in the
  // file is not mistaken for one the environment already had.
  std::set<std::string, std::less<>> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item = *entry;
    present.emplace(item.substr(0, item.find('=')));
  }
  for (const auto& [name, value] : *pairs) {
    if (present.contains(name) || value.find('\0') != std::string::npos) continue;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return Status::Failure("setenv " + name + ": " + systemReason(errno));
    }
  }
  return Status::Ok();
}

}  // namespace todo
