// The logo: formats recognised by content, re-encoding as baseline JPEG,
// placement, and the failures that stop a report before its file is written.
#include <gtest/gtest.h>

#include <regex>

#include "documents/image.h"
#include "documents/pdf.h"
#include "pdf/pdf_tools.h"

namespace todo {
namespace {

using namespace pdftest;

class PdfLogo : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// One row of `pdfimages -list` after its two header lines.
std::vector<std::string> imageRows(const std::string& pdf) {
  // The path goes into the shell command unquoted, so callers pass names without spaces or shell
  // characters.
  std::istringstream lines(runShell("pdfimages -list " + pdf).out);
  std::vector<std::string> rows;
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    // A PDF without pictures prints only the two header lines and gives an empty vector.
    if (n++ >= 2) rows.push_back(line);
  }
  return rows;
}

// The placement "w 0 0 h x y cm" of the logo, converted to millimetres from
// the top-left corner: {x, y, w, h}.
std::vector<double> logoPlacement(const std::string& pdf) {
  std::string content = uncompressedContent(pdf);
  std::smatch m;
  // Only a matrix without rotation, skew or negative numbers matches, and the search takes the
  // first one in the rewritten file.
  static const std::regex kCm(R"(([0-9.]+) 0 0 ([0-9.]+) ([0-9.]+) ([0-9.]+) cm)");
  // An empty result means no placement was found, so callers check the size before they index.
  if (!std::regex_search(content, m, kCm)) return {};
  double w = ptToMm(std::stod(m[1])), h = ptToMm(std::stod(m[2]));
  double x = ptToMm(std::stod(m[3])), bottom = ptToMm(std::stod(m[4]));
  // PDF measures from the bottom edge. A logo 15 mm high whose top is 10 mm down has its bottom at
  // page height minus 25, and this subtraction gives the 10 back.
  return {x, kPdfPageHeight - bottom - h, w, h};
}

// Mean colour of a box of the embedded picture, as "r g b".
std::vector<int> meanColour(const std::string& jpegPath, int x0, int y0, int x1, int y1) {
  // The right and lower bounds of the crop are exclusive. Converting to RGB first makes a grey
  // picture give three equal channels, so grey and colour cases share one comparison.
  std::string out =
      python("from PIL import Image\nim = Image.open('" + jpegPath + "').convert('RGB').crop((" +
             std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(x1) + "," +
             std::to_string(y1) +
             "))\nimport statistics\n"
             "print(*[round(statistics.mean(b.getdata())) for b in im.split()])\n");
  std::istringstream in(out);
  std::vector<int> rgb(3, -1);
  in >> rgb[0] >> rgb[1] >> rgb[2];
  return rgb;
}

TEST_F(PdfLogo, FormatsAreRecognisedByContentAndReencoded) {
  struct Case {
    const char* name;
    const char* make;    // Python writing uploads/logo.jpeg
    const char* colour;  // pdfimages colour column
    int width, height;
    std::vector<int> left;  // mean colour of the left quarter, right quarter
    std::vector<int> right;
  };
  // The name ends in .jpeg in every case, so the extension cannot be what selects the decoder.
  // Alpha is blended onto black: at alpha 128 a channel of 200 becomes 200 * 128 / 255, about 100,
  // and 50 becomes about 25. The 16-bit value 90 * 257 has 90 in both bytes, so it comes down to
  // 90 in 8 bits; unlike the 8-bit greys it is expected as rgb.
  const Case cases[] = {
      {"rgb jpeg",
       "Image.new('RGB', (600, 300), (200, 30, 30)).save(p, 'JPEG')",
       "rgb",
       600,
       300,
       {200, 30, 30},
       {200, 30, 30}},
      // Transparent left half turns black; the opaque right half keeps its colour.
      {"png with alpha",
       "im = Image.new('RGBA', (40, 20), (0, 0, 255, 0))\n"
       "im.paste((255, 0, 0, 255), (20, 0, 40, 20))\nim.save(p, 'PNG')",
       "rgb",
       40,
       20,
       {0, 0, 0},
       {255, 0, 0}},
      {"half-transparent png",
       "Image.new('RGBA', (40, 20), (200, 100, 50, 128)).save(p, 'PNG')",
       "rgb",
       40,
       20,
       {100, 50, 25},
       {100, 50, 25}},
      {"palette png",
       "Image.new('RGB', (40, 20), (0, 128, 0)).convert('P', palette=Image.ADAPTIVE).save(p, "
       "'PNG')",
       "rgb",
       40,
       20,
       {0, 128, 0},
       {0, 128, 0}},
      // Only the first frame of an animation counts.
      {"animated gif",
       "a = Image.new('RGB', (40, 20), (255, 0, 0)).convert('P')\n"
       "b = Image.new('RGB', (40, 20), (0, 0, 255)).convert('P')\n"
       "a.save(p, 'GIF', save_all=True, append_images=[b], duration=100, loop=0)",
       "rgb",
       40,
       20,
       {255, 0, 0},
       {255, 0, 0}},
      {"grey jpeg",
       "Image.new('L', (64, 32), 90).save(p, 'JPEG')",
       "gray",
       64,
       32,
       {90, 90, 90},
       {90, 90, 90}},
      {"grey png",
       "Image.new('L', (64, 32), 90).save(p, 'PNG')",
       "gray",
       64,
       32,
       {90, 90, 90},
       {90, 90, 90}},
      {"16-bit grey png",
       "Image.new('I;16', (64, 32), 90 * 257).save(p, 'PNG')",
       "rgb",
       64,
       32,
       {90, 90, 90},
       {90, 90, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    python(std::string("from PIL import Image\np = 'uploads/logo.jpeg'\n") + c.make + "\n");
    const std::string pdf = "generated_files/logo.pdf";
    // Without this, the checks below could read the PDF of the previous case.
    fs::remove(pdf);
    Status s = GeneratePDF({}, {}, pdf);
    ASSERT_TRUE(s.ok()) << s.message();
    // qpdf also exits with a nonzero status for mere warnings, so the file has to pass without
    // any.
    EXPECT_EQ(runShell("qpdf --check " + pdf + " >/dev/null").status, 0);

    std::vector<std::string> rows = imageRows(pdf);
    // pdfimages lists a soft mask as a row of its own, so one row also shows that transparency was
    // flattened into the picture.
    ASSERT_EQ(rows.size(), 1u);
    std::istringstream fields(rows[0]);
    std::string page, num, type, width, height, colour, comp, bpc, enc;
    // The columns are read by position; page, num, type, comp and bpc are taken only to reach the
    // ones compared.
    fields >> page >> num >> type >> width >> height >> colour >> comp >> bpc >> enc;
    EXPECT_EQ(width, std::to_string(c.width));
    EXPECT_EQ(height, std::to_string(c.height));
    EXPECT_EQ(colour, c.colour);
    EXPECT_EQ(enc, "jpeg");

    // The file embeds exactly the JPEG left on disk.
    std::vector<std::string> jpegs = embeddedJpegs(pdf);
    // The extraction directory is shared by all cases, but a single picture gets the same file
    // name each time and is overwritten, so the count stays at one.
    ASSERT_EQ(jpegs.size(), 1u);
    EXPECT_EQ(jpegs[0], readFile("temp_logo.jpg"));

    // For a width of 40 the boxes cover columns 0 to 9 and 30 to 39, away from the colour edge at
    // 20, where JPEG blocks mix both halves.
    const int q = c.width / 4;
    std::vector<int> left = meanColour("temp_logo.jpg", 0, 0, q, c.height);
    std::vector<int> right = meanColour("temp_logo.jpg", c.width - q, 0, c.width, c.height);
    for (int k = 0; k < 3; ++k) {
      // JPEG is lossy, so each mean may be off by up to 6 levels.
      EXPECT_NEAR(left[k], c.left[k], 6) << "left channel " << k;
      EXPECT_NEAR(right[k], c.right[k], 6) << "right channel " << k;
    }
  }
}

// Each table entry is halved with rounding and kept within 1 to 255: 16 gives (800 + 50) / 100 = 8
// and 11 gives 600 / 100 = 6. Python prints all properties on one line, so a single comparison
// covers them and a failure shows every value.
TEST_F(PdfLogo, EncodedAsBaselineQuality75WithTheStandardTables) {
  // The source is a PNG despite its name, so the JPEG tables found later come from the encoder and
  // not from the input.
  makePicture("uploads/logo.jpeg", 64, 48, "RGB", "(10, 120, 240)", "PNG");
  ASSERT_TRUE(GeneratePDF({}, {}, "generated_files/q.pdf").ok());
  // ITU-T T.81 Annex K example tables, scaled to 50 % as quality 75 asks.
  std::string verdict = python(R"(
from PIL import Image, JpegImagePlugin
lum = [16,11,10,16,24,40,51,61, 12,12,14,19,26,58,60,55, 14,13,16,24,40,57,69,56,
       14,17,22,29,51,87,80,62, 18,22,37,56,68,109,103,77, 24,35,55,64,81,104,113,92,
       49,64,78,87,103,121,120,101, 72,92,95,98,112,100,103,99]
chrom = [17,18,24,47,99,99,99,99, 18,21,26,66,99,99,99,99, 24,26,56,99,99,99,99,99,
         47,66,99,99,99,99,99,99] + [99] * 32
scale = lambda t: [min(255, max(1, (q * 50 + 50) // 100)) for q in t]
im = Image.open('temp_logo.jpg')
q = im.quantization
print(q[0] == scale(lum), q[1] == scale(chrom), len(q), JpegImagePlugin.get_sampling(im),
      'progressive' in im.info, im.mode, len(im.layer))
)");
  // Two tables; 2x2 luminance sampling with 1x1 chrominance (code 2); baseline.
  EXPECT_EQ(verdict, "True True 2 2 False RGB 3\n");

  // A grey picture has no chrominance, so one table and one component are expected.
  makePicture("uploads/logo.jpeg", 64, 48, "L", "77", "PNG");
  ASSERT_TRUE(GeneratePDF({}, {}, "generated_files/g.pdf").ok());
  verdict = python(
      "from PIL import Image\nim = Image.open('temp_logo.jpg')\n"
      "print(len(im.quantization), im.mode, len(im.layer))\n");
  EXPECT_EQ(verdict, "1 L 1\n");
}

TEST_F(PdfLogo, PlacedAtTenTenThirtyWideKeepingTheAspectRatio) {
  // The height follows from the fixed width: 30 * 300 / 600 = 15 and 30 * 600 / 300 = 60.
  for (auto [w, h, height] : {std::tuple{600, 300, 15.0}, std::tuple{300, 600, 60.0}}) {
    makeLogo(w, h);
    const std::string pdf = "generated_files/p.pdf";
    ASSERT_TRUE(GeneratePDF({"A"}, {}, pdf).ok());
    std::vector<double> placed = logoPlacement(pdf);
    ASSERT_EQ(placed.size(), 4u);
    EXPECT_NEAR(placed[0], 10, 1e-4);
    EXPECT_NEAR(placed[1], 10, 1e-4);
    EXPECT_NEAR(placed[2], 30, 1e-4);
    EXPECT_NEAR(placed[3], height, 1e-4);
  }
}

TEST_F(PdfLogo, BadLogosFailBeforeAnyFileIsWritten) {
  struct Case {
    const char* name;
    const char* make;  // Python writing uploads/logo.jpeg; empty: no logo
    const char* message;
  };
  // The messages are prefixes, since the decoders' own detail may follow "png: " or "jpeg: ". A
  // directory can be opened for reading and fails only when read, hence "read" there and "open"
  // for the missing file.
  const Case cases[] = {
      {"missing", "", "open ./uploads/logo.jpeg: no such file or directory"},
      {"bmp", "Image.new('RGB', (8, 8)).save(p, 'BMP')", "image: unknown format"},
      {"empty file", "open(p, 'wb').close()", "image: unknown format"},
      {"directory", "import os\nos.mkdir(p)", "read ./uploads/logo.jpeg: is a directory"},
      {"truncated png",
       "import io\nb = io.BytesIO()\nImage.new('RGB', (64, 64), (1, 2, 3)).save(b, 'PNG')\n"
       "open(p, 'wb').write(b.getvalue()[:60])",
       "png: "},
      {"truncated jpeg",
       "import io\nb = io.BytesIO()\nImage.effect_noise((64, 64), 50).save(b, 'JPEG')\n"
       "open(p, 'wb').write(b.getvalue()[:400])",
       "jpeg: "},
      {"gif header only", "open(p, 'wb').write(b'GIF89a')", "gif: "},
      // A tiny file claiming 100000 x 100000 pixels is refused before decoding.
      {"png bomb",
       "import struct, zlib\n"
       "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', "
       "zlib.crc32(t + d))\n"
       "ihdr = struct.pack('>IIBBBBB', 100000, 100000, 8, 2, 0, 0, 0)\n"
       "open(p, 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + "
       "chunk(b'IDAT', zlib.compress(b'')) + chunk(b'IEND', b''))",
       "png: image too large (100000x100000 pixels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory case leaves a directory under this name, and remove_all clears a file, a
    // directory or nothing alike.
    fs::remove_all("uploads/logo.jpeg");
    if (*c.make != '\0') {
      python(std::string("from PIL import Image\np = 'uploads/logo.jpeg'\n") + c.make + "\n");
    }
    Status s = GeneratePDF({"A"}, {{JsonValue{1.0}}}, "generated_files/bad.pdf");
    ASSERT_FALSE(s.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.message().rfind(c.message, 0), 0u) << s.message();
    EXPECT_FALSE(fs::exists("generated_files/bad.pdf"));
    // No case in this test succeeds, so a copy found here would have been written by the failing
    // call.
    EXPECT_FALSE(fs::exists("temp_logo.jpg"));
  }
}

TEST_F(PdfLogo, OutputAndCopyFailuresNameTheirFile) {
  makeLogo();
  // This removes only an empty directory, which it still is at this point.
  fs::remove("generated_files");
  Status s = GeneratePDF({}, {}, "generated_files/x.pdf");
  EXPECT_EQ(s.message(), "open generated_files/x.pdf: no such file or directory");
  // The copy exists although the report failed: the logo is written before the output file is
  // opened.
  EXPECT_TRUE(fs::exists("temp_logo.jpg"));
  EXPECT_FALSE(fs::exists("generated_files"));

  fs::create_directory("generated_files");
  fs::remove("temp_logo.jpg");
  // A directory in the place of the copy makes writing it fail. The file from the first call has
  // to go first, or the directory could not be created.
  fs::create_directory("temp_logo.jpg");
  s = GeneratePDF({}, {}, "generated_files/x.pdf");
  EXPECT_EQ(s.message().rfind("open temp_logo.jpg: ", 0), 0u) << s.message();
  EXPECT_FALSE(fs::exists("generated_files/x.pdf"));
  // No stray temporary copies are left beside it.
  int entries = 0;
  // The iterator leaves out "." and "..", and the Python scripts live in /tmp, so neither adds to
  // the count.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++entries;
  EXPECT_EQ(entries, 3);  // uploads, generated_files, temp_logo.jpg
}

TEST(Image, GifBombAndUnknownBytesAreRefused) {
  // Logical screen and frame of 65535 x 65535 in a few bytes.
  static const char kGif[] =
      "GIF89a\xff\xff\xff\xff\x00\x00\x00"
      ",\x00\x00\x00\x00\xff\xff\xff\xff\x00\x02\x02\x44\x01\x00;";
  // The data contains zero bytes, so the length comes from the array size less its terminator; a
  // plain C string conversion would stop at the first zero.
  std::string gif(kGif, sizeof kGif - 1);
  EXPECT_EQ(decodeImage(gif).status().message(), "gif: image too large (65535x65535 pixels)");
  EXPECT_EQ(decodeImage("BM\x00\x00").status().message(), "image: unknown format");
  // The first byte of a JPEG marker alone does not select the JPEG decoder, so the general message
  // appears.
  EXPECT_EQ(decodeImage("\xff").status().message(), "image: unknown format");
}

}  // namespace
}  // namespace todo
