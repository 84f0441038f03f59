// Fuzz target for the request reader alone: the bytes of one connection,
// read through a buffer of the session's size in reads of varied sizes (the
// first input byte picks them), request after request.
// Checks, beyond "no crash, no leak, no undefined behaviour":
//   - the buffer never holds more than it can, and a full buffer is never
//     left waiting for more (the session would have no room to read into);
//   - a refusal names a 4xx code (or 501, a transfer coding not implemented)
//     and a text; a complete request has a method
//     and a body within the limit;
//   - read in one piece as far as the buffer allows, the same bytes give the
//     same requests and the same refusal as read in small pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"
#include "web/request_reader.h"

namespace {

using todo::web::Context;
using todo::web::RequestReader;

void check(bool ok) {
  if (!ok) std::abort();
}

// What a connection's bytes amounted to: one line per request or refusal.
std::vector<std::string> readAll(std::string_view input, size_t pieceSize) {
  Context ctx;
  RequestReader reader(ctx);
  std::vector<char> buf(RequestReader::kBufferSize);
  size_t len = 0;
  std::vector<std::string> seen;
  for (;;) {
    RequestReader::Progress p = reader.advance(buf.data(), len);
    check(len <= buf.size());
    if (p.step == RequestReader::Step::kRefused) {
      check(((p.code >= 400 && p.code < 500) || p.code == 501) && !p.text.empty());
      seen.push_back("refused " + std::to_string(p.code) + " " + p.text);
      return seen;
    }
    if (p.step == RequestReader::Step::kComplete) {
      check(!ctx.Method().empty());
      check(ctx.Body().size() <= RequestReader::kBodyLimit);
      seen.push_back(std::string(ctx.Method()) + " " + std::string(ctx.Path()) + " " +
                     std::to_string(ctx.Body().size()) + " " + (reader.keepAlive() ? "k" : "c"));
      continue;  // pipelined bytes may hold the next request already
    }
    check(len < buf.size());
    if (input.empty()) return seen;
    const size_t n = std::min({pieceSize, input.size(), buf.size() - len});
    std::memcpy(buf.data() + len, input.data(), n);
    len += n;
    input.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pieceSize = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(readAll(input, pieceSize) == readAll(input, RequestReader::kBufferSize));
  return 0;
}
