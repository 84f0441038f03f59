// Fuzz target for the token check and the guard's decision built on it.
// Checks, beyond "no crash":
//   - the guard passes exactly the tokens the check accepts, with their user
//     id, after cutting 7 bytes whatever they are; a refusal names the
//     signature exactly when the check found a signature failure;
//   - a token made by GenerateToken (user id, key and time from the input)
//     passes under that key and time, and fails under another key (signature)
//     and after its lifetime (time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "auth/token_guard.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kKey = "fuzz-signing-key";
constexpr int64_t kNow = 1700000000;

void checkGuard(std::string_view authorization, std::string_view key, int64_t now) {
  todo::GuardDecision decision = todo::DecideTokenGuard(authorization, key, now);
  std::string_view token = authorization.size() > 7 ? authorization.substr(7) : std::string_view{};
  todo::TokenCheckResult result = todo::CheckToken(token, key, now);
  check(decision.pass == result.ok());
  if (decision.pass) {
    check(decision.userID == result.claims.UserID);
  } else if (!authorization.empty() && authorization.size() > 7) {
    check(decision.message == (result.has(todo::kTokenSignatureFailure)
                                   ? todo::kTokenSignatureMessage
                                   : todo::kTokenParseFailedMessage));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  todo::TokenCheckResult result = todo::CheckToken(text, kKey, kNow);
  check(result.ok() == (result.failures == 0));
  checkGuard(text, kKey, kNow);
  checkGuard("Bearer " + std::string(text), kKey, kNow);
  check(!todo::DecideTokenGuard(std::nullopt, kKey, kNow).pass);

  if (size >= 16) {
    int64_t userId, now;
    std::memcpy(&userId, data, 8);
    std::memcpy(&now, data + 8, 8);
    now = now < 0 ? -(now / 2) : now / 2;  // clear of overflow at now + lifetime
    std::string key(text.substr(16));
    todo::Result<std::string> made = todo::GenerateToken(userId, key, now);
    check(made.ok() == !key.empty());
    if (!made.ok()) return 0;
    todo::TokenCheckResult good = todo::CheckToken(*made, key, now);
    check(good.ok() && good.claims.UserID == userId);
    check(good.claims.IssuedAt == now &&
          good.claims.ExpiresAt == now + todo::kTokenLifetimeSeconds);
    todo::GuardDecision pass = todo::DecideTokenGuard("Bearer " + *made, key, now);
    check(pass.pass && pass.userID == userId);
    check(todo::CheckToken(*made, key + "x", now).has(todo::kTokenSignatureFailure));
    todo::TokenCheckResult late =
        todo::CheckToken(*made, key, now + todo::kTokenLifetimeSeconds + 1);
    check(late.has(todo::kTokenTimeFailure) && !late.has(todo::kTokenSignatureFailure));
  }
  return 0;
}
