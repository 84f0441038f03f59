// GenerateExcel on a generated table of mixed values: wall time per run and
// memory, as peak RSS growth while writing against the table's own footprint.
//   xlsx_bench ROWS OUTDIR
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "documents/text_form.h"
#include "documents/xlsx.h"
#include "support/process_stats.h"

namespace {

using todo::JsonValue;

using todo::bench::procStatusKb;

// The same table the Python side builds (xlsx_openpyxl.py): id, name,
// e-mail, score, active, created, tags (a list), note (null every third row).
std::vector<std::vector<JsonValue>> makeTable(int rows) {
  static const char* kNotes[] = {"call back", "done", "waiting for review", "urgent"};
  std::vector<std::vector<JsonValue>> data;
  data.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    std::vector<JsonValue> row;
    row.reserve(8);
    row.push_back(JsonValue{static_cast<double>(i + 1)});
    row.push_back(JsonValue{"user " + std::to_string(i)});
    row.push_back(JsonValue{"user" + std::to_string(i) + "@example.com"});
    row.push_back(JsonValue{(i % 1000) / 8.0 + 0.1});
    row.push_back(JsonValue{i % 2 == 0});
    char date[32];
    std::snprintf(date, sizeof date, "2024-%02d-%02dT10:%02d:00Z", i % 12 + 1, i % 28 + 1, i % 60);
    row.push_back(JsonValue{std::string(date)});
    row.push_back(JsonValue{JsonValue::Array{JsonValue{std::string("t") + std::to_string(i % 7)},
                                             JsonValue{static_cast<double>(i % 3)}}});
    row.push_back(i % 3 == 0 ? JsonValue{} : JsonValue{std::string(kNotes[i % 4])});
    data.push_back(std::move(row));
  }
  return data;
}

// The machine is shared: CPU time is steadier than wall time under load.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string out = std::string(argc > 2 ? argv[2] : "/tmp") + "/bench-cpp.xlsx";
  std::vector<std::string> headers = {"id",     "name",    "email", "score",
                                      "active", "created", "tags",  "note"};

  long base = procStatusKb("VmRSS");
  auto data = makeTable(rows);
  long withTable = procStatusKb("VmRSS");

  double best = 1e9, bestCpu = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    todo::Status s = todo::GenerateExcel(headers, data, out);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!s.ok()) {
      std::fprintf(stderr, "GenerateExcel: %s\n", s.message().c_str());
      return 1;
    }
    best = std::min(best, secs);
    bestCpu = std::min(bestCpu, cpuSeconds() - c0);
  }
  long peak = procStatusKb("VmHWM");
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  long table = withTable - base, extra = peak - withTable;
  std::printf(
      "C++ GenerateExcel   rows=%d cols=8  best of 5: %.1f ms wall, %.1f ms CPU  file %ld kB  "
      "table %ld kB  "
      "peak RSS over table +%ld kB (%.2fx table)  peak RSS %ld kB\n",
      rows, best * 1000, bestCpu * 1000, static_cast<long>(f.tellg()) / 1024, table, extra,
      table > 0 ? static_cast<double>(extra) / static_cast<double>(table) : 0.0, peak);
  return 0;
}
