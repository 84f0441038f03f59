#include "auth/hmac.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "auth/base64url.h"

namespace todo::jwt {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Key-derived bytes on the stack, wiped however hmac() returns.
struct KeyBlock {
  unsigned char key[EVP_MAX_MD_SIZE * 2] = {};  // room for SHA-512's 128-byte block
  unsigned char pad[EVP_MAX_MD_SIZE * 2] = {};
  ~KeyBlock() { OPENSSL_cleanse(this, sizeof *this); }
};

}  // namespace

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

}  // namespace todo::jwt
