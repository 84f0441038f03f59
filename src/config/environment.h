// The process environment as start-up reads it, and the MySQL data-source
// name composed from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

// The value of the environment variable `key` when it is set and not empty,
// otherwise `fallback`.
std::string GetEnvOrDefault(const std::string& key, const std::string& fallback);

// The eight values put verbatim, in this order, into
//   "%s:%s@%s(%s)/%s?charset=%s&parseTime=%s&loc=%s".
// Nothing is escaped or checked here: an invalid name is reported when the
// store is opened.
std::string composeDsn(std::string_view user, std::string_view password, std::string_view protocol,
                       std::string_view address, std::string_view dbName, std::string_view charset,
                       std::string_view parseTime, std::string_view loc);

// composeDsn over DB_USER, DB_PASSWORD, DB_PROTOCOL, DB_ADDRESS, DB_NAME,
// DB_CHARSET, DB_PARSETIME and DB_LOC. DB_USER unset or empty takes
// `fallbackUser` (the configuration document's database user); the other
// seven read as they are, unset as the empty text.
std::string dsnFromEnvironment(const std::string& fallbackUser);

// Where the HTTP server listens: an IPv4 address and a TCP port.
struct ListenAddress {
  std::string host = "0.0.0.0";
  uint16_t port = 8000;
};

// Reads "host:port" (a dotted IPv4 address and a port 1-65535) for the
// setting `name`. Empty text gives the default, all IPv4 addresses on port
// 8000, so that a deployment without the setting serves exactly as it
// would with none. Anything else fails with a message that names the
// setting and the value.
Result<ListenAddress> parseAddressSetting(std::string_view name, std::string_view text);

// The largest thread count a setting may ask for.
inline constexpr size_t kMaxThreadSetting = 1024;

// Reads a thread count for the setting `name`: a decimal 1 to
// kMaxThreadSetting. Empty text gives 0, the server's own default. Anything
// else fails with a message that names the setting and the value.
Result<size_t> parseThreadCount(std::string_view name, std::string_view text);

}  // namespace todo
