/*
 * Builds stamped log lines and writes text to the two console streams. A message runs from logLine
 * through formatLogLine, which puts the stamp in front and escapes the text, to writeStderr as one
 * finished string. Standard output goes through stdio and is flushed after each text, while the
 * error stream is written with write(2) directly. No state is kept here between calls.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace todo {

std::string formatLogTime(const std::tm& local) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

std::string formatLocalDateTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  return formatLogTime(local);
}

std::string formatLogLine(std::string_view message, const std::tm& local) {
  std::string line = formatLogTime(local);
  line += ' ';
  // Taken off before escaping, or it would show as a written-out \n. Only one goes: of two line
  // feeds at the end, the first is escaped.
  if (message.ends_with('\n')) message.remove_suffix(1);
  appendLogEscaped(line, message);
  line += '\n';
  return line;
}

void appendLogEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // c is unsigned because a signed char from 0x80 up would compare as negative and be escaped;
    // this way UTF-8 text passes whole.
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    out.push_back('\\');
    if (c == '\n') {
      out.push_back('n');
    } else if (c == '\r') {
      out.push_back('r');
    } else if (c == '\t') {
      out.push_back('t');
    } else {
      out.push_back('x');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + start, text.size() - start);
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeStderr(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // A signal came before any byte was written, so the same bytes are tried again; a short write
    // goes on from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nowhere left to report it
    done += static_cast<size_t>(n);
  }
}

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  writeStdout(line);
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  writeStderr(formatLogLine(message, local));
}

void logFatal(std::string_view message) {
  logLine(message);
  std::exit(1);
}

std::string systemReason(int err) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  std::string reason = ::strerror_r(err, buffer, sizeof buffer);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace todo
