/*
 * Turns a route's id text into a key through parseSignedNumber.
 */
#include "controllers/path_id.h"

#include "common/text.h"

namespace todo {

std::optional<int64_t> parsePathId(std::string_view text) { return parseSignedNumber(text); }

}  // namespace todo
