// The check every presented token must pass.
#include <rapidjson/allocators.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "auth/base64url.h"
#include "auth/claims.h"
#include "auth/hmac.h"
#include "auth/token.h"
#include "codec/json_reader.h"

namespace todo {

using jwt::Algorithm;
using jwt::algorithmNamed;
using jwt::ClaimField;
using jwt::decodeBase64Url;
using jwt::decodedCapacity;
using jwt::findClaimField;
using jwt::parseClaimInteger;
using jwt::signatureMatches;

namespace {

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
