/*
 * Builds the console text for failed statements, slow statements and a store that could not be
 * opened, and passes finished entries to stdout. failureEntry and slowEntry estimate the rendered
 * size, open one buffer with the time stamp, add a coloured head and then render the statement
 * into that same buffer with its parameters filled in. openFailureEntry composes its text first
 * and has entry wrap it. Nothing is kept between calls, and text from parameter values or error
 * messages passes through appendLogEscaped on its way in.
 */
#include "database/statement_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/log.h"

namespace todo {
namespace {

#ifdef TODO_SOURCE_DIR
// location removes exactly this prefix, so the separator after it goes only if the definition ends
// with one.
constexpr std::string_view kSourceDir = TODO_SOURCE_DIR;
#else
constexpr std::string_view kSourceDir = "";
#endif

// Terminal colour sequences stay in force until the next one. A plain colour after a bold one
// changes the colour but leaves bold on; only kReset ends both.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";
constexpr std::string_view kRedBold = "\x1b[31;1m";

std::string elapsedText(double ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%.3fms] ", ms);
  return buf;
}

std::string rowsText(std::optional<int64_t> rows) {
  return "[rows:" + (rows ? std::to_string(*rows) : std::string("-")) + "]";
}

void appendDateTime(std::string& out, const sql::DateTime& d) {
  if (d.isZeroDate() && d.hour == 0 && d.minute == 0 && d.second == 0 && d.micros == 0) {
    out += "'0000-00-00 00:00:00'";
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  out += buf;
  // Microseconds are cut, not rounded: 123999 gives 123, and anything below 1000 prints no
  // fraction.
  unsigned ms = d.micros / 1000;
  if (ms != 0) {
    char frac[16];
    // Padded to three digits, so 5 gives ".005" and 120 gives ".120", then ".12". As ms is not
    // zero, the loop below meets another digit before it could reach the point.
    std::snprintf(frac, sizeof frac, ".%03u", ms);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += '\'';
}

}  // namespace

void stdoutSink(std::string_view entry) { writeStdout(entry); }

namespace statementlog {

std::string location(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (!kSourceDir.empty() && file.starts_with(kSourceDir)) {
    file.remove_prefix(kSourceDir.size());
  } else {
    // A compiler cache with a base directory hands the compiler paths
    // relative to the build directory ("../src/x.cpp").
    while (file.starts_with("../")) file.remove_prefix(3);
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

namespace {

// The head every entry starts with: "\r\n", the local date and time, a space.
std::string beginEntry(size_t room) {
  std::string out;
  // The head takes 22 bytes; 32 covers it and the closing line break.
  out.reserve(room + 32);
  out += "\r\n";
  out += formatLocalDateTime(std::time(nullptr));
  out += ' ';
  return out;
}

// The bytes the rendered statement will take, near enough to reserve them
// once: a statement may carry a 4 MiB value, and every regrowth of a buffer
// that size is a copy more.
size_t renderedSize(const LoggedStatement& s) {
  size_t size = s.text.size() + 16;
  for (const sql::Param& p : s.params) {
    const std::string_view* text = std::get_if<std::string_view>(&p);
    // Text counts with its two quotes, and 24 covers any 64-bit integer. Doubled quotes and
    // escapes are not counted, so the buffer may still grow.
    size += text != nullptr ? text->size() + 2 : 24;
  }
  return size;
}

// Quoted, quotes doubled and control characters escaped, in one pass over
// the value without a copy of it.
void appendQuoted(std::string& out, std::string_view value) {
  out += '\'';
  // Each turn escapes the run before a quote, writes two quotes and moves past the original: it's
  // becomes 'it''s'.
  for (size_t quote = value.find('\''); quote != std::string_view::npos; quote = value.find('\'')) {
    appendLogEscaped(out, value.substr(0, quote));
    out += "''";
    value.remove_prefix(quote + 1);
  }
  appendLogEscaped(out, value);
  out += '\'';
}

void appendRendered(std::string& out, const LoggedStatement& s) {
  size_t next = 0;
  size_t copied = 0;  // bytes of the text already in `out`
  for (size_t i = 0; i < s.text.size(); ++i) {
    // The text is scanned byte by byte and literals are not parsed, so it must hold "?" only as a
    // placeholder. Once the parameters run out, a further "?" stays as text.
    if (s.text[i] != '?' || next >= s.params.size()) continue;
    out.append(s.text.data() + copied, i - copied);
    copied = i + 1;
    const size_t index = next++;
    const sql::Param& p = s.params[index];
    // Tested before the type is looked at, so a secret of whatever type never reaches the output.
    // Indexes count parameters from 0.
    if (std::find(s.secret.begin(), s.secret.end(), index) != s.secret.end()) {
      out += kRedacted;
    } else if (std::holds_alternative<std::monostate>(p)) {
      out += "NULL";
    } else if (const int64_t* n = std::get_if<int64_t>(&p)) {
      out += std::to_string(*n);
    } else if (const uint64_t* u = std::get_if<uint64_t>(&p)) {
      out += std::to_string(*u);
    } else if (const bool* b = std::get_if<bool>(&p)) {
      out += *b ? "true" : "false";
    } else if (const std::string_view* text = std::get_if<std::string_view>(&p)) {
      appendQuoted(out, *text);
    } else {
      // The last alternative left. One added to sql::Param needs its own branch above, or std::get
      // throws here.
      appendDateTime(out, std::get<sql::DateTime>(p));
    }
  }
  out.append(s.text.data() + copied, s.text.size() - copied);
}

}  // namespace

std::string entry(std::string_view text) {
  std::string out = beginEntry(text.size());
  // Goes in as it stands: the caller escapes foreign parts first.
  out += text;
  out += '\n';
  return out;
}

std::string failureEntry(const std::source_location& where, std::string_view failure,
                         double elapsedMs, std::optional<int64_t> rows,
                         const LoggedStatement& statement) {
  std::string t = beginEntry(renderedSize(statement) + failure.size() + 96);
  t += kRedBold;
  t += location(where);
  t += ' ';
  t += kMagentaBold;
  appendLogEscaped(t, failure);  // a server's error may quote a value sent
  t += '\n';
  t += kReset;
  t += kYellow;
  t += elapsedText(elapsedMs);
  t += kBlueBold;
  t += rowsText(rows);
  t += kReset;
  t += ' ';
  appendRendered(t, statement);
  t += '\n';
  return t;
}

std::string slowEntry(const std::source_location& where, double elapsedMs,
                      std::optional<int64_t> rows, const LoggedStatement& statement) {
  std::string t = beginEntry(renderedSize(statement) + 96);
  t += kGreen;
  t += location(where);
  t += ' ';
  t += kYellow;
  // A fixed text, to be changed together with kSlowThresholdMs.
  t += "SLOW SQL >= 200ms";
  t += '\n';
  t += kReset;
  t += kRedBold;
  t += elapsedText(elapsedMs);
  t += kYellow;
  t += rowsText(rows);
  t += kMagenta;
  t += ' ';
  appendRendered(t, statement);
  t += kReset;
  t += '\n';
  return t;
}

std::string openFailureEntry(const std::source_location& where, std::string_view failure) {
  std::string t;
  t += kMagenta;
  t += location(where);
  t += '\n';
  t += kReset;
  t += kRed;
  t += "[error] ";
  t += kReset;
  t += "failed to initialize database, got error ";
  appendLogEscaped(t, failure);
  return entry(t);
}

}  // namespace statementlog
}  // namespace todo
