// Bodies in the content codings the server reads, made with the libraries'
// encoders, for tests and benchmarks.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace todo::testing {

// zlib's deflate with the given window bits: 15 zlib, -15 raw, 31 gzip.
inline std::string deflateWith(std::string_view in, int windowBits, int repeat = 1) {
  // Compresses `in` `repeat` times over as one stream, so a small input can stand for a very large
  // body without that body being held in memory.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, windowBits, 8, Z_RLE), Z_OK);
  std::string out;
  char buf[1 << 16];
  for (int i = 0; i < repeat; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // Z_FINISH goes with the last round alone, as it ends the stream. `repeat` must be at least 1,
    // or the stream is never finished.
    const int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // One call may fill the 65536-byte buffer before it is done. Earlier rounds stop once their
    // input is used up, the last one at Z_STREAM_END, when the trailer is out too.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return out;
}

inline std::string brotli(std::string_view in, int repeat = 1) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 1);
  std::string out;
  uint8_t buf[1 << 16];
  for (int i = 0; i < repeat; ++i) {
    const bool last = i + 1 == repeat;
    size_t availIn = in.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    // Also loops while the encoder holds output that did not fit into buf, and in the last round
    // until it reports the stream finished.
    do {
      size_t availOut = sizeof buf;
      uint8_t* nextOut = buf;
      BrotliEncoderCompressStream(s, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                  &availIn, &nextIn, &availOut, &nextOut, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
    } while (availIn > 0 || BrotliEncoderHasMoreOutput(s) || (last && !BrotliEncoderIsFinished(s)));
  }
  BrotliEncoderDestroyInstance(s);
  return out;
}

}  // namespace todo::testing
