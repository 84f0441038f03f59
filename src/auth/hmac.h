// The signature of a token: HMAC (RFC 2104) with the SHA-2 digest its
// header names, under a shared secret.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace todo::jwt {

enum class Algorithm { kMissing, kUnknown, kHS256, kHS384, kHS512, kNoSharedKey };

// The algorithm a header's "alg" names.
Algorithm algorithmNamed(std::string_view name);

// The digest of an HMAC algorithm, null for any other (or when the digest is
// not available).
const EVP_MD* digestFor(Algorithm algorithm);

// HMAC (RFC 2104) of `data` under `key` with `md`; writes the digest to `out`
// (EVP_MAX_MD_SIZE bytes of room) and returns its size, 0 on failure.
unsigned hmac(const EVP_MD* md, std::string_view key, std::string_view data, unsigned char* out);

// Whether the signature piece is the HMAC of `signingInput` under `current`
// or under one of `previous` (nullptr: none). The piece is decoded once.
bool signatureMatches(Algorithm algorithm, std::string_view signingInput,
                      std::string_view signaturePiece, std::string_view current,
                      const std::vector<std::string>* previous);

}  // namespace todo::jwt
