// Pool: MariaDB connections for concurrent users. It opens connections on
// demand, keeps idle ones for reuse without limit, and never hands out a
// connection that an earlier user found broken or that the server closed
// while it sat idle. Safe for concurrent use; the only shared section is the
// short push/pop of the idle list.
//
// Idle connections are kept apart by where they were last used: each event
// loop (see common/io_wait.h) has its own, whose sockets stay registered with
// it and whose prepared statements stay with it, and the blocking callers
// (worker threads, start-up) share the rest.
//
// Every operation run through the pool (run()) has a deadline: on an event
// loop, callTimeout() after the work of the fiber began (its request
// arrived; see io::Waiter::workStart), so that all the store calls of one
// request, and its wait for a fiber, fit in it; every wait of the
// operation, its connect included, ends there, and the call fails as a lost
// connection does (the connection is closed, the next operation opens a new
// one). Once a result's rows are arriving, each wait for more of them may
// take callTimeout() of its own: a long list that the server keeps sending
// is not cut, a server that falls silent is. On a blocking caller each wait
// for the server is bounded by callTimeout() instead (see CallLimits). A
// call past its deadline is not repeated.
//
// The pool itself sets no limit: how many connections exist at once follows
// from how many callers use it at once, which the service's work classes
// bound. Each connection keeps up to statementCache() prepared statements,
// so the server holds about connections x statementCache() of them; see
// docs/OPERATIONS.md for the figures against the server's max_prepared_stmt_count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "sql/connection.h"
#include "sql/dsn.h"

namespace todo::sql {

// Which failed calls Pool::run may repeat on another connection.
enum class Retry {
  // Only a call that cannot have reached the server: the connection was
  // found gone before anything that could change data was sent. For writes.
  kIfUnsent,
  // Any call whose connection was lost: for reads, which change nothing.
  kIfLost,
};

class Pool {
 public:
  // Prepared statements each connection keeps unless told otherwise; the
  // store's operations use 17 distinct statement texts, of which the hot
  // ones fit.
  static constexpr size_t kDefaultStatementCache = 16;

  explicit Pool(Dsn dsn);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; goes back to the idle list when the lease ends,
  // unless it is broken.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection that still looks open, or a new one (always new when
  // `fresh`). Idle connections the server closed are reported on stderr and
  // dropped without sending anything on them.
  // `deadline` bounds a connect on an event loop.
  Result<Lease> acquire(bool fresh = false, Clock::time_point deadline = Clock::time_point::max());
  // A new connection whose calls have no time-out (CallLimits{0}), for an
  // operation that may rightly wait minutes (a migration waiting for
  // another instance's lock); it is closed when the lease ends.
  Result<Lease> acquireUnbounded();

  // Runs fn(Connection&) -> Status on a pooled connection. When the
  // connection is lost during fn and `retry` allows it (see Retry), fn runs
  // again on a newly opened connection, at most kLossRetries times and only
  // before the deadline; fn must therefore reset whatever it fills. Lost
  // connections are reported on stderr. The deadline is the pool's (see
  // above); `limit`, when given, shortens it to at most that from now.
  template <class Fn>
  Status run(Fn&& fn, Retry retry = Retry::kIfUnsent,
             std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
    const Clock::time_point deadline = deadlineOf(limit);
    for (int attempt = 0;; ++attempt) {
      auto got = acquire(attempt > 0, deadline);
      if (!got.ok()) {
        noteLoss();
        return got.status();
      }
      Lease& lease = *got;
      lease->setDeadline(deadline);
      Status st = fn(*lease);
      if (st.ok() || !lease->broken() || lease->abandoned()) return st;
      noteLoss();
      bool again = attempt < kLossRetries && !lease->deadlinePassed() && Clock::now() < deadline &&
                   (retry == Retry::kIfLost || lease->lostBeforeSending());
      logClientProblem((again ? "connection lost, trying a new one: " : "connection lost: ") +
                       st.message());
      if (!again) return st;
    }
  }

  // How long an operation may take (see run()). Start-up only, before any
  // loop uses the pool: connections opened before keep their blocking
  // time-outs, so the idle ones are closed here.
  void setCallTimeout(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  std::chrono::milliseconds callTimeout() const {
    return std::chrono::milliseconds(callTimeoutMs_.load(std::memory_order_relaxed));
  }

  // Whether an operation found the store unreachable, lost its connection
  // or ran past its deadline within the last `window`. Any thread.
  bool lostWithin(Clock::duration window) const {
    const int64_t at = lostAt_.load(std::memory_order_relaxed);
    return at != 0 && ticks() - at < window.count();
  }

  const Dsn& dsn() const { return dsn_; }
  // Prepare and execute in one round trip (servers that offer it) or two.
  void setDirectExecution(bool on) { direct_ = on; }
  bool directExecution() const { return direct_; }
  // How many prepared statements each connection keeps (0: none, every
  // statement is prepared for its call only). Once the server refuses to
  // keep more, no connection keeps any for the rest of the process.
  void setStatementCache(size_t perConnection) { statementCache_ = perConnection; }
  size_t statementCache() const { return cacheRefused_ ? 0 : statementCache_.load(); }
  bool statementCacheRefused() const { return cacheRefused_; }
  // Tables changed (a migration ran): every connection drops the statements
  // it keeps before its next use.
  void schemaChanged() { ++schemaGeneration_; }
  size_t idleCount() const EXCLUDES(mu_);

  // For metrics: connections on loan and idle now, connections opened and
  // failed attempts to open one since start.
  struct Stats {
    int64_t inUse = 0;
    size_t idle = 0;
    uint64_t opened = 0;
    uint64_t openFailures = 0;
  };
  Stats stats() const EXCLUDES(mu_);

 private:
  static constexpr int kLossRetries = 2;
  static int64_t ticks() { return Clock::now().time_since_epoch().count(); }
  Clock::time_point deadlineOf(std::chrono::milliseconds limit) const;
  // A newly opened connection, lent out at once.
  Result<Lease> openLease(const CallLimits& limits);
  void noteLoss() { lostAt_.store(ticks(), std::memory_order_relaxed); }
  void giveBack(std::unique_ptr<Connection> conn) EXCLUDES(mu_);
  UseSettings useSettings() const;

  Dsn dsn_;
  std::atomic<bool> direct_{true};
  std::atomic<size_t> statementCache_{kDefaultStatementCache};
  std::atomic<bool> cacheRefused_{false};
  std::atomic<uint64_t> schemaGeneration_{0};
  std::atomic<int64_t> inUse_{0};
  std::atomic<uint64_t> opened_{0};
  std::atomic<uint64_t> openFailures_{0};
  std::atomic<int64_t> callTimeoutMs_{kDefaultCallTimeout.count()};
  std::atomic<int64_t> lostAt_{0};  // Clock ticks; 0: never
  // The idle connections of one event loop (owner: its waiter), or of the
  // blocking callers (owner null).
  struct IdleList {
    const void* owner;
    std::weak_ptr<const void> lifetime;
    std::vector<std::unique_ptr<Connection>> connections;
  };
  // The current caller's idle list. Lists of loops that have gone are
  // dropped on the way, their connections moved to `gone` (to be closed
  // outside the lock).
  std::vector<std::unique_ptr<Connection>>& idleOf(std::vector<std::unique_ptr<Connection>>& gone)
      REQUIRES(mu_);
  mutable Mutex mu_;
  std::vector<IdleList> idle_ GUARDED_BY(mu_);
};

}  // namespace todo::sql
