// Data-source name: "user:password@network(address)/database?param=value&...".
//
// The reader follows the connection-string rules callers rely on: the last
// "/" ends the server part, the last "@" before it ends the credentials, the
// user name runs to the first ":" (so a password may hold ":" and "@"), and
// the parameters charset, parseTime and loc are understood. Unknown
// parameters are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "sql/zone.h"

namespace todo::sql {

struct Dsn {
  std::string user;
  std::string password;
  std::string network;   // "tcp" or "unix"
  std::string address;   // tcp: host:port (port always present); unix: socket path
  std::string database;  // percent-decoded; empty selects none
  // Sent as "SET NAMES x" on each new connection, in order, until one is
  // accepted; empty means none is ever accepted.
  std::vector<std::string> charsets;
  bool parseTime = false;  // read DATE/DATETIME/TIMESTAMP columns as times
  Zone loc;                // zone of date-time values on the wire
  std::string locName;     // the percent-decoded name loc was looked up by

  // For tcp: the host and port parts of address.
  std::string host() const;
  unsigned port() const;
};

// Reads a data-source name. Errors are values: the failure carries the text
// that explains why the name is invalid.
Result<Dsn> parseDsn(std::string_view text);

// Percent-decoding ("%2F" gives "/"; "+" stays "+", as zone names like
// Etc/GMT+1 need); a malformed escape is a failure.
Result<std::string> percentDecode(std::string_view s);

}  // namespace todo::sql
