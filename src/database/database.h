// Database: the store handle and the store operations on the records ToDo
// and User. Every operation builds its own statement from the record's field
// table, binds every value as a parameter, takes a connection from the pool
// and writes one statement-log entry at most (failures and slow operations).
// Every write runs in a transaction of its own. Safe for concurrent use.
//
// Results: Ok, a store failure (with the server's or our own text), or the
// not-found failure "record not found". Only FirstByKey and FirstByEmail give
// not-found, and it is logged like any failure ("[rows:0]"); FindByKey and
// ListRecords treat no rows as success and log nothing for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"
#include "database/statement_log.h"
#include "models/todo.h"
#include "models/user.h"
#include "sql/dsn.h"
#include "sql/pool.h"

namespace todo {

// The largest id a caller may choose: 2^53 - 1, the largest integer that
// every JSON reader holds exactly (one that reads numbers as doubles, as
// JavaScript does, rounds anything above it to a neighbouring id).
inline constexpr uint64_t kMaxJsonExactId = (uint64_t{1} << 53) - 1;

class SchemaMigrator;

// Receives the records of a list one at a time, as they are read.
template <class R>
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // A reading of the list begins; called again when the store reads the
  // list once more (the connection was lost on the way): the records given
  // before must be forgotten.
  virtual void restart() = 0;
  // The next record, valid only during the call. A failure stops the list;
  // the operation returns it as it is and does not log it.
  virtual Status add(const R& rec) = 0;
};

class Database {
 public:
  // Reads the data-source name, connects, asks the server for its version
  // ("SELECT VERSION()") and pings it. On failure the open-failure entry is
  // logged (located at the caller) and the failure returned.
  static Result<std::unique_ptr<Database>> Open(
      std::string_view dsn, LogSink sink = stdoutSink,
      std::source_location where = std::source_location::current());

  // Every row of the record's table, in the server's order. A row whose
  // time columns cannot be read fails the whole list.
  template <class R>
  Result<std::vector<R>> ListRecords(std::source_location where = std::source_location::current());

  // The same rows as ListRecords, each handed to `sink` as it arrives from
  // the server, so that no more than one row is held at a time. Logs as
  // ListRecords does. A row that cannot be read fails the list: the sink
  // gets no more rows, the rest are still read (for the logged count) and
  // the failure is returned; the sink has then seen part of the list.
  template <class R>
  Status EachRecord(RecordSink<R>& sink,
                    std::source_location where = std::source_location::current());

  // The row with id `key`. No such row is success with no record.
  template <class R>
  Result<std::optional<R>> FindByKey(int64_t key,
                                     std::source_location where = std::source_location::current());

  // The row with id `key`; none is the not-found failure "record not found".
  template <class R>
  Result<R> FirstByKey(int64_t key, std::source_location where = std::source_location::current());

  // The user with the lowest id whose email matches (by the server's
  // collation); none is the not-found failure.
  Result<User> FirstByEmail(std::string_view email,
                            std::source_location where = std::source_location::current());

  // Inserts the record. Zero timestamps become now (in the record too); a
  // non-zero ID is inserted as given, a zero one is set from the server. An
  // ID above kMaxJsonExactId is refused before anything goes to the server.
  template <class R>
  Status InsertRecord(R& rec, std::source_location where = std::source_location::current());

  // Writes the whole record: inserts when ID is zero, else updates every
  // column (updated_at = now, also in the record); when no row changed, the
  // row is inserted with its id or updated on key collision, so a row deleted
  // meanwhile is created again.
  template <class R>
  Status SaveRecord(R& rec, std::source_location where = std::source_location::current());

  // Removes the row with the record's ID; a zero ID is refused with
  // "WHERE conditions required" and nothing is deleted.
  template <class R>
  Status DeleteRecord(const R& rec, std::source_location where = std::source_location::current());

  // Creates or brings in line the tables of ToDo, then User. Stops at the
  // first failing statement and returns its failure. Runs under a named lock
  // on the server, so instances that start together migrate one after
  // another; a lock not had within the lock timeout is a failure.
  Status MigrateSchema(std::source_location where = std::source_location::current());
  // The statements that changed the schema (CREATE, ALTER, DROP INDEX) that
  // MigrateSchema has sent through this handle so far; a migration of
  // tables already current adds none. Its connection is its own and closed
  // after it, so the server's session counters do not outlive it.
  uint64_t SchemaStatements() const { return schemaStatements_; }
  // How long MigrateSchema waits for another instance's migration (tests).
  void setMigrationLockTimeout(std::chrono::seconds t) { migrationLockTimeout_ = t; }

  // The server's version string, as asked at open.
  const std::string& ServerVersion() const { return version_; }
  // The connection pool behind the handle (tests and benchmarks).
  sql::Pool& pool() { return pool_; }

  // Used by Open; call Open instead.
  Database(sql::Dsn dsn, LogSink sink);

 private:
  // Where an operation was called from and when it began.
  struct Trace {
    std::source_location where;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  // Logs a failed or slow operation; the params at the indexes in `secret`
  // are shown redacted.
  Status logged(const Trace& trace, Status st, std::optional<int64_t> rows,
                std::string_view statement, std::span<const sql::Param> params,
                std::span<const size_t> secret = {});
  // One write statement in a transaction of its own.
  Status write(std::string_view text, std::span<const sql::Param> params, sql::ExecResult& res);
  sql::Param timeParam(const Time& t) const;
  template <class R>
  void bindFields(const R& rec, bool withId, std::vector<sql::Param>& out) const;
  // Reads one row into every field of `rec`; columnOf[i] is the index of the
  // column of field i, or -1 for a column the table lacks.
  template <class R>
  Status readRow(R& rec, std::span<const int> columnOf, std::span<const sql::Value> values) const;
  template <class R>
  class RowReader;
  // The first row the statement gives, or none (the not-found failure when
  // `notFoundIsFailure`).
  template <class R>
  Result<std::optional<R>> selectOne(std::string_view text, std::span<const sql::Param> params,
                                     const Trace& trace, bool notFoundIsFailure);
  template <class R>
  Status upsert(R& rec, std::source_location where);
  friend class SchemaMigrator;

  sql::Dsn dsn_;
  sql::Pool pool_;
  LogSink sink_;
  std::string version_;
  bool fractionalSeconds_ = true;
  // Long enough for a migration that alters big tables.
  std::chrono::seconds migrationLockTimeout_{300};
  uint64_t schemaStatements_ = 0;
};

// The process-wide store handle, set once by start-up before any request is
// served and never replaced.
inline Database* DBConn = nullptr;

}  // namespace todo
