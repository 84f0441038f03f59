// The statements a connection keeps prepared between calls, least recently
// used first, and the executions that reuse them.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "sql/binds.h"
#include "sql/connection.h"

namespace todo::sql {

void Connection::beginUse(const UseSettings& use) {
  direct_ = use.directExecution;
  if (use.schemaGeneration != schemaGeneration_) {
    // Tables changed: statements prepared before may describe old columns.
    dropCache();
    schemaGeneration_ = use.schemaGeneration;
  }
  cacheCapacity_ = use.statementCache;
  while (cache_.size() > cacheCapacity_) evict(cache_.front().stmt);
}

// Returns nothing when the server refused to keep another statement.
std::optional<Status> Connection::executeCached(std::string_view sql, ParamBinds& binds,
                                                RowTarget rows, ExecResult* result) {
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* s = findCached(sql);
    if (s == nullptr) {
      Result<MYSQL_STMT*> prepared = prepareCached(sql);
      if (!prepared.ok()) {
        if (lastErrno_ != ER_MAX_PREPARED_STMT_COUNT_REACHED || broken_) return prepared.status();
        cacheRefused_ = true;
        dropCache();
        return std::nullopt;
      }
      s = *prepared;
    }
    Status st = runStatement(s, binds);
    if (st.ok()) {
      if (result != nullptr) {
        result->affectedRows = mysql_stmt_affected_rows(s);
        result->insertId = mysql_stmt_insert_id(s);
      }
      st = fetchRows(s, rows);
      clientFreeResult(s);
      if (st.ok()) return st;
    }
    // A statement that failed is not trusted again; closing it also drops
    // a result set the server sent that was not read.
    evict(s);
    bool reprepare = lastErrno_ == ER_NEED_REPREPARE || lastErrno_ == CR_NEW_STMT_METADATA;
    if (!reprepare || broken_ || attempt > 0) return st;
  }
}

MYSQL_STMT* Connection::findCached(std::string_view sql) {
  for (size_t i = cache_.size(); i-- > 0;) {
    if (cache_[i].text != sql) continue;
    if (i + 1 != cache_.size()) {
      // Most recently used last, so that the front is the one to evict.
      CachedStatement used = std::move(cache_[i]);
      cache_.erase(cache_.begin() + static_cast<ptrdiff_t>(i));
      cache_.push_back(std::move(used));
    }
    return cache_.back().stmt;
  }
  return nullptr;
}

Result<MYSQL_STMT*> Connection::prepareCached(std::string_view sql) {
  std::unique_ptr<MYSQL_STMT, StatementCloser> stmt(mysql_stmt_init(mysql_), {this});
  if (!stmt) return connectionFailure();
  if (clientPrepare(stmt.get(), sql)) return statementFailure(stmt.get());
  my_bool updateMax = 1;
  mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  while (!cache_.empty() && cache_.size() >= cacheCapacity_) evict(cache_.front().stmt);
  cache_.push_back({std::string(sql), stmt.release()});
  return cache_.back().stmt;
}

void Connection::evict(MYSQL_STMT* s) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->stmt != s) continue;
    clientClose(s);
    cache_.erase(it);
    return;
  }
}

void Connection::dropCache() {
  for (CachedStatement& c : cache_) clientClose(c.stmt);
  cache_.clear();
}

}  // namespace todo::sql
