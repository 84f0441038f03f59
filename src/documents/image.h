// Raster images for the report logo: decoding JPEG, PNG and GIF (recognised
// by their first bytes, never by the file name) and re-encoding as baseline
// JPEG. Every failure is a value; the C decoders' long jumps never leave this
// module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace todo {

// A decoded picture, opaque: colours are already multiplied by their opacity
// (fully transparent pixels are black).
struct Image {
  int width = 0;
  int height = 0;
  // 1: an 8-bit grey source (grey JPEG, grey PNG of 8 bits or fewer without
  // transparency); 3: RGB for everything else.
  int components = 0;
  // Rows top to bottom, width * components bytes each.
  std::vector<std::uint8_t> pixels;
};

// Larger pictures are refused before any pixel memory is taken, so a small
// file that claims enormous dimensions cannot exhaust memory.
inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;

// Decodes JPEG (FF D8), PNG (its 8-byte signature) or GIF (GIF87a/GIF89a;
// the first frame only). Anything else fails with "image: unknown format";
// damaged data fails with the decoder's own message ("jpeg: ...", "png: ...",
// "gif: ...").
Result<Image> decodeImage(std::string_view bytes);

// Encodes as a baseline JPEG with libjpeg's defaults at `quality` (the
// standard example tables scaled to it; one component for a grey image,
// otherwise YCbCr sampled 2x2/1x1/1x1); gives the file's bytes.
Result<std::string> encodeJpeg(const Image& image, int quality);

}  // namespace todo
