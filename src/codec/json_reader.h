// Plumbing shared by every JSON reader here (request bodies, the settings
// file, token pieces): the lone-surrogate rewrite that runs before the
// reader, the key match the decoders apply to object members, and the base
// of their event handlers.
#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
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

// The kinds of JSON value, and their names as messages give them.
enum class JsonKind { kNull, kBool, kNumber, kString, kObject, kArray };

inline const char* jsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "a boolean";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kString:
      return "a string";
    case JsonKind::kObject:
      return "an object";
    case JsonKind::kArray:
      return "an array";
  }
  return "a value";
}

// Every reader here reads numbers as their literal text (each converts them
// itself, correctly rounded, and tells 7 from 7.0 and 1e2), and iteratively:
// no recursion however deep the input.
inline constexpr unsigned kJsonSaxFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// The base of the readers' event handlers. The reader's events arrive
// reduced to what the decoders react to:
//   bool scalar(JsonKind kind, std::string_view text, bool b)
//       a null, boolean (b), number (text: its literal) or string (text);
//   bool key(std::string_view key)       an object member's key;
//   bool open(JsonKind kind)             an object or array starts;
//   bool close()                         the innermost one ends;
// each returns false to stop the reader. depth() counts the containers open
// around the event (0: the top-level value; open() sees the count before the
// new one). Opening one more than `maxDepth` stops the reader before open()
// is called, and tooDeep() then tells that stop from a syntax error. A
// decoder keeps its first value failure with fail() and may go on, so that
// one wrong value does not stop the others from being filled.
template <class Derived>
class JsonSaxHandler {
 public:
  explicit JsonSaxHandler(size_t maxDepth) : maxDepth_(maxDepth) {}

  bool Null() { return self().scalar(JsonKind::kNull, {}, false); }
  bool Bool(bool b) { return self().scalar(JsonKind::kBool, {}, b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return self().scalar(JsonKind::kNumber, {s, n}, false);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return self().scalar(JsonKind::kString, {s, n}, false);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return self().key({s, n}); }
  bool StartObject() { return enter(JsonKind::kObject); }
  bool StartArray() { return enter(JsonKind::kArray); }
  bool EndObject(rapidjson::SizeType) { return leave(); }
  bool EndArray(rapidjson::SizeType) { return leave(); }
  // Under kJsonSaxFlags every number arrives as RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool tooDeep() const { return tooDeep_; }
  // The first value failure; empty when there was none.
  const std::string& error() const { return error_; }

 protected:
  size_t depth() const { return depth_; }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  bool enter(JsonKind kind) {
    if (depth_ >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    if (!self().open(kind)) return false;
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return self().close();
  }

  size_t maxDepth_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
};

}  // namespace todo
