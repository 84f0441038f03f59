// The token guard's decision and the process-wide signing key.
//
// This header knows nothing of HTTP: the web layer reads the Authorization
// header, asks DecideTokenGuard and either answers 401 with the returned
// message or passes the request on with the returned user id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

// The HMAC key that signs and verifies every access token. Empty until
// SetJWTSecretKey succeeds; read-only afterwards, so any thread may read it
// once start-up has set it.
const std::string& JWTSecretKey();

// Sets the key from the configured secret. Call once at start-up, before any
// request is served. Fails (and leaves the key unset) for an empty secret,
// which would let anyone sign tokens, and fails when a key is already set.
Status SetJWTSecretKey(std::string_view secret);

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
// The same with JWTSecretKey() and the current time.
GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization);

}  // namespace todo
