/*
 * Reads environment variables and joins the database ones into a single connection string, in
 * which an unset variable leaves its part empty and only the user has a fallback.
 */
#include "helpers/env.h"

#include <cstdlib>

namespace todo {
namespace {

std::string getEnv(const char* key) {
  const char* value = std::getenv(key);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// A variable set to the empty string counts as missing and gives the fallback.
std::string GetEnvOrDefault(const std::string& key, const std::string& fallback) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

// Parts are inserted as given, without escaping: u, p, tcp, h:1, d, utf8, true and UTC give
// u:p@tcp(h:1)/d?charset=utf8&parseTime=true&loc=UTC.
std::string composeDsn(std::string_view user, std::string_view password, std::string_view protocol,
                       std::string_view address, std::string_view dbName, std::string_view charset,
                       std::string_view parseTime, std::string_view loc) {
  std::string dsn;
  // The fixed text takes 30 characters, so 40 extra bytes cover it.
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

}  // namespace todo
