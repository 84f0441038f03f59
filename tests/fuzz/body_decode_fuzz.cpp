// Fuzz target for request body decoding (every body format, every content
// coding) into a task, a user and the report request.
// Input: one byte picks the Content-Type, one the Content-Encoding, the rest
// is the body. Checks, beyond "no crash":
//   - a failure always carries a text;
//   - a body sent gzip-, deflate- or Brotli-compressed (as the fuzzer's bytes,
//     compressed here) decodes exactly as the plain body does;
#include <brotli/encode.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/api_request.h"
#include "codec/body.h"
#include "models/todo.h"
#include "models/user.h"
#include "web/content_coding.h"
#include "web/request_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kTypes[] = {
    "application/json",
    "application/vnd.api+json; charset=utf-8",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=XyZ",
    "multipart/form-data; boundary=\"a b\"",
    "multipart/form-data",
    "text/xml",
    "application/xml; charset=utf-8",
    "TEXT/JSON",
    "text/plain",
    "",
};
constexpr std::string_view kEncodings[] = {"",   "identity", "gzip",     "deflate",
                                           "br", "gzip, br", "x-unknown"};

// zlib (windowBits 15) or gzip (31) framing.
std::string zlibCompress(std::string_view in, int windowBits) {
  z_stream z{};
  check(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotliCompress(std::string_view in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  check(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                              reinterpret_cast<const uint8_t*>(in.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) == BROTLI_TRUE);
  out.resize(size);
  return out;
}

bool same(const todo::ToDo& a, const todo::ToDo& b) {
  return a.ID == b.ID && a.Title == b.Title && a.Completed == b.Completed &&
         a.CreatedAt == b.CreatedAt && a.UpdatedAt == b.UpdatedAt;
}

bool same(const todo::APIRequest& a, const todo::APIRequest& b) {
  return a.Headers == b.Headers && a.FileName == b.FileName && a.Data.size() == b.Data.size();
}

struct Outcome {
  todo::Status toDoStatus, userStatus, requestStatus;
  todo::ToDo toDo;
  todo::APIRequest request;
};

// The body's content codings undone as the server does before routing, then
// the body decoded as each record.
Outcome decodeAll(std::string_view type, std::string_view encoding, std::string_view coded) {
  Outcome o;
  o.toDo.ID = 77;
  o.toDo.Title = "before";
  todo::web::DecodedBody undone =
      todo::web::decodeContent(encoding, std::string(coded), todo::web::RequestReader::kBodyLimit);
  if (undone.step != todo::web::ContentDecoder::Step::kDone) {
    check(!undone.failure.empty());
    o.toDoStatus = o.userStatus = o.requestStatus = todo::Status::Failure(undone.failure);
    return o;
  }
  const std::string_view body = undone.body;
  o.toDoStatus = todo::decodeBody(type, body, o.toDo);
  todo::User user;
  o.userStatus = todo::decodeBody(type, body, user);
  o.requestStatus = todo::decodeBody(type, body, o.request);
  for (const todo::Status* s : {&o.toDoStatus, &o.userStatus, &o.requestStatus}) {
    check(s->ok() || !s->message().empty());
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view type = kTypes[data[0] % std::size(kTypes)];
  std::string_view encoding = kEncodings[data[1] % std::size(kEncodings)];
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  // The body as it stands, under the chosen coding (mostly a decompression
  // failure for gzip/br, which must be a clean failure).
  decodeAll(type, encoding, body);

  // The body compressed by a real encoder must decode as the plain one.
  Outcome plain = decodeAll(type, "", body);
  if (todo::bodyFormatOf(type) == todo::BodyFormat::kUnsupported) return 0;
  std::string coded;
  switch (data[1] % 3) {
    case 0:
      coded = zlibCompress(body, 31), encoding = "gzip";
      break;
    case 1:
      coded = zlibCompress(body, 15), encoding = "deflate";
      break;
    default:
      coded = brotliCompress(body), encoding = "br";
      break;
  }
  Outcome viaCoding = decodeAll(type, encoding, coded);
  check(plain.toDoStatus.ok() == viaCoding.toDoStatus.ok());
  check(plain.toDoStatus.message() == viaCoding.toDoStatus.message());
  check(plain.userStatus.message() == viaCoding.userStatus.message());
  check(plain.requestStatus.message() == viaCoding.requestStatus.message());
  check(same(plain.toDo, viaCoding.toDo));
  check(same(plain.request, viaCoding.request));
  return 0;
}
