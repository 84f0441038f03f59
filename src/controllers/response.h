// The answers every handler writes: the response envelope and plain JSON
// objects, always with Content-Type "application/json".
#pragma once

#include <string>
#include <string_view>

#include "json/encoder.h"
#include "web/context.h"

namespace todo {

// Writes `body` as the answer with the given status.
web::HandlerResult JSON(web::Context& c, int status, const JsonObject& body);

// {"responseCode":0,"responseMessage":message}
web::HandlerResult Fail(web::Context& c, int status, std::string_view message);

// The envelope's common part: responseCode and responseMessage.
JsonObject Envelope(int code, std::string_view message);

// Encodes a record or an optional list of records for the `data` key.
template <class R>
std::string RecordJson(const R& record) {
  std::string out;
  appendRecord(out, record);
  return out;
}
template <class R>
std::string ListJson(const std::optional<std::vector<R>>& list) {
  std::string out;
  appendList(out, list);
  return out;
}

// Decodes the request body by its Content-Type and Content-Encoding.
template <class R>
Status DecodeBody(web::Context& c, R& out);

}  // namespace todo
