#include "controllers/path_id.h"

#include "common/text.h"

namespace todo {

std::optional<int64_t> parsePathId(std::string_view text) {
  // A "+" is accepted before the digits ("+-1" is not an id); the rest is
  // the whole-number rule.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  return parseWholeNumber<int64_t>(text);
}

}  // namespace todo
