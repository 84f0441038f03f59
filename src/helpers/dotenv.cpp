/*
 * Reads a file of NAME=value statements and puts the results into the process environment.
 * loadDotEnv reads the text, parseDotEnv turns line ends into plain line feeds and hands the copy
 * to Parser, and only a text that parsed completely reaches setenv. Parser walks the text once
 * with pos_, collecting values in Known, which also answers references to earlier names. Variables
 * the environment already has keep their values. decodeUtf8 and quoteForMessage make offending
 * text printable in the failure messages.
 */
#include "helpers/dotenv.h"

#include "helpers/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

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
// Blanks count as name characters, so "A B=1" sets "A B"; a dash does not, so "A-B=1" fails the
// whole parse.
bool isNameChar(char c) { return isAsciiAlnum(c) || c == '_' || c == '.' || isBlank(c); }
// References use upper case only: "$Name" refers to "N" and leaves "ame" behind as plain text.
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
  // Holds the names in order of first appearance. Entries are never removed, so the positions kept
  // in index stay right.
  EnvPairs pairs;
  std::map<std::string, size_t, std::less<>> index;

  // The pointer is good only until the next set, which may move the pairs; expandVariables copies
  // the text at once.
  const std::string* find(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &pairs[it->second].second;
  }
  // A repeated name keeps its first place: A=1, B=2, A=3 leaves A=3 before B=2.
  void set(std::string name, std::string value) {
    auto it = index.find(name);
    if (it != index.end()) {
      pairs[it->second].second = std::move(value);  // the later statement wins
      return;
    }
    // The index entry must come first: it needs the size before the append, and name is moved from
    // on the next line.
    index.emplace(name, pairs.size());
    pairs.emplace_back(std::move(name), std::move(value));
  }
};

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
    if (c == '$') {
      bool braced = i + 1 < v.size() && v[i + 1] == '{';
      size_t start = i + (braced ? 2 : 1);
      size_t j = start;
      while (j < v.size() && isExpandChar(v[j])) ++j;
      // An unclosed brace, or no name at all as in "${}", fails the test below, and the dollar
      // sign is then copied like any other character.
      bool closed = !braced || (j < v.size() && v[j] == '}');
      if (j > start && closed) {
        // An unknown name expands to nothing, and inserted text is not scanned again. With A=1 and
        // no B, "x${A}y$B" becomes "x1y".
        if (const std::string* value = known.find(v.substr(start, j - start))) out += *value;
        i = braced ? j + 1 : j;
        continue;
      }
    }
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
    // A backslash at the very end has nothing to escape and is copied as it stands.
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
      // Any other character only loses its backslash, so an escaped t is a plain "t" and not a
      // tab.
      out += next;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : src_(std::move(text)) {}

  // Each round handles one comment or statement. out is assigned only after the last one, so a
  // failure on any line delivers none of the values before it.
  Status run(EnvPairs* out) {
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
      // The value has been read by now, so pos_ is already past it and its text cannot be taken
      // for a statement.
      if (name.empty()) continue;  // nothing can be set under an empty name
      known.set(std::move(name), std::move(value));
    }
    *out = std::move(known.pairs);
    return Status::Ok();
  }

 private:
  void skipExport() {
    constexpr std::string_view kExport = "export";
    std::string_view rest = std::string_view(src_).substr(pos_);
    // The blank after the word is required, so "export=1" and "exported=1" keep their full names.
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
      // name stays empty; run sees the line feed at pos_ and drops the line.
      if (c == '\n') return Status::Ok();
      if (!isNameChar(c)) {
        char32_t rune = 0;
        size_t len = decodeUtf8(src_, pos_, &rune);
        // A byte that does not decode is quoted alone, so the message shows its hex value.
        std::string_view bad = std::string_view(src_).substr(pos_, len == 0 ? 1 : len);
        std::string_view near = std::string_view(src_).substr(start, endOfLine(src_, pos_) - start);
        return Status::Failure("unexpected character " + quoteForMessage(bad) +
                               " in variable name near " + quoteForMessage(near));
      }
      ++pos_;
    }
    // run and skipExport have passed the leading blanks, so only trailing ones are left to trim:
    // "A = 1" yields "A".
    std::string_view raw = std::string_view(src_).substr(start, pos_ - start);
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    name->assign(raw);
    return Status::Ok();
  }

  // Expects pos_ on the first character after the separator and its blanks. A quoted value may
  // span lines, and whatever follows its closing quote on the same line is read by run as a new
  // statement or comment. An unquoted value ends with its line.
  Status readValue(const Known& known, std::string* value) {
    if (pos_ < src_.size() && (src_[pos_] == '\'' || src_[pos_] == '"')) {
      char quote = src_[pos_];
      for (size_t i = pos_ + 1; i < src_.size(); ++i) {
        // i starts behind the opening quote, so i - 1 is in range. A quote after a backslash does
        // not close the value; between single quotes that backslash stays in the result, since
        // such text is copied without unescaping or expansion.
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
    // For "a#b # note" the scan from the end meets the second "#" first; a blank precedes it, so
    // the cut and the trim leave "a#b". The first "#" follows a letter and would not count.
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

// Decodes the character at pos, which must be inside text, and returns its length in bytes.
// Malformed or truncated input returns 0 and leaves rune untouched, so callers must step over one
// byte themselves. E2 82 AC starts with cp 0x2, grows to 0x82 and then 0x20AC, and returns 3.
size_t decodeUtf8(std::string_view text, size_t pos, char32_t* rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects characters spelled with more bytes than they need, such as E0 80 80; surrogates
  // and values above 0x10FFFF are not characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *rune = cp;
  return len;
}

std::string quoteForMessage(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t rune = 0;
    size_t len = decodeUtf8(text, i, &rune);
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
          // Four digits are enough, because the largest character treated as invisible is 0xFFFF.
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// out is cleared first and filled only on success, so a failure leaves it empty. Each CR LF pair
// becomes a line feed, inside quoted values too; a lone carriage return stays.
Status parseDotEnv(std::string_view text, EnvPairs* out) {
  out->clear();
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  return Parser(std::move(normalized)).run(out);
}

Status readSettingsFile(const std::string& path, std::string* text) {
  text->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Failure("open " + path + ": " + systemReason(errno));
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrived; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Status::Failure("read " + path + ": " + systemReason(err));
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return Status::Ok();
}

// A read or parse failure changes nothing in the environment, but a setenv failure leaves the
// variables set before it in place. setenv must not run while another thread uses getenv, so this
// belongs before such threads start.
Status loadDotEnv(const std::string& path) {
  std::string text;
  if (Status read = readSettingsFile(path, &text); !read.ok()) return read;

  EnvPairs pairs;
  Status status = parseDotEnv(text, &pairs);
  if (!status.ok()) return status;

  // The names are taken before anything is set, so a name given twice in the
  // file is not mistaken for one the environment already had.
  std::set<std::string, std::less<>> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item = *entry;
    present.emplace(item.substr(0, item.find('=')));
  }
  for (const auto& [name, value] : pairs) {
    // A variable that exists but is empty still counts as present and is kept. A value with a NUL
    // byte is skipped because setenv would take only the part before it.
    if (present.contains(name) || value.find('\0') != std::string::npos) continue;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return Status::Failure("setenv " + name + ": " + systemReason(errno));
    }
  }
  return Status::Ok();
}

}  // namespace todo
