// APIRequest: the body of both report endpoints.
#pragma once

#include <string>
#include <vector>

#include "codec/json_value.h"

namespace todo {

struct APIRequest {
  std::vector<std::string> Headers;          // "header"
  std::vector<std::vector<JsonValue>> Data;  // "data"
  std::string FileName;                      // "fileName"
};

}  // namespace todo
