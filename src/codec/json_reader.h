// Plumbing shared by every JSON reader here (request bodies, the settings
// file, token pieces): the lone-surrogate rewrite that runs before the
// reader, and the key match the decoders apply to object members.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace todo {

// JSON reads an escaped UTF-16 surrogate that is not half of a pair as
// U+FFFD, as clients' encoders expect, but the reader refuses a lone high one
// and turns a lone low one into bytes that are not UTF-8. Such escapes are
// rewritten as \ufffd before reading. The rewrite keeps the length, so
// offsets in the reader's messages still point into the original text.

// Position of the backslash of the next lone-surrogate escape at or after
// `from`, or npos. Escapes are read as the reader reads them: a pair is
// skipped whole, a one-character escape ("\\", "\"") is stepped over.
size_t nextLoneSurrogateEscape(std::string_view text, size_t from);

// Rewrites every lone-surrogate escape of text[0, size) in place.
void replaceLoneSurrogateEscapes(char* text, size_t size);

// The rewritten copy of `text`, or nothing when it holds no lone-surrogate
// escape (the usual case, which copies nothing).
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text);

// Object keys are matched exactly first, then with `equal` (ASCII letter case
// ignored unless told otherwise). Returns the first candidate of `candidates`
// whose keyOf(candidate) matches, or nullptr.
template <class Range, class KeyOf, class Equal>
auto matchKey(Range& candidates, std::string_view key, KeyOf keyOf, Equal equal)
    -> decltype(&*std::begin(candidates)) {
  for (auto& candidate : candidates) {
    if (keyOf(candidate) == key) return &candidate;
  }
  for (auto& candidate : candidates) {
    if (equal(key, keyOf(candidate))) return &candidate;
  }
  return nullptr;
}
template <class Range, class KeyOf>
auto matchKey(Range& candidates, std::string_view key, KeyOf keyOf) {
  return matchKey(candidates, key, keyOf,
                  [](std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); });
}

}  // namespace todo
