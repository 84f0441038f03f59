// Reading one member out of a compact JSON answer in tests.
#pragma once

#include <regex>
#include <string>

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

}  // namespace todo::testing
