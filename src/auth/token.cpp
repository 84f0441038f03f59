#include "auth/token.h"

#include <openssl/evp.h>

#include <chrono>
#include <limits>

#include "auth/base64url.h"
#include "auth/hmac.h"

namespace todo {

using jwt::Algorithm;
using jwt::appendBase64Url;
using jwt::decodedCapacity;
using jwt::digestFor;
using jwt::hmac;

namespace {

// The fixed header {"alg":"HS256","typ":"JWT"}, already encoded.
constexpr std::string_view kHS256HeaderPiece = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

}  // namespace

int64_t unixNow() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

Result<std::string> GenerateToken(int64_t userId, std::string_view key, int64_t now) {
  if (key.empty()) return Status::Failure("token signing key is not set");
  if (now > std::numeric_limits<int64_t>::max() - kTokenLifetimeSeconds) {
    return Status::Failure("token expiry time out of range");
  }
  Claims claims;
  claims.UserID = userId;
  claims.ExpiresAt = now + kTokenLifetimeSeconds;
  claims.IssuedAt = now;
  const std::string payload = EncodeClaims(claims);

  std::string token;
  token.reserve(kHS256HeaderPiece.size() + 1 + decodedCapacity(payload.size()) / 3 * 4 + 1 + 43);
  token += kHS256HeaderPiece;
  token += '.';
  appendBase64Url(token, payload);

  unsigned char mac[EVP_MAX_MD_SIZE];
  const unsigned macSize = hmac(digestFor(Algorithm::kHS256), key, token, mac);
  if (macSize == 0) return Status::Failure("token signing failed");
  token += '.';
  appendBase64Url(token, mac, macSize);
  return token;
}

Result<std::string> GenerateToken(int64_t userId) {
  return GenerateToken(userId, JWTSigningKeys().current, unixNow());
}

}  // namespace todo
