#include "sql/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/io_wait.h"
#include "common/log.h"
#include "sql/binds.h"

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

// The client library counts its time-outs in whole seconds.
unsigned int wholeSeconds(std::chrono::milliseconds d) {
  return static_cast<unsigned int>(std::max<int64_t>(1, (d.count() + 999) / 1000));
}

struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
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
                     std::string(file) + ":" + std::to_string(where.line()) + ": ";
  appendLogEscaped(line, message);
  line += '\n';
  writeStderr(line);
}

Connection::Connection(MYSQL* mysql, bool direct) : mysql_(mysql), direct_(direct) {}

Result<std::unique_ptr<Connection>> Connection::open(const Dsn& dsn, bool directExecution,
                                                     CallLimits limits) {
  bool lostWhileConnecting = false;
  auto opened = openOnce(dsn, directExecution, limits, &lostWhileConnecting);
  if (opened.ok() || !lostWhileConnecting || Clock::now() >= limits.deadline) return opened;
  // Lost during the handshake: nothing but the log-in had been sent. A proxy
  // closes a connection that way when the server it chose is gone, and
  // chooses again for the next one, so one more try is worth it. A refusal
  // is not retried: nothing listens there now.
  logClientProblem("connection lost while connecting, trying again: " + opened.status().message());
  return openOnce(dsn, directExecution, limits, &lostWhileConnecting);
}

Result<std::unique_ptr<Connection>> Connection::openOnce(const Dsn& dsn, bool directExecution,
                                                         const CallLimits& limits,
                                                         bool* lostWhileConnecting) {
  initClientLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Status::Failure("out of memory for a MySQL connection");
  std::unique_ptr<Connection> conn(new Connection(m, directExecution));
  conn->setDeadline(limits.deadline);
  conn->unbounded_ = limits.call.count() == 0;
  conn->call_ = limits.call;

  bool tcp = dsn.network == "tcp";
  unsigned int protocol = tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int noLocalInfile = 0;  // the server must never read client files
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  unsigned int connectTimeout = 10;
  if (!conn->unbounded_) {
    // A blocking call waits for the server no longer than a call may take;
    // on a loop the deadline ends the wait (see awaitSocket).
    unsigned int callTimeout = wholeSeconds(limits.call);
    connectTimeout = std::min(connectTimeout, callTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &callTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &callTimeout);
  }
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
    *lostWhileConnecting = conn->lastErrno_ == CR_SERVER_LOST && !conn->deadlinePassed_;
    return st;
  }
  if (tcp && !conn->unbounded_) conn->limitSocket(limits.call);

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

// A peer that is gone (its machine down, a partition) never answers: without
// these the kernel retransmits for many minutes and keeps an idle connection
// for two hours. With them, data unacknowledged for `call` ends the
// connection, and an idle one is probed once half of `call` has passed
// without traffic, once a second after that, so that it too is found dead
// within `call`. Failures leave the kernel's defaults.
void Connection::limitSocket(std::chrono::milliseconds call) {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) return;
  const int on = 1;
  const int idle = static_cast<int>(std::max<int64_t>(1, call.count() / 2000));
  const int interval = 1;
  const int probes = std::max(1, idle);
  const auto userTimeout = static_cast<unsigned int>(call.count());
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

Connection::~Connection() {
  dropCache();
  // The watch goes before the library closes the socket it duplicates.
  watch_.reset();
  mysql_close(mysql_);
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
  // A call cut off at its deadline left the protocol mid-exchange: the
  // connection is as good as lost, whatever the library made of the wait.
  if (isConnectionLoss(err) || deadlinePassed_) {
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
    if (Status st = handRow(rows, values); !st.ok()) return st;
  }
  return Status::Ok();
}

Status Connection::handRow(RowTarget rows, std::span<const Value> values) {
  Status st = rows.sink->row(values);
  // Reading the rest only to drop it would cost as much as the whole list
  // (seconds for a large one), and the statement's next use would wait for it.
  if (!st.ok() && rows.unbuffered) abandon();
  return st;
}

void Connection::abandon() {
  broken_ = true;
  abandoned_ = true;
  watch_.reset();
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) return;
  // Closed with unread data and no linger, the socket sends a reset: the
  // server's next write fails and it ends the statement.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nowhere < 0 || ::dup3(nowhere, fd, O_CLOEXEC) < 0) ::shutdown(fd, SHUT_RDWR);
  if (nowhere >= 0) ::close(nowhere);
}

Status Connection::ping() {
  unsent_ = false;
  if (clientPing() != 0) {
    return connectionFailure();
  }
  return Status::Ok();
}

}  // namespace todo::sql
