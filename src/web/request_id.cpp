/*
 * Checks or makes the candidate texts for a request's id and copies the chosen one into a
 * RequestId. The helpers work on views, into a header or the caller's buffer; traceIdOf() gives an
 * empty view for a header it rejects, which sends Of() on to generatedRequestId(). The generator's
 * state is per thread, so it needs no lock.
 */
#include "web/request_id.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

namespace todo::web {
namespace {

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool allZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

bool wellFormedRequestId(std::string_view id) {
  // The upper bound also keeps the copy in Of() within text_.
  if (id.empty() || id.size() > RequestId::kMaxSize) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

std::string_view traceIdOf(std::string_view header) {
  // version "-" trace-id "-" parent-id "-" flags
  constexpr size_t kLength = 2 + 1 + 32 + 1 + 16 + 1 + 2;
  // At least 55 characters, so the fixed offsets below are in range: dashes at 2, 35 and 52, the
  // trace id at 3 to 34.
  if (header.size() < kLength) return {};
  const std::string_view version = header.substr(0, 2);
  const std::string_view traceId = header.substr(3, 32);
  const std::string_view parentId = header.substr(36, 16);
  const std::string_view flags = header.substr(53, 2);
  if (header[2] != '-' || header[35] != '-' || header[52] != '-') return {};
  if (!isLowerHex(version) || !isLowerHex(traceId) || !isLowerHex(parentId) || !isLowerHex(flags)) {
    return {};
  }
  if (version == "ff" || allZeros(traceId) || allZeros(parentId)) return {};
  // Version 00 is exactly this; a later version may append fields.
  if (header.size() > kLength && (version == "00" || header[kLength] != '-')) return {};
  return traceId;
}

// Unique enough to find one line among a day's, not a secret: splitmix64
// from a seed per thread.
std::string_view generatedRequestId(char (&buffer)[32]) {
  thread_local uint64_t state = [] {
    std::random_device seed;
    return (uint64_t{seed()} << 32) ^ seed();
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  for (int half = 0; half < 2; ++half) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Highest four bits first: i = 0 shifts by 60, i = 15 by 0. The second half fills buffer[16]
    // to buffer[31].
    for (int i = 0; i < 16; ++i) buffer[half * 16 + i] = kHex[(z >> (60 - 4 * i)) & 15];
  }
  return {buffer, sizeof buffer};
}

RequestId RequestId::Of(const Context& ctx, bool headRead) {
  std::string_view id;
  if (headRead) {
    id = ctx.Get("X-Request-Id");
    // An empty value fails the check too, so it also falls back to traceparent.
    if (!wellFormedRequestId(id)) id = traceIdOf(ctx.Get("traceparent"));
  }
  char generated[32];
  if (id.empty()) id = generatedRequestId(generated);
  RequestId out;
  // Copied before returning, since id may point into the local generated buffer.
  std::memcpy(out.text_, id.data(), id.size());
  out.size_ = id.size();
  return out;
}

}  // namespace todo::web
