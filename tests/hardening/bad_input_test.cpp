// Hostile bodies through real HTTP: compression bombs, deep nesting, huge
// strings and tables, invalid UTF-8. Each gets a clear answer, the server
// keeps serving, the process's peak memory stays bounded, and nothing is
// written outside generated_files/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "endpoints/service_fixture.h"
#include "hardening.h"
#include "pdf/pdf_tools.h"

namespace todo::testing {
namespace {

namespace fs = std::filesystem;

// Every path under the working directory except generated_files/ and the
// logo copy the PDF writer keeps beside it.
std::set<std::string> filesOutsideReports() {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    // Normalising drops the leading "./" that the iterator puts on each path, so
    // "./generated_files/a.pdf" becomes "generated_files/a.pdf" and the prefix and name tests
    // below can match it.
    std::string path = entry.path().lexically_normal().string();
    if (path.rfind("generated_files", 0) == 0 || path == "temp_logo.jpg") continue;
    found.insert(path);
  }
  return found;
}

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pdftest::ScratchDir;
    pdftest::makeLogo(60, 30);
    ServiceEnvironment::get();
  }
  static void TearDownTestSuite() { delete dir_; }

  // Still serving: an authorised listing answers.
  static void expectServing() {
    EXPECT_EQ(post("/api/todos/get-all", "{}", tokenFor(1)).status, 200);
  }

  // A pointer, so that the directory is made in SetUpTestSuite rather than during static
  // initialisation, and is removed in TearDownTestSuite.
  static inline pdftest::ScratchDir* dir_ = nullptr;
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back from reuse, so the peak counts
// every byte a request allocates, not the most it holds at once; a decoder
// that did not stop would still allocate the bomb's 128 MiB.
constexpr long kPeakGrowthBoundKb = 120 * 1024;
#else
constexpr long kPeakGrowthBoundKb = 96 * 1024;
#endif

// 128 MiB of 'a' as a task title, compressed by `compressor` (stdin to stdout).
std::string bomb(const std::string& compressor) {
  // The braces join three outputs into one stream for the compressor: 10 bytes of opening JSON,
  // 134217728 zero bytes that tr turns into 'a', and the 2 closing bytes. The text never passes
  // through this process uncompressed.
  return shellOutput(
      "{ printf '{\"title\":\"'; head -c 134217728 /dev/zero | tr '\\0' a; "
      "printf '\"}'; } | " +
      compressor);
}

TEST_F(BadInput, HostileBodiesGetClearAnswersInBoundedMemory) {
  const std::string token = tokenFor(1);
  std::string deep = R"({"title":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string rows = R"({"header":["a"],"data":[)";
  for (int i = 0; i < 1000000; ++i) rows += i == 0 ? "[]" : ",[]";
  rows += R"(],"fileName":"empty-rows"})";
  std::string bigTitle = R"({"title":")";
  bigTitle += std::string(4 * 1024 * 1024 - bigTitle.size() - 2, 'x') + "\"}";
  const std::string kMissing = R"({"responseCode":0,"responseMessage":"Missing Parameters"})";
  // Decoded, a body passes the same limit as one sent as it is.
  const std::string kTooLarge = "Request Entity Too Large";
  struct Case {
    const char* name;
    std::string path;
    std::string encoding;
    std::string body;
    int status;
    std::string answerHas;  // a part of the answer
  };
  const std::vector<Case> cases = {
      {"gzip bomb", "/api/todos/create", "gzip", bomb("gzip -1 -c"), 413, kTooLarge},
      {"deflate bomb", "/api/todos/create", "deflate",
       bomb("/usr/bin/python3 -c 'import sys,zlib; "
            "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 1))'"),
       413, kTooLarge},
      {"brotli bomb", "/api/todos/create", "br", bomb("brotli -q 1 -c"), 413, kTooLarge},
      {"nested 100000 deep", "/api/todos/create", "", deep, 500, kMissing},
      {"4 MiB string", "/api/todos/create", "", bigTitle, 200,
       R"("responseCode":1,"responseMessage":"Task Created Successfully")"},
      {"1000000 empty rows, workbook", "/api/report/generate-excel", "", rows, 200,
       R"({"message":"Excel file generated successfully! 🎉"})"},
      {"1000000 empty rows, PDF", "/api/report/generate-pdf", "", rows, 200,
       R"({"filename":"generated_files/empty-rows.pdf","responseCode":1,)"},
  };
  const std::set<std::string> before = filesOutsideReports();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), 4u * 1024 * 1024);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    if (!c.encoding.empty()) headers.emplace_back("Content-Encoding", c.encoding);
    resetPeakMemory();
    const long rssBefore = procStatusKb("VmRSS");
    auto start = std::chrono::steady_clock::now();
    auto r = request(ServiceEnvironment::get().port(), "POST", c.path, c.body, headers);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peakGrowthKb = procStatusKb("VmHWM") - rssBefore;
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 300);
    EXPECT_NE(r->body.find(c.answerHas), std::string::npos) << r->body.substr(0, 300);
    // The body in the client and the server, its decoded form, the stored
    // value, the answer and, when the store is slow, the statement log's
    // entry: a few times the 4 MiB a request may carry, and less than an
    // uncapped 128 MiB bomb would take.
    EXPECT_LT(peakGrowthKb, kPeakGrowthBoundKb) << "peak memory grew by " << peakGrowthKb << " kB";
    std::cout << c.name << ": " << seconds << " s, peak +" << peakGrowthKb / 1024 << " MiB\n";
    expectServing();
  }
  EXPECT_EQ(filesOutsideReports(), before);
}

TEST_F(BadInput, InvalidUtf8InEveryTextFieldComesBackAsReplacementCharacters) {
  const std::string token = tokenFor(1);
  // A stray continuation byte, a truncated sequence, an encoded surrogate,
  // an overlong form and a five-byte form.
  const std::string bad[] = {"a\x80z", "b\xC3", "c\xED\xA0\x80z", "d\xC0\xAFz",
                             "e\xF8\x88\x80\x80\x80"};
  // Both conditions matter: valid UTF-8 alone would also hold if the bad bytes had been dropped.
  // The replacement may appear as the JSON escape or as the three raw bytes of U+FFFD.
  auto check = [](const Call& call, const std::string& what) {
    EXPECT_TRUE(validUtf8(call.body)) << what << ": " << call.body;
    bool replaced = call.body.find("\\ufffd") != std::string::npos ||
                    call.body.find("\xEF\xBF\xBD") != std::string::npos;
    EXPECT_TRUE(replaced) << what << ": " << call.body;
  };
  // In the title, "b\xC3" puts an unfinished sequence right before the closing quote, so a decoder
  // that swallowed the next byte would lose the end of the string.
  for (const std::string& text : bad) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Call task = post("/api/todos/create", R"({"title":"ttt)" + text + "\"}", token);
    // Stops the test on failure, because the id in this answer builds the paths of the read and
    // the update.
    ASSERT_EQ(task.status, 200) << task.body;
    check(task, "created task");
    check(post("/api/todos/get/" + jsonField(task.body, "id"), "{}", token), "read task");
    Call updated = post("/api/todos/update/" + jsonField(task.body, "id"),
                        R"({"title":"uuu)" + text + "\"}", token);
    EXPECT_EQ(updated.status, 200) << updated.body;
    check(updated, "updated task");

    // Static, so emails stay distinct even when the test is repeated in one process: the five
    // texts use u1 to u5, and a second run goes on from u6.
    static int n = 0;
    const std::string email = "u" + std::to_string(++n) + text + "@example.com";
    Call user = post("/api/user/create", R"({"first_name":")" + text + R"(","last_name":")" + text +
                                             R"(","email":")" + email + R"(","phone_number":")" +
                                             text + R"(","password":"pw)" + text + "\"}");
    ASSERT_EQ(user.status, 200) << user.body;
    check(user, "created user");
    check(post("/api/user/get/" + jsonField(user.body, "id"), "{}", token), "read user");
    check(post("/api/user/get-all", "{}", token), "all users");
  }
  check(post("/api/todos/get-all", "{}", token), "all tasks");
}

TEST_F(BadInput, ReportNamesThatPointElsewhereStayInsideGeneratedFiles) {
  const std::set<std::string> before = filesOutsideReports();
  // The names are pasted into the JSON unescaped, so they must already be valid there: the fourth
  // reaches the service as ..\..\windows.
  const std::string names[] = {"../escape",
                               "../../escape",
                               "/tmp/faults-absolute",
                               "..\\\\..\\\\windows" /* JSON-escaped backslashes */,
                               "a/../../b",
                               "generated_files/../up"};
  for (const std::string& name : names) {
    for (const char* route : {"/api/report/generate-excel", "/api/report/generate-pdf"}) {
      SCOPED_TRACE(name + " " + route);
      Call c = post(route, R"({"header":["h"],"data":[["v"]],"fileName":")" + name + "\"}");
      EXPECT_EQ(c.status, 200) << c.body;
    }
  }
  EXPECT_EQ(filesOutsideReports(), before);
  // What is left of each name is its last component, with either kind of slash as separator. Six
  // names give five files, since both "escape" forms end alike.
  for (const char* file : {"escape", "faults-absolute", "windows", "b", "up"}) {
    EXPECT_TRUE(fs::exists("generated_files/" + std::string(file) + ".pdf")) << file;
    EXPECT_TRUE(fs::exists("generated_files/" + std::string(file) + ".xlsx")) << file;
  }
  // The listing compared above covers the working directory alone, so targets in /tmp and one
  // level up are looked for directly.
  EXPECT_FALSE(fs::exists("/tmp/faults-absolute.pdf"));
  EXPECT_FALSE(fs::exists("../escape.pdf"));
}

}  // namespace
}  // namespace todo::testing
