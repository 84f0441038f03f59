// The payload members of a token, as a table shared by its encoding and
// its check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/token.h"

namespace todo::jwt {

// One payload member: exactly one of `integer` and `text` is set. The order
// is the serialization order.
struct ClaimField {
  std::string_view key;
  int64_t Claims::*integer;
  std::string Claims::*text;
};

// The member `key` names (letter case aside), or null for an unknown one.
const ClaimField* findClaimField(std::string_view key);

// A claim integer is a JSON number literal without fraction or exponent that
// fits a signed 64-bit integer; 7.0 and 1e2 are refused like 7.5.
bool parseClaimInteger(std::string_view literal, int64_t& value);

}  // namespace todo::jwt
