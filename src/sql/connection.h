// Connection: one MariaDB client connection (Connector/C) with bound-value
// statements. Statement texts never carry values: every value travels as a
// bound parameter. Not safe for concurrent use; the pool hands each
// connection to one user at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"
#include "sql/dsn.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace todo::sql {

class ParamBinds;

// A date-time as the server's wall clock shows it; all zero is the zero date.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t micros = 0;
  bool isZeroDate() const { return year == 0 && month == 0 && day == 0; }
};

// A bound value: NULL, a signed or unsigned integer, a boolean, a text
// (borrowed; it must outlive the call) or a date-time.
using Param = std::variant<std::monostate, int64_t, uint64_t, bool, std::string_view, DateTime>;

// One column value of a result row.
struct Value {
  enum class Kind { kNull, kInt, kUInt, kDouble, kText, kDateTime };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;
  DateTime dateTime;
};

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct ExecResult {
  uint64_t affectedRows = 0;  // changed rows for UPDATE (identical values count as none)
  uint64_t insertId = 0;      // the AUTO_INCREMENT value an INSERT produced
};

// Makes sure the client library is initialised once, before any thread uses it.
void initClientLibrary();

// Reports a connection-level problem on stderr, one line:
// "[mysql] YYYY/MM/DD hh:mm:ss file.cpp:line: message".
void logClientProblem(std::string_view message,
                      std::source_location where = std::source_location::current());

class Connection {
 public:
  // Connects as the name describes and sends "SET NAMES x" for each charset
  // in turn until the server accepts one; none accepted fails the connection.
  static Result<std::unique_ptr<Connection>> open(const Dsn& dsn, bool directExecution);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without values (transaction control, SELECT VERSION()).
  // `rows`, when given, receives its result set as text values.
  Status query(std::string_view sql, ResultSet* rows = nullptr);

  // One statement with bound values, prepared and executed in one round trip
  // where the server allows it. `rows`, when given, receives the result set;
  // `result`, when given, the affected-row count and insert id.
  Status execute(std::string_view sql, std::span<const Param> params, ResultSet* rows,
                 ExecResult* result);

  Status ping();

  // True once an error showed that the server side is gone (or out of step);
  // such a connection must not go back to the pool.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }
  // True when the connection turned out to be gone on the very first command
  // sent since it was taken from the pool: nothing of that command can have
  // run, so the caller may safely repeat its work on another connection.
  bool goneBeforeUse() const { return broken_ && lostOnCommand_ == 1; }
  // Starts a new round of use (called by the pool when lending it out).
  void beginUse(bool directExecution) {
    commands_ = 0;
    direct_ = directExecution;
  }

 private:
  explicit Connection(MYSQL* mysql, bool direct) : mysql_(mysql), direct_(direct) {}
  Status fail(unsigned err, const char* state, const char* message);
  Status statementFailure(MYSQL_STMT* s);
  Status runDirect(MYSQL_STMT* s, std::string_view sql, ParamBinds& binds);
  Status runPrepared(MYSQL_STMT* s, std::string_view sql, ParamBinds& binds);
  Status fetchRows(MYSQL_STMT* s, ResultSet* rows);

  MYSQL* mysql_;
  bool direct_;
  bool broken_ = false;
  int commands_ = 0;
  int lostOnCommand_ = 0;
};

}  // namespace todo::sql
