// The two report routes over real HTTP: their answers and the files they
// leave in generated_files/ of the working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_fixture.h"
#include "support/run_command.h"
#include "support/server_process.h"

namespace todo::testing {
namespace {

// Drives the report routes through the in-process service and checks each answer together with
// what it leaves on disk. Suite set-up moves the process into a fresh temporary directory before
// starting the service, so relative paths mean the same place to the routes and to the tests. The
// tests share that directory and its logo, which the PDF test moves away for a while.
class Reports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::string dir = makeTempDir("todo-reports");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    mkdir("generated_files", 0755);
    mkdir("uploads", 0755);
    // PDF generation opens ./uploads/logo.jpeg, so a real JPEG has to be there first; without it
    // the route answers 500, as PdfAnswers shows.
    ASSERT_EQ(runCommand({"/usr/bin/python3", "-c",
                          "from PIL import Image; "
                          "Image.new('RGB', (60, 30), (200, 10, 10)).save('uploads/logo.jpeg')"})
                  .status,
              0);
    ServiceEnvironment::get();
  }
};

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(Reports, WorkbookAnswers) {
  // The directory part of fileName is dropped: "dir/book" ends up as generated_files/book.xlsx.
  Call ok = post("/api/report/generate-excel",
                 R"({"header":["a","b"],"data":[[1,"x"],[true,null]],"fileName":"dir/book"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  EXPECT_EQ(ok.body, R"({"message":"Excel file generated successfully! 🎉"})");
  EXPECT_TRUE(exists("generated_files/book.xlsx"));

  Call bad = post("/api/report/generate-excel", R"({"header":[1]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Error decoding JSON request body"})");

  // This body decodes, so the long name fails later, while generating: 500 rather than 400.
  Call tooLong =
      post("/api/report/generate-excel", "{\"fileName\":\"" + std::string(187, 'n') + "\"}");
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_EQ(tooLong.body, R"({"error":"Error generating Excel file"})");
  // A NUL would make the written path differ from the one formed.
  Call nul = post("/api/report/generate-excel", R"({"fileName":"evil\u0000.sh"})");
  EXPECT_EQ(nul.status, 500);
  EXPECT_FALSE(exists("generated_files/evil"));
}

TEST_F(Reports, PdfAnswers) {
  Call ok =
      post("/api/report/generate-pdf", R"({"header":["ID"],"data":[[1],[2]],"fileName":"r"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(
      ok.body,
      R"({"filename":"generated_files/r.pdf","responseCode":1,"responseMessage":"PDF file generated successfully! 🎉"})");
  EXPECT_EQ(readFile("generated_files/r.pdf").substr(0, 8), "%PDF-1.3");

  Call bad = post("/api/report/generate-pdf", "[", "", "application/json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"("responseMessage":"Error decoding JSON request body")"),
            std::string::npos);
  EXPECT_NE(bad.body.find(R"("error":")"), std::string::npos);

  // The logo is put back straight after the request, before the answer is judged, because the
  // other PDF requests need it.
  ASSERT_EQ(rename("uploads/logo.jpeg", "uploads/away.jpeg"), 0);
  Call noLogo = post("/api/report/generate-pdf", R"({"fileName":"nologo"})");
  ASSERT_EQ(rename("uploads/away.jpeg", "uploads/logo.jpeg"), 0);
  EXPECT_EQ(noLogo.status, 500);
  EXPECT_NE(noLogo.body.find(R"("error":"open ./uploads/logo.jpeg: no such file or directory")"),
            std::string::npos)
      << noLogo.body;
  // A failed generation must not leave a partial file behind.
  EXPECT_FALSE(exists("generated_files/nologo.pdf"));
}

}  // namespace
}  // namespace todo::testing
