/*
 * Puts the token guard's decision into effect: a refusal ends the request before any later handler
 * runs.
 */
#include "middlewares/verify_token.h"

#include "controllers/response.h"
#include "middlewares/userMiddleWare.h"

namespace todo {

web::HandlerResult VerifyTokenMiddleware(web::Context& c) {
  std::optional<std::string_view> authorization;
  if (c.Has("Authorization")) authorization = c.Get("Authorization");
  GuardDecision decision = DecideTokenGuard(authorization);
  if (!decision.pass) return Fail(c, 401, decision.message);
  // Set before Next, so that the handlers behind it can read it.
  c.SetLocal("userID", decision.userID);
  return c.Next();
}

}  // namespace todo
