// Pool: MariaDB connections for concurrent users. It opens connections on
// demand, keeps idle ones for reuse without limit, and never hands out a
// connection that an earlier user found broken. Safe for concurrent use; the
// only shared section is the short push/pop of the idle list.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

#include "common/status.h"
#include "sql/connection.h"
#include "sql/dsn.h"

namespace todo::sql {

class Pool {
 public:
  explicit Pool(Dsn dsn);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; goes back to the idle list when the lease ends,
  // unless it is broken.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), reused_(o.reused_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    // Whether the connection came from the idle list (rather than opened now).
    bool reused() const { return reused_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn, bool reused)
        : pool_(pool), conn_(std::move(conn)), reused_(reused) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
    bool reused_;
  };

  // An idle connection, or a new one (always new when `fresh`).
  Result<Lease> acquire(bool fresh = false);

  // Runs fn(Connection&) -> Status on a pooled connection. When the
  // connection taken from the idle list proves dead on fn's first command
  // (the server restarted or dropped it meanwhile), nothing of fn can have
  // run: the connection is reported on stderr and dropped, and fn runs again
  // on another one. fn must therefore reset whatever it fills.
  template <class Fn>
  Status run(Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
      auto got = acquire(attempt >= kStaleRetries);
      if (!got.ok()) return got.status();
      Lease& lease = *got;
      Status st = fn(*lease);
      if (st.ok() || !lease.reused() || !lease->goneBeforeUse() || attempt > kStaleRetries) {
        if (!st.ok() && lease->broken() && !lease->goneBeforeUse()) {
          logClientProblem("connection lost: " + st.message());
        }
        return st;
      }
      logClientProblem("closing bad idle connection: " + st.message());
    }
  }

  const Dsn& dsn() const { return dsn_; }
  // Prepare and execute in one round trip (servers that offer it) or two.
  void setDirectExecution(bool on) { direct_ = on; }
  bool directExecution() const { return direct_; }
  size_t idleCount();

 private:
  static constexpr int kStaleRetries = 2;
  void giveBack(std::unique_ptr<Connection> conn);

  Dsn dsn_;
  std::atomic<bool> direct_{true};
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace todo::sql
