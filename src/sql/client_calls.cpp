// The connection's calls into the client library that may wait on the
// network, each in its blocking and its non-blocking form.
#include <mysql.h>

#include <algorithm>

#include "common/io_wait.h"
#include "sql/connection.h"

namespace todo::sql {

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
  // The library's own time-out for this wait, if it has one, or what is
  // left until the operation's deadline, whichever ends first. Past the
  // deadline the wait reports a time-out, which fails the call as a lost
  // connection (see fail()).
  const Clock::time_point now = Clock::now();
  // Rows that keep arriving are progress, not silence: while a result is
  // read, each wait for more of it may take a whole call time-out, so a long
  // list that the server is sending is never cut at the request's deadline.
  if (readingRows_ && deadline_ != Clock::time_point::max()) {
    deadline_ = std::max(deadline_, now + call_);
  }
  if (now >= deadline_) {
    deadlinePassed_ = true;
    return io::kWaitTimeout;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
  std::chrono::milliseconds timeout = left;
  bool deadlineFirst = deadline_ != Clock::time_point::max();
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    const std::chrono::milliseconds own(mysql_get_timeout_value_ms(mysql_));
    if (!deadlineFirst || own < left) {
      timeout = own;
      deadlineFirst = false;
    }
  }
  if (!deadlineFirst && (status & MYSQL_WAIT_TIMEOUT) == 0) return watch_->wait(status, timeout);
  const int happened = watch_->wait(status | io::kWaitTimeout, timeout);
  if (happened == io::kWaitTimeout && deadlineFirst) deadlinePassed_ = true;
  return happened;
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
  const RowReading reading(readingRows_);
  return clientCall<int>([&] { return mysql_stmt_store_result(s); },
                         [&](int* r) { return mysql_stmt_store_result_start(r, s); },
                         [&](int* r, int st) { return mysql_stmt_store_result_cont(r, s, st); });
}

int Connection::clientFetch(MYSQL_STMT* s) {
  const RowReading reading(readingRows_);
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

}  // namespace todo::sql
