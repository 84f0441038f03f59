// The path id rule: the `:id` segment of a route, as the client sent it
// (letter case kept, percent escapes not decoded), turned into a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace todo {

// An optional "+" or "-" followed by one or more decimal digits whose value
// fits a signed 64-bit integer; anything else (blanks, letters, fractions,
// percent escapes, out of range, empty) is not a valid id and gives nothing.
std::optional<int64_t> parsePathId(std::string_view text);

}  // namespace todo
