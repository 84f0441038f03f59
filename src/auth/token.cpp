#include "auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <rapidjson/allocators.h>
#include <rapidjson/reader.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/json_encoder.h"
#include "codec/json_reader.h"
#include "common/mutex.h"
#include "common/text.h"

namespace todo {
namespace {

// ---- base64url ----------------------------------------------------------

constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNotBase64 = 0xFF;
constexpr std::array<uint8_t, 256> kBase64UrlValue = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64UrlAlphabet[i])] = i;
  return table;
}();

// Appends base64url of `data` without "=" padding.
void appendBase64Url(std::string& out, const unsigned char* data, size_t size) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64UrlAlphabet[v >> 18];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  if (size - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kBase64UrlAlphabet[v >> 18];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kBase64UrlAlphabet[v >> 18];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
  }
}

void appendBase64Url(std::string& out, std::string_view text) {
  appendBase64Url(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Upper bound of the decoded size of `size` base64 characters.
constexpr size_t decodedCapacity(size_t size) { return (size + 3) / 4 * 3; }

// Decodes a token piece. Issuers differ on padding, so a piece is taken as if
// "=" were appended up to a multiple of 4 characters; "=" may only end the
// last group, which then holds 2 or 3 data characters. Bits of the last
// character beyond the last whole byte are ignored. `out` must hold
// decodedCapacity(in.size()) bytes. Returns false for anything else.
bool decodeBase64Url(std::string_view in, unsigned char* out, size_t& outSize) {
  size_t explicitPad = 0;
  while (explicitPad < in.size() && in[in.size() - 1 - explicitPad] == '=') ++explicitPad;
  const size_t impliedPad = (4 - in.size() % 4) % 4;
  if (explicitPad + impliedPad > 2) return false;
  const size_t dataChars = in.size() - explicitPad;

  size_t o = 0;
  uint32_t acc = 0;
  for (size_t i = 0; i < dataChars; ++i) {
    uint8_t v = kBase64UrlValue[static_cast<unsigned char>(in[i])];
    if (v == kNotBase64) return false;
    acc = (acc << 6) | v;
    if (i % 4 == 3) {
      out[o++] = static_cast<unsigned char>(acc >> 16);
      out[o++] = static_cast<unsigned char>(acc >> 8);
      out[o++] = static_cast<unsigned char>(acc);
      acc = 0;
    }
  }
  switch (dataChars % 4) {
    case 2:  // 12 bits: one byte, 4 ignored
      out[o++] = static_cast<unsigned char>(acc >> 4);
      break;
    case 3:  // 18 bits: two bytes, 2 ignored
      out[o++] = static_cast<unsigned char>(acc >> 10);
      out[o++] = static_cast<unsigned char>(acc >> 2);
      break;
    default:
      break;
  }
  outSize = o;
  return true;
}

// Decoded pieces live here. Tokens are short, so the usual check never
// touches the heap.
class Scratch {
 public:
  char* get(size_t size) {
    if (size <= sizeof(inline_)) return inline_;
    heap_ = std::make_unique<char[]>(size);
    return heap_.get();
  }

 private:
  alignas(16) char inline_[1024];
  std::unique_ptr<char[]> heap_;
};

// ---- claims table ---------------------------------------------------------

// One payload member: exactly one of `integer` and `text` is set. The order
// is the serialization order.
struct ClaimField {
  std::string_view key;
  int64_t Claims::*integer;
  std::string Claims::*text;
};

constexpr std::array<ClaimField, 8> kClaimFields{{
    {"userID", &Claims::UserID, nullptr},
    {"aud", nullptr, &Claims::Audience},
    {"exp", &Claims::ExpiresAt, nullptr},
    {"jti", nullptr, &Claims::Id},
    {"iat", &Claims::IssuedAt, nullptr},
    {"iss", nullptr, &Claims::Issuer},
    {"nbf", &Claims::NotBefore, nullptr},
    {"sub", nullptr, &Claims::Subject},
}};

// Whether a payload key names `field` without regard to letter case. Unicode
// simple case folding also maps U+017F (long s) to "s", so it is one of the
// spellings of the "s" in "iss", "sub" and "userID".
bool keyMatches(std::string_view key, std::string_view field) {
  size_t k = 0;
  for (char f : field) {
    if (k >= key.size()) return false;
    const char lf = asciiLower(f);
    if (lf == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (asciiLower(key[k]) == lf) {
      ++k;
    } else {
      return false;
    }
  }
  return k == key.size();
}

const ClaimField* findClaimField(std::string_view key) {
  return matchKey(
      kClaimFields, key, [](const ClaimField& f) { return f.key; }, keyMatches);
}

// A claim integer is a JSON number literal without fraction or exponent that
// fits a signed 64-bit integer; 7.0 and 1e2 are refused like 7.5.
bool parseClaimInteger(std::string_view literal, int64_t& value) {
  const std::optional<int64_t> parsed = parseWholeNumber<int64_t>(literal);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

// ---- JSON handlers ------------------------------------------------------

// Token pieces nested deeper than this are refused rather than walked.
constexpr size_t kMaxTokenJsonDepth = 10000;

// Both pieces are read the same way: the top-level value must be an object
// or null, anything else stops the reader. Subclasses see each member value
// at any depth through memberValue() (before a container is entered), and
// the keys of the top-level object through memberKey().
template <class Derived>
class TopLevelObjectHandler : public JsonSaxHandler<Derived> {
 public:
  TopLevelObjectHandler() : JsonSaxHandler<Derived>(kMaxTokenJsonDepth) {}

  bool scalar(JsonKind kind, std::string_view text, bool) {
    if (this->depth() == 0) return kind == JsonKind::kNull;
    return self().memberValue(kind, text);
  }
  bool key(std::string_view key) {
    if (this->depth() == 1) self().memberKey(key);
    return true;
  }
  bool open(JsonKind kind) {
    if (this->depth() == 0) return kind == JsonKind::kObject;
    return self().memberValue(kind, {});
  }
  bool close() { return true; }

 protected:
  // Whether the value being reported is a member of the top-level object
  // (rather than something nested deeper).
  bool atMember() const { return this->depth() == 1; }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

enum class Algorithm { kMissing, kUnknown, kHS256, kHS384, kHS512, kNoSharedKey };

Algorithm algorithmNamed(std::string_view name) {
  if (name == "HS256") return Algorithm::kHS256;
  if (name == "HS384") return Algorithm::kHS384;
  if (name == "HS512") return Algorithm::kHS512;
  // Known names whose verification needs a public key, or no key at all: a
  // byte-string key can never verify them.
  static constexpr std::string_view kOthers[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                 "PS512", "ES256", "ES384", "ES512", "none"};
  for (std::string_view other : kOthers) {
    if (name == other) return Algorithm::kNoSharedKey;
  }
  return Algorithm::kUnknown;
}

// The header: only "alg" matters; a later duplicate replaces an earlier one.
class HeaderHandler : public TopLevelObjectHandler<HeaderHandler> {
 public:
  void memberKey(std::string_view key) { algNext_ = key == "alg"; }
  bool memberValue(JsonKind kind, std::string_view text) {
    if (atMember() && algNext_) {
      algorithm = kind == JsonKind::kString ? algorithmNamed(text) : Algorithm::kUnknown;
      algNext_ = false;
    }
    return true;
  }
  Algorithm algorithm = Algorithm::kMissing;

 private:
  bool algNext_ = false;
};

// The payload, decoded into `claims`: unknown members are skipped, null
// leaves a field as it is, a value of the wrong JSON type stops the parse.
class ClaimsHandler : public TopLevelObjectHandler<ClaimsHandler> {
 public:
  explicit ClaimsHandler(Claims& claims) : claims_(claims) {}
  void memberKey(std::string_view key) { field_ = findClaimField(key); }
  bool memberValue(JsonKind kind, std::string_view text) {
    if (!atMember() || field_ == nullptr || kind == JsonKind::kNull) return true;
    if (field_->integer != nullptr) {
      return kind == JsonKind::kNumber && parseClaimInteger(text, claims_.*(field_->integer));
    }
    if (kind != JsonKind::kString) return false;
    (claims_.*(field_->text)).assign(text);
    return true;
  }

 private:
  Claims& claims_;
  const ClaimField* field_ = nullptr;
};

// Parses the NUL-terminated `text` in place. The reader's own stack lives in
// a local pool, so short documents cost no heap allocation.
template <unsigned kExtraFlags, class Handler>
bool parseJsonInPlace(char* text, Handler& handler) {
  using Pool = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
  alignas(16) char poolBuffer[768];
  Pool pool(poolBuffer, sizeof(poolBuffer));
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, Pool> reader(&pool, 256);
  rapidjson::InsituStringStream stream(text);
  constexpr unsigned kFlags = kJsonSaxFlags | rapidjson::kParseInsituFlag | kExtraFlags;
  return !reader.Parse<kFlags>(stream, handler).IsError();
}

// Decodes a header piece into `buffer` (decodedCapacity + 1 bytes) and finds
// its algorithm. False when the piece is not base64url of exactly one JSON
// object or null.
bool decodeHeader(std::string_view piece, char* buffer, Algorithm& algorithm) {
  size_t size = 0;
  if (!decodeBase64Url(piece, reinterpret_cast<unsigned char*>(buffer), size)) return false;
  // The reader sees NUL as the end of input, which would hide trailing bytes.
  if (std::memchr(buffer, '\0', size) != nullptr) return false;
  buffer[size] = '\0';
  replaceLoneSurrogateEscapes(buffer, size);
  HeaderHandler handler;
  if (!parseJsonInPlace<0>(buffer, handler)) return false;
  algorithm = handler.algorithm;
  return true;
}

// Decodes a payload piece into `claims`. Only the first JSON value counts:
// whatever follows it is not read.
bool decodePayload(std::string_view piece, char* buffer, Claims& claims) {
  size_t size = 0;
  if (!decodeBase64Url(piece, reinterpret_cast<unsigned char*>(buffer), size)) return false;
  buffer[size] = '\0';
  replaceLoneSurrogateEscapes(buffer, size);
  ClaimsHandler handler(claims);
  return parseJsonInPlace<rapidjson::kParseStopWhenDoneFlag>(buffer, handler);
}

const EVP_MD* digestFor(Algorithm algorithm) {
  // Each digest is looked up in the provider once for the whole process:
  // OpenSSL's one-shot HMAC() looks its implementation up on every call, which
  // cost a guarded request more than the rest of the token check. A failed
  // lookup gives null, and every check with that digest fails.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  switch (algorithm) {
    case Algorithm::kHS256:
      return sha256;
    case Algorithm::kHS384:
      return sha384;
    case Algorithm::kHS512:
      return sha512;
    default:
      return nullptr;
  }
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Key-derived bytes on the stack, wiped however hmac() returns.
struct KeyBlock {
  unsigned char key[EVP_MAX_MD_SIZE * 2] = {};  // room for SHA-512's 128-byte block
  unsigned char pad[EVP_MAX_MD_SIZE * 2] = {};
  ~KeyBlock() { OPENSSL_cleanse(this, sizeof *this); }
};

// HMAC (RFC 2104) of `data` under `key` with `md`; writes the digest to `out`
// (EVP_MAX_MD_SIZE bytes of room) and returns its size, 0 on failure.
unsigned hmac(const EVP_MD* md, std::string_view key, std::string_view data, unsigned char* out) {
  if (md == nullptr) return 0;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return 0;
  // The digest of `first` followed by `second` into `to`; its size, 0 on failure.
  auto digest = [&](std::string_view first, std::string_view second, unsigned char* to) {
    unsigned size = 0;
    bool ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), first.data(), first.size()) == 1 &&
              EVP_DigestUpdate(ctx.get(), second.data(), second.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), to, &size) == 1;
    return ok ? size : 0u;
  };
  auto bytes = [](const unsigned char* p, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };

  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  KeyBlock k;
  if (block > sizeof k.key) return 0;
  if (key.size() > block) {
    // A key longer than a block is replaced by its digest.
    if (digest(key, {}, k.key) == 0) return 0;
  } else {
    std::memcpy(k.key, key.data(), key.size());
  }
  unsigned char inner[EVP_MAX_MD_SIZE];
  for (size_t i = 0; i < block; ++i) k.pad[i] = k.key[i] ^ 0x36;
  const unsigned innerSize = digest(bytes(k.pad, block), data, inner);
  if (innerSize == 0) return 0;
  for (size_t i = 0; i < block; ++i) k.pad[i] = k.key[i] ^ 0x5c;
  return digest(bytes(k.pad, block), bytes(inner, innerSize), out);
}

// Whether the signature piece is the HMAC of `signingInput` under `current`
// or under one of `previous` (nullptr: none). The piece is decoded once.
bool signatureMatches(Algorithm algorithm, std::string_view signingInput,
                      std::string_view signaturePiece, std::string_view current,
                      const std::vector<std::string>* previous) {
  const EVP_MD* md = digestFor(algorithm);
  if (md == nullptr) return false;
  // Longer pieces cannot hold a valid signature; skip decoding them.
  constexpr size_t kMaxSignature = EVP_MAX_MD_SIZE;
  if (decodedCapacity(signaturePiece.size()) > kMaxSignature + 3) return false;
  unsigned char given[kMaxSignature + 3];
  size_t givenSize = 0;
  if (!decodeBase64Url(signaturePiece, given, givenSize)) return false;

  auto signedWith = [&](std::string_view key) {
    if (key.empty()) return false;
    unsigned char expected[EVP_MAX_MD_SIZE];
    const unsigned expectedSize = hmac(md, key, signingInput, expected);
    if (expectedSize == 0) return false;
    return givenSize == expectedSize && CRYPTO_memcmp(given, expected, expectedSize) == 0;
  };
  if (signedWith(current)) return true;
  if (previous == nullptr) return false;
  for (const std::string& key : *previous) {
    if (signedWith(key)) return true;
  }
  return false;
}

// ---- signing keys --------------------------------------------------------

// A set no longer in force is wiped when the last thread lets go of it.
struct WipingDelete {
  void operator()(const SigningKeys* keys) const {
    auto wipe = [](const std::string& s) {
      OPENSSL_cleanse(const_cast<char*>(s.data()), s.size());
    };
    wipe(keys->current);
    for (const std::string& s : keys->previous) wipe(s);
    delete keys;
  }
};

// The process-wide keys: the one piece of global state here, since every
// guarded request in the process checks against the same keys and a reload
// must reach them all. Readers keep a per-thread reference and look at
// `version_` (one atomic load) to learn of a new set; only a thread that
// finds a new version takes the mutex, once, to pick the set up.
class KeyRing {
 public:
  const SigningKeys& inForce() {
    thread_local std::shared_ptr<const SigningKeys> held;
    thread_local uint64_t heldVersion = 0;
    if (version_.load(std::memory_order_acquire) != heldVersion) {
      MutexLock lock(mutex_);
      held = keys_;
      heldVersion = version_.load(std::memory_order_relaxed);
    }
    return *held;
  }
  void replace(SigningKeys keys) {
    std::shared_ptr<const SigningKeys> fresh(new SigningKeys(std::move(keys)), WipingDelete{});
    MutexLock lock(mutex_);
    keys_.swap(fresh);
    version_.fetch_add(1, std::memory_order_release);
  }
  std::once_flag setOnce;

 private:
  Mutex mutex_;
  std::shared_ptr<const SigningKeys> keys_ GUARDED_BY(mutex_){new SigningKeys(), WipingDelete{}};
  std::atomic<uint64_t> version_{1};  // threads start at 0: the first look picks keys_ up
};

KeyRing& keyRing() {
  static KeyRing ring;
  return ring;
}

// ---- JSON encoding of claims: the answer encoder's escaping ------------

// The fixed header {"alg":"HS256","typ":"JWT"}, already encoded.
constexpr std::string_view kHS256HeaderPiece = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

}  // namespace

const SigningKeys& JWTSigningKeys() { return keyRing().inForce(); }

std::string JWTSecretKey() { return JWTSigningKeys().current; }

Status SetJWTSigningKeys(SigningKeys keys) {
  if (keys.current.empty()) return Status::Failure("authSecret is empty: refusing to sign tokens");
  for (size_t i = 0; i < keys.previous.size(); ++i) {
    if (keys.previous[i].empty()) {
      return Status::Failure("previousAuthSecrets[" + std::to_string(i) +
                             "] is empty: anyone could sign with it");
    }
  }
  keyRing().replace(std::move(keys));
  return Status::Ok();
}

Status SetJWTSecretKey(std::string_view secret) {
  if (secret.empty()) return Status::Failure("authSecret is empty: refusing to sign tokens");
  Status status = Status::Failure("the token signing key is already set");
  std::call_once(keyRing().setOnce, [&] {
    status = SetJWTSigningKeys(SigningKeys{std::string(secret), {}});
  });
  return status;
}

std::string EncodeClaims(const Claims& claims) {
  std::string out;
  out.reserve(64);  // what GenerateToken writes fits
  out += '{';
  for (const ClaimField& f : kClaimFields) {
    const bool always = f.integer == &Claims::UserID;
    if (f.integer != nullptr && (always || claims.*(f.integer) != 0)) {
      if (out.size() > 1) out += ',';
      appendJsonString(out, f.key);
      out += ':';
      appendJsonInt(out, claims.*(f.integer));
    } else if (f.text != nullptr && !(claims.*(f.text)).empty()) {
      if (out.size() > 1) out += ',';
      appendJsonString(out, f.key);
      out += ':';
      appendJsonString(out, claims.*(f.text));
    }
  }
  out += '}';
  return out;
}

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

namespace {

TokenCheckResult checkToken(std::string_view token, std::string_view current,
                            const std::vector<std::string>* previous, int64_t now) {
  TokenCheckResult result;
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    result.failures = kTokenStructureFailure;
    return result;
  }
  const std::string_view headerPiece = token.substr(0, dot1);
  const std::string_view payloadPiece = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signaturePiece = token.substr(dot2 + 1);

  // One buffer serves both pieces in turn; each needs room for a final NUL.
  Scratch scratch;
  char* buffer = scratch.get(
      std::max(decodedCapacity(headerPiece.size()), decodedCapacity(payloadPiece.size())) + 1);
  Algorithm algorithm = Algorithm::kMissing;
  if (!decodeHeader(headerPiece, buffer, algorithm) ||
      !decodePayload(payloadPiece, buffer, result.claims)) {
    result.failures = kTokenStructureFailure;
    return result;
  }
  if (algorithm == Algorithm::kMissing || algorithm == Algorithm::kUnknown) {
    result.failures = kTokenAlgorithmFailure;
    return result;
  }

  const Claims& c = result.claims;
  if ((c.ExpiresAt != 0 && now > c.ExpiresAt) || (c.IssuedAt != 0 && now < c.IssuedAt) ||
      (c.NotBefore != 0 && now < c.NotBefore)) {
    result.failures |= kTokenTimeFailure;
  }
  if (!signatureMatches(algorithm, token.substr(0, dot2), signaturePiece, current, previous)) {
    result.failures |= kTokenSignatureFailure;
  }
  return result;
}

}  // namespace

TokenCheckResult CheckToken(std::string_view token, std::string_view key, int64_t now) {
  return checkToken(token, key, nullptr, now);
}

TokenCheckResult CheckToken(std::string_view token, const SigningKeys& keys, int64_t now) {
  return checkToken(token, keys.current, &keys.previous, now);
}

TokenCheckResult CheckToken(std::string_view token) {
  return CheckToken(token, JWTSigningKeys(), unixNow());
}

}  // namespace todo
