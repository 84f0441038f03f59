// The HTTP/1.1 server: one io_context per I/O thread, one acceptor handing
// connections round-robin to them, one session per connection (session.cpp);
// here: listening, accepting, draining and stopping, and the options
// resolved against the CPUs the process may use.
#include "web/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <string>

#include "common/cpus.h"
#include "common/log.h"
#include "web/request_observer.h"
#include "web/server_impl.h"

namespace todo::web::detail {
namespace {

// Serving many connections needs many descriptors: raise the soft limit to
// the hard one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The descriptors the process may hold open (after raising the soft limit).
size_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections * 2;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

// Connections over the cap that are still answered: a sixty-fourth of the
// descriptors, at least 16.
size_t rejectRoomFor(size_t descriptors) { return std::max<size_t>(16, descriptors / 64); }

// The connection cap the descriptor limit leaves room for: every descriptor
// but those the process needs besides its clients (its files and logs, the
// admin listener and its clients, each loop's own, a store connection per
// store slot and two files per report being written) and the room for
// connections being turned away.
size_t connectionCapFor(const ServerOptions& o, size_t descriptors) {
  constexpr size_t kOwn = 64;
  const size_t reserve = kOwn + 4 * o.ioThreads + o.store.inFlight + 2 * o.reports.inFlight +
                         rejectRoomFor(descriptors);
  if (descriptors <= reserve + 16) return 16;
  return std::min(kMaxConnections, descriptors - reserve);
}

WorkLimits withDefaults(WorkLimits limits, WorkLimits perCore, size_t cores) {
  if (limits.inFlight == 0) limits.inFlight = perCore.inFlight * cores;
  if (limits.queued == 0) limits.queued = perCore.queued * cores;
  return limits;
}

}  // namespace

todo::Status Server::Impl::start(std::string_view address, uint16_t port,
                                 const std::function<void(uint16_t)>& listening) {
  const std::string where = std::string(address) + ":" + std::to_string(port);
  error_code ec;
  asio::ip::address_v4 ip = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return todo::Status::Failure("failed to listen: invalid IPv4 address " + where);

  const size_t count = std::max<size_t>(options.ioThreads, 1);
  for (size_t i = 0; i < count; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*iocs.back()));
  }
  sessionLists.resize(count);
  // The store slots are split exactly: the first loops take one more when
  // they do not divide evenly, and with fewer slots than loops only the
  // first `slots` loops have one. A loop without a slot runs its
  // store-bound requests on a loop that has one (see runOnOtherLoop()).
  fibers.clear();
  storeHome.clear();
  const size_t slots = std::max<size_t>(options.store.inFlight, 1);
  const size_t homes = std::min(slots, count);
  auto share = [](size_t total, size_t parts, size_t i) {
    return total / parts + (i < total % parts ? 1 : 0);
  };
  for (size_t i = 0; i < homes; ++i) {
    fibers.push_back(std::make_unique<LoopFibers>(
        *iocs[i], share(slots, homes, i), share(options.store.queued, homes, i), storeQueueWait));
  }
  for (size_t i = 0; i < count; ++i) storeHome.push_back(i % homes);

  acceptor = std::make_unique<tcp::acceptor>(*iocs.front());
  auto fail = [&](const char* step) {
    std::string text = "failed to listen: " + std::string(step) + " " + where + ": " + ec.message();
    acceptor.reset();
    guards.clear();
    fibers.clear();
    iocs.clear();
    return todo::Status::Failure(text);
  };
  if (acceptor->open(tcp::v4(), ec)) return fail("open");
  if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec)) return fail("set option");
  if (acceptor->bind(tcp::endpoint(ip, port), ec)) return fail("bind");
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  boundPort = acceptor->local_endpoint(ec).port();
  if (listening) listening(boundPort);

  accept();
  for (auto& ioc : iocs) {
    threads.emplace_back([io = ioc.get()] {
      // A handler that throws past its guard must not end serving: say what
      // was thrown and go on.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          todo::logLine(std::string("I/O loop: uncaught exception: ") + e.what());
        }
      }
    });
  }
  return todo::Status::Ok();
}

void Server::Impl::SessionList::add(std::weak_ptr<Connection> s) {
  if (sessions.size() >= compactAt) {
    std::erase_if(sessions, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    compactAt = std::max<size_t>(1024, 2 * sessions.size());
  }
  sessions.push_back(std::move(s));
}

void Server::Impl::accept() {
  const size_t index = nextIoc++ % iocs.size();
  asio::io_context& target = *iocs[index];
  acceptor->async_accept(target, [this, index](error_code ec, tcp::socket socket) {
    // A connection accepted just before the drain closed the listener is
    // still served; only the next accept is not asked for.
    if (!ec) adopt(std::move(socket), index);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly instead of spinning.
      acceptRetry =
          std::make_unique<asio::steady_timer>(*iocs.front(), std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    accept();
  });
}

void Server::Impl::adopt(tcp::socket socket, size_t index) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const size_t open = connections.fetch_add(1, std::memory_order_relaxed) + 1;
  std::shared_ptr<Connection> session = openSession(*this, std::move(socket), index);
  // Far over the cap a connection is closed here, unanswered (the session
  // goes, and its socket with it).
  if (open > options.maxConnections + rejectRoom) return;
  const bool over = open > options.maxConnections || session->overClientCap();
  asio::post(*iocs[index], [this, session, over, index] {
    if (over) {
      session->reject();
    } else {
      sessionLists[index].add(session);
      session->start();
      // Accepted just before the drain began: serve one request at most.
      if (draining.load(std::memory_order_relaxed)) session->onServerDrain();
    }
  });
}

void Server::Impl::beginDrain() {
  if (threads.empty() || draining.exchange(true)) return;
  // Until the backlog has been taken in, the drain counts as a connection of
  // its own: whoever waits for the open connections to reach zero must not
  // stop the loops (and close the listener) before that has run.
  connections.fetch_add(1, std::memory_order_relaxed);
  asio::post(*iocs.front(), [this] {
    // Connections the kernel completed before the drain are its clients'
    // requests in flight: take them from the backlog before closing the
    // listener, which would reset them.
    error_code ec;
    acceptor->non_blocking(true, ec);
    while (!ec) {
      const size_t index = nextIoc++ % iocs.size();
      tcp::socket socket(*iocs[index]);
      acceptor->accept(socket, ec);
      if (!ec) adopt(std::move(socket), index);
    }
    acceptor->close(ec);
    if (acceptRetry) acceptRetry->cancel();
    connections.fetch_sub(1, std::memory_order_relaxed);
  });
  for (size_t i = 0; i < iocs.size(); ++i) {
    asio::post(*iocs[i], [this, i] {
      for (const std::weak_ptr<Connection>& w : sessionLists[i].sessions) {
        if (std::shared_ptr<Connection> s = w.lock()) s->onServerDrain();
      }
    });
  }
}

void Server::Impl::stop() {
  if (threads.empty()) return;
  // Store calls under way on the loops end now, as failures, so that their
  // requests are done before the loops stop.
  for (size_t i = 0; i < fibers.size(); ++i) {
    asio::post(*iocs[i], [loop = fibers[i].get()] { loop->stop(); });
  }
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
  auto busy = [this] {
    return std::any_of(fibers.begin(), fibers.end(),
                       [](const auto& loop) { return loop->active() > 0; });
  };
  while (busy() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& ioc : iocs) ioc->stop();
  for (std::thread& t : threads) t.join();
  threads.clear();
  error_code ignored;
  acceptor->close(ignored);
  // Running and queued offloaded handlers finish; their answers go out on
  // sockets that nobody serves any more.
  for (auto& pool : pools) {
    if (pool) pool->Shutdown();
  }
  // Before the io_contexts go; the objects stay, for their figures.
  for (auto& loop : fibers) loop->close();
  // Destroying the io_contexts destroys the pending operations, and with
  // them the last references to every Session.
  acceptRetry.reset();
  acceptor.reset();
  guards.clear();
  iocs.clear();
}

Server::Impl::Impl(const Router& r, const ServerOptions& o)
    : router(r),
      options([&] {
        ServerOptions resolved = o;
        const size_t cores = todo::usableCpus();
        if (resolved.ioThreads == 0) resolved.ioThreads = cores;
        resolved.store = withDefaults(o.store, kStorePerCore, cores);
        resolved.hashing = withDefaults(o.hashing, kHashingPerCore, cores);
        resolved.reports = withDefaults(o.reports, kReportsPerCore, cores);
        raiseDescriptorLimit();
        if (resolved.maxConnections == 0) {
          resolved.maxConnections = connectionCapFor(resolved, descriptorLimit());
        }
        return resolved;
      }()),
      recheck(std::min(
          {options.headTimeout, options.bodyTimeout, options.writeTimeout, options.idleTimeout})),
      storeQueueWait(std::min(options.maxQueueWait, options.storeTimeout)),
      timeHeads(std::any_of(options.observers.begin(), options.observers.end(),
                            [](const RequestObserver* o) { return o->timesFromHead(); })),
      requestIds(std::any_of(options.observers.begin(), options.observers.end(),
                             [](const RequestObserver* o) { return o->wantsRequestId(); })),
      answerBudget(options.answerBudget != 0 ? options.answerBudget : defaultAnswerBudget()),
      bodyBudget(options.bodyBudget != 0 ? options.bodyBudget : defaultBodyBudget()),
      clientConnections(options.maxConnectionsPerClient),
      rejectRoom(rejectRoomFor(descriptorLimit())) {
  // Hashing and reports keep a CPU busy for tens of milliseconds and more:
  // they run a step behind the I/O threads, so that a flood of either
  // leaves the loops their CPUs.
  pools[static_cast<size_t>(Work::kHashing)] = std::make_unique<WorkerPool>(
      options.hashing.inFlight, options.hashing.queued, kWorkerNiceness, options.maxQueueWait);
  pools[static_cast<size_t>(Work::kReport)] = std::make_unique<WorkerPool>(
      options.reports.inFlight, options.reports.queued, kWorkerNiceness, options.maxQueueWait);
}

Server::Server(const Router& router, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(router, options)) {}

// Only what the standard library throws when the system refuses (a thread
// that cannot be joined, memory) could leave Stop; ending the process then
// is the right answer.
Server::~Server() { Stop(); }  // NOLINT(bugprone-exception-escape)

todo::Status Server::Start(std::string_view address, uint16_t port,
                           const std::function<void(uint16_t)>& listening) {
  return impl_->start(address, port, listening);
}

uint16_t Server::Port() const { return impl_->boundPort; }

WorkStats Server::Impl::load(Work work) const {
  if (work != Work::kStore) return pools[static_cast<size_t>(work)]->Stats();
  WorkStats all;
  for (const auto& loop : fibers) {
    WorkStats one = loop->stats();
    all.threads += one.threads;
    all.busy += one.busy;
    all.queued += one.queued;
    all.refused += one.refused;
    all.ran += one.ran;
  }
  return all;
}

WorkStats Server::Load(Work work) const { return impl_->load(work); }

size_t Server::IoThreads() const { return impl_->iocs.size(); }

void Server::Stop() { impl_->stop(); }

void Server::BeginDrain() { impl_->beginDrain(); }

WorkLoad Server::Load() const {
  WorkLoad all;
  for (Work work : {Work::kStore, Work::kHashing, Work::kReport}) {
    WorkStats stats = impl_->load(work);
    all.threads += stats.threads;
    all.busy += stats.busy;
    all.queued += stats.queued;
  }
  return all;
}

size_t Server::OpenConnections() const {
  return impl_->connections.load(std::memory_order_relaxed);
}

}  // namespace todo::web::detail
