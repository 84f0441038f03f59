// Content-Encoding of request bodies: gzip, deflate and Brotli.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

// No body grows past this when decompressed, so a small compressed bomb
// fails to decode instead of taking the memory.
inline constexpr size_t kMaxDecompressedBody = 16 * 1024 * 1024;

// Decodes `body` by the Content-Encoding header: its comma-separated
// codings (letter case ignored, blanks around them allowed) are undone in
// the order they are listed; "gzip", "deflate" (a zlib stream, or a raw
// deflate stream as some clients send) and "br" or "brotli" are known, any
// other coding is left as it is. Gives the decoded body when at least one
// known coding applied, nothing when the body is to be used as it is.
Result<std::optional<std::string>> decodeContentEncoding(std::string_view contentEncoding,
                                                         std::string_view body,
                                                         size_t limit = kMaxDecompressedBody);

}  // namespace todo
