// The default text form of a decoded JSON value, as report cells show it:
// texts as they are, "<nil>" for null, "[a b]" for lists, "map[k:v]" for
// objects (keys in byte order) and numbers in their shortest form.
#pragma once

#include <string>

#include "codec/json_value.h"

namespace todo {

std::string textForm(const JsonValue& value);
void appendTextForm(std::string& out, const JsonValue& value);

// Shortest round-trip digits; plain decimal when the exponent of the first
// significant digit is in [-4, 5], otherwise d.ddde±XX.
std::string formatNumber(double d);

// Shortest round-trip digits always laid out in plain decimal, never with an
// exponent (1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001").
std::string formatPlainDecimal(double d);

}  // namespace todo
