// The limits the endpoint benchmark holds the service against: what the same
// database work costs with nothing around it, and what bcrypt costs.
//   endpoints_reference read|read-once     HOST PORT USER PASSWORD DB THREADS SECONDS MAXID
//   endpoints_reference insert|insert-once HOST PORT USER PASSWORD DB THREADS SECONDS
//   endpoints_reference bcrypt THREADS SECONDS
// read:        each thread has its own connection and sends the point select
//              of a task fetch, prepared per call (prepared and executed in one
//              round trip, then closed), result fetched into buffers, on a
//              random id in 1..MAXID.
// read-once:   the same select prepared once per connection and executed
//              again and again (one round trip per select).
// insert:      START TRANSACTION, the task INSERT with four bound values
//              prepared per call, COMMIT.
// insert-once: the same INSERT prepared once per connection and executed in
//              autocommit (one round trip per insert).
// bcrypt: each thread verifies a password against a cost-10 hash (one crypt
//         call, what a log-in costs).
// Prints one line: "<ops/s> ops/s  <failed> failed  <cpu> us CPU/op  <n> switches/op
// <p99> ms p99  <n> ops" (CPU time and context switches of this process, all
// threads; p99 of the operations' own durations).
#include <mysql.h>
#include <sys/resource.h>

// The MariaDB include directory holds a crypt.h of its own that shadows
// libxcrypt's.
#include <../include/crypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process_stats.h"
#include "support/task_binds.h"

namespace {

using Clock = std::chrono::steady_clock;
using todo::bench::fetchTask;
using todo::bench::InsertValues;
using todo::bench::TaskRow;

long switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

using todo::bench::cpuSeconds;

// Runs op(thread) on `threads` threads for `seconds`; prints the rate.
int measure(int threads, double seconds, const std::function<bool(int)>& op) {
  double cpuStart = cpuSeconds();
  long switchesStart = switches();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0}, failed{0};
  std::mutex mu;
  std::vector<float> latencies;  // microseconds, all threads
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t n = 0, bad = 0;
      std::vector<float> mine;
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto began = Clock::now();
        if (!op(t)) ++bad;
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - began).count());
        ++n;
      }
      total += n;
      failed += bad;
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double ops = static_cast<double>(total.load());
  double p99 = 0;
  if (!latencies.empty()) {
    size_t k = latencies.size() * 99 / 100;
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<ptrdiff_t>(k),
                     latencies.end());
    p99 = latencies[k] / 1000.0;
  }
  std::printf("%.1f ops/s  %llu failed  %.1f us CPU/op  %.1f switches/op  %.2f ms p99  %llu ops\n",
              ops / elapsed, static_cast<unsigned long long>(failed.load()),
              ops > 0 ? (cpuSeconds() - cpuStart) * 1e6 / ops : 0.0,
              ops > 0 ? static_cast<double>(switches() - switchesStart) / ops : 0.0, p99,
              static_cast<unsigned long long>(total.load()));
  return failed.load() == 0 ? 0 : 1;
}

const char kSelectText[] = "SELECT * FROM `to_dos` WHERE `to_dos`.`id` = ?";
const char kInsertText[] =
    "INSERT INTO `to_dos` (`title`,`completed`,`created_at`,`updated_at`) VALUES (?,?,?,?)";
const char kTitle[] = "benchmark task";

struct Conn {
  MYSQL* mysql = nullptr;
  std::mt19937_64 rng;
  MYSQL_STMT* select = nullptr;  // prepared once (read-once)
  MYSQL_STMT* insertOnce = nullptr;

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  explicit Conn(uint64_t seed) : rng(seed) {}
  ~Conn() {
    if (select) mysql_stmt_close(select);
    if (insertOnce) mysql_stmt_close(insertOnce);
    if (mysql) mysql_close(mysql);
  }

  bool prepareOnce() {
    select = mysql_stmt_init(mysql);
    insertOnce = mysql_stmt_init(mysql);
    return mysql_stmt_prepare(select, kSelectText, sizeof kSelectText - 1) == 0 &&
           mysql_stmt_prepare(insertOnce, kInsertText, sizeof kInsertText - 1) == 0;
  }

  bool pointReadPrepared(long long key) {
    MYSQL_BIND p{};
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &key;
    if (mysql_stmt_bind_param(select, &p) || mysql_stmt_execute(select)) return false;
    TaskRow row;
    bool ok = false;
    int rows = fetchTask(select, row, ok);
    mysql_stmt_free_result(select);
    return ok && rows == 1;
  }

  bool insertPrepared() {
    InsertValues v(kTitle);
    if (mysql_stmt_bind_param(insertOnce, v.p) || mysql_stmt_execute(insertOnce)) return false;
    volatile unsigned long long id = mysql_stmt_insert_id(insertOnce);
    (void)id;
    return true;
  }

  bool connect(char** a) {
    mysql = mysql_init(nullptr);
    unsigned int proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(mysql, a[0], a[2], a[3], a[4], std::atoi(a[1]), nullptr, 0)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(mysql));
      return false;
    }
    return mysql_query(mysql, "SET NAMES utf8mb4") == 0;
  }

  bool pointRead(long long key) {
    MYSQL_STMT* s = mysql_stmt_init(mysql);
    MYSQL_BIND p{};
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &key;
    unsigned int count = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_PREBIND_PARAMS, &count);
    mysql_stmt_bind_param(s, &p);
    bool ok = mariadb_stmt_execute_direct(s, kSelectText, sizeof kSelectText - 1) == 0;
    int rows = 0;
    if (ok) {
      TaskRow row;
      rows = fetchTask(s, row, ok);
    }
    mysql_stmt_close(s);
    return ok && rows == 1;
  }

  bool insert() {
    if (mysql_query(mysql, "START TRANSACTION")) return false;
    MYSQL_STMT* s = mysql_stmt_init(mysql);
    InsertValues v(kTitle);
    unsigned int count = 4;
    mysql_stmt_attr_set(s, STMT_ATTR_PREBIND_PARAMS, &count);
    mysql_stmt_bind_param(s, v.p);
    bool ok = mariadb_stmt_execute_direct(s, kInsertText, sizeof kInsertText - 1) == 0;
    volatile unsigned long long id = mysql_stmt_insert_id(s);
    (void)id;
    mysql_stmt_close(s);
    return mysql_query(mysql, ok ? "COMMIT" : "ROLLBACK") == 0 && ok;
  }
};

int database(const std::string& mode, int argc, char** argv) {
  const bool read = mode.starts_with("read");
  const bool once = mode.ends_with("-once");
  if (argc < (read ? 10 : 9)) {
    std::fprintf(stderr,
                 "usage: %s read|read-once|insert|insert-once HOST PORT USER PASSWORD DB THREADS "
                 "SECONDS [MAXID]\n",
                 argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[7]);
  const double seconds = std::atof(argv[8]);
  const long long maxId = read ? std::atoll(argv[9]) : 0;
  mysql_library_init(0, nullptr, nullptr);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int t = 0; t < threads; ++t) {
    conns.push_back(std::make_unique<Conn>(0x9e3779b97f4a7c15ULL * (t + 1)));
    if (!conns.back()->connect(argv + 2)) return 1;
    if (once && !conns.back()->prepareOnce()) return 1;
  }
  int rc = measure(threads, seconds, [&](int t) {
    Conn& c = *conns[t];
    if (!read) return once ? c.insertPrepared() : c.insert();
    long long key = static_cast<long long>(c.rng() % maxId) + 1;
    return once ? c.pointReadPrepared(key) : c.pointRead(key);
  });
  conns.clear();
  mysql_library_end();
  return rc;
}

int bcryptRate(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s bcrypt THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  static const char kPassword[] = "correct horse battery staple";
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", 10, nullptr, 0, setting, sizeof setting)) return 1;
  auto area = std::make_unique<crypt_data>();
  const char* made = crypt_rn(kPassword, setting, area.get(), sizeof(crypt_data));
  if (!made || made[0] != '$') return 1;
  const std::string stored = made;
  std::vector<std::unique_ptr<crypt_data>> areas;
  for (int t = 0; t < threads; ++t) areas.push_back(std::make_unique<crypt_data>());
  return measure(threads, seconds, [&](int t) {
    const char* out = crypt_rn(kPassword, stored.c_str(), areas[t].get(), sizeof(crypt_data));
    return out && stored == out;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read" || mode == "insert" || mode == "read-once" || mode == "insert-once") {
    return database(mode, argc, argv);
  }
  if (mode == "bcrypt") return bcryptRate(argc, argv);
  std::fprintf(stderr, "usage: %s read|read-once|insert|insert-once|bcrypt ...\n", argv[0]);
  return 2;
}
