// Connection: one MariaDB client connection (Connector/C) with bound-value
// statements. Statement texts never carry values: every value travels as a
// bound parameter. Not safe for concurrent use; the pool hands each
// connection to one user at a time.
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
#include "sql/dsn.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;
typedef struct st_mysql_res MYSQL_RES;

namespace todo::io {
class Waiter;
class Watch;
}  // namespace todo::io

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

// Receives a result set one row at a time, as the server sends it.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The result's column names, before its first row. Called again when the
  // statement runs once more (it was prepared again, or the pool repeats it
  // on another connection): whatever the rows before gave must be forgotten.
  virtual void columns(std::span<const std::string> names) = 0;
  // One row; the values are valid only during the call. A failure stops the
  // reading and is what the call returns.
  virtual Status row(std::span<const Value> values) = 0;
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

// How a statement's preparation on the server is kept.
enum class Reuse {
  // Prepared once per connection and kept for the next call with the same
  // text (bounded; the least recently used statement makes room). For the
  // fixed statement texts of the store operations.
  kCached,
  // Prepared for this call only: statements that run rarely or once.
  kOnce,
};

using Clock = std::chrono::steady_clock;

// How long a store call may take unless told otherwise (see Pool).
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10'000};

// How long the calls of a connection may wait for the server.
//
// `call` bounds each wait of the blocking form for the server (the client
// library's read, write and connect time-outs, in whole seconds rounded up)
// and is the TCP user time-out and keep-alive horizon of the socket, so that
// a peer that is gone is noticed within it even while the connection idles;
// zero sets none of these (a migration that may wait minutes for a lock).
// `deadline` ends every wait of the non-blocking form on an event loop:
// past it the call fails as a lost connection does.
struct CallLimits {
  std::chrono::milliseconds call = kDefaultCallTimeout;
  Clock::time_point deadline = Clock::time_point::max();
};

// What a connection lent out by the pool is to do in this round of use.
struct UseSettings {
  bool directExecution = true;    // prepare and execute in one round trip
  size_t statementCache = 0;      // how many prepared statements to keep; 0 keeps none
  uint64_t schemaGeneration = 0;  // a change drops every kept statement
};

class Connection {
 public:
  // Connects as the name describes and sends "SET NAMES x" for each charset
  // in turn until the server accepts one; none accepted fails the connection.
  // The session is in autocommit mode: a statement sent outside an explicit
  // transaction is a transaction of its own. A connection lost while
  // connecting (a proxy whose server is gone) is tried once more.
  //
  // `limits` bound how long its calls may take (see CallLimits); a call
  // that runs past them fails like a lost connection and leaves the
  // connection broken.
  static Result<std::unique_ptr<Connection>> open(const Dsn& dsn, bool directExecution,
                                                  CallLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without values (transaction control, SELECT VERSION()).
  // `rows`, when given, receives its result set as text values.
  Status query(std::string_view sql, ResultSet* rows = nullptr);

  // One statement with bound values. `rows`, when given, receives the result
  // set; `result`, when given, the affected-row count and insert id.
  //
  // kCached: a statement kept from an earlier call is executed in one round
  // trip; a new one is prepared, executed and kept. When the server refuses
  // to keep more statements (max_prepared_stmt_count), the connection drops
  // the ones it keeps, keeps none from then on (cacheRefused()) and runs the
  // statement as kOnce does. A kept statement that the server asks to have
  // prepared again (the table changed under it) is prepared again and run
  // once more; that happens before it ran (a refusal) or for a statement
  // with a result set, which changes nothing.
  // kOnce: prepared and executed in one round trip where the server allows
  // it (directExecution), else in two; nothing is kept.
  Status execute(std::string_view sql, std::span<const Param> params, ResultSet* rows,
                 ExecResult* result, Reuse reuse = Reuse::kOnce);

  // Like execute, for a statement whose rows go to `sink` one at a time as
  // they arrive, without the result being held whole by the client library.
  // The connection is busy until the last row has been read. A sink that
  // stops early ends the statement instead: the connection is given up
  // (abandoned()), and its socket reset, so that the server stops at its
  // next row and the rest is neither sent nor read.
  Status executeEach(std::string_view sql, std::span<const Param> params, RowSink& sink,
                     Reuse reuse = Reuse::kOnce);

  Status ping();

  // Whether the server side still looks open while idle: nothing is waiting
  // to be read (neither the end of the stream nor an error packet the server
  // sent before closing). Sends nothing.
  bool stillOpen() const;

  // True once an error showed that the server side is gone (or out of step);
  // such a connection must not go back to the pool.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }
  // Broken on purpose: the rest of a result was not wanted (see
  // executeEach). Nothing was lost; there is nothing to report.
  bool abandoned() const { return abandoned_; }
  // True when the connection was found gone while the failed call had not
  // yet handed anything that could change data to the server (it was still
  // preparing): repeating the call on another connection cannot run it twice.
  bool lostBeforeSending() const { return broken_ && lostUnsent_; }
  // Whether the server refused to keep another prepared statement.
  bool cacheRefused() const { return cacheRefused_; }
  // Starts a new round of use (called by the pool when lending it out).
  void beginUse(const UseSettings& use);
  // The time past which a wait on an event loop fails the call (as a lost
  // connection); the pool sets it for each operation.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    deadlinePassed_ = false;
  }
  // Whether a call failed because the deadline passed.
  bool deadlinePassed() const { return deadlinePassed_; }
  // Opened without call time-outs: such a connection is not kept for reuse.
  bool unbounded() const { return unbounded_; }

 private:
  // One attempt of open(); says whether it failed by losing the connection
  // while connecting (so that another attempt may reach another server).
  static Result<std::unique_ptr<Connection>> openOnce(const Dsn& dsn, bool directExecution,
                                                      const CallLimits& limits,
                                                      bool* lostWhileConnecting);
  // Keep-alive and the TCP user time-out on the socket of a TCP connection.
  void limitSocket(std::chrono::milliseconds call);
  struct CachedStatement {
    std::string text;
    MYSQL_STMT* stmt;
  };

  explicit Connection(MYSQL* mysql, bool direct);

  // One client library call that may wait on the network; see
  // client_calls.cpp. Each wrapper below is one such call.
  template <class Ret, class Blocking, class Start, class Cont>
  Ret clientCall(Blocking blocking, Start start, Cont cont);
  int awaitSocket(io::Waiter& waiter, int status);
  bool clientConnect(const char* host, const char* user, const char* password, const char* db,
                     unsigned port, const char* unixSocket);
  int clientQuery(std::string_view sql);
  MYSQL_RES* clientStoreResult();
  bool clientAutocommit(bool on);
  int clientPing();
  int clientPrepare(MYSQL_STMT* s, std::string_view sql);
  int clientExecute(MYSQL_STMT* s);
  int clientStoreResult(MYSQL_STMT* s);
  int clientFetch(MYSQL_STMT* s);
  void clientFreeResult(MYSQL_STMT* s);
  void clientClose(MYSQL_STMT* s);
  // Closes a statement that is not kept (see clientClose).
  struct StatementCloser {
    Connection* conn;
    void operator()(MYSQL_STMT* s) const { conn->clientClose(s); }
  };
  Status fail(unsigned err, const char* state, const char* message);
  // fail() with the last error of the connection, or of statement `s`.
  Status connectionFailure();
  Status statementFailure(MYSQL_STMT* s);
  Status runDirect(MYSQL_STMT* s, std::string_view sql, ParamBinds& binds);
  Status runPrepared(MYSQL_STMT* s, std::string_view sql, ParamBinds& binds);
  Status prepare(MYSQL_STMT* s, std::string_view sql, size_t paramCount);
  Status runStatement(MYSQL_STMT* s, ParamBinds& binds);
  // Where the rows of one execution go: a sink (or none), and whether they
  // are read as they arrive instead of being stored by the client first.
  struct RowTarget {
    RowSink* sink = nullptr;
    bool unbuffered = false;
  };
  Status dispatch(std::string_view sql, std::span<const Param> params, RowTarget rows,
                  ExecResult* result, Reuse reuse);
  Status fetchRows(MYSQL_STMT* s, RowTarget rows);
  // One row to the sink; a sink that stops an unbuffered result early ends
  // the statement (abandon()).
  Status handRow(RowTarget rows, std::span<const Value> values);
  // Ends the connection at once, the server's side with a reset, and leaves
  // the client library a descriptor that answers every read and write at
  // once, for the closing calls still to come.
  void abandon();
  Status executeOnce(std::string_view sql, ParamBinds& binds, RowTarget rows, ExecResult* result);
  std::optional<Status> executeCached(std::string_view sql, ParamBinds& binds, RowTarget rows,
                                      ExecResult* result);
  MYSQL_STMT* findCached(std::string_view sql);
  Result<MYSQL_STMT*> prepareCached(std::string_view sql);
  void evict(MYSQL_STMT* s);
  void dropCache();

  MYSQL* mysql_;
  bool direct_;
  // The socket as the event loop of the fiber using the connection sees it;
  // made on the first wait there.
  std::unique_ptr<io::Watch> watch_;
  bool connecting_ = false;
  bool broken_ = false;
  bool abandoned_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool deadlinePassed_ = false;
  bool unbounded_ = false;
  std::chrono::milliseconds call_ = kDefaultCallTimeout;  // CallLimits::call
  // Set while a result's rows are read (see awaitSocket).
  bool readingRows_ = false;
  struct RowReading {
    explicit RowReading(bool& flag) : flag_(flag) { flag_ = true; }
    ~RowReading() { flag_ = false; }
    RowReading(const RowReading&) = delete;
    RowReading& operator=(const RowReading&) = delete;
    bool& flag_;
  };
  // Set while the call under way has sent nothing that could change data.
  bool unsent_ = false;
  bool lostUnsent_ = false;
  unsigned lastErrno_ = 0;
  std::vector<CachedStatement> cache_;  // least recently used first
  size_t cacheCapacity_ = 0;
  bool cacheRefused_ = false;
  uint64_t schemaGeneration_ = 0;
};

}  // namespace todo::sql
