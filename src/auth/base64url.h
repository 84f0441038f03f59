// base64url (RFC 4648, section 5) as the three pieces of a token use it:
// written without "=" padding, read with or without it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace todo::jwt {

// Appends base64url of `data` without "=" padding.
void appendBase64Url(std::string& out, const unsigned char* data, size_t size);
void appendBase64Url(std::string& out, std::string_view text);

// Upper bound of the decoded size of `size` base64 characters.
constexpr size_t decodedCapacity(size_t size) { return (size + 3) / 4 * 3; }

// Decodes a token piece. Issuers differ on padding, so a piece is taken as if
// "=" were appended up to a multiple of 4 characters; "=" may only end the
// last group, which then holds 2 or 3 data characters. Bits of the last
// character beyond the last whole byte are ignored. `out` must hold
// decodedCapacity(in.size()) bytes. Returns false for anything else.
bool decodeBase64Url(std::string_view in, unsigned char* out, size_t& outSize);

}  // namespace todo::jwt
