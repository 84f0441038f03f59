/*
 * Lends connections out as leases and takes them back when the leases end. acquire first tries the
 * caller's own idle list and falls back to openLease; a lease's destructor passes its connection
 * to giveBack, which keeps or closes it. The idle lists are shared under mu_, while counters and
 * settings are atomics read without it.
 */
#include "sql/pool.h"

#include <algorithm>

#include "common/io_wait.h"

namespace todo::sql {

Pool::Pool(Dsn dsn) : dsn_(std::move(dsn)) { initClientLibrary(); }

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  // A moved-from lease holds no connection, so each loan is counted back once.
  if (conn_ && pool_ != nullptr) {
    pool_->inUse_.fetch_sub(1, std::memory_order_relaxed);
    pool_->giveBack(std::move(conn_));
  }
}

UseSettings Pool::useSettings() const {
  return UseSettings{direct_, statementCache(), schemaGeneration_};
}

Result<Pool::Lease> Pool::acquire(bool fresh, Clock::time_point deadline) {
  while (!fresh) {
    std::unique_ptr<Connection> conn;
    // Declared outside the locked block, so connections of vanished loops are closed after mu_ is
    // released.
    std::vector<std::unique_ptr<Connection>> gone;
    {
      MutexLock lock(mu_);
      auto& idle = idleOf(gone);
      if (idle.empty()) break;
      // Takes the most recently returned connection. Each pass removes one, so the loop ends with
      // a live connection or an empty list.
      conn = std::move(idle.back());
      idle.pop_back();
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
  return openLease(CallLimits{callTimeout(), deadline});
}

Result<Pool::Lease> Pool::openLease(const CallLimits& limits) {
  auto opened = Connection::open(dsn_, direct_, limits);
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

Clock::time_point Pool::deadlineOf(std::chrono::milliseconds limit) const {
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now + callTimeout();
  if (const io::Waiter* waiter = io::currentWaiter()) {
    const Clock::time_point began = waiter->workStart();
    // With a time-out of 1000 ms and work begun 300 ms ago, 700 ms remain.
    if (began <= now) deadline = std::min(deadline, began + callTimeout());
  }
  if (limit.count() > 0) deadline = std::min(deadline, now + limit);
  return deadline;
}

Result<Pool::Lease> Pool::acquireUnbounded() {
  return openLease(CallLimits{std::chrono::milliseconds::zero()});
}

void Pool::setCallTimeout(std::chrono::milliseconds timeout) {
  // At least 1 ms, because zero would mean calls without a time-out.
  callTimeoutMs_.store(std::max<int64_t>(1, timeout.count()), std::memory_order_relaxed);
  std::vector<IdleList> closing;
  {
    MutexLock lock(mu_);
    // The swap keeps the locked part short; the connections close when closing goes out of scope,
    // after the unlock.
    closing.swap(idle_);
  }
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  // Checked before the early return, so a broken connection still reports the refusal.
  if (conn->cacheRefused()) cacheRefused_ = true;
  // Closed here, outside the lock.
  if (conn->broken() || conn->unbounded()) return;
  // Must be declared before the lock: destruction runs in reverse, so mu_ is released before these
  // connections close.
  std::vector<std::unique_ptr<Connection>> gone;
  MutexLock lock(mu_);
  idleOf(gone).push_back(std::move(conn));
}

// Loops are few and live as long as their server: a short list.
std::vector<std::unique_ptr<Connection>>& Pool::idleOf(
    std::vector<std::unique_ptr<Connection>>& gone) {
  const io::Waiter* waiter = io::currentWaiter();
  std::erase_if(idle_, [&](IdleList& list) {
    // The blocking callers' list has an empty weak_ptr, which always counts as expired, hence the
    // owner test. Purging comes before the search so that a new waiter at a reused address cannot
    // inherit a dead loop's connections.
    if (list.owner == nullptr || !list.lifetime.expired()) return false;
    for (auto& c : list.connections) gone.push_back(std::move(c));
    return true;
  });
  for (IdleList& list : idle_) {
    if (list.owner == waiter) return list.connections;
  }
  idle_.push_back(IdleList{waiter, waiter ? waiter->lifetime() : std::weak_ptr<const void>(), {}});
  // The reference holds only while mu_ is held, as a later push_back or erase may move the lists.
  return idle_.back().connections;
}

Pool::Stats Pool::stats() const {
  Stats s;
  // The values are read one after another, not as one snapshot: a connection on its way back may
  // appear in neither inUse nor idle.
  s.inUse = inUse_.load(std::memory_order_relaxed);
  s.idle = idleCount();
  s.opened = opened_.load(std::memory_order_relaxed);
  s.openFailures = openFailures_.load(std::memory_order_relaxed);
  return s;
}

size_t Pool::idleCount() const {
  MutexLock lock(mu_);
  size_t count = 0;
  for (const IdleList& list : idle_) count += list.connections.size();
  return count;
}

}  // namespace todo::sql
