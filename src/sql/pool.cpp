#include "sql/pool.h"

namespace todo::sql {

Pool::Pool(Dsn dsn) : dsn_(std::move(dsn)) { initClientLibrary(); }

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  if (conn_ && pool_ != nullptr) {
    pool_->inUse_.fetch_sub(1, std::memory_order_relaxed);
    pool_->giveBack(std::move(conn_));
  }
}

UseSettings Pool::useSettings() const {
  return UseSettings{direct_, statementCache(), schemaGeneration_};
}

Result<Pool::Lease> Pool::acquire(bool fresh) {
  while (!fresh) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!conn->stillOpen()) {
      // The server closed it while it was idle (a restart, a kill, its idle
      // time-out): nothing was sent on it, so nothing is lost.
      logClientProblem("closing bad idle connection: the server closed it");
      continue;
    }
    conn->beginUse(useSettings());
    inUse_.fetch_add(1, std::memory_order_relaxed);
    return Lease(this, std::move(conn));
  }
  auto opened = Connection::open(dsn_, direct_);
  if (!opened.ok()) {
    openFailures_.fetch_add(1, std::memory_order_relaxed);
    return opened.status();
  }
  std::unique_ptr<Connection>& conn = *opened;
  conn->beginUse(useSettings());
  opened_.fetch_add(1, std::memory_order_relaxed);
  inUse_.fetch_add(1, std::memory_order_relaxed);
  return Lease(this, std::move(conn));
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  if (conn->cacheRefused()) cacheRefused_ = true;
  if (conn->broken()) return;  // closed here, outside the lock
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

Pool::Stats Pool::stats() {
  Stats s;
  s.inUse = inUse_.load(std::memory_order_relaxed);
  s.idle = idleCount();
  s.opened = opened_.load(std::memory_order_relaxed);
  s.openFailures = openFailures_.load(std::memory_order_relaxed);
  return s;
}

size_t Pool::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace todo::sql
