// Content-Encoding of request bodies (gzip, deflate and Brotli), and of
// answers (gzip and Brotli, compressed as they are written).
#pragma once

#include <cstddef>
#include <memory>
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

// An answer body's compressor: the text goes in piece by piece and the
// compressed stream comes out as the coder emits it, so a long answer is
// never held whole uncompressed. gzip at level 5 and Brotli at quality 4
// with a 1 MiB window: well past most of the size gain of slower settings
// (JSON lists shrink 8 to 20 times) at a fraction of their CPU time; the
// coder's own state stays under a few MiB.
class BodyEncoder {
 public:
  enum class Coding { kGzip, kBrotli };
  static Result<std::unique_ptr<BodyEncoder>> Start(Coding coding);
  virtual ~BodyEncoder() = default;

  // Compresses `in`, appending what the coder emits to `out` (often
  // nothing: it keeps a window of input before it emits a block).
  virtual Status write(std::string_view in, std::string& out) = 0;
  // Ends the stream, appending the rest to `out`. Nothing may follow.
  virtual Status finish(std::string& out) = 0;
};

// `body` compressed whole.
Result<std::string> encodeBody(BodyEncoder::Coding coding, std::string_view body);

}  // namespace todo
