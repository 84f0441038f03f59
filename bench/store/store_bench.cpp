// Store throughput against a bare Connector/C loop sending the same
// statements the same way (prepared once per connection, then executed in one
// round trip each; inserts in autocommit) at the same concurrency: point reads
// (FindByKey) and inserts (InsertRecord).
//   store_bench DSN [threads=64] [seconds=3] [rows=10000] [rounds=4]
#include <mysql.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "support/process_stats.h"
#include "support/task_binds.h"

namespace {

using Clock = std::chrono::steady_clock;

using todo::bench::cpuSeconds;

// Both figures start at zero because main uses a default-built Figures as a running sum that add
// fills round by round.
struct Figures {
  double opsPerSecond = 0;
  double cpuMicrosPerOp = 0;  // this process's CPU time (user + system) per operation
};

// Runs op(thread, iteration) on `threads` threads for `seconds`.
Figures measure(int threads, double seconds, const std::function<bool(int, uint64_t)>& op) {
  // The CPU reading starts before the threads do and ends after they are joined, so it covers the
  // whole process, thread start-up included. For example, 120000 operations in 3 s using 2.4 s of
  // CPU give 40000 ops/s and 20 us per operation.
  double cpuStart = cpuSeconds();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0}, failed{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Counts stay local to the thread and reach the shared atomics once, after the loop, so
      // counting adds no contention to the operations being timed. A failed operation counts in n
      // as well as in bad.
      uint64_t n = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t, n)) ++bad;
        ++n;
      }
      total += n;
      failed += bad;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // A thread sees the flag only between operations, so each one finishes the call it is in. The
  // elapsed time is therefore taken after the joins: it includes those last calls, just as the
  // total does.
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "  %llu operations failed\n", (unsigned long long)failed);
  double ops = static_cast<double>(total);
  return Figures{ops / elapsed, (cpuSeconds() - cpuStart) * 1e6 / ops};
}

// Both statements are arrays rather than pointers, so that sizeof minus 1 gives connect the text
// length without the closing NUL.
const char kSelectText[] = "SELECT * FROM `to_dos` WHERE `to_dos`.`id` = ?";
const char kInsertText[] =
    "INSERT INTO `to_dos` (`title`,`completed`,`created_at`,`updated_at`) VALUES (?,?,?,?)";

// One bare connection per thread, with its two statements prepared once.
struct Bare {
  MYSQL* mysql = nullptr;
  MYSQL_STMT* select = nullptr;
  MYSQL_STMT* insertStmt = nullptr;

  // Returns false at the first step that fails and leaves the handles made so far to the
  // destructor. The object must stay with one thread at a time, since its statements share a
  // single connection.
  bool connect(const todo::sql::Dsn& d) {
    mysql = mysql_init(nullptr);
    // A network other than "tcp" is taken as a Unix socket: the host becomes "localhost", the port
    // 0, and the DSN's address is passed as the socket path.
    unsigned int proto = d.network == "tcp" ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &proto);
    bool tcp = d.network == "tcp";
    if (!mysql_real_connect(mysql, tcp ? d.host().c_str() : "localhost", d.user.c_str(),
                            d.password.c_str(), d.database.c_str(), tcp ? d.port() : 0,
                            tcp ? nullptr : d.address.c_str(), 0)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(mysql));
      return false;
    }
    select = mysql_stmt_init(mysql);
    insertStmt = mysql_stmt_init(mysql);
    // The character set is agreed before the statements are prepared, and the && chain skips the
    // later steps once one fails.
    return mysql_query(mysql, "SET NAMES utf8mb4") == 0 &&
           mysql_stmt_prepare(select, kSelectText, sizeof kSelectText - 1) == 0 &&
           mysql_stmt_prepare(insertStmt, kInsertText, sizeof kInsertText - 1) == 0;
  }
  // Statements are closed while their connection is still open, so the server can be told to drop
  // them. The null checks cover a connect that gave up early.
  ~Bare() {
    if (select) mysql_stmt_close(select);
    if (insertStmt) mysql_stmt_close(insertStmt);
    if (mysql) mysql_close(mysql);
  }

  bool pointRead(long long key) {
    // The bind holds the address of the by-value parameter, which lives until the function returns
    // and so outlasts the execute that reads it.
    MYSQL_BIND p{};
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &key;
    bool ok = mysql_stmt_bind_param(select, &p) == 0 && mysql_stmt_execute(select) == 0;
    if (ok) {
      todo::bench::TaskRow row;
      // Buffers the result and fetches up to the end of the data, overwriting ok. The row count it
      // returns is not used, so a key without a row still counts as a success.
      todo::bench::fetchTask(select, row, ok);
    }
    // Runs after failures too, releasing the buffered result before the next execute on this
    // statement.
    mysql_stmt_free_result(select);
    return ok;
  }

  bool insert(const std::string& title) {
    // The binds point into v and at the text of title, so both must stay alive until the execute
    // has returned.
    todo::bench::InsertValues v(title);
    bool ok = mysql_stmt_bind_param(insertStmt, v.p) == 0 && mysql_stmt_execute(insertStmt) == 0;
    // Reading the new id is part of the work being timed; the volatile marks the value as used
    // although nothing needs it.
    volatile unsigned long long id = mysql_stmt_insert_id(insertStmt);
    (void)id;
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DSN [threads] [seconds] [rows] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string dsnText = argv[1];
  const int threads = argc > 2 ? std::atoi(argv[2]) : 64;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const int rows = argc > 4 ? std::atoi(argv[4]) : 10000;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 4;

  // Atomic because store calls run on many threads at once. It is declared before the database so
  // that it outlives the callback that refers to it.
  std::atomic<uint64_t> logEntries{0};
  auto opened = todo::Database::Open(dsnText, [&](std::string_view) { ++logEntries; });
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.status().message().c_str());
    return 1;
  }
  auto& db = **opened;
  if (todo::Status st = db.MigrateSchema(); !st.ok()) {
    std::fprintf(stderr, "migrate: %s\n", st.message().c_str());
    return 1;
  }
  // The bare side takes its settings from the store's own pool, so both sides reach the same
  // server, user and database.
  const todo::sql::Dsn dsn = db.pool().dsn();
  std::printf("server %s, %d threads, %d x %.1f s per side, %d rows\n", db.ServerVersion().c_str(),
              threads, rounds, seconds, rows);

  // Seeds ids 1 to rows, exactly the range that the read keys are drawn from.
  for (int i = 0; i < rows; ++i) {
    todo::ToDo t;
    t.ID = static_cast<uint64_t>(i + 1);
    t.Title = "task " + std::to_string(i + 1);
    if (!db.SaveRecord(t).ok()) return 1;
  }

  // One connection for each thread, indexed by thread number, so the bare operations need no lock.
  // All are opened before any timed run.
  std::vector<std::unique_ptr<Bare>> bare(threads);
  for (auto& b : bare) {
    b = std::make_unique<Bare>();
    if (!b->connect(dsn)) return 1;
  }
  // Warm the store's pool to the same number of connections.
  measure(threads, 0.5, [&](int, uint64_t n) {
    return db.FindByKey<todo::ToDo>(static_cast<int64_t>(n % rows + 1)).ok();
  });

  // Gives both sides the same repeatable key sequence, scattered over 1 to rows. With 10000 rows,
  // thread 1 starts at 104729 % 10000 + 1 = 4730 and goes on to 2649. As 7919 and 10000 share no
  // factor, a thread visits all the rows before it repeats one. rows must not be zero, being the
  // divisor.
  auto key = [rows](int t, uint64_t n) {
    return static_cast<int64_t>((n * 7919 + static_cast<uint64_t>(t) * 104729) % rows + 1);
  };
  // A lookup that works but finds no row counts as failed, since the seeding put a row behind each
  // key.
  auto storeReadOp = [&](int t, uint64_t n) {
    auto rec = db.FindByKey<todo::ToDo>(key(t, n));
    return rec.ok() && rec->has_value();
  };
  auto bareReadOp = [&](int t, uint64_t n) { return bare[t]->pointRead(key(t, n)); };
  auto storeInsertOp = [&](int, uint64_t) {
    todo::ToDo rec;
    rec.Title = "inserted by the bench";
    return db.InsertRecord(rec).ok();
  };
  auto bareInsertOp = [&](int t, uint64_t) { return bare[t]->insert("inserted by the bench"); };

  Figures storeRead, bareRead, storeInsert, bareInsert;
  // Adds each run's share of the mean: with 4 rounds, a run at 40000 ops/s adds 10000. Rounds
  // weigh the same however many operations they completed.
  auto add = [rounds](Figures& sum, Figures f) {
    sum.opsPerSecond += f.opsPerSecond / rounds;
    sum.cpuMicrosPerOp += f.cpuMicrosPerOp / rounds;
  };
  // Store and bare runs alternate and swap places each round, so that drift
  // of the shared machine (and the growing table) weighs on both alike.
  for (int r = 0; r < rounds; ++r) {
    bool storeFirst = r % 2 == 0;
    if (storeFirst) add(storeRead, measure(threads, seconds, storeReadOp));
    add(bareRead, measure(threads, seconds, bareReadOp));
    if (!storeFirst) add(storeRead, measure(threads, seconds, storeReadOp));
  }
  // Inserts come after all the reads, so the rows they add cannot slow the reads of this run. Here
  // the bare side opens round 0, the reverse of the read rounds.
  for (int r = 0; r < rounds; ++r) {
    bool storeFirst = r % 2 == 1;
    if (storeFirst) add(storeInsert, measure(threads, seconds, storeInsertOp));
    add(bareInsert, measure(threads, seconds, bareInsertOp));
    if (!storeFirst) add(storeInsert, measure(threads, seconds, storeInsertOp));
  }

  std::printf("%-11s %12s %11s %10s %15s %14s\n", "operation", "store ops/s", "bare ops/s",
              "store/bare", "store CPU us/op", "bare CPU us/op");
  // A store/bare ratio below 1 means the store was slower: 38000 against 40000 ops/s prints 0.950.
  auto row = [](const char* name, const Figures& s, const Figures& b) {
    std::printf("%-11s %12.0f %11.0f %10.3f %15.1f %14.1f\n", name, s.opsPerSecond, b.opsPerSecond,
                s.opsPerSecond / b.opsPerSecond, s.cpuMicrosPerOp, b.cpuMicrosPerOp);
  };
  row("point read", storeRead, bareRead);
  row("insert", storeInsert, bareInsert);
  std::printf("statement-log entries during the runs: %llu\n", (unsigned long long)logEntries);
  return 0;
}
