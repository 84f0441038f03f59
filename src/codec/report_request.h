// The report request's JSON decoder (the other body forms are read in
// codec/body.cpp).
#pragma once

#include <string_view>

#include "codec/api_request.h"
#include "codec/field_slot.h"

namespace todo {

// Fills the report request from the keys "header" (list of texts; a null
// entry is ""), "data" (list of rows, each a list of values of any kind,
// numbers as doubles; a null row is empty) and "fileName" (text), matched
// like record keys (exactly, else ignoring ASCII letter case). A header
// entry that is not a text, a row that is not a list or a number outside the
// double range fails; a null list empties it. Syntax failures assign nothing
// and read as for records (codec/json_decoder.h).
FillResult decodeJsonApiRequest(std::string_view body, APIRequest& out);

}  // namespace todo
