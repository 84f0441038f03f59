// The JSON body decoder: fills records (through their field slots) and the
// report request from a request body that holds exactly one JSON value.
#pragma once

#include <span>
#include <string_view>

#include "common/status.h"
#include "json/field_slot.h"
#include "structs/api_request.h"

namespace todo {

// Deeper nesting is refused before it can cost stack or memory further on
// (the report writers walk decoded values recursively).
inline constexpr size_t kMaxBodyJsonDepth = 1000;

// Fills the slots from a JSON body:
// - an object's keys match the slots' JSON keys exactly, else ignoring ASCII
//   letter case; unknown keys are ignored; a later duplicate wins;
// - null leaves a member unchanged, and a null body leaves the record alone;
// - a value of the wrong kind (string or boolean for a number, fraction or
//   out-of-range number for an integer, number for a text, anything but
//   true/false for a boolean, non-RFC 3339 text for a time, an array or a
//   scalar for the record) fails, while the other members are still filled;
// - texts with bytes that are not UTF-8 get U+FFFD for each such byte;
// - a syntax error, an empty body or anything after the value fails and
//   assigns nothing.
FillResult decodeJsonFields(std::string_view body, std::span<const FieldSlot> fields);

// Fills the report request from the keys "header" (list of texts; a null
// entry is ""), "data" (list of rows, each a list of values of any kind,
// numbers as doubles; a null row is empty) and "fileName" (text), matched
// like record keys. A header entry that is not a text, a row that is not a
// list or a number outside the double range fails; a null list empties it.
FillResult decodeJsonApiRequest(std::string_view body, APIRequest& out);

}  // namespace todo
