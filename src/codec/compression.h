// Content-Encoding of answers: gzip and Brotli, compressed as they are
// written. (Request bodies' codings are undone by the server before routing:
// web/content_coding.h.)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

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
