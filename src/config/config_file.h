// Config: the configuration document ./config/config.json, read once at
// start-up (and again on SIGHUP, for the signing secrets). Only
// Database.Host, Database.User, AuthSecret, PreviousAuthSecrets and Migrate
// are used; the rest is decoded and kept for the document's sake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace todo {

// JSON keys: host, port, user, password, database, DB_PROTOCOL, DB_ADDRESS,
// DB_CHARSET, DB_LOC.
struct DatabaseConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string Protocol;
  std::string Address;
  std::string Charset;
  std::string Loc;
};

// JSON keys: user, pass.
struct SmtpAuth {
  std::string User;
  std::string Pass;
};

// JSON keys: host, port, auth.
struct SmtpConfig {
  std::string Host;
  std::int64_t Port = 0;
  SmtpAuth Auth;
};

// JSON keys: database, livedatabase, port, livePort, authSecret,
// previousAuthSecrets, migrate, smtpOptions, uploadsMask.
struct Config {
  DatabaseConfig Database;
  DatabaseConfig LiveDatabase;
  std::int64_t Port = 0;
  std::int64_t LivePort = 0;
  std::string AuthSecret;
  // Secrets that signed tokens before AuthSecret did: still accepted, never
  // used to sign.
  std::vector<std::string> PreviousAuthSecrets;
  std::string Migrate;
  SmtpConfig SmtpOptions;
  std::string UploadsMask;
};

// Decodes one JSON document into a fresh Config, member by member:
//   - a key matches a member exactly, else ignoring ASCII case; keys that
//     match nothing are skipped whatever their value;
//   - a later duplicate key wins (a repeated block is decoded into the same
//     block, so its keys overwrite and the others stay);
//   - null leaves the member as it was;
//   - text members take strings (invalid UTF-8 becomes U+FFFD), integer
//     members take integer literals in the signed 64-bit range (no fraction,
//     no exponent), blocks take objects, lists of text take arrays (which
//     replace the list; a null element is an empty text); any other value
//     is a type error.
// The document must be exactly one JSON value. Syntax errors win over type
// errors, and of each kind the first is reported, e.g.
//   unexpected end of JSON input
//   invalid character '}' looking for beginning of value
//   json: cannot unmarshal string into field Config.port of type int64
Result<Config> decodeConfig(std::string_view json);

// Reads and decodes the file at `path` into a fresh Config. The failure text
// is the whole message start-up logs:
//   "Error opening JSON file:open PATH: no such file or directory"
//   "Error parsing JSON file:" followed by the decoder's error.
Result<Config> readConfigFile(const std::string& path);

// readConfigFile("./config/config.json"); on failure writes the message as a
// standard log line and ends the process with status 1.
Config dbConfiguration();

}  // namespace todo
