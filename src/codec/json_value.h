// JsonValue: a decoded JSON value that keeps its kind, for bodies whose shape
// is open (the report tables). Numbers are 64-bit floats.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace todo {

struct JsonValue {
  using Array = std::vector<JsonValue>;
  // Members with unique keys in ascending byte order (a later duplicate
  // replaces an earlier one while decoding).
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v = nullptr;

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
};

}  // namespace todo
