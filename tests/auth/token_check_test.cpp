// Access tokens against tokens signed by Python's hmac/hashlib, so that a
// shared mistake in our base64url or HMAC use cannot hide itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth/token.h"
#include "auth/token_guard.h"
#include "support/run_command.h"

namespace todo {
namespace {

using testing::chomp;
using testing::commandOutput;

constexpr std::string_view kKey = "k3y-for-tests";
// Passed to the calls explicitly, so that expiry in these cases does not depend on the real clock.
constexpr int64_t kNow = 1700000000;
constexpr const char* kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// base64url(header) "." base64url(payload), then "." and the HMAC under
// `key` when `alg` is HS256/384/512. `pad` keeps the "=" padding. A NUL
// cannot travel in an argument, so the header spells it <NUL>.
constexpr const char* kSignScript = R"(
import sys, hmac, hashlib, base64
alg, key, header, payload, pad = sys.argv[1:6]
header = header.replace('<NUL>', '\0')
def b64(data):
    text = base64.urlsafe_b64encode(data).decode()
    return text if pad == 'pad' else text.rstrip('=')
signing = b64(header.encode()) + '.' + b64(payload.encode())
digests = {'HS256': hashlib.sha256, 'HS384': hashlib.sha384, 'HS512': hashlib.sha512}
if alg in digests:
    signing += '.' + b64(hmac.new(key.encode(), signing.encode(), digests[alg]).digest())
print(signing)
)";

// `alg` picks the digest used for signing and is independent of the alg named in `header`, so the
// two can disagree on purpose. A name the script does not know, such as "-", gives only
// "header.payload", without a second dot.
std::string pyToken(const std::string& header, const std::string& payload,
                    const std::string& alg = "HS256", std::string_view key = kKey,
                    bool pad = false) {
  return chomp(commandOutput({"/usr/bin/python3", "-c", kSignScript, alg, std::string(key), header,
                              payload, pad ? "pad" : "nopad"}));
}

// The members stand in the order in which GenerateToken writes them, without spaces, because the
// tokens are compared byte for byte. The token expires 86400 s, one day, after `now`.
std::string payloadOf(int64_t user, int64_t now) {
  return R"({"userID":)" + std::to_string(user) + R"(,"exp":)" + std::to_string(now + 86400) +
         R"(,"iat":)" + std::to_string(now) + "}";
}

TEST(GenerateToken, MatchesAnIndependentlySignedTokenByteForByte) {
  for (int64_t user : {int64_t{7}, int64_t{0}, int64_t{-3}}) {
    Result<std::string> made = GenerateToken(user, kKey, kNow);
    ASSERT_TRUE(made.ok()) << made.status().message();
    EXPECT_EQ(*made, pyToken(kHS256Header, payloadOf(user, kNow))) << user;
    EXPECT_EQ(made->find('='), std::string::npos);
    // The header is 27 bytes, which base64url turns into 36 characters; the dot is the 37th.
    EXPECT_EQ(made->substr(0, 37), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.");
    // A 32-byte MAC has 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(made->size() - made->rfind('.') - 1, 43u);
  }
}

TEST(GenerateToken, RefusesAnEmptyKey) {
  Result<std::string> made = GenerateToken(7, "", kNow);
  EXPECT_FALSE(made.ok());
  EXPECT_FALSE(made.status().message().empty());
}

TEST(EncodeClaims, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  // The values follow the order of the fields: user id, audience, expiry, id, issue time, issuer,
  // not-before time, subject. The audience holds characters that must be escaped, and the issuer a
  // byte that is not valid UTF-8 and comes out as U+FFFD.
  Claims all{1, "a<&>\"\n", 2, "j", 3, "i\xff", 4, "s"};
  EXPECT_EQ(EncodeClaims(all),
            R"({"userID":1,"aud":"a\u003c\u0026\u003e\"\n","exp":2,"jti":"j","iat":3,)"
            R"("iss":"i\ufffd","nbf":4,"sub":"s"})");
  // The user id is written even when it is zero, unlike the other members.
  EXPECT_EQ(EncodeClaims(Claims{}), R"({"userID":0})");
}

// The keys belong to the whole process, and SetJWTSecretKey succeeds once, so an earlier call of
// it in the same process would make the ASSERT below fail. The steps build on each other: `made`
// is signed with the first secret and is checked again after each change of the keys.
TEST(ProcessKey, IsSetOnceAndUsedByBothDirections) {
  EXPECT_FALSE(SetJWTSecretKey("").ok());
  ASSERT_TRUE(SetJWTSecretKey("process-secret").ok());
  EXPECT_FALSE(SetJWTSecretKey("another").ok());
  EXPECT_EQ(JWTSecretKey(), "process-secret");

  // The token takes its issue time from the real clock, so it can only be bracketed between two
  // readings.
  const int64_t before = unixNow();
  Result<std::string> made = GenerateToken(9);
  ASSERT_TRUE(made.ok());
  TokenCheckResult check = CheckToken(*made);
  ASSERT_TRUE(check.ok()) << check.failures;
  EXPECT_EQ(check.claims.UserID, 9);
  EXPECT_GE(check.claims.IssuedAt, before);
  EXPECT_LE(check.claims.IssuedAt, unixNow());
  EXPECT_EQ(check.claims.ExpiresAt, check.claims.IssuedAt + 86400);
  EXPECT_TRUE(CheckToken(*made, "process-secret", check.claims.IssuedAt).ok());
  EXPECT_TRUE(CheckToken(*made, "other", check.claims.IssuedAt).has(kTokenSignatureFailure));

  // Rotation: a new current secret signs; the old one, kept as previous,
  // still verifies; once removed, its tokens fail as any bad signature does.
  ASSERT_TRUE(SetJWTSigningKeys({"next-secret", {"unused", "process-secret"}}).ok());
  EXPECT_TRUE(CheckToken(*made).ok());
  EXPECT_TRUE(DecideTokenGuard("Bearer " + *made).pass);
  Result<std::string> signedNow = GenerateToken(9);
  ASSERT_TRUE(signedNow.ok());
  EXPECT_TRUE(CheckToken(*signedNow, "next-secret", check.claims.IssuedAt).ok());
  EXPECT_FALSE(SetJWTSigningKeys({"", {}}).ok());
  EXPECT_FALSE(SetJWTSigningKeys({"x", {"a", ""}}).ok());
  EXPECT_EQ(JWTSigningKeys().previous.size(), 2u) << "a refused set leaves the keys in force";
  ASSERT_TRUE(SetJWTSigningKeys({"next-secret", {}}).ok());
  // Only the signature fails here, since the token is still within its day; the token signed with
  // the current secret goes on passing.
  EXPECT_EQ(CheckToken(*made).failures, kTokenSignatureFailure);
  EXPECT_EQ(DecideTokenGuard("Bearer " + *made).message, kTokenSignatureMessage);
  EXPECT_TRUE(CheckToken(*signedNow).ok());
}

TEST(ProcessKey, ChecksOnManyThreadsWhileTheKeysAreSwapped) {
  // Every set put in force holds "stable", as current or as previous: no
  // check may fail, whichever set a thread sees.
  const std::string made = GenerateToken(5, "stable", unixNow()).value();
  // Put in force before the first checker starts, since keys left by another test need not include
  // "stable".
  ASSERT_TRUE(SetJWTSigningKeys({"stable", {}}).ok());
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    checkers.emplace_back([&] {
      while (!done) failed += CheckToken(made).ok() ? 0 : 1;
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds make "stable" the current key. Even rounds move it to the end of the previous
    // keys, behind a current key that changes each time.
    Status set = i % 2 ? SetJWTSigningKeys({"stable", {}})
                       : SetJWTSigningKeys({"other-" + std::to_string(i), {"x", "stable"}});
    ASSERT_TRUE(set.ok());
  }
  done = true;
  // The joins come before `failed` is read, so that no checker can still add to it.
  for (std::thread& t : checkers) t.join();
  EXPECT_EQ(failed, 0);
}

TEST(KeySet, AnyKeyOfTheSetVerifiesAndNoOtherDoes) {
  const std::string made = GenerateToken(3, "old", kNow).value();
  const SigningKeys keys{"new", {"older", "old"}};
  EXPECT_TRUE(CheckToken(made, keys, kNow).ok());
  EXPECT_TRUE(DecideTokenGuard("Bearer " + made, keys, kNow).pass);
  // The same token without "old" in the set: the keys that remain must not verify it.
  EXPECT_EQ(CheckToken(made, SigningKeys{"new", {"older"}}, kNow).failures, kTokenSignatureFailure);
  // The other checks still apply whichever key signed.
  EXPECT_EQ(CheckToken(made, keys, kNow + 86401).failures, kTokenTimeFailure);
}

constexpr unsigned kOk = 0;
constexpr unsigned kStructure = kTokenStructureFailure;
constexpr unsigned kAlgorithm = kTokenAlgorithmFailure;
constexpr unsigned kTime = kTokenTimeFailure;
constexpr unsigned kSignature = kTokenSignatureFailure;

// One row of a table for expectChecks. `failures` is a set of bits compared for equality, so a row
// fails on an unexpected extra failure as well as on a missing one.
struct CheckCase {
  const char* what;
  std::string token;
  int64_t now;
  unsigned failures;
};

void expectChecks(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    EXPECT_EQ(CheckToken(c.token, kKey, c.now).failures, c.failures) << c.what << ": " << c.token;
  }
}

TEST(CheckToken, TimeClaimsAreCheckedOnlyWhenSet) {
  const std::string made = GenerateToken(7, kKey, kNow).value();
  const std::string exp = std::to_string(kNow + 86400);
  // The claims are appended after "userID":1, so each non-empty argument has to begin with a
  // comma.
  const auto withTimes = [](const std::string& claims) {
    return pyToken(kHS256Header, R"({"userID":1)" + claims + "}");
  };
  // The limits are inclusive: exp, iat and nbf equal to `now` all pass, and one second beyond
  // fails. A claim that is absent is not checked, even at time 0 or far in the future, while a
  // negative exp counts as set and is long past.
  expectChecks({
      {"issued now", made, kNow, kOk},
      {"during the exp second", made, kNow + 86400, kOk},
      {"one second after exp", made, kNow + 86401, kTime},
      {"before iat", made, kNow - 1, kTime},
      {"iat now", withTimes(",\"iat\":" + std::to_string(kNow)), kNow, kOk},
      {"nbf now", withTimes(",\"nbf\":" + std::to_string(kNow)), kNow, kOk},
      {"nbf in a second", withTimes(",\"nbf\":" + std::to_string(kNow + 1)), kNow, kTime},
      {"no time claims, epoch", withTimes(""), 0, kOk},
      {"no time claims, far future", withTimes(""), 40000000000, kOk},
      {"negative exp", withTimes(",\"exp\":-5"), 0, kTime},
  });
  TokenCheckResult check = CheckToken(made, kKey, kNow);
  EXPECT_EQ(check.claims, (Claims{7, "", kNow + 86400, "", kNow, "", 0, ""}));
}

TEST(CheckToken, OnlyHmacAlgorithmsCanVerifyAndUnknownNamesFailEarlier) {
  const std::string payload = payloadOf(7, kNow);
  // "-" leaves the token unsigned and without its second dot. The rows below add either a bare "."
  // or hs256Signature, which is cut so that it starts with its own dot.
  const std::string unsignedPart = pyToken(R"({"alg":"none","typ":"JWT"})", payload, "-");
  const std::string made = GenerateToken(7, kKey, kNow).value();
  const std::string hs256Signature = made.substr(made.rfind('.'));
  // Names that JWT defines but that are not HMAC (none, RS256, ES512) fail as a bad signature,
  // while unknown, missing or non-text names fail as an algorithm error, with no signature failure
  // beside it. Time and signature failures are reported together. In the padded row the space in
  // "JWT " makes the header 28 bytes, so it ends in "=="; the 46-byte payload does too, and the
  // 32-byte MAC ends in one "=".
  expectChecks({
      {"HS384", pyToken(R"({"alg":"HS384","typ":"JWT"})", payload, "HS384"), kNow, kOk},
      {"HS512", pyToken(R"({"alg":"HS512"})", payload, "HS512"), kNow, kOk},
      {"HS512 header, HS256 signature", pyToken(R"({"alg":"HS512"})", payload, "HS256"), kNow,
       kSignature},
      {"none, empty signature", unsignedPart + ".", kNow, kSignature},
      {"none, some signature", unsignedPart + hs256Signature, kNow, kSignature},
      {"RS256", pyToken(R"({"alg":"RS256","typ":"JWT"})", payload, "HS256"), kNow, kSignature},
      {"ES512", pyToken(R"({"alg":"ES512"})", payload, "HS256"), kNow, kSignature},
      {"unknown name", pyToken(R"({"alg":"HS257"})", payload, "HS256"), kNow, kAlgorithm},
      {"lower-case name", pyToken(R"({"alg":"hs256"})", payload, "HS256"), kNow, kAlgorithm},
      {"numeric alg", pyToken(R"({"alg":256})", payload, "HS256"), kNow, kAlgorithm},
      {"no alg", pyToken(R"({"typ":"JWT"})", payload, "HS256"), kNow, kAlgorithm},
      {"null header", pyToken("null", payload, "HS256"), kNow, kAlgorithm},
      {"later alg wins", pyToken(R"({"alg":"HS256","alg":"nope"})", payload), kNow, kAlgorithm},
      {"lone surrogate in header", pyToken(R"({"alg":"HS256","x":"\udbff"})", payload), kNow, kOk},
      {"escaped alg", pyToken(R"({"alg":"HS\u0032\u0035\u0036"})", payload), kNow, kOk},
      {"bad payload beats bad alg", pyToken(R"({"alg":"x"})", R"({"userID":"7"})"), kNow,
       kStructure},
      {"expired and wrong key", pyToken(kHS256Header, payload, "HS256", "wrong"), kNow + 86401,
       kTime | kSignature},
      {"padded pieces", pyToken(R"({"alg":"HS256","typ":"JWT "})", payload, "HS256", kKey, true),
       kNow, kOk},
  });
}

// Keys at and around each digest's block size (64 bytes for SHA-256, 128 for
// SHA-384/512): a longer key is first replaced by its digest.
TEST(CheckToken, KeysOfEveryLengthClassVerifyAsAnIndependentHmacDoes) {
  const std::string payload = payloadOf(7, kNow);
  for (size_t length : {1, 63, 64, 65, 127, 128, 129, 300}) {
    std::string key;
    // The characters run from '!' (33) to at most 33 + 89 = 122, 'z'. They are printable ASCII
    // without a NUL, so the key reaches Python as the same bytes.
    for (size_t i = 0; i < length; ++i) key += static_cast<char>('!' + (i * 7) % 90);
    for (const char* alg : {"HS256", "HS384", "HS512"}) {
      const std::string header = std::string(R"({"alg":")") + alg + R"("})";
      const std::string token = pyToken(header, payload, alg, key);
      EXPECT_TRUE(CheckToken(token, key, kNow).ok()) << alg << ", key of " << length;
      // The extra character also carries a 64-byte or 128-byte key over the block size of its
      // digest, where the key is hashed first.
      EXPECT_TRUE(CheckToken(token, key + "x", kNow).has(kTokenSignatureFailure))
          << alg << ", key of " << length;
    }
    EXPECT_EQ(GenerateToken(7, key, kNow).value(), pyToken(kHS256Header, payload, "HS256", key))
        << "key of " << length;
  }
}

TEST(CheckToken, SignatureIsOverTheReceivedPiecesAndIgnoresSpareBits) {
  const std::string token = GenerateToken(7, kKey, kNow).value();
  const size_t payloadStart = token.find('.') + 1;
  std::string user8 = token;  // "c" -> "g" turns "userID":7 into "userID":8
  // The digit is byte 10 of the payload, so it falls in the fourth group of three bytes,
  // characters 12 to 15. Character 14 holds the low four bits of the digit and the top two of the
  // comma: 011100 is 'c' for 7, and 100000 is 'g' for 8.
  ASSERT_EQ(user8[payloadStart + 14], 'c');
  user8[payloadStart + 14] = 'g';

  // 43 characters carry 258 bits for a 256-bit MAC: the last two are spare.
  std::string spareBits = token;
  const char last = token.back();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Flipping the lowest bit of the last character's 6-bit value touches a spare bit, so the
  // decoded MAC stays the same. The index is flipped, not the character code, so the result stays
  // in the alphabet.
  spareBits.back() = alphabet[alphabet.find(last) ^ 1];
  std::string firstChanged = token;
  // This flips a bit of the character code and may leave the alphabet. The outcome is the same,
  // since a signature that cannot be decoded is a signature failure too.
  firstChanged[token.rfind('.') + 1] ^= 1;

  expectChecks({
      {"changed payload", user8, kNow, kSignature},
      {"changed spare bits", spareBits, kNow, kOk},
      {"changed first signature char", firstChanged, kNow, kSignature},
      {"truncated signature", token.substr(0, token.size() - 4), kNow, kSignature},
      {"undecodable signature", token.substr(0, token.size() - 1) + "!", kNow, kSignature},
      {"empty signature", token.substr(0, token.rfind('.') + 1), kNow, kSignature},
  });
  // The claims are filled in although the signature failed, so a caller has to look at ok() before
  // using them.
  EXPECT_EQ(CheckToken(user8, kKey, kNow).claims.UserID, 8);
}

TEST(CheckToken, MalformedTokensAndClaimTypesAreStructureFailures) {
  const std::string token = GenerateToken(7, kKey, kNow).value();
  // These payloads are properly signed, so the structure failure can come only from the payload
  // itself.
  const auto signedPayload = [](const std::string& payload) {
    return pyToken(kHS256Header, payload);
  };
  // Numbers for userID are judged by how they are written: 7.0 and 1e2 are whole but refused, and
  // 9223372036854775808 is one more than an int64_t holds. "eyJhb" has five characters, and the
  // one left after a group of four carries 6 bits, too few for a byte. After the header's JSON
  // value nothing more may follow, be it a second value or a NUL.
  expectChecks({
      {"two pieces", token.substr(0, token.rfind('.')), kNow, kStructure},
      {"four pieces", token + ".", kNow, kStructure},
      {"empty", "", kNow, kStructure},
      {"undecodable header", "e!" + token.substr(2), kNow, kStructure},
      {"padding inside", "eyJh=" + token.substr(4), kNow, kStructure},
      {"one char group", "eyJhb" + token.substr(token.find('.')), kNow, kStructure},
      {"header array", pyToken("[]", payloadOf(7, kNow)), kNow, kStructure},
      {"header text", pyToken(R"("HS256")", payloadOf(7, kNow)), kNow, kStructure},
      {"header trailing value", pyToken(R"({"alg":"HS256"} {})", payloadOf(7, kNow)), kNow,
       kStructure},
      {"header trailing NUL", pyToken(R"({"alg":"HS256"}<NUL>x)", payloadOf(7, kNow)), kNow,
       kStructure},
      {"header bad JSON", pyToken(R"({"alg":"HS256",})", payloadOf(7, kNow)), kNow, kStructure},
      {"empty payload", signedPayload(""), kNow, kStructure},
      {"payload number", signedPayload("5"), kNow, kStructure},
      {"payload array", signedPayload("[]"), kNow, kStructure},
      {"userID text", signedPayload(R"({"userID":"7"})"), kNow, kStructure},
      {"userID 7.5", signedPayload(R"({"userID":7.5})"), kNow, kStructure},
      {"userID 7.0", signedPayload(R"({"userID":7.0})"), kNow, kStructure},
      {"userID 1e2", signedPayload(R"({"userID":1e2})"), kNow, kStructure},
      {"userID true", signedPayload(R"({"userID":true})"), kNow, kStructure},
      {"userID object", signedPayload(R"({"userID":{}})"), kNow, kStructure},
      {"userID 2^63", signedPayload(R"({"userID":9223372036854775808})"), kNow, kStructure},
      {"exp text", signedPayload(R"({"exp":"1"})"), kNow, kStructure},
      {"aud number", signedPayload(R"({"aud":5})"), kNow, kStructure},
      {"aud list", signedPayload(R"({"aud":["a"]})"), kNow, kStructure},
      {"sub bool", signedPayload(R"({"sub":false})"), kNow, kStructure},
      {"unterminated", signedPayload(R"({"userID":7)"), kNow, kStructure},
  });
}

TEST(CheckToken, PayloadMembersMatchAsJsonDecodingDoes) {
  struct Case {
    const char* payload;
    Claims claims;
  };
  // Names match without regard to case, and U+017F, the long s, counts as an s. The last of
  // several matching members wins, but null leaves the earlier value, and members of nested
  // objects are not looked at. Text after the payload's value is ignored, unlike in the header.
  // Lone surrogates become U+FFFD, while a proper pair becomes one character. The 'e' is spelled
  // \x65 because a plain e would be read as another digit of the \xBF escape.
  const std::vector<Case> cases = {
      {"null", Claims{}},
      {R"({"USERID":7})", Claims{.UserID = 7}},
      {"{\"u\xC5\xBF\x65rID\":3,\"ISS\":\"x\"}", Claims{.UserID = 3, .Issuer = "x"}},
      {R"({"userID":1,"UserId":2})", Claims{.UserID = 2}},
      {R"({"userID":7,"userID":null})", Claims{.UserID = 7}},
      {R"({"userID":-9223372036854775808})", Claims{.UserID = INT64_MIN}},
      {R"({"userID":9223372036854775807,"x":[1e5,{"userID":"no"}],"aud":"a\u00e9"})",
       Claims{.UserID = INT64_MAX, .Audience = "a\xC3\xA9"}},
      {R"({"userID":-0,"jti":"j","sub":null,"nbf":1})", Claims{.Id = "j", .NotBefore = 1}},
      {R"( {"userID":4} trailing text is not read)", Claims{.UserID = 4}},
      {R"({"sub":"a\ud800b\udc00\ud83d\ude00\\ud800"})",
       Claims{.Subject = "a\uFFFDb\uFFFD\U0001F600\\ud800"}},
  };
  for (const Case& c : cases) {
    TokenCheckResult check = CheckToken(pyToken(kHS256Header, c.payload), kKey, kNow);
    EXPECT_TRUE(check.ok()) << c.payload << ": " << check.failures;
    EXPECT_EQ(check.claims, c.claims) << c.payload;
  }
}

TEST(TokenGuard, DecidesFromTheAuthorizationHeader) {
  const std::string token = GenerateToken(42, kKey, kNow).value();
  const std::string foreign = GenerateToken(42, "someone-else", kNow).value();
  const std::string noAlg = pyToken(R"({"typ":"JWT"})", payloadOf(42, kNow));
  // The added dot supplies the empty third piece; without it the token would fail for its
  // structure, not its signature.
  const std::string none = pyToken(R"({"alg":"none"})", payloadOf(42, kNow), "-") + ".";
  struct Case {
    const char* what;
    std::optional<std::string> header;
    int64_t now;
    std::string_view message;  // empty: passes with user 42
  };
  // The guard drops the first 7 bytes without comparing them to "Bearer ". "Token " has only 6, so
  // the token loses its first letter and cannot be parsed, and a second space stays in front of
  // the token and spoils the header. A trailing space ends up in the signature piece and so gives
  // the signature message. A bad signature also takes precedence over expiry, as the row with both
  // shows.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, kNow, kTokenNotFoundMessage},
      {"empty", "", kNow, kTokenNotFoundMessage},
      {"bearer token", "Bearer " + token, kNow, {}},
      {"any 7 bytes", "xY7:?! " + token, kNow, {}},
      {"at expiry", "Bearer " + token, kNow + 86400, {}},
      {"Token scheme", "Token " + token, kNow, kTokenParseFailedMessage},
      {"Bearer alone", "Bearer", kNow, kTokenParseFailedMessage},
      {"Bearer and space", "Bearer ", kNow, kTokenParseFailedMessage},
      {"two spaces", "Bearer  " + token, kNow, kTokenParseFailedMessage},
      {"trailing space", "Bearer " + token + " ", kNow, kTokenSignatureMessage},
      {"expired", "Bearer " + token, kNow + 86401, kTokenParseFailedMessage},
      {"other key", "Bearer " + foreign, kNow, kTokenSignatureMessage},
      {"other key, expired", "Bearer " + foreign, kNow + 86401, kTokenSignatureMessage},
      {"alg none", "Bearer " + none, kNow, kTokenSignatureMessage},
      {"no alg", "Bearer " + noAlg, kNow, kTokenParseFailedMessage},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> header;
    // The view points into the string held by the case, which outlives the call.
    if (c.header) header = *c.header;
    GuardDecision d = DecideTokenGuard(header, kKey, c.now);
    EXPECT_EQ(d.pass, c.message.empty()) << c.what;
    EXPECT_EQ(d.message, c.message) << c.what;
    // A refused request must report user 0, even where the token's claims name user 42 and could
    // be read.
    EXPECT_EQ(d.userID, c.message.empty() ? 42 : 0) << c.what;
  }
}

}  // namespace
}  // namespace todo
