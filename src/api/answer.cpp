/*
 * Writes JSON answers, compressing them when the server's settings and the caller's
 * Accept-Encoding allow it. Fail wraps its message in an Envelope and passes it to JSON, which
 * encodes it for sendJson; there the body goes out plain or through sendEncodedJson. Code that
 * holds an already compressed body can call sendEncodedJson directly.
 */
#include "api/answer.h"

namespace todo {

web::HandlerResult JSON(web::Context& c, int status, const JsonObject& body) {
  return sendJson(c, status, body.encode());
}

web::HandlerResult sendJson(web::Context& c, int status, std::string body) {
  const web::AnswerCompression* allowed = c.GetAnswerCompression();
  if (allowed != nullptr && allowed->eligible(body.size())) {
    const web::AnswerCoding coding = acceptedCoding(c);
    if (coding != web::AnswerCoding::kIdentity) {
      // `body` is not moved here, because it is still sent plain if the coder fails.
      Result<std::string> packed = encodeBody(encoderCoding(coding), body);
      // A coder that fails leaves the answer as it is.
      if (packed.ok()) return sendEncodedJson(c, status, std::move(packed).value(), coding);
    }
    // An eligible answer sent plain still depended on Accept-Encoding, so caches must be told.
    // sendEncodedJson adds its own Vary.
    c.Append("Vary", "Accept-Encoding");
  }
  c.Status(status);
  c.Set("Content-Type", "application/json");
  c.Send(std::move(body));
  return web::Done();
}

web::AnswerCoding acceptedCoding(const web::Context& c) {
  const web::AnswerCompression* allowed = c.GetAnswerCompression();
  if (allowed == nullptr || !allowed->on()) return web::AnswerCoding::kIdentity;
  std::vector<std::string_view> lines = c.GetAll("Accept-Encoding");
  if (lines.size() <= 1) return chooseAnswerCoding(*allowed, lines.empty() ? "" : lines[0]);
  std::string joined;
  // Repeated header lines count as one list: "gzip" and "br" become "gzip,br,".
  for (std::string_view line : lines) joined.append(line).push_back(',');
  return chooseAnswerCoding(*allowed, joined);
}

BodyEncoder::Coding encoderCoding(web::AnswerCoding coding) {
  // Identity would also map to gzip here, so callers must rule it out first, as sendJson does.
  return coding == web::AnswerCoding::kBrotli ? BodyEncoder::Coding::kBrotli
                                              : BodyEncoder::Coding::kGzip;
}

web::HandlerResult sendEncodedJson(web::Context& c, int status, std::string body,
                                   web::AnswerCoding coding) {
  c.Status(status);
  c.Set("Content-Type", "application/json");
  c.Set("Content-Encoding", std::string(answerCodingName(coding)));
  c.Append("Vary", "Accept-Encoding");
  c.Send(std::move(body));
  return web::Done();
}

JsonObject Envelope(int code, std::string_view message) {
  JsonObject body;
  body.setInt("responseCode", code);
  body.setText("responseMessage", message);
  return body;
}

web::HandlerResult Fail(web::Context& c, int status, std::string_view message) {
  return JSON(c, status, Envelope(0, message));
}

}  // namespace todo
