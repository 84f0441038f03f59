// VerifyTokenMiddleware: the token guard in front of the task and user routes,
// and the decision it applies, which knows nothing of HTTP.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/token.h"
#include "web/context.h"

namespace todo {

// The guard's fixed 401 messages.
inline constexpr std::string_view kTokenNotFoundMessage = "Unauthorized: Token not found";
inline constexpr std::string_view kTokenParseFailedMessage = "Unauthorized: Failed to parse token";
inline constexpr std::string_view kTokenSignatureMessage = "Unauthorized: Invalid token signature";

// Either pass the request on with `userID` set, or answer 401 with `message`.
struct GuardDecision {
  bool pass = false;
  int64_t userID = 0;             // the token's user id when `pass`
  std::string_view message = {};  // one of the messages above when not `pass`
};

// Decides for one request, given its Authorization header (nullopt when
// absent). The first 7 bytes ("Bearer ") are cut whatever they are and the
// rest is checked as a token, untrimmed. A failure that includes a signature
// failure gets kTokenSignatureMessage, every other one kTokenParseFailedMessage.
GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization, std::string_view key,
                               int64_t now);
// The same with any of `keys` accepted as the signing key.
GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization,
                               const SigningKeys& keys, int64_t now);
// The same with the keys in force and the current time.
GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization);

// Answers 401 with the guard's message, or sets the request value "userID"
// to the token's user id and passes the request on.
web::HandlerResult VerifyTokenMiddleware(web::Context& c);

}  // namespace todo
