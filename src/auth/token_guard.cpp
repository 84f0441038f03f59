/*
 * Turns an Authorization header into a pass-or-401 decision and applies it to a web request. The
 * public overloads all end in one template, which cuts the scheme, runs CheckToken and picks the
 * message. The middleware feeds it the header and either stops the chain or stores the user id and
 * continues.
 */
#include "auth/token_guard.h"

#include "api/answer.h"
#include "auth/token.h"

namespace todo {
namespace {

// "Bearer " is expected in front of the token; its bytes are not checked.
constexpr size_t kSchemeLength = 7;

// `Keys`: one key, or a SigningKeys set.
template <class Keys>
GuardDecision decide(std::optional<std::string_view> authorization, const Keys& keys, int64_t now) {
  if (!authorization || authorization->empty()) return {false, 0, kTokenNotFoundMessage};
  // substr throws when its start lies past the end, so shorter headers must leave here. Exactly 7
  // bytes gives an empty token, which CheckToken refuses for lacking three pieces.
  if (authorization->size() < kSchemeLength) return {false, 0, kTokenParseFailedMessage};
  const TokenCheckResult check = CheckToken(authorization->substr(kSchemeLength), keys, now);
  if (check.ok()) return {true, check.claims.UserID, {}};
  // Failures are combined bits: expired and wrongly signed gives the signature message, expired
  // alone the parse message.
  return {false, 0,
          check.has(kTokenSignatureFailure) ? kTokenSignatureMessage : kTokenParseFailedMessage};
}

}  // namespace

GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization, std::string_view key,
                               int64_t now) {
  return decide(authorization, key, now);
}

GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization,
                               const SigningKeys& keys, int64_t now) {
  return decide(authorization, keys, now);
}

GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization) {
  return DecideTokenGuard(authorization, JWTSigningKeys(), unixNow());
}

web::HandlerResult VerifyTokenMiddleware(web::Context& c) {
  std::optional<std::string_view> authorization;
  if (c.Has("Authorization")) authorization = c.Get("Authorization");
  GuardDecision decision = DecideTokenGuard(authorization);
  if (!decision.pass) return Fail(c, 401, decision.message);
  // Must precede Next(), which runs the handlers that read the value.
  c.SetLocal("userID", decision.userID);
  return c.Next();
}

}  // namespace todo
