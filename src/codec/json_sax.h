// The request-body JSON decoders' side of the reader (records here, the
// report request with the report code): their nesting limit, and one run of
// the reader over a whole body with its syntax failure worded once.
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

// The request bodies' handlers: JsonSaxHandler with the body nesting limit.
template <class Derived>
class JsonBodyHandler : public JsonSaxHandler<Derived> {
 public:
  JsonBodyHandler() : JsonSaxHandler<Derived>(kMaxBodyJsonDepth) {}
};

// Runs the reader over the whole body; fails with the syntax failure, if any.
template <class H>
Status readJsonBody(std::string_view original, H& handler) {
  const std::optional<std::string> rewritten = withLoneSurrogatesReplaced(original);
  const std::string_view body = rewritten ? std::string_view(*rewritten) : original;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(body.data(), body.size());
  const rapidjson::ParseResult result = reader.Parse<kJsonSaxFlags>(stream, handler);
  if (result.IsError()) {
    if (handler.tooDeep()) {
      return Status::Failure("invalid JSON: nested deeper than " +
                             std::to_string(kMaxBodyJsonDepth) + " levels");
    }
    return Status::Failure("invalid JSON at offset " + std::to_string(result.Offset()) + ": " +
                           rapidjson::GetParseError_En(result.Code()));
  }
  // The reader takes a NUL byte for the end of the input.
  if (stream.Tell() != body.size()) {
    return Status::Failure("invalid JSON at offset " + std::to_string(stream.Tell()) +
                           ": unexpected data after the value");
  }
  return Status::Ok();
}

// Runs `handler` over the whole body: a syntax failure assigns nothing, the
// handler's first value failure still lets the other members be filled.
template <class H>
FillResult fillWithJsonBody(std::string_view body, H& handler) {
  if (Status syntax = readJsonBody(body, handler); !syntax.ok()) return {std::move(syntax), false};
  if (!handler.error().empty()) return {Status::Failure(handler.error()), true};
  return {};
}

}  // namespace todo
