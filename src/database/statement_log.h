// Statement log: the store's console entries for failed and slow statements
// and for a store that could not be opened. Each entry is handed to the sink
// whole, so concurrent entries never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "sql/connection.h"
#include "sql/zone.h"

namespace todo {

// Receives one complete entry (leading "\r\n" to trailing "\n").
using LogSink = std::function<void(std::string_view entry)>;

// Writes the entry to stdout with one fwrite and flushes at once (stdout is
// often a pipe).
void stdoutSink(std::string_view entry);

namespace statementlog {

// Operations slower than this are logged even when they succeed.
inline constexpr double kSlowThresholdMs = 200.0;

// "path/to/file.cpp:123", the path relative to the source tree when it lies inside it.
std::string location(const std::source_location& where);

// "\r\n" + local "YYYY/MM/DD hh:mm:ss" + " " + text + "\n".
std::string entry(std::string_view text);

// A statement as it was sent: its text with "?" placeholders and their
// values. The log shows it with each "?" replaced by its value: text quoted
// with doubled single quotes and its control characters escaped
// (appendLogEscaped), integers in decimal, booleans as true/false, date-times
// quoted with up to three fraction digits, the zero date as
// '0000-00-00 00:00:00', NULL for an absent value. The values at the indexes
// in `secret` (password hashes, token digests) are shown as kRedacted.
struct LoggedStatement {
  std::string_view text;
  std::span<const sql::Param> params;
  std::span<const size_t> secret;
};

// The statement is rendered straight into the entry, so that
// logging one that carries a large value costs one buffer of its size.
// rows: nothing renders as "-".
std::string failureEntry(const std::source_location& where, std::string_view failure,
                         double elapsedMs, std::optional<int64_t> rows,
                         const LoggedStatement& statement);
std::string slowEntry(const std::source_location& where, double elapsedMs,
                      std::optional<int64_t> rows, const LoggedStatement& statement);
std::string openFailureEntry(const std::source_location& where, std::string_view failure);

// What a secret value is shown as.
inline constexpr std::string_view kRedacted = "'[redacted]'";

}  // namespace statementlog
}  // namespace todo
