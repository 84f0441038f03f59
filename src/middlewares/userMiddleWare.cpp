#include "middlewares/userMiddleWare.h"

#include <mutex>

#include "helpers/token.h"

namespace todo {
namespace {

// The process-wide key and the guard that lets it be set only once.
struct SigningKey {
  std::once_flag once;
  std::string bytes;
};

SigningKey& signingKey() {
  static SigningKey key;
  return key;
}

// "Bearer " is expected in front of the token; its bytes are not checked.
constexpr size_t kSchemeLength = 7;

}  // namespace

const std::string& JWTSecretKey() { return signingKey().bytes; }

Status SetJWTSecretKey(std::string_view secret) {
  if (secret.empty()) return Status::Failure("authSecret is empty: refusing to sign tokens");
  bool set = false;
  std::call_once(signingKey().once, [&] {
    signingKey().bytes.assign(secret);
    set = true;
  });
  return set ? Status::Ok() : Status::Failure("the token signing key is already set");
}

GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization, std::string_view key,
                               int64_t now) {
  if (!authorization || authorization->empty()) return {false, 0, kTokenNotFoundMessage};
  if (authorization->size() < kSchemeLength) return {false, 0, kTokenParseFailedMessage};
  const TokenCheckResult check = CheckToken(authorization->substr(kSchemeLength), key, now);
  if (check.ok()) return {true, check.claims.UserID, {}};
  return {false, 0,
          check.has(kTokenSignatureFailure) ? kTokenSignatureMessage : kTokenParseFailedMessage};
}

GuardDecision DecideTokenGuard(std::optional<std::string_view> authorization) {
  return DecideTokenGuard(authorization, JWTSecretKey(), unixNow());
}

}  // namespace todo
