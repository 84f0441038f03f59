#include "api/answer.h"

namespace todo {

web::HandlerResult JSON(web::Context& c, int status, const JsonObject& body) {
  return sendJson(c, status, body.encode());
}

web::HandlerResult sendJson(web::Context& c, int status, std::string body) {
  c.Status(status);
  c.Set("Content-Type", "application/json");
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
