// The limits the endpoint benchmark holds the service against: what the same
// database work costs with nothing around it, and what bcrypt costs.
//   endpoints_reference read   HOST PORT USER PASSWORD DB THREADS SECONDS MAXID
//   endpoints_reference insert HOST PORT USER PASSWORD DB THREADS SECONDS
//   endpoints_reference bcrypt THREADS SECONDS
// read:   each thread has its own connection and sends the point select the
//         service sends for a task fetch (prepared and executed in one round
//         trip, result fetched into buffers), on a random id in 1..MAXID.
// insert: each thread has its own connection and sends START TRANSACTION,
//         the service's INSERT with four bound values, COMMIT.
// bcrypt: each thread verifies a password against a cost-10 hash (one crypt
//         call, what a log-in costs).
// Prints one line: "<ops/s> ops/s  <failed> failed  <cpu> us CPU/op  <n> switches/op  <n> ops"
// (CPU time and context switches of this process, all threads).
#include <mysql.h>
#include <sys/resource.h>

// The MariaDB include directory holds a crypt.h of its own that shadows
// libxcrypt's.
#include <../include/crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs op(thread) on `threads` threads for `seconds`; prints the rate.
int measure(int threads, double seconds, const std::function<bool(int)>& op) {
  double cpuStart = cpuSeconds();
  long switchesStart = switches();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0}, failed{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t n = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t)) ++bad;
        ++n;
      }
      total += n;
      failed += bad;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double ops = static_cast<double>(total.load());
  std::printf("%.1f ops/s  %llu failed  %.1f us CPU/op  %.1f switches/op  %llu ops\n",
              ops / elapsed, static_cast<unsigned long long>(failed.load()),
              ops > 0 ? (cpuSeconds() - cpuStart) * 1e6 / ops : 0.0,
              ops > 0 ? static_cast<double>(switches() - switchesStart) / ops : 0.0,
              static_cast<unsigned long long>(total.load()));
  return failed.load() == 0 ? 0 : 1;
}

struct Conn {
  MYSQL* mysql = nullptr;
  std::mt19937_64 rng;

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  explicit Conn(uint64_t seed) : rng(seed) {}
  ~Conn() {
    if (mysql) mysql_close(mysql);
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
    static const char kText[] = "SELECT * FROM `to_dos` WHERE `to_dos`.`id` = ?";
    MYSQL_STMT* s = mysql_stmt_init(mysql);
    MYSQL_BIND p{};
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &key;
    unsigned int count = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_PREBIND_PARAMS, &count);
    mysql_stmt_bind_param(s, &p);
    bool ok = mariadb_stmt_execute_direct(s, kText, sizeof kText - 1) == 0;
    int rows = 0;
    if (ok) {
      unsigned long long id = 0;
      char title[256];
      signed char completed = 0;
      MYSQL_TIME created{}, updated{};
      unsigned long titleLen = 0;
      MYSQL_BIND r[5]{};
      r[0].buffer_type = MYSQL_TYPE_LONGLONG;
      r[0].buffer = &id;
      r[0].is_unsigned = 1;
      r[1].buffer_type = MYSQL_TYPE_STRING;
      r[1].buffer = title;
      r[1].buffer_length = sizeof title;
      r[1].length = &titleLen;
      r[2].buffer_type = MYSQL_TYPE_TINY;
      r[2].buffer = &completed;
      r[3].buffer_type = MYSQL_TYPE_DATETIME;
      r[3].buffer = &created;
      r[4].buffer_type = MYSQL_TYPE_DATETIME;
      r[4].buffer = &updated;
      ok = mysql_stmt_store_result(s) == 0 && mysql_stmt_bind_result(s, r) == 0;
      while (ok) {
        int f = mysql_stmt_fetch(s);
        if (f == MYSQL_NO_DATA) break;
        if (f != 0 && f != MYSQL_DATA_TRUNCATED) ok = false;
        ++rows;
      }
    }
    mysql_stmt_close(s);
    return ok && rows == 1;
  }

  bool insert() {
    static const char kText[] =
        "INSERT INTO `to_dos` (`title`,`completed`,`created_at`,`updated_at`) VALUES (?,?,?,?)";
    static const char kTitle[] = "benchmark task";
    if (mysql_query(mysql, "START TRANSACTION")) return false;
    MYSQL_STMT* s = mysql_stmt_init(mysql);
    signed char completed = 0;
    MYSQL_TIME now{};
    now.year = 2026;
    now.month = 12;
    now.day = 15;
    now.hour = 12;
    now.second_part = 123000;
    now.time_type = MYSQL_TIMESTAMP_DATETIME;
    unsigned long len = sizeof kTitle - 1;
    MYSQL_BIND p[4]{};
    p[0].buffer_type = MYSQL_TYPE_STRING;
    p[0].buffer = const_cast<char*>(kTitle);
    p[0].buffer_length = len;
    p[0].length = &len;
    p[1].buffer_type = MYSQL_TYPE_TINY;
    p[1].buffer = &completed;
    p[2].buffer_type = MYSQL_TYPE_DATETIME;
    p[2].buffer = &now;
    p[3].buffer_type = MYSQL_TYPE_DATETIME;
    p[3].buffer = &now;
    unsigned int count = 4;
    mysql_stmt_attr_set(s, STMT_ATTR_PREBIND_PARAMS, &count);
    mysql_stmt_bind_param(s, p);
    bool ok = mariadb_stmt_execute_direct(s, kText, sizeof kText - 1) == 0;
    volatile unsigned long long id = mysql_stmt_insert_id(s);
    (void)id;
    mysql_stmt_close(s);
    return mysql_query(mysql, ok ? "COMMIT" : "ROLLBACK") == 0 && ok;
  }
};

int database(bool read, int argc, char** argv) {
  if (argc < (read ? 10 : 9)) {
    std::fprintf(stderr,
                 "usage: %s read|insert HOST PORT USER PASSWORD DB THREADS SECONDS [MAXID]\n",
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
  }
  int rc = read ? measure(threads, seconds,
                          [&](int t) {
                            Conn& c = *conns[t];
                            long long key = static_cast<long long>(c.rng() % maxId) + 1;
                            return c.pointRead(key);
                          })
                : measure(threads, seconds, [&](int t) { return conns[t]->insert(); });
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
  if (mode == "read" || mode == "insert") return database(mode == "read", argc, argv);
  if (mode == "bcrypt") return bcryptRate(argc, argv);
  std::fprintf(stderr, "usage: %s read|insert|bcrypt ...\n", argv[0]);
  return 2;
}
