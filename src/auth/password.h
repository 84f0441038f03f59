// Password hashing with bcrypt, and the SHA-256 digest kept of issued tokens.
//
// Every function is safe to call from many threads at once: each call works
// in its own state. bcrypt at cost 10 takes tens of milliseconds, so callers
// on an event loop should run hashPassword/verifyPassword off it.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// bcrypt (version 2a, cost 10) of `password` with 16 fresh random salt
// bytes: the 60-character "$2a$10$..." text, or the failure. Refuses, rather than silently
// shortening, a password longer than kMaxPasswordBytes or one holding a NUL byte (bcrypt stops
// reading at a NUL, so "ab\0cd" would otherwise be stored as "ab").
Result<std::string> hashPassword(std::string_view password);

// Whether `password` matches the stored bcrypt hash ($2a$, $2b$ or $2y$, cost
// 04..31). Only the first kMaxPasswordBytes of `password` take part, as with
// every bcrypt; a NUL among them never matches. A stored value that is not
// shaped like a bcrypt hash never matches. The final comparison takes the
// same time wherever the hashes differ.
bool verifyPassword(std::string_view storedHash, std::string_view password);

// SHA-256 of `data` as 64 lowercase hexadecimal characters (empty only if
// OpenSSL itself fails).
std::string sha256Hex(std::string_view data);

}  // namespace todo
