// GeneratePDF on a generated task table: wall and CPU time per run and peak
// RSS. Also writes the same table as HTML for the reference writer that
// pdf_run measures beside it.
//   pdf_bench ROWS        (run inside a directory holding uploads/logo.jpeg
//                          and generated_files/)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "documents/pdf.h"
#include "documents/text_form.h"
#include "support/process_stats.h"

namespace {

using todo::JsonValue;

using todo::bench::procStatusKb;

// Adds up the CPU time of all threads of the process, so only the difference of two readings means
// anything. Time spent waiting or given to other processes is left out, which is why it is
// reported beside the wall time.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// id, title, completed, created, owner: what a task listing looks like.
std::vector<std::vector<JsonValue>> makeTable(int rows) {
  static const char* kTitles[] = {"Buy milk", "Write the quarterly report", "Call the plumber",
                                  "Review pull request", "Book flights"};
  std::vector<std::vector<JsonValue>> data;
  // Reserving the outer vector avoids regrowth, whose freed blocks could otherwise count towards
  // the table's RSS.
  data.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    char date[32];
    // The day stays within 1 to 28 so that the date exists in each month. Row 30 gives month 7,
    // day 3 and minute 30: "2024-07-03T10:30:00Z".
    std::snprintf(date, sizeof date, "2024-%02d-%02dT10:%02d:00Z", i % 12 + 1, i % 28 + 1, i % 60);
    // Every cell follows from the row index, so runs with the same ROWS measure the same table.
    // Index 6 gives ID 7, "Write the quarterly report #6", true and user6.
    data.push_back({JsonValue{static_cast<double>(i + 1)},
                    JsonValue{std::string(kTitles[i % 5]) + " #" + std::to_string(i)},
                    JsonValue{i % 3 == 0}, JsonValue{std::string(date)},
                    JsonValue{"user" + std::to_string(i % 97) + "@example.com"}});
  }
  return data;
}

// Cells go out as textForm returns them, with no escaping here, so the table has to be free of
// markup characters.
void writeHtml(const std::vector<std::string>& headers,
               const std::vector<std::vector<JsonValue>>& data, const std::string& path) {
  std::ofstream out(path);
  out << "<html><head><meta charset=\"utf-8\"></head><body><h3 align=\"center\">List of "
         "Tasks</h3>\n<table border=\"1\" cellspacing=\"0\"><tr>";
  for (const std::string& h : headers) out << "<th>" << h << "</th>";
  out << "</tr>\n";
  for (const auto& row : data) {
    out << "<tr>";
    for (const JsonValue& v : row) out << "<td>" << todo::textForm(v) << "</td>";
    out << "</tr>\n";
  }
  out << "</table></body></html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::vector<std::string> headers = {"ID", "Title", "Completed", "CreatedAt", "Owner"};
  const std::string out = "generated_files/bench.pdf";

  // RSS is read on both sides of makeTable; the difference is the table's footprint, so nothing
  // else should allocate in between.
  long base = procStatusKb("VmRSS");
  auto data = makeTable(rows);
  long withTable = procStatusKb("VmRSS");
  writeHtml(headers, data, "table.html");

  // An odd count makes walls[kRuns / 2], index 3 of the sorted seven, the true median.
  constexpr int kRuns = 7;
  std::vector<double> walls, cpus;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    todo::Status s = todo::GeneratePDF(headers, data, out);
    walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpus.push_back(cpuSeconds() - c0);
    if (!s.ok()) {
      std::fprintf(stderr, "GeneratePDF: %s\n", s.message().c_str());
      return 1;
    }
  }
  // Wall and CPU times are sorted separately, so the two best figures may come from different
  // runs.
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  // VmHWM never falls during normal running, so one reading here covers the peak of all the runs.
  long peak = procStatusKb("VmHWM");
  // Opened at the end, so tellg() below gives the file size.
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  std::printf(
      "GeneratePDF          rows=%d cols=5  of %d runs: best %.1f ms wall (median %.1f), best "
      "%.1f ms CPU (median %.1f)  file %ld kB  table %ld kB  peak RSS over table +%ld kB  "
      "peak RSS %ld kB\n",
      rows, kRuns, walls[0] * 1000, walls[kRuns / 2] * 1000, cpus[0] * 1000, cpus[kRuns / 2] * 1000,
      static_cast<long>(f.tellg()) / 1024, withTable - base, peak - withTable, peak);
  return 0;
}
