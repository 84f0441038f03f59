// Time taken by Database::MigrateSchema in the cases an operator meets:
//   empty      no tables yet: both are created;
//   current    both tables already in line: the usual restart, so this is
//              what every start-up spends on migration;
//   add column `to_dos` with N rows lacks `updated_at`: one ADD;
//   widen      `to_dos` with N rows has `created_at`/`updated_at` as
//              datetime without fraction digits (as a server without
//              fractional seconds creates them): two MODIFY COLUMN.
// The quick cases report the median of `runs` runs, the bulk ones a single
// run. Peak RSS is this process's high-water mark after each case; the old
// tables are filled on the server side, so it stays the client's own cost.
//   migrate_bench DSN [rows=1000000] [runs=5]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/database.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

using todo::bench::cpuSeconds;

long peakRssKiB() { return todo::bench::procStatusKb("VmHWM"); }

// Statements the benchmark sends itself (setting up the old shapes), on a
// pooled connection; any failure ends the run.
bool exec(todo::Database& db, const std::string& text) {
  auto lease = db.pool().acquire();
  if (!lease.ok()) {
    std::fprintf(stderr, "connection: %s\n", lease.status().message().c_str());
    return false;
  }
  if (todo::Status st = (*lease)->query(text); !st.ok()) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), st.message().c_str());
    return false;
  }
  return true;
}

std::string scalar(todo::Database& db, const std::string& text) {
  auto lease = db.pool().acquire();
  todo::sql::ResultSet rs;
  if (!lease.ok() || !(*lease)->query(text, &rs).ok() || rs.rows.empty() || rs.rows[0].empty()) {
    return "?";
  }
  return rs.rows[0][0].text;
}

// Wall seconds of one migration; a failed one ends the run.
bool timeMigration(todo::Database& db, double& seconds) {
  auto start = Clock::now();
  todo::Status st = db.MigrateSchema();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!st.ok()) std::fprintf(stderr, "migrate: %s\n", st.message().c_str());
  return st.ok();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char* name, const char* how, double wallMs, double cpuMs) {
  std::printf("%-12s %-16s %12.1f %12.1f %14ld\n", name, how, wallMs, cpuMs, peakRssKiB());
  std::fflush(stdout);
}

// A quick case: `prepare` before each run, then the median of `runs` runs.
template <class Prepare>
bool quickCase(todo::Database& db, const char* name, int runs, Prepare prepare) {
  std::vector<double> wall;
  double cpu = 0;
  for (int r = 0; r < runs; ++r) {
    if (!prepare()) return false;
    double c0 = cpuSeconds(), s = 0;
    if (!timeMigration(db, s)) return false;
    cpu += cpuSeconds() - c0;
    wall.push_back(s);
  }
  char how[32];
  std::snprintf(how, sizeof how, "median of %d", runs);
  report(name, how, median(wall) * 1e3, cpu / runs * 1e3);
  return true;
}

// `to_dos` in an old shape (`columns` is its column list), filled with
// `rows` rows on the server in batches of 100,000.
bool oldTable(todo::Database& db, const std::string& columns, bool withUpdatedAt, long rows) {
  if (!exec(db, "DROP TABLE IF EXISTS `to_dos`") ||
      !exec(db, "CREATE TABLE `to_dos` (" + columns + ", PRIMARY KEY (`id`))")) {
    return false;
  }
  auto start = Clock::now();
  for (long from = 1; from <= rows; from += 100000) {
    long to = std::min(rows, from + 99999);
    std::string text = "INSERT INTO `to_dos` (`title`,`completed`,`created_at`";
    text += withUpdatedAt ? ",`updated_at`" : "";
    text += ") SELECT CONCAT('task ', seq), seq % 2 = 0, '2026-01-01 00:00:00'";
    text += withUpdatedAt ? ", '2026-01-01 00:00:00'" : "";
    text += " FROM seq_" + std::to_string(from) + "_to_" + std::to_string(to);
    if (!exec(db, text)) return false;
  }
  std::printf("  (filled %ld rows in %.1f s)\n", rows,
              std::chrono::duration<double>(Clock::now() - start).count());
  return true;
}

bool bulkCase(todo::Database& db, const char* name, long rows) {
  double c0 = cpuSeconds(), s = 0;
  if (!timeMigration(db, s)) return false;
  report(name, "one run", s * 1e3, (cpuSeconds() - c0) * 1e3);
  std::string count = scalar(db, "SELECT count(*) FROM `to_dos`");
  if (count != std::to_string(rows)) {
    std::fprintf(stderr, "%s: %s rows after the migration, %ld before\n", name, count.c_str(),
                 rows);
    return false;
  }
  std::string inLine = scalar(db,
                              "SELECT count(*) FROM information_schema.columns WHERE table_schema "
                              "= DATABASE() AND table_name = 'to_dos' AND column_name IN "
                              "('created_at', 'updated_at') AND datetime_precision = 3");
  if (inLine != "2") {
    std::fprintf(stderr, "%s: the time columns are not datetime(3) after the migration\n", name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DSN [rows=1000000] [runs=5]\n", argv[0]);
    return 2;
  }
  const std::string dsnText = argv[1];
  const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (rows < 1 || runs < 1) {
    std::fprintf(stderr, "rows and runs must be at least 1\n");
    return 2;
  }

  // The statement log goes to a counter: slow-statement entries are expected
  // in the bulk cases and would only clutter the figures.
  std::atomic<uint64_t> logEntries{0};
  auto opened = todo::Database::Open(dsnText, [&](std::string_view) { ++logEntries; });
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.status().message().c_str());
    return 1;
  }
  todo::Database& db = **opened;
  std::printf("server %s, %ld rows in the bulk cases, %d runs per quick case\n",
              db.ServerVersion().c_str(), rows, runs);
  std::printf("%-12s %-16s %12s %12s %14s\n", "case", "runs", "wall ms", "client CPU ms",
              "peak RSS KiB");
  std::printf("%-12s %-16s %12s %12s %14ld\n", "(opened)", "", "", "", peakRssKiB());

  auto dropBoth = [&] { return exec(db, "DROP TABLE IF EXISTS `to_dos`, `users`"); };
  if (!quickCase(db, "empty", runs, dropBoth)) return 1;
  if (!quickCase(db, "current", runs, [] { return true; })) return 1;

  // `users` stays current; only `to_dos` is in an old shape.
  const std::string noUpdatedAt =
      "`id` bigint unsigned AUTO_INCREMENT, `title` longtext, `completed` boolean, "
      "`created_at` datetime(3) NULL";
  if (!oldTable(db, noUpdatedAt, false, rows) || !bulkCase(db, "add column", rows)) return 1;

  const std::string wholeSeconds =
      "`id` bigint unsigned AUTO_INCREMENT, `title` longtext, `completed` boolean, "
      "`created_at` datetime NULL, `updated_at` datetime NULL";
  if (!oldTable(db, wholeSeconds, true, rows) || !bulkCase(db, "widen", rows)) return 1;

  std::printf("statement-log entries: %llu\n", static_cast<unsigned long long>(logEntries));
  return 0;
}
