// A strict reader of one JSON document into plain structs, member by member,
// with the error texts of the Go decoder the settings file was first read
// with. What goes where is told by tables of members (see JsonStruct); the
// rules are those decodeConfig documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"

namespace todo {

struct JsonMember;

// A struct to fill: its type name as messages show it, and the table of its
// members (made when its object is entered, pointing into `object`).
struct JsonStruct {
  std::string_view typeName;
  void* object = nullptr;
  std::vector<JsonMember> (*members)(void* object) = nullptr;
};

// Where a key's value goes. std::monostate: a key that matches no member.
using JsonTarget = std::variant<std::monostate, std::string*, std::int64_t*, JsonStruct,
                                std::vector<std::string>*>;

struct JsonMember {
  std::string_view key;
  JsonTarget target;
};

// Reads `json` into `root` and the structs below it. The failure is the
// first syntax error, else the first type error.
Status readJsonStruct(std::string_view json, const JsonStruct& root);

}  // namespace todo
