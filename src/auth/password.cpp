/*
 * Turns passwords into bcrypt text and checks them against it, and digests arbitrary bytes to hex.
 * Hashing and verifying share one helper around crypt_rn and differ in the setting they pass:
 * hashing builds one from fresh random salt, while verifying passes the stored hash itself, once
 * its shape has been checked. Failures inside that helper come back as an empty string, which both
 * callers turn into a refusal.
 */
#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace todo {
namespace {

constexpr std::string_view kHashPrefix = "$2a$";
constexpr unsigned long kCost = 10;
constexpr int kSaltBytes = 16;
constexpr size_t kBcryptHashLength = 60;

bool isBcryptBase64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost 04..31, "$", then 22 salt and 31
// hash characters. Anything else must not reach crypt, which would read it
// as the setting of some other (weaker) scheme.
bool hasBcryptShape(std::string_view s) {
  // The length test comes first, so the fixed indexes here and below stay inside the text.
  if (s.size() != kBcryptHashLength || s.substr(0, 2) != "$2" || s[3] != '$' || s[6] != '$') {
    return false;
  }
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
  // For "$2b$12$..." the digits '1' and '2' give 1 * 10 + 2 = 12.
  const int cost = (s[4] - '0') * 10 + (s[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : s.substr(7)) {
    if (!isBcryptBase64(c)) return false;
  }
  return true;
}

// Per-call work area for crypt_rn (32 KiB, zeroed as crypt requires), wiped
// afterwards because it holds password-derived state.
struct CryptArea {
  CryptArea() : data(std::make_unique<crypt_data>()) {}
  ~CryptArea() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// bcrypt of `password` (no NUL, at most 72 bytes) under `setting`, or empty.
std::string bcrypt(std::string_view password, const char* setting) {
  std::string phrase(password);  // crypt wants a C string
  CryptArea area;
  const char* out = crypt_rn(phrase.c_str(), setting, area.data.get(), sizeof(crypt_data));
  // The copy is wiped before the result is looked at, so a failed hash leaves no password in it
  // either.
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // crypt_rn can report failure as null or as a text starting with '*', which no valid hash does.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Status::Failure("password is longer than 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Status::Failure("password contains a NUL byte");
  }
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, kSaltBytes) != 1) {
    return Status::Failure("no random bytes for the password salt");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(kHashPrefix.data(), kCost, reinterpret_cast<const char*>(salt), kSaltBytes,
                       setting, sizeof(setting)) == nullptr) {
    return Status::Failure("bcrypt salt generation failed");
  }
  std::string hash = bcrypt(password, setting);
  // The literal repeats kHashPrefix and kCost: change either without it and every new hash is
  // refused.
  if (hash.size() != kBcryptHashLength || !hash.starts_with("$2a$10$")) {
    return Status::Failure("bcrypt hashing failed");
  }
  return hash;
}

bool verifyPassword(std::string_view storedHash, std::string_view password) {
  if (!hasBcryptShape(storedHash)) return false;
  const std::string_view used = password.substr(0, kMaxPasswordBytes);
  if (used.find('\0') != std::string_view::npos) return false;
  const std::string setting(storedHash);
  // bcrypt takes version, cost and salt from the first 29 characters, so the same password
  // reproduces the whole stored text.
  const std::string computed = bcrypt(used, setting.c_str());
  // An empty result from a failed bcrypt differs in size from the 60 stored characters and so
  // never matches.
  return computed.size() == storedHash.size() &&
         CRYPTO_memcmp(computed.data(), storedHash.data(), computed.size()) == 0;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: byte 0xAF becomes "af".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace todo
