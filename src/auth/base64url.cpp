/*
 * Converts bytes to base64url text and back. The encoder turns three bytes into four characters
 * and appends them to the caller's string; the decoder gathers six bits per character and writes
 * three bytes into the caller's buffer after every fourth one. Both rest on one alphabet, whose
 * inverse table is computed at compile time.
 */
#include "auth/base64url.h"

#include <array>
#include <cstdint>

namespace todo::jwt {
namespace {

constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNotBase64 = 0xFF;
// Characters outside the alphabet, "=" among them, keep 0xFF, which no real value (0 to 63) can
// equal.
constexpr std::array<uint8_t, 256> kBase64UrlValue = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64UrlAlphabet[i])] = i;
  return table;
}();

}  // namespace

void appendBase64Url(std::string& out, const unsigned char* data, size_t size) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64UrlAlphabet[v >> 18];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  // A lone last byte is padded with zero bits to two characters: 0x41 gives 16 and 16, so "QQ".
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

bool decodeBase64Url(std::string_view in, unsigned char* out, size_t& outSize) {
  size_t explicitPad = 0;
  while (explicitPad < in.size() && in[in.size() - 1 - explicitPad] == '=') ++explicitPad;
  const size_t impliedPad = (4 - in.size() % 4) % 4;
  // "QQ", "QQ=" and "QQ==" all add up to 2 and pass; five data characters imply 3 and fail. Past
  // this check dataChars % 4 is never 1, so the switch's default means no leftover characters.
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
  // Set on success only; after a failure `out` may already hold some decoded bytes.
  outSize = o;
  return true;
}

}  // namespace todo::jwt
