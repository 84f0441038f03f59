#include "sql/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/io_wait.h"
#include "common/log.h"

namespace todo::sql {
namespace {

// Errors that mean the server side of the connection is gone or that the
// protocol is out of step; the connection is unusable afterwards.
bool isConnectionLoss(unsigned err) {
  switch (err) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT: the server closed an idle connection
      return true;
    default:
      return false;
  }
}

bool isCharsetName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

bool isIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool isDateTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

// Per-column output buffers for the binary protocol.
struct ColumnBuffer {
  enum_field_types type;
  bool isUnsigned = false;
  int64_t integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

}  // namespace

void initClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void logClientProblem(std::string_view message, std::source_location where) {
  std::string_view file = where.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  std::string line = "[mysql] " + formatLocalDateTime(std::time(nullptr)) + " " +
                     std::string(file) + ":" + std::to_string(where.line()) + ": " +
                     std::string(message) + "\n";
  writeStderr(line);
}

Connection::Connection(MYSQL* mysql, bool direct) : mysql_(mysql), direct_(direct) {}

// A call made on an event loop's fiber goes through the client library's
// non-blocking form: the library sends what it can, says what its socket
// must become ready for, and the fiber is suspended until the loop sees
// that; then the call goes on where it stopped. Anywhere else (a worker
// thread, start-up) the ordinary blocking form runs.
template <class Ret, class Blocking, class Start, class Cont>
Ret Connection::clientCall(Blocking blocking, Start start, Cont cont) {
  io::Waiter* waiter = io::currentWaiter();
  if (waiter == nullptr) return blocking();
  Ret ret{};
  int status = start(&ret);
  while (status != 0) status = cont(&ret, awaitSocket(*waiter, status));
  return ret;
}

int Connection::awaitSocket(io::Waiter& waiter, int status) {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  // While connecting, the library may give up on one socket and open
  // another (the next address of a name): the watch is made for each wait.
  if (connecting_ || !watch_ || !watch_->servedBy(&waiter)) {
    watch_.reset();
    if (fd < 0) return io::kWaitTimeout;
    watch_ = waiter.watch(fd);
  }
  std::chrono::milliseconds timeout{0};
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
  }
  return watch_->wait(status, timeout);
}

bool Connection::clientConnect(const char* host, const char* user, const char* password,
                               const char* db, unsigned port, const char* unixSocket) {
  connecting_ = true;
  MYSQL* got = clientCall<MYSQL*>(
      [&] { return mysql_real_connect(mysql_, host, user, password, db, port, unixSocket, 0); },
      [&](MYSQL** r) {
        return mysql_real_connect_start(r, mysql_, host, user, password, db, port, unixSocket, 0);
      },
      [&](MYSQL** r, int st) { return mysql_real_connect_cont(r, mysql_, st); });
  connecting_ = false;
  return got != nullptr;
}

int Connection::clientQuery(std::string_view sql) {
  return clientCall<int>(
      [&] { return mysql_real_query(mysql_, sql.data(), sql.size()); },
      [&](int* r) { return mysql_real_query_start(r, mysql_, sql.data(), sql.size()); },
      [&](int* r, int st) { return mysql_real_query_cont(r, mysql_, st); });
}

MYSQL_RES* Connection::clientStoreResult() {
  return clientCall<MYSQL_RES*>(
      [&] { return mysql_store_result(mysql_); },
      [&](MYSQL_RES** r) { return mysql_store_result_start(r, mysql_); },
      [&](MYSQL_RES** r, int st) { return mysql_store_result_cont(r, mysql_, st); });
}

bool Connection::clientAutocommit(bool on) {
  const my_bool mode = on ? 1 : 0;
  return clientCall<my_bool>(
             [&] { return mysql_autocommit(mysql_, mode); },
             [&](my_bool* r) { return mysql_autocommit_start(r, mysql_, mode); },
             [&](my_bool* r, int st) { return mysql_autocommit_cont(r, mysql_, st); }) == 0;
}

int Connection::clientPing() {
  return clientCall<int>([&] { return mysql_ping(mysql_); },
                         [&](int* r) { return mysql_ping_start(r, mysql_); },
                         [&](int* r, int st) { return mysql_ping_cont(r, mysql_, st); });
}

int Connection::clientPrepare(MYSQL_STMT* s, std::string_view sql) {
  return clientCall<int>(
      [&] { return mysql_stmt_prepare(s, sql.data(), sql.size()); },
      [&](int* r) { return mysql_stmt_prepare_start(r, s, sql.data(), sql.size()); },
      [&](int* r, int st) { return mysql_stmt_prepare_cont(r, s, st); });
}

int Connection::clientExecute(MYSQL_STMT* s) {
  return clientCall<int>([&] { return mysql_stmt_execute(s); },
                         [&](int* r) { return mysql_stmt_execute_start(r, s); },
                         [&](int* r, int st) { return mysql_stmt_execute_cont(r, s, st); });
}

int Connection::clientStoreResult(MYSQL_STMT* s) {
  return clientCall<int>([&] { return mysql_stmt_store_result(s); },
                         [&](int* r) { return mysql_stmt_store_result_start(r, s); },
                         [&](int* r, int st) { return mysql_stmt_store_result_cont(r, s, st); });
}

int Connection::clientFetch(MYSQL_STMT* s) {
  return clientCall<int>([&] { return mysql_stmt_fetch(s); },
                         [&](int* r) { return mysql_stmt_fetch_start(r, s); },
                         [&](int* r, int st) { return mysql_stmt_fetch_cont(r, s, st); });
}

// Both read whatever of an unbuffered result has not been read yet.
void Connection::clientFreeResult(MYSQL_STMT* s) {
  clientCall<my_bool>([&] { return mysql_stmt_free_result(s); },
                      [&](my_bool* r) { return mysql_stmt_free_result_start(r, s); },
                      [&](my_bool* r, int st) { return mysql_stmt_free_result_cont(r, s, st); });
}

void Connection::clientClose(MYSQL_STMT* s) {
  clientCall<my_bool>([&] { return mysql_stmt_close(s); },
                      [&](my_bool* r) { return mysql_stmt_close_start(r, s); },
                      [&](my_bool* r, int st) { return mysql_stmt_close_cont(r, s, st); });
}

Result<std::unique_ptr<Connection>> Connection::open(const Dsn& dsn, bool directExecution) {
  bool lostWhileConnecting = false;
  auto opened = openOnce(dsn, directExecution, &lostWhileConnecting);
  if (opened.ok() || !lostWhileConnecting) return opened;
  // Lost during the handshake: nothing but the log-in had been sent. A proxy
  // closes a connection that way when the server it chose is gone, and
  // chooses again for the next one, so one more try is worth it. A refusal
  // is not retried: nothing listens there now.
  logClientProblem("connection lost while connecting, trying again: " + opened.status().message());
  return openOnce(dsn, directExecution, &lostWhileConnecting);
}

Result<std::unique_ptr<Connection>> Connection::openOnce(const Dsn& dsn, bool directExecution,
                                                         bool* lostWhileConnecting) {
  initClientLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Status::Failure("out of memory for a MySQL connection");
  std::unique_ptr<Connection> conn(new Connection(m, directExecution));

  bool tcp = dsn.network == "tcp";
  unsigned int protocol = tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int noLocalInfile = 0;  // the server must never read client files
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  unsigned int connectTimeout = 10;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Lets the connection be used from an event loop as well (see
  // clientCall); its blocking calls work as before.
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);

  std::string host = tcp ? dsn.host() : "localhost";
  unsigned port = tcp ? dsn.port() : 0;
  if (tcp && port == 0) return Status::Failure("invalid port in address " + dsn.address);
  if (!conn->clientConnect(host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                           dsn.database.empty() ? nullptr : dsn.database.c_str(), port,
                           tcp ? nullptr : dsn.address.c_str())) {
    Status st = conn->connectionFailure();
    *lostWhileConnecting = conn->lastErrno_ == CR_SERVER_LOST;
    return st;
  }

  // The first charset the server accepts wins; names are checked to be plain
  // identifiers because they are part of the statement text.
  Status last = Status::Failure("no character set accepted (charset is empty)");
  for (const std::string& cs : dsn.charsets) {
    if (!isCharsetName(cs)) {
      last = Status::Failure("invalid character set name \"" + cs + "\"");
      continue;
    }
    last = conn->query("SET NAMES " + cs);
    if (last.ok() || conn->broken()) break;
  }
  if (!last.ok()) return last;

  // Writes rely on autocommit to be transactions of their own. It is the
  // server's default; only a server configured otherwise costs a statement.
  unsigned int status = 0;
  mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status);
  if ((status & SERVER_STATUS_AUTOCOMMIT) == 0 && !conn->clientAutocommit(true)) {
    return conn->connectionFailure();
  }
  return conn;
}

Connection::~Connection() {
  dropCache();
  // The watch goes before the library closes the socket it duplicates.
  watch_.reset();
  mysql_close(mysql_);
}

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

bool Connection::stillOpen() const {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) return false;
  char byte;
  ssize_t n;
  do {
    n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Status Connection::connectionFailure() {
  return fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Status Connection::statementFailure(MYSQL_STMT* s) {
  return fail(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// The one place where a client error becomes a Status: it remembers the
// error number (callers branch on it) and marks the connection broken when
// the error says the server side is gone.
Status Connection::fail(unsigned err, const char* state, const char* message) {
  lastErrno_ = err;
  if (isConnectionLoss(err)) {
    if (!broken_) lostUnsent_ = unsent_;
    broken_ = true;
  }
  std::string text = "Error " + std::to_string(err) + " (";
  text += state ? state : "HY000";
  text += "): ";
  text += message ? message : "";
  return Status::Failure(std::move(text));
}

Status Connection::query(std::string_view sql, ResultSet* rows) {
  unsent_ = false;
  if (clientQuery(sql) != 0) {
    return connectionFailure();
  }
  std::unique_ptr<MYSQL_RES, ResCloser> res(clientStoreResult());
  if (!res) {
    if (mysql_field_count(mysql_) != 0) {
      return connectionFailure();
    }
    return Status::Ok();
  }
  if (rows == nullptr) return Status::Ok();
  unsigned n = mysql_num_fields(res.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
  rows->columns.clear();
  rows->rows.clear();
  for (unsigned i = 0; i < n; ++i) rows->columns.emplace_back(fields[i].name);
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<Value> values(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] == nullptr) continue;
      values[i].kind = Value::Kind::kText;
      values[i].text.assign(row[i], lengths[i]);
    }
    rows->rows.push_back(std::move(values));
  }
  return Status::Ok();
}

// The bound values of one execution and the buffers they point into; the
// buffers live as long as this object, which must outlive the execution.
class ParamBinds {
 public:
  explicit ParamBinds(std::span<const Param> params)
      : binds_(params.size()),
        ints_(params.size()),
        bools_(params.size()),
        times_(params.size()),
        lengths_(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) bind(i, params[i]);
  }
  size_t size() const { return binds_.size(); }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  void bind(size_t i, const Param& p) {
    MYSQL_BIND& b = binds_[i];
    if (std::holds_alternative<std::monostate>(p)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const int64_t* v = std::get_if<int64_t>(&p)) {
      ints_[i] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
    } else if (const uint64_t* u = std::get_if<uint64_t>(&p)) {
      ints_[i] = static_cast<long long>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
      b.is_unsigned = 1;
    } else if (const bool* f = std::get_if<bool>(&p)) {
      bools_[i] = *f ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &bools_[i];
    } else if (const std::string_view* t = std::get_if<std::string_view>(&p)) {
      lengths_[i] = t->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(t->data());
      b.buffer_length = t->size();
      b.length = &lengths_[i];
    } else {
      const DateTime& d = std::get<DateTime>(p);
      MYSQL_TIME& mt = times_[i];
      mt.year = static_cast<unsigned>(d.year);
      mt.month = static_cast<unsigned>(d.month);
      mt.day = static_cast<unsigned>(d.day);
      mt.hour = static_cast<unsigned>(d.hour);
      mt.minute = static_cast<unsigned>(d.minute);
      mt.second = static_cast<unsigned>(d.second);
      mt.second_part = d.micros;
      mt.time_type = MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &mt;
    }
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<char> bools_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned long> lengths_;
};

namespace {

// Output buffers for the columns of a stored result, bound to the statement,
// and the conversion of the fetched row into Values.
class ColumnBinds {
 public:
  // `textBuffer`: the size of each text column's buffer when the result's
  // longest values are not known (rows read as they arrive).
  ColumnBinds(MYSQL_FIELD* fields, unsigned count, unsigned long textBuffer)
      : buf_(count), out_(count) {
    for (unsigned i = 0; i < count; ++i) bind(i, fields[i], textBuffer);
  }
  MYSQL_BIND* data() { return out_.data(); }

  // The current row, into `values` (whose texts keep their capacity from
  // row to row). A text longer than its buffer (the stored maximum length
  // was not known) is fetched whole; false when that fails.
  bool read(MYSQL_STMT* s, std::vector<Value>& values) {
    values.resize(buf_.size());
    for (unsigned i = 0; i < buf_.size(); ++i) {
      ColumnBuffer& c = buf_[i];
      Value& v = values[i];
      v.kind = Value::Kind::kNull;
      if (c.isNull) continue;
      if (isIntegerType(c.type)) {
        if (c.isUnsigned) {
          v.kind = Value::Kind::kUInt;
          v.u = static_cast<uint64_t>(c.integer);
        } else {
          v.kind = Value::Kind::kInt;
          v.i = c.integer;
        }
      } else if (isDateTimeType(c.type)) {
        v.kind = Value::Kind::kDateTime;
        v.dateTime = DateTime{static_cast<int>(c.time.year),
                              static_cast<int>(c.time.month),
                              static_cast<int>(c.time.day),
                              static_cast<int>(c.time.hour),
                              static_cast<int>(c.time.minute),
                              static_cast<int>(c.time.second),
                              static_cast<uint32_t>(c.time.second_part)};
      } else if (c.type == MYSQL_TYPE_FLOAT || c.type == MYSQL_TYPE_DOUBLE) {
        v.kind = Value::Kind::kDouble;
        v.d = c.real;
      } else {
        v.kind = Value::Kind::kText;
        if (c.length > c.text.size()) {
          v.text.resize(c.length);
          MYSQL_BIND one{};
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = v.text.data();
          one.buffer_length = v.text.size();
          if (mysql_stmt_fetch_column(s, &one, i, 0)) return false;
        } else {
          v.text.assign(c.text.data(), c.length);
        }
      }
    }
    return true;
  }

 private:
  void bind(unsigned i, const MYSQL_FIELD& field, unsigned long textBuffer) {
    ColumnBuffer& c = buf_[i];
    MYSQL_BIND& b = out_[i];
    c.type = field.type;
    b.is_null = &c.isNull;
    b.error = &c.error;
    b.length = &c.length;
    if (isIntegerType(c.type)) {
      c.isUnsigned = (field.flags & UNSIGNED_FLAG) != 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.integer;
      b.is_unsigned = c.isUnsigned ? 1 : 0;
    } else if (isDateTimeType(c.type)) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.time;
    } else if (c.type == MYSQL_TYPE_FLOAT || c.type == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.real;
    } else {
      c.text.resize(std::max<unsigned long>(field.max_length, textBuffer));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.text.data();
      b.buffer_length = c.text.size();
    }
  }

  std::vector<ColumnBuffer> buf_;
  std::vector<MYSQL_BIND> out_;
};

}  // namespace

namespace {

// Keeps every row of a result set.
class CollectRows final : public RowSink {
 public:
  explicit CollectRows(ResultSet& out) : out_(out) {}
  void columns(std::span<const std::string> names) override {
    out_.columns.assign(names.begin(), names.end());
    out_.rows.clear();
  }
  Status row(std::span<const Value> values) override {
    out_.rows.emplace_back(values.begin(), values.end());
    return Status::Ok();
  }

 private:
  ResultSet& out_;
};

}  // namespace

Status Connection::execute(std::string_view sql, std::span<const Param> params, ResultSet* rows,
                           ExecResult* result, Reuse reuse) {
  if (rows == nullptr) return dispatch(sql, params, {}, result, reuse);
  CollectRows collect(*rows);
  return dispatch(sql, params, {&collect, false}, result, reuse);
}

Status Connection::executeEach(std::string_view sql, std::span<const Param> params, RowSink& sink,
                               Reuse reuse) {
  return dispatch(sql, params, {&sink, true}, nullptr, reuse);
}

Status Connection::dispatch(std::string_view sql, std::span<const Param> params, RowTarget rows,
                            ExecResult* result, Reuse reuse) {
  unsent_ = true;
  lastErrno_ = 0;
  ParamBinds binds(params);
  if (reuse == Reuse::kCached && cacheCapacity_ > 0 && !cacheRefused_) {
    if (std::optional<Status> st = executeCached(sql, binds, rows, result)) return *st;
    // The server keeps no more statements: this one runs once, as below.
  }
  return executeOnce(sql, binds, rows, result);
}

Status Connection::executeOnce(std::string_view sql, ParamBinds& binds, RowTarget rows,
                               ExecResult* result) {
  std::unique_ptr<MYSQL_STMT, StatementCloser> stmt(mysql_stmt_init(mysql_), {this});
  if (!stmt) return connectionFailure();
  MYSQL_STMT* s = stmt.get();
  // The one-round-trip form has no non-blocking counterpart: on an event
  // loop the statement is prepared, then executed.
  const bool direct = direct_ && io::currentWaiter() == nullptr;
  Status st = direct ? runDirect(s, sql, binds) : runPrepared(s, sql, binds);
  if (!st.ok()) return st;
  if (result != nullptr) {
    result->affectedRows = mysql_stmt_affected_rows(s);
    result->insertId = mysql_stmt_insert_id(s);
  }
  return fetchRows(s, rows);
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

// Prepare and execute in one round trip.
Status Connection::runDirect(MYSQL_STMT* s, std::string_view sql, ParamBinds& binds) {
  unsigned int count = static_cast<unsigned int>(binds.size());
  mysql_stmt_attr_set(s, STMT_ATTR_PREBIND_PARAMS, &count);
  if (binds.size() > 0 && mysql_stmt_bind_param(s, binds.data())) return statementFailure(s);
  unsent_ = false;
  if (mariadb_stmt_execute_direct(s, sql.data(), sql.size())) return statementFailure(s);
  return Status::Ok();
}

// Prepare, then execute: two round trips, for servers without the direct form.
Status Connection::runPrepared(MYSQL_STMT* s, std::string_view sql, ParamBinds& binds) {
  if (clientPrepare(s, sql)) return statementFailure(s);
  return runStatement(s, binds);
}

// Executes a prepared statement with these values.
Status Connection::runStatement(MYSQL_STMT* s, ParamBinds& binds) {
  if (mysql_stmt_param_count(s) != binds.size()) {
    return Status::Failure("statement expects " + std::to_string(mysql_stmt_param_count(s)) +
                           " values, got " + std::to_string(binds.size()));
  }
  if (binds.size() > 0 && mysql_stmt_bind_param(s, binds.data())) return statementFailure(s);
  unsent_ = false;
  if (clientExecute(s)) return statementFailure(s);
  return Status::Ok();
}

// Reads the executed statement's result set, if it has one, into the sink
// when there is one. Buffered, the client library stores the whole result
// first (so that each text buffer fits the longest value); unbuffered, each
// row is handed on as it arrives.
Status Connection::fetchRows(MYSQL_STMT* s, RowTarget rows) {
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(s));
  if (!meta) return Status::Ok();
  if (!rows.unbuffered || rows.sink == nullptr) {
    my_bool updateMax = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
    if (clientStoreResult(s)) return statementFailure(s);
  }
  if (rows.sink == nullptr) return Status::Ok();

  // Most texts fit; a longer one is fetched whole on its own.
  constexpr unsigned long kTextBuffer = 256;
  unsigned cols = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<std::string> names;
  for (unsigned i = 0; i < cols; ++i) names.emplace_back(fields[i].name);
  rows.sink->columns(names);
  ColumnBinds columns(fields, cols, rows.unbuffered ? kTextBuffer : 1);
  if (mysql_stmt_bind_result(s, columns.data())) return statementFailure(s);
  std::vector<Value> values;
  // A long result read as it arrives may come in faster than it is used;
  // on an event loop, the loop's other requests get their turn now and then.
  constexpr size_t kRowsBetweenTurns = 256;
  io::Waiter* loop = rows.unbuffered ? io::currentWaiter() : nullptr;
  for (size_t n = 1;; ++n) {
    if (loop != nullptr && n % kRowsBetweenTurns == 0) loop->yield();
    int rc = clientFetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      // A failure while rows arrive (the server's error packet, a lost
      // connection) may be recorded on the connection only.
      return mysql_stmt_errno(s) != 0 ? statementFailure(s) : connectionFailure();
    }
    if (!columns.read(s, values)) return statementFailure(s);
    if (Status st = rows.sink->row(values); !st.ok()) return st;
  }
  return Status::Ok();
}

Status Connection::ping() {
  unsent_ = false;
  if (clientPing() != 0) {
    return connectionFailure();
  }
  return Status::Ok();
}

}  // namespace todo::sql
