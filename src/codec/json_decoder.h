// The JSON body decoder: fills records (through their field slots) from a
// request body that holds exactly one JSON value.
#pragma once

#include <span>
#include <string_view>

#include "codec/field_slot.h"
#include "common/status.h"

namespace todo {

// Fills the slots from a JSON body:
// - an object's keys match the slots' JSON keys exactly, else ignoring ASCII
//   letter case; unknown keys are ignored; a later duplicate wins;
// - null leaves a member unchanged, and a null body leaves the record alone;
// - a value of the wrong kind (string or boolean for a number, fraction or
//   out-of-range number for an integer, number for a text, anything but
//   true/false for a boolean, non-RFC 3339 text for a time, an array or a
//   scalar for the record) fails, while the other members are still filled;
// - texts with bytes that are not UTF-8 get U+FFFD for each such byte;
// - a syntax error, an empty body, anything after the value or nesting deeper
//   than kMaxBodyJsonDepth (codec/json_sax.h) fails and assigns nothing.
FillResult decodeJsonFields(std::string_view body, std::span<const FieldSlot> fields);

}  // namespace todo
