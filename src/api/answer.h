// The answers handlers write: the response envelope and plain JSON objects,
// always with Content-Type "application/json" (compressed when the server
// and the caller agree on a coding), and body decoding from the request's
// own headers.
#pragma once

#include <string>
#include <string_view>

#include "codec/body.h"
#include "codec/compression.h"
#include "codec/json_encoder.h"
#include "common/status.h"
#include "web/answer_compression.h"
#include "web/context.h"

namespace todo {

// Writes `body` as the answer with the given status.
web::HandlerResult JSON(web::Context& c, int status, const JsonObject& body);
// The same with the body already encoded. When the server compresses
// answers (ANSWER_COMPRESSION) and the body is long enough, the answer
// carries "Vary: Accept-Encoding" and is compressed in the coding the
// caller accepts, if it accepts one the server allows.
web::HandlerResult sendJson(web::Context& c, int status, std::string body);

// The coding the caller of `c` accepts among those the server allows;
// identity when the server compresses nothing.
web::AnswerCoding acceptedCoding(const web::Context& c);
// The compressor of a coding other than identity.
BodyEncoder::Coding encoderCoding(web::AnswerCoding coding);
// Writes `body`, compressed already in `coding`, as the JSON answer.
web::HandlerResult sendEncodedJson(web::Context& c, int status, std::string body,
                                   web::AnswerCoding coding);

// The envelope's two fixed keys: responseCode and responseMessage.
JsonObject Envelope(int code, std::string_view message);

// The failure envelope {"responseCode":0,"responseMessage":message}.
web::HandlerResult Fail(web::Context& c, int status, std::string_view message);

// Decodes the request body by its Content-Type. The server undid the body's
// content codings before routing; a body that was not what they said fails
// here with the reason, once its Content-Type is one that is read.
template <class R>
Status decodeRequestBody(web::Context& c, R& out) {
  const std::string_view type = c.Get("Content-Type");
  if (!c.BodyCodingFailure().empty() && bodyFormatOf(type) != BodyFormat::kUnsupported) {
    return Status::Failure(std::string(c.BodyCodingFailure()));
  }
  return decodeBody(type, c.Body(), out);
}

}  // namespace todo
