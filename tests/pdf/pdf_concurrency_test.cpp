// Reports built at the same time in one process each embed their own logo,
// although they all leave their copy at the same temp_logo.jpg.
#include <gtest/gtest.h>

#include <thread>

#include "documents/image.h"
#include "documents/pdf.h"
#include "pdf/pdf_tools.h"

namespace todo {
namespace {

using namespace pdftest;

TEST(PdfConcurrency, ParallelReportsEachEmbedTheirOwnLogo) {
  ScratchDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  // Distinct colours and sizes, so every logo encodes to different bytes.
  std::vector<std::string> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = "uploads/logo" + std::to_string(t) + ".png";
    makePicture(path, 40 + t * 8, 20 + t * 4, "RGB",
                "(" + std::to_string(30 * t) + ", 90, " + std::to_string(255 - 30 * t) + ")",
                "PNG");
    Result<Image> image = decodeImage(readFile(path));
    ASSERT_TRUE(image.ok());
    Result<std::string> jpeg = encodeJpeg(*image, jpgOptions.quality);
    ASSERT_TRUE(jpeg.ok());
    expected[t] = std::move(jpeg).value();
  }

  std::vector<std::vector<JsonValue>> data;
  for (int i = 0; i < 60; ++i) data.push_back({JsonValue{double(i)}, JsonValue{std::string("x")}});
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string out =
            "generated_files/r" + std::to_string(t) + "_" + std::to_string(round) + ".pdf";
        Status s = GeneratePDF({"N", "T"}, data, out, "uploads/logo" + std::to_string(t) + ".png");
        if (!s.ok()) failures[t] = s.message();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    for (int round = 0; round < kRounds; ++round) {
      const std::string pdf =
          "generated_files/r" + std::to_string(t) + "_" + std::to_string(round) + ".pdf";
      std::vector<std::string> jpegs = embeddedJpegs(pdf);
      ASSERT_EQ(jpegs.size(), 1u) << pdf;
      EXPECT_TRUE(jpegs[0] == expected[t]) << pdf << " embeds another logo";
      EXPECT_EQ(pageCount(pdf), 3) << pdf;
    }
  }
  // The copy on disk is one whole logo, never a mix.
  const std::string copy = readFile("temp_logo.jpg");
  EXPECT_NE(std::find(expected.begin(), expected.end(), copy), expected.end());
}

}  // namespace
}  // namespace todo
