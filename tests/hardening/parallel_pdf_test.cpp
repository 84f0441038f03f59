// Fifty PDF reports asked for over HTTP by sixteen clients at once, each
// under its own name: every answer is a success and every file a whole,
// valid PDF. Sixteen is more than the report threads of most machines, and
// fits the waiting room of the smallest (one CPU: one thread and 32 waiting).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "endpoints/service_fixture.h"
#include "pdf/pdf_tools.h"

namespace todo::testing {
namespace {

TEST(ParallelPdf, FiftyConcurrentReportsAreEachValid) {
  pdftest::ScratchDir dir;
  pdftest::makeLogo(120, 60);
  const uint16_t port = ServiceEnvironment::get().port();
  constexpr int kRequests = 50, kClients = 16;
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      for (int i = next++; i < kRequests; i = next++) {
        // Tables of different lengths, so the files differ in size and pages.
        std::string rows;
        for (int r = 0; r < 10 + i; ++r) {
          rows += (r == 0 ? "" : ",") + std::string("[") + std::to_string(r) + ",\"row " +
                  std::to_string(i) + "\"]";
        }
        std::string body = R"({"header":["N","Text"],"data":[)" + rows + R"(],"fileName":"par-)" +
                           std::to_string(i) + "\"}";
        auto r = request(port, "POST", "/api/report/generate-pdf", body,
                         {{"Content-Type", "application/json"}});
        statuses[i] = r ? r->status : -1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("par-" + std::to_string(i));
    EXPECT_EQ(statuses[i], 200);
    const std::string pdf = "generated_files/par-" + std::to_string(i) + ".pdf";
    pdftest::CommandResult check = pdftest::runShell("qpdf --check '" + pdf + "' 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(pdftest::pdfInfo(pdf, "Pages"), "");
  }
}

}  // namespace
}  // namespace todo::testing
