#include "auth/claims.h"

#include <array>
#include <optional>

#include "codec/json_encoder.h"
#include "codec/json_reader.h"
#include "common/text.h"

namespace todo {
namespace jwt {
namespace {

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

}  // namespace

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

}  // namespace jwt

std::string EncodeClaims(const Claims& claims) {
  std::string out;
  out.reserve(64);  // what GenerateToken writes fits
  out += '{';
  for (const jwt::ClaimField& f : jwt::kClaimFields) {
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

}  // namespace todo
