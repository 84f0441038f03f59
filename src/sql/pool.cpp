#include "sql/pool.h"

namespace todo::sql {

Pool::Pool(Dsn dsn) : dsn_(std::move(dsn)) { initClientLibrary(); }

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  if (conn_ && pool_ != nullptr) pool_->giveBack(std::move(conn_));
}

Result<Pool::Lease> Pool::acquire(bool fresh) {
  if (!fresh) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (conn) {
      conn->beginUse(direct_);
      return Lease(this, std::move(conn), true);
    }
  }
  auto opened = Connection::open(dsn_, direct_);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<Connection>& conn = *opened;
  conn->beginUse(direct_);
  return Lease(this, std::move(conn), false);
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  if (conn->broken()) return;  // closed here, outside the lock
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

size_t Pool::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace todo::sql
