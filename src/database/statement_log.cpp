#include "database/statement_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/log.h"

namespace todo {
namespace {

#ifdef TODO_SOURCE_DIR
constexpr std::string_view kSourceDir = TODO_SOURCE_DIR;
#else
constexpr std::string_view kSourceDir = "";
#endif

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
  unsigned ms = d.micros / 1000;
  if (ms != 0) {
    char frac[16];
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

std::string entry(std::string_view text) {
  std::string out = "\r\n" + formatLocalDateTime(std::time(nullptr)) + " ";
  out += text;
  out += '\n';
  return out;
}

std::string failureEntry(const std::source_location& where, std::string_view failure,
                         double elapsedMs, std::optional<int64_t> rows,
                         std::string_view statement) {
  std::string t;
  t.reserve(statement.size() + failure.size() + 96);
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
  t += statement;
  return entry(t);
}

std::string slowEntry(const std::source_location& where, double elapsedMs,
                      std::optional<int64_t> rows, std::string_view statement) {
  std::string t;
  t.reserve(statement.size() + 96);
  t += kGreen;
  t += location(where);
  t += ' ';
  t += kYellow;
  t += "SLOW SQL >= 200ms";
  t += '\n';
  t += kReset;
  t += kRedBold;
  t += elapsedText(elapsedMs);
  t += kYellow;
  t += rowsText(rows);
  t += kMagenta;
  t += ' ';
  t += statement;
  t += kReset;
  return entry(t);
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

std::string render(std::string_view statement, std::span<const sql::Param> params,
                   std::span<const size_t> secret) {
  std::string out;
  out.reserve(statement.size() + params.size() * 8);
  size_t next = 0;
  for (char c : statement) {
    if (c != '?' || next >= params.size()) {
      out += c;
      continue;
    }
    const size_t index = next++;
    const sql::Param& p = params[index];
    if (std::find(secret.begin(), secret.end(), index) != secret.end()) {
      out += kRedacted;
    } else if (std::holds_alternative<std::monostate>(p)) {
      out += "NULL";
    } else if (const int64_t* i = std::get_if<int64_t>(&p)) {
      out += std::to_string(*i);
    } else if (const uint64_t* u = std::get_if<uint64_t>(&p)) {
      out += std::to_string(*u);
    } else if (const bool* b = std::get_if<bool>(&p)) {
      out += *b ? "true" : "false";
    } else if (const std::string_view* s = std::get_if<std::string_view>(&p)) {
      std::string escaped;
      appendLogEscaped(escaped, *s);
      out += '\'';
      for (char ch : escaped) {
        if (ch == '\'') out += '\'';
        out += ch;
      }
      out += '\'';
    } else {
      appendDateTime(out, std::get<sql::DateTime>(p));
    }
  }
  return out;
}

}  // namespace statementlog
}  // namespace todo
