/*
 * Turns environment variables and setting texts into the data-source name, listen address and
 * thread count that start-up works with. The two parsers get their text from the caller and use
 * the setting's name only in messages, and they return a failure for the caller to report. The
 * data-source name is built from the variables as they stand at the call, so additions to the
 * environment must come first.
 */
#include "config/environment.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

#include "common/text.h"

namespace todo {
namespace {

// A std::string cannot be built from a null pointer, so an unset variable becomes empty text, like
// one set to nothing.
std::string getEnv(const char* key) {
  const char* value = std::getenv(key);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string GetEnvOrDefault(const std::string& key, const std::string& fallback) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

std::string composeDsn(std::string_view user, std::string_view password, std::string_view protocol,
                       std::string_view address, std::string_view dbName, std::string_view charset,
                       std::string_view parseTime, std::string_view loc) {
  std::string dsn;
  // The fixed parts add up to 30 characters, which the extra 40 covers, so the appends below never
  // reallocate.
  dsn.reserve(user.size() + password.size() + protocol.size() + address.size() + dbName.size() +
              charset.size() + parseTime.size() + loc.size() + 40);
  dsn.append(user).append(":").append(password).append("@").append(protocol).append("(");
  dsn.append(address).append(")/").append(dbName).append("?charset=").append(charset);
  dsn.append("&parseTime=").append(parseTime).append("&loc=").append(loc);
  return dsn;
}

std::string dsnFromEnvironment(const std::string& fallbackUser) {
  return composeDsn(GetEnvOrDefault("DB_USER", fallbackUser), getEnv("DB_PASSWORD"),
                    getEnv("DB_PROTOCOL"), getEnv("DB_ADDRESS"), getEnv("DB_NAME"),
                    getEnv("DB_CHARSET"), getEnv("DB_PARSETIME"), getEnv("DB_LOC"));
}

Result<ListenAddress> parseAddressSetting(std::string_view name, std::string_view text) {
  ListenAddress out;
  if (text.empty()) return out;
  auto unusable = [&](std::string_view why) {
    return Status::Failure(std::string(name) + " \"" + std::string(text) +
                           "\" is not usable: " + std::string(why));
  };
  // Splitting at the last colon leaves extra ones in the host, where inet_pton refuses them.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return unusable("expected host:port");
  std::string host(text.substr(0, colon));
  // inet_pton takes only the four-part dotted form, which is what the
  // server binds; names would need a resolver at start-up.
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    return unusable("the host must be an IPv4 address such as 127.0.0.2");
  }
  // Parsed wider than uint16_t so that the range test sees the real number: 70000 is refused, not
  // narrowed to 4464.
  std::optional<unsigned> port = parseWholeNumber<unsigned>(text.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) {
    return unusable("the port must be a number from 1 to 65535");
  }
  out.host = std::move(host);
  out.port = static_cast<uint16_t>(*port);
  return out;
}

Result<size_t> parseThreadCount(std::string_view name, std::string_view text) {
  if (text.empty()) return size_t{0};
  std::optional<size_t> value = parseWholeNumber<size_t>(text);
  // A written 0 is refused, since 0 is the result that stands for an empty setting.
  if (!value || *value == 0 || *value > kMaxThreadSetting) {
    return Status::Failure(std::string(name) + " \"" + std::string(text) +
                           "\" is not usable: expected a whole number from 1 to " +
                           std::to_string(kMaxThreadSetting));
  }
  return *value;
}

}  // namespace todo
