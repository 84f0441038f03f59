// The event plumbing of the request-body JSON decoders (records here, the
// report request with the report code): the reader's events reduced to
// scalars, opened and closed containers, a nesting limit, and one run of the
// reader over a whole body with its syntax failure worded once.
#pragma once

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codec/field_slot.h"
#include "codec/json_reader.h"
#include "common/status.h"

namespace todo {

// Deeper nesting is refused before it can cost stack or memory further on
// (the report writers walk decoded values recursively).
inline constexpr size_t kMaxBodyJsonDepth = 1000;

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

// The events the decoders react to; numbers arrive as their literal text.
// Every handler keeps its first failure and goes on, so that one wrong value
// does not stop the other members from being filled.
template <class Derived>
class JsonBodyHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Derived> {
 public:
  bool Null() { return self().scalar(JsonKind::kNull, {}, false); }
  bool Bool(bool b) { return self().scalar(JsonKind::kBool, {}, b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return self().scalar(JsonKind::kNumber, {s, n}, false);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return self().scalar(JsonKind::kString, {s, n}, false);
  }
  bool StartObject() { return self().open(JsonKind::kObject); }
  bool StartArray() { return self().open(JsonKind::kArray); }
  bool EndObject(rapidjson::SizeType) { return self().close(); }
  bool EndArray(rapidjson::SizeType) { return self().close(); }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 protected:
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  // Counts one more level; false (stop parsing) when it is one too many.
  bool enter(size_t depth) {
    if (depth > kMaxBodyJsonDepth) tooDeep_ = true;
    return !tooDeep_;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  bool tooDeep_ = false;
  std::string error_;
};

// Runs the reader over the whole body; returns the syntax failure, if any.
template <class H>
std::optional<std::string> readJsonBody(std::string_view original, H& handler) {
  const std::optional<std::string> rewritten = withLoneSurrogatesReplaced(original);
  const std::string_view body = rewritten ? std::string_view(*rewritten) : original;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(body.data(), body.size());
  // Numbers as text: we convert them ourselves, correctly rounded, and tell
  // 7 from 7.0 and 1e2. Iterative: no recursion however deep the input.
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    if (handler.tooDeep()) {
      return "invalid JSON: nested deeper than " + std::to_string(kMaxBodyJsonDepth) + " levels";
    }
    return "invalid JSON at offset " + std::to_string(result.Offset()) + ": " +
           rapidjson::GetParseError_En(result.Code());
  }
  // The reader takes a NUL byte for the end of the input.
  if (stream.Tell() != body.size()) {
    return "invalid JSON at offset " + std::to_string(stream.Tell()) +
           ": unexpected data after the value";
  }
  return std::nullopt;
}

// Runs `handler` over the whole body: a syntax failure assigns nothing, the
// handler's first value failure still lets the other members be filled.
template <class H>
FillResult fillWithJsonBody(std::string_view body, H& handler) {
  if (std::optional<std::string> syntax = readJsonBody(body, handler)) {
    return {Status::Failure(std::move(*syntax)), false};
  }
  if (!handler.error().empty()) return {Status::Failure(handler.error()), true};
  return {};
}

}  // namespace todo
