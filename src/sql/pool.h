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
  Result<Lease> acquire(bool fresh = false);

  // Runs fn(Connection&) -> Status on a pooled connection. When the
  // connection is lost during fn and `retry` allows it (see Retry), fn runs
  // again on a newly opened connection, at most kLossRetries times; fn must
  // therefore reset whatever it fills. Lost connections are reported on
  // stderr.
  template <class Fn>
  Status run(Fn&& fn, Retry retry = Retry::kIfUnsent) {
    for (int attempt = 0;; ++attempt) {
      auto got = acquire(attempt > 0);
      if (!got.ok()) return got.status();
      Lease& lease = *got;
      Status st = fn(*lease);
      if (st.ok() || !lease->broken() || lease->abandoned()) return st;
      bool again =
          attempt < kLossRetries && (retry == Retry::kIfLost || lease->lostBeforeSending());
      logClientProblem((again ? "connection lost, trying a new one: " : "connection lost: ") +
                       st.message());
      if (!again) return st;
    }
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
