// The standard log line: local "YYYY/MM/DD HH:MM:SS " and the message, on the
// error stream, as fatal start-up failures report themselves.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace todo {

// Local date and time "YYYY/MM/DD hh:mm:ss", the stamp of every log line
// (this process's and the store's).
std::string formatLogTime(const std::tm& local);
std::string formatLocalDateTime(int64_t unixSeconds);

// "2026/12/15 13:04:05 message\n" for the given local time; a message that
// already ends in a line feed gets no second one. Any other control
// character in the message is written escaped (appendLogEscaped).
std::string formatLogLine(std::string_view message, const std::tm& local);

// Appends `text` with each C0 control character and DEL written as an escape
// (\t, \n, \r, the others \x1b-style in lower-case hex) and every other byte as
// it is. Text a client sent (an e-mail, a server's error quoting it) then
// cannot end a log line, start a forged one, or act on an operator's
// terminal. Unlike the log's JSON escaping, quotes and backslashes stay.
void appendLogEscaped(std::string& out, std::string_view text);

// Writes `text` to stdout, or stderr, in one piece and at once, so that
// lines from several threads never interleave and a pipe sees each line as
// soon as it is written. Every console line of the process goes through
// these two.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// `text` and a line feed on stdout: the start-up progress lines.
void printLine(std::string_view text);

// Writes the line for the current local time to stderr in one write, so
// lines from several threads never interleave.
void logLine(std::string_view message);

// logLine, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// strerror(err) with its first letter in lower case ("no such file or
// directory"), as open and read failures are worded.
std::string systemReason(int err);

}  // namespace todo
