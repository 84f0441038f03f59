// Server::Impl: the listener, the I/O threads and what every connection of
// the server shares (see server.cpp); and Connection, what the server asks of
// a connection's session (see session.cpp). Internal to the server.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/status.h"
#include "runtime/loop_fibers.h"
#include "runtime/worker_pool.h"
#include "web/answer_budget.h"
#include "web/client_connections.h"
#include "web/router.h"
#include "web/server.h"
#include "web/server_options.h"

namespace todo::web::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using runtime::LoopFibers;
using runtime::WorkerPool;

// One connection's session, as the server sees it. I/O thread of the
// connection only.
class Connection {
 public:
  virtual ~Connection() = default;
  // Serves the connection's requests.
  virtual void start() = 0;
  // Over a connection cap: a short answer, then close.
  virtual void reject() = 0;
  // Whether the connection's address holds its cap of connections already
  // (ServerOptions::maxConnectionsPerClient).
  virtual bool overClientCap() const = 0;
  // The server drains: an idle connection closes, a busy one after its answer.
  virtual void onServerDrain() = 0;
};

class Server::Impl {
 public:
  Impl(const Router& r, const ServerOptions& o);

  todo::Status start(std::string_view address, uint16_t port,
                     const std::function<void(uint16_t)>& listening);
  void stop();
  void accept();
  // Starts serving a connection accepted for I/O thread `index`.
  void adopt(tcp::socket socket, size_t index);
  void beginDrain();

  // The sessions started on one I/O thread, touched only on that thread, so
  // that a drain can reach the idle ones. Entries of ended sessions are
  // dropped now and then rather than on every close.
  struct SessionList {
    std::vector<std::weak_ptr<Connection>> sessions;
    size_t compactAt = 1024;
    void add(std::weak_ptr<Connection> s);
  };
  WorkerPool& pool(Work work) { return *pools[static_cast<size_t>(work)]; }
  WorkStats load(Work work) const;

  const Router& router;
  const ServerOptions options;
  // The shortest of the client deadlines: how often a connection whose
  // request is on a worker looks at its deadline again.
  const Clock::duration recheck;
  // How long a store-bound request may wait for a fiber (see storeTimeout).
  const std::chrono::milliseconds storeQueueWait;
  // Whether an observer wants each request timed from its head.
  const bool timeHeads;
  // Whether an observer wants each request's id (sent back in X-Request-Id).
  const bool requestIds;
  std::atomic<size_t> connections{0};
  // Set once by beginDrain(): answers say "Connection: close" and connections
  // close instead of waiting for another request.
  std::atomic<bool> draining{false};
  AnswerBudget answerBudget;
  AnswerBudget bodyBudget;
  ClientConnections clientConnections;
  // Connections beyond the cap that are still answered 503; past them a
  // connection is closed unanswered, so that turning clients away never
  // takes the descriptors the process needs for its own work.
  const size_t rejectRoom;
  std::vector<SessionList> sessionLists;  // one per I/O thread, same order as iocs
  // Hashing and reports; store-bound work runs on `fibers`.
  std::array<std::unique_ptr<WorkerPool>, kWorkClasses> pools;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // The store slots of the first I/O threads, same order as iocs: one per
  // I/O thread unless there are fewer slots than threads.
  std::vector<std::unique_ptr<LoopFibers>> fibers;
  std::vector<size_t> storeHome;  // per I/O thread: the index in `fibers` its store work runs on
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::vector<std::thread> threads;
  size_t nextIoc = 0;
  uint16_t boundPort = 0;
};

// A session for `socket`, accepted for I/O thread `ioThread` of `server`
// (see session.cpp); counted in `server.connections` until it is gone.
std::shared_ptr<Connection> openSession(Server::Impl& server, tcp::socket socket, size_t ioThread);

}  // namespace todo::web::detail
