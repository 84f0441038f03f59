/*
 * Turns JPEG, PNG or GIF bytes into tightly packed 8-bit grey or RGB pixels, and encodes such
 * pixels as JPEG. decodeImage picks a decoder by the leading bytes; the decoder reads straight
 * from the caller's memory, checks the pixel count before it allocates the pixels, and fills the
 * Image that decodeImage owns. Errors in libjpeg and libpng leave by a long jump to the setjmp in
 * the run function, while giflib reports them by return codes; both end as a Status with the
 * format's name in front. Four-component results are reduced to RGB before a decoder returns.
 */
#include "documents/image.h"

#include <gif_lib.h>
#include <png.h>
#include <setjmp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace todo {
namespace {

// --- common ---------------------------------------------------------------

bool tooLarge(std::uint64_t width, std::uint64_t height) {
  // Callers pass dimensions of at most 32 bits, so the 64-bit product cannot overflow. An image of
  // exactly kMaxImagePixels passes.
  return width * height > kMaxImagePixels;
}

// Serves the GIF path. The JPEG and PNG paths format the same words into a char array, because a
// std::string has no place in a frame that calls setjmp.
Status tooLargeFailure(std::string_view prefix, std::uint64_t width, std::uint64_t height) {
  return Status::Failure(std::string(prefix) + "image too large (" + std::to_string(width) + "x" +
                         std::to_string(height) + " pixels)");
}

// Multiplies one 8-bit channel by an 8-bit opacity the way 16-bit colour
// arithmetic does (both widened by 0x101, product over 0xffff, top byte kept),
// so transparent areas come out black and opaque ones unchanged.
std::uint8_t premultiply(std::uint32_t channel, std::uint32_t alpha) {
  // Channel 200 at opacity 128: 51400 * 32896 / 65535 is 25800, and its top byte is 100. The
  // largest product, 65535 * 65535, still fits 32 bits.
  return static_cast<std::uint8_t>((channel * 0x101 * (alpha * 0x101) / 0xffff) >> 8);
}

// --- JPEG -----------------------------------------------------------------

struct JpegError {
  // Must stay the first member: the callbacks get a pointer to pub and cast it back to JpegError.
  jpeg_error_mgr pub;
  jmp_buf jump;
  bool damaged = false;
  // Holds the fatal error, the first damage warning or the size failure, whichever made the decode
  // fail.
  char message[JMSG_LENGTH_MAX] = {};
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg does not expect error_exit to return. The jump is valid only while the function that
  // called setjmp is still running.
  longjmp(err->jump, 1);
}

// libjpeg reports damaged entropy data and a truncated file as warnings and
// fills the missing part with grey; such a file counts as damaged here. Other
// warnings (odd but readable files) pass. Nothing is printed.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
  // Negative levels are warnings; zero and above are trace messages.
  if (level >= 0) return;
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  cinfo->err->num_warnings++;
  int code = cinfo->err->msg_code;
  bool damage = code == JWRN_JPEG_EOF || code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC ||
                code == JWRN_HIT_MARKER;
  // The first damage keeps its message; later ones often only follow from it.
  if (damage && !err->damaged) {
    err->damaged = true;
    (*cinfo->err->format_message)(cinfo, err->message);
  }
}

void installJpegErrors(JpegError* err, j_common_ptr cinfo) {
  // jpeg_std_error fills in every handler, so the two replacements must come after it. The whole
  // must precede the creation of the codec object, which can already report errors.
  cinfo->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = jpegErrorExit;
  err->pub.emit_message = jpegEmitMessage;
}

// The frame that calls setjmp holds only trivially destructible locals, so a
// long jump out of libjpeg skips no destructor; results go through pointers
// into the caller's frame.
bool runJpegDecode(jpeg_decompress_struct* cinfo, JpegError* err, const std::uint8_t* data,
                   unsigned long size, Image* out) {
  installJpegErrors(err, reinterpret_cast<j_common_ptr>(cinfo));
  // Reached a second time, with a non-zero value, when jpegErrorExit jumps. The caller zeroes
  // cinfo, so destroying it works even if its creation failed.
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  // The bytes are not copied and must outlive the decoding.
  jpeg_mem_src(cinfo, data, size);
  jpeg_read_header(cinfo, TRUE);
  // The header is enough for this check, which comes before libjpeg's working buffers and the
  // pixel buffer are allocated.
  if (tooLarge(cinfo->image_width, cinfo->image_height)) {
    std::snprintf(err->message, sizeof err->message, "image too large (%ux%u pixels)",
                  cinfo->image_width, cinfo->image_height);
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // libjpeg turns YCCK into CMYK but neither into RGB, so these files come out with four
  // components and decodeJpeg converts them afterwards.
  bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cmyk) {
    cinfo->out_color_space = JCS_CMYK;
  } else if (cinfo->jpeg_color_space == JCS_GRAYSCALE) {
    cinfo->out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo->out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(cinfo);
  // The output fields are final only after jpeg_start_decompress.
  const std::size_t stride =
      static_cast<std::size_t>(cinfo->output_width) * cinfo->output_components;
  out->width = static_cast<int>(cinfo->output_width);
  out->height = static_cast<int>(cinfo->output_height);
  out->components = cinfo->output_components;
  out->pixels.resize(stride * cinfo->output_height);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
  // row.
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out->pixels.data() + stride * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  // Also reached when damage was merely warned about, so the caller must check err->damaged as
  // well.
  return true;
}

// CMYK JPEGs (as written by Adobe applications, with inverted values when an
// Adobe marker is present) become RGB.
void cmykToRgb(Image& image, bool inverted) {
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = image.pixels[i * 4], m = image.pixels[i * 4 + 1], y = image.pixels[i * 4 + 2],
                  k = image.pixels[i * 4 + 3];
    if (!inverted) {
      // Brings both conventions to the inverted one, where 255 means no ink. Ink 55 with black 127
      // becomes 200 and 128, and the product below gives 200 * 128 / 255 = 100.
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    rgb[i * 3] = static_cast<std::uint8_t>(c * k / 255);
    rgb[i * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
    rgb[i * 3 + 2] = static_cast<std::uint8_t>(y * k / 255);
  }
  // Pixels and components change together: the buffer size must match width * height * components,
  // which encodeJpeg checks.
  image.pixels = std::move(rgb);
  image.components = 3;
}

Status decodeJpeg(std::string_view bytes, Image& out) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  bool ok = runJpegDecode(&cinfo, &err, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &out);
  if (!ok || err.damaged) return Status::Failure(std::string("jpeg: ") + err.message);
  // Destroying cinfo frees libjpeg's memory but leaves its plain fields, so the marker flag can
  // still be read.
  if (out.components == 4) cmykToRgb(out, cinfo.saw_Adobe_marker);
  return Status::Ok();
}

// --- PNG ------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char message[256];
};

void pngRead(png_structp png, png_bytep dest, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Written as a subtraction, which cannot wrap since pos is at most size. png_error does not
  // return, so the copy below runs only when enough bytes are left.
  if (src->size - src->pos < length) png_error(png, "unexpected end of file");
  std::memcpy(dest, src->data + src->pos, length);
  src->pos += length;
}

void pngError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message);
  // libpng requires its error handler not to return; this lands in the setjmp of runPngDecode.
  png_longjmp(png, 1);
}

// A file that only causes warnings decodes normally and nothing is printed.
void pngWarning(png_structp, png_const_charp) {}

// Same rule as runJpegDecode: no destructible locals below setjmp. Pixels come
// out as 8-bit grey (grey sources of 8 bits or fewer without transparency) or
// as 8-bit RGBA.
bool runPngDecode(png_structp png, png_infop info, PngSource* src, Image* out,
                  std::vector<png_bytep>* rows) {
  // Unlike the JPEG function this one frees nothing: decodePng destroys both structs whatever the
  // outcome.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, nullptr, nullptr, nullptr);
  if (tooLarge(width, height)) {
    std::snprintf(src->message, sizeof src->message, "image too large (%ux%u pixels)", width,
                  height);
    return false;
  }
  // Known by now, because png_read_info has read the chunks that precede the pixel data.
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool grey = colorType == PNG_COLOR_TYPE_GRAY && depth <= 8 && !transparency;
  // Keep the high byte of 16-bit samples; no gamma correction, as browsers
  // and most decoders show the stored values.
  png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (transparency) png_set_tRNS_to_alpha(png);
  if (!grey) {
    // Catches grey with alpha, grey with a transparent colour and 16-bit grey. The palette type
    // carries the colour bit and was expanded above.
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) {
      // Sources without any transparency get an opaque fourth byte, so every image that is not
      // plain grey has four channels.
      png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    }
  }
  png_set_interlace_handling(png);
  // Applies the transformations requested above to the row layout, so they must all be set before
  // it.
  png_read_update_info(png, info);
  const int channels = grey ? 1 : 4;
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  // libpng writes whole rows through bare pointers, so a row longer than the stride would run past
  // the buffer. The error jumps to the setjmp above.
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  out->components = channels;
  out->pixels.resize(stride * height);
  rows->resize(height);
  // png_read_image needs all rows at once, as the passes of an interlaced file return to the same
  // rows.
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = out->pixels.data() + stride * y;
  png_read_image(png, rows->data());
  // Reads on to the end chunk, so a file cut off after its pixel data fails too.
  png_read_end(png, nullptr);
  return true;
}

void rgbaToPremultipliedRgb(Image& image) {
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t a = p[i * 4 + 3];
    // Works in place from the front: byte i * 3 + n is written from i * 4 + n, never ahead of what
    // has been read. Pixel 1 reads bytes 4 to 7 and writes 3 to 5, with its alpha fetched
    // beforehand.
    p[i * 3] = premultiply(p[i * 4], a);
    p[i * 3 + 1] = premultiply(p[i * 4 + 1], a);
    p[i * 3 + 2] = premultiply(p[i * 4 + 2], a);
  }
  image.pixels.resize(count * 3);
  image.pixels.shrink_to_fit();
  image.components = 3;
}

Status decodePng(std::string_view bytes, Image& out) {
  PngSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngError, pngWarning);
  if (png == nullptr) return Status::Failure("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Status::Failure("png: out of memory");
  }
  png_set_read_fn(png, &src, pngRead);
  std::vector<png_bytep> rows;
  bool ok = runPngDecode(png, info, &src, &out, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return Status::Failure(std::string("png: ") + src.message);
  if (out.components == 4) rgbaToPremultipliedRgb(out);
  return Status::Ok();
}

// --- GIF ------------------------------------------------------------------

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int gifRead(GifFileType* gif, GifByteType* dest, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Near the end fewer bytes are handed over than asked for, and giflib treats the short count as
  // a read error.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), src->size - src->pos);
  std::memcpy(dest, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

Status gifFailure(int code) {
  // Null for a code giflib does not know, and a std::string must not be built from null.
  const char* text = GifErrorString(code);
  return Status::Failure(std::string("gif: ") + (text != nullptr ? text : "unknown error"));
}

// An extension record, read to its end; a graphics control extension sets
// the transparent colour (-1: none).
Status readGifExtension(GifFileType* gif, int& transparentIndex) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gifFailure(gif->Error);
  // block[0] is the length of the data after it, so at least 4 makes block[4] present. Bit 0 of
  // the flags says whether that index counts. This must be read before the loop below, which
  // replaces the block.
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
    transparentIndex = (block[1] & 0x01) != 0 ? block[4] : -1;
  }
  // A null block marks the end. Stopping earlier would leave the next record read in the middle of
  // this extension.
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gifFailure(gif->Error);
  }
  return Status::Ok();
}

// Reads records up to the first image's descriptor, keeping the
// transparent colour of the graphics extension that comes before it.
Status skipToFirstImage(GifFileType* gif, int& transparentIndex) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gifFailure(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return Status::Failure("gif: no image in file");
    if (type == EXTENSION_RECORD_TYPE) {
      if (Status st = readGifExtension(gif, transparentIndex); !st.ok()) return st;
      continue;
    }
    // Only the record type has been consumed; readFirstGifFrame reads the descriptor itself.
    if (type == IMAGE_DESC_RECORD_TYPE) return Status::Ok();
  }
}

// The colour indices of the image's rows, top to bottom, whether the file
// stores them interlaced or not.
Status readGifRows(GifFileType* gif, std::vector<GifPixelType>& indices, int width, int height) {
  // giflib decodes the lines in the order they are stored, so y only chooses where the next one
  // goes.
  auto readRow = [&](int y) {
    return DGifGetLine(gif, indices.data() + static_cast<std::size_t>(y) * width, width) !=
           GIF_ERROR;
  };
  if (gif->Image.Interlace) {
    // The four interlace passes. With height 10 they fill rows 0 and 8, then 4, then 2 and 6, then
    // 1, 3, 5, 7 and 9: each row once.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < height; y += kStep[pass]) {
        if (!readRow(y)) return gifFailure(gif->Error);
      }
    }
  } else {
    for (int y = 0; y < height; ++y) {
      if (!readRow(y)) return gifFailure(gif->Error);
    }
  }
  return Status::Ok();
}

// Reads records up to the first image and decodes only that frame: later
// frames of an animation are never touched.
Status readFirstGifFrame(GifFileType* gif, Image& out) {
  // Colour indices are unsigned bytes, so -1 matches none of them.
  int transparentIndex = -1;
  if (Status st = skipToFirstImage(gif, transparentIndex); !st.ok()) return st;
  if (DGifGetImageDesc(gif) == GIF_ERROR) return gifFailure(gif->Error);
  // The frame's own size, not that of the logical screen; its offset on the screen is not used.
  const int width = gif->Image.Width, height = gif->Image.Height;
  if (tooLarge(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    return tooLargeFailure("gif: ", width, height);
  }
  // A frame's own colour table takes precedence over the file's shared one.
  const ColorMapObject* map = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
  if (map == nullptr) return Status::Failure("gif: no color table");

  std::vector<GifPixelType> indices(static_cast<std::size_t>(width) * height);
  if (Status st = readGifRows(gif, indices, width, height); !st.ok()) return st;

  out.width = width;
  out.height = height;
  out.components = 3;
  out.pixels.resize(indices.size() * 3);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const int index = indices[i];
    // Black, as premultiplied PNG pixels with zero alpha are. Tested before the range check, so a
    // transparent index may lie beyond the colour table.
    if (index == transparentIndex) {
      out.pixels[i * 3] = out.pixels[i * 3 + 1] = out.pixels[i * 3 + 2] = 0;
      continue;
    }
    // The table may have fewer than 256 entries, so an index has to be checked before the look-up.
    if (index >= map->ColorCount) return Status::Failure("gif: invalid pixel value");
    const GifColorType& c = map->Colors[index];
    out.pixels[i * 3] = c.Red;
    out.pixels[i * 3 + 1] = c.Green;
    out.pixels[i * 3 + 2] = c.Blue;
  }
  return Status::Ok();
}

Status decodeGif(std::string_view bytes, Image& out) {
  GifSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &error);
  if (gif == nullptr) return gifFailure(error);
  // The frame reader returns early in many places; calling it from here leaves a single place that
  // closes the file.
  Status status = readFirstGifFrame(gif, out);
  DGifCloseFile(gif, &error);
  return status;
}

// --- encoding -------------------------------------------------------------

bool runJpegEncode(jpeg_compress_struct* cinfo, JpegError* err, const Image* image, int quality,
                   unsigned char** buffer, unsigned long* size) {
  installJpegErrors(err, reinterpret_cast<j_common_ptr>(cinfo));
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  // Given a null buffer, libjpeg allocates one with malloc and enlarges it as needed; the caller
  // frees it.
  jpeg_mem_dest(cinfo, buffer, size);
  cinfo->image_width = static_cast<JDIMENSION>(image->width);
  cinfo->image_height = static_cast<JDIMENSION>(image->height);
  cinfo->input_components = image->components;
  cinfo->in_color_space = image->components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Derives its settings from in_color_space, so the fields above must be set first, and it would
  // overwrite a quality set earlier.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image->width) * image->components;
  while (cinfo->next_scanline < cinfo->image_height) {
    // The interface takes non-const rows, but compression only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image->pixels.data() + stride * cinfo->next_scanline);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  // Flushes the remaining data and stores the final buffer and length through the caller's
  // pointers.
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

}  // namespace

Result<Image> decodeImage(std::string_view bytes) {
  Image out;
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  Status status;
  // The casts matter where char is signed: byte 0xFF would compare as -1.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8) {
    status = decodeJpeg(bytes, out);
  } else if (bytes.starts_with(kPngSignature)) {
    status = decodePng(bytes, out);
  } else if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
    status = decodeGif(bytes, out);
  } else {
    return Status::Failure("image: unknown format");
  }
  // On failure the Image may be partly filled and is dropped here.
  if (!status.ok()) return status;
  return out;
}

Result<std::string> encodeJpeg(const Image& image, int quality) {
  // The encoder reads rows through bare pointers, so the buffer must have exactly the stated size:
  // 2 x 3 RGB needs 18 bytes.
  if ((image.components != 1 && image.components != 3) ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height *
                                 static_cast<std::size_t>(image.components)) {
    return Status::Failure("jpeg: invalid image");
  }
  jpeg_compress_struct cinfo{};
  JpegError err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = runJpegEncode(&cinfo, &err, &image, quality, &buffer, &size);
  std::string out;
  // The copy must be made before the buffer is freed.
  if (ok) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) return Status::Failure(std::string("jpeg: ") + err.message);
  return out;
}

}  // namespace todo
