// Reading one member out of a compact JSON answer in tests.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace todo::testing {

// The first "key":value in compact JSON (scalar members only); a text value
// comes without its quotes, escapes left as they are.
inline std::string jsonField(const std::string& json, const std::string& key) {
  std::regex re("\"" + key + "\":(\"([^\"\\\\]|\\\\.)*\"|[^,}]*)");
  std::smatch m;
  if (!std::regex_search(json, m, re)) return "";
  std::string v = m[1];
  if (v.size() >= 2 && v.front() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The ids of the records in a list answer, in order.
inline std::vector<std::string> idsIn(const std::string& body) {
  std::vector<std::string> ids;
  for (size_t at = 0; (at = body.find("{\"id\":", at)) != std::string::npos;) {
    at += 6;
    ids.push_back(body.substr(at, body.find_first_of(",}", at) - at));
  }
  return ids;
}

}  // namespace todo::testing
