// Access tokens: compact JSON Web Tokens signed with HMAC-SHA256 under the
// process-wide signing keys, and the check every presented token must pass.
//
// Both directions are pure functions of their inputs; the overloads without
// keys read the keys in force (JWTSigningKeys()) and the system clock. The
// keys are immutable sets swapped whole, so checks may run on any number of
// threads while a reload puts a new set in force.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace todo {

// The HMAC secrets of the access tokens. `current` signs every new token; a
// token passes the signature check when signed with `current` or with any
// of `previous`, so that changing the secret does not log everybody out:
// tokens signed before the change stay good until they expire.
struct SigningKeys {
  std::string current;
  std::vector<std::string> previous;
};

// The keys in force (an empty set until one is put in force). The reference
// stays valid on the calling thread until that thread calls this again: each
// thread holds its own reference to the set it last saw, and notices a new
// set through one atomic load, so a reload makes no request wait on a lock.
const SigningKeys& JWTSigningKeys();
// The current secret of the keys in force (a copy).
std::string JWTSecretKey();

// Puts `keys` in force for every token made or checked from now on. An empty
// current or previous secret (anyone could sign with it) is refused, with a
// message naming which, and the keys in force stay as they were.
Status SetJWTSigningKeys(SigningKeys keys);

// SetJWTSigningKeys({secret, {}}), allowed once per process: for a process
// with one secret that never changes. Also fails when it has been called.
Status SetJWTSecretKey(std::string_view secret);

// The token payload: the user id followed by the registered claims. They are
// written in this member order; text claims are left out when empty and the
// time claims when 0. UserID is always written.
struct Claims {
  int64_t UserID = 0;      // "userID"
  std::string Audience{};  // "aud" (one text, not a list)
  int64_t ExpiresAt = 0;   // "exp", seconds since the Unix epoch
  std::string Id{};        // "jti"
  int64_t IssuedAt = 0;    // "iat"
  std::string Issuer{};    // "iss"
  int64_t NotBefore = 0;   // "nbf"
  std::string Subject{};   // "sub"

  bool operator==(const Claims&) const = default;
};

// The payload JSON of `claims`: members in declaration order, no white space.
std::string EncodeClaims(const Claims& claims);

// How long a token made by GenerateToken stays valid.
inline constexpr int64_t kTokenLifetimeSeconds = 86400;

// A token for `userId` (the token text, or the failure), issued at `now` (seconds since the epoch)
// and expiring kTokenLifetimeSeconds later, signed with HMAC-SHA256 under `key`. An empty key is
// refused: anyone could sign with it.
Result<std::string> GenerateToken(int64_t userId, std::string_view key, int64_t now);
// The same with the current secret in force and the current time.
Result<std::string> GenerateToken(int64_t userId);

// Failure kinds of the token check; a failed check carries one or more.
enum TokenFailure : unsigned {
  kTokenStructureFailure = 1u << 0,  // pieces, base64url, JSON or claim types
  kTokenAlgorithmFailure = 1u << 1,  // "alg" missing, not text or unknown
  kTokenTimeFailure = 1u << 2,       // expired, issued or valid only in the future
  kTokenSignatureFailure = 1u << 3,  // signature absent, undecodable or wrong
};

// The outcome of CheckToken. `failures` is 0 on success; `claims` holds what
// was decoded (complete only on success, and then the caller's to use).
struct TokenCheckResult {
  unsigned failures = 0;
  Claims claims;
  bool ok() const { return failures == 0; }
  bool has(TokenFailure kind) const { return (failures & kind) != 0; }
};

// Checks `token` against `key` at time `now` (seconds since the epoch):
//  1. exactly three "."-separated pieces;
//  2. the header piece decodes (base64url, padding optional) to exactly one
//     JSON value that is an object or null;
//  3. the payload piece decodes to an object or null whose known members have
//     the right JSON types (integers: integral literals in int64 range);
//  4. the header's "alg" is text naming a known algorithm.
// Steps 1-4 stop at the first failure. After that both the time checks
// (non-zero exp/iat/nbf only; a token is still good during its exp second)
// and the signature check run, and every failure found is reported. Only
// HS256/HS384/HS512 can verify with a byte-string key; the other known names
// always give a signature failure, as does an empty key.
TokenCheckResult CheckToken(std::string_view token, std::string_view key, int64_t now);
// The same where the signature may be made with any of `keys` (the current
// secret is tried first; each comparison is constant-time).
TokenCheckResult CheckToken(std::string_view token, const SigningKeys& keys, int64_t now);
// The same with the keys in force and the current time.
TokenCheckResult CheckToken(std::string_view token);

// Seconds since the Unix epoch, fractions dropped.
int64_t unixNow();

}  // namespace todo
