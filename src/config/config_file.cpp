#include "config/config_file.h"

#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/log.h"
#include "config/json_struct_reader.h"

namespace todo {
namespace {

std::vector<JsonMember> fieldsOf(DatabaseConfig& c);
std::vector<JsonMember> fieldsOf(SmtpAuth& c);
std::vector<JsonMember> fieldsOf(SmtpConfig& c);
std::vector<JsonMember> fieldsOf(Config& c);

// A block of the document: `object`, whose members fieldsOf lists.
template <class T>
JsonStruct block(std::string_view typeName, T& object) {
  return {typeName, &object, [](void* p) { return fieldsOf(*static_cast<T*>(p)); }};
}

std::vector<JsonMember> fieldsOf(DatabaseConfig& c) {
  return {{"host", &c.Host},          {"port", &c.Port},          {"user", &c.User},
          {"password", &c.Password},  {"database", &c.Database},  {"DB_PROTOCOL", &c.Protocol},
          {"DB_ADDRESS", &c.Address}, {"DB_CHARSET", &c.Charset}, {"DB_LOC", &c.Loc}};
}
std::vector<JsonMember> fieldsOf(SmtpAuth& c) { return {{"user", &c.User}, {"pass", &c.Pass}}; }
std::vector<JsonMember> fieldsOf(SmtpConfig& c) {
  return {{"host", &c.Host}, {"port", &c.Port}, {"auth", block("SmtpAuth", c.Auth)}};
}
std::vector<JsonMember> fieldsOf(Config& c) {
  return {{"database", block("DatabaseConfig", c.Database)},
          {"livedatabase", block("DatabaseConfig", c.LiveDatabase)},
          {"port", &c.Port},
          {"livePort", &c.LivePort},
          {"authSecret", &c.AuthSecret},
          {"migrate", &c.Migrate},
          {"smtpOptions", block("SmtpConfig", c.SmtpOptions)},
          {"uploadsMask", &c.UploadsMask},
          {"previousAuthSecrets", &c.PreviousAuthSecrets}};
}

}  // namespace

Result<Config> decodeConfig(std::string_view json) {
  Config out;
  if (Status read = readJsonStruct(json, block("Config", out)); !read.ok()) return read;
  return out;
}

Result<Config> readConfigFile(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (!text.ok()) return Status::Failure("Error opening JSON file:" + text.status().message());
  Result<Config> config = decodeConfig(*text);
  if (!config.ok()) return Status::Failure("Error parsing JSON file:" + config.status().message());
  return config;
}

Config dbConfiguration() {
  Result<Config> config = readConfigFile("./config/config.json");
  if (!config.ok()) logFatal(config.status().message());
  return std::move(config).value();
}

}  // namespace todo
