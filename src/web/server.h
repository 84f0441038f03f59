// The HTTP/1.1 server behind App. Internal to the web layer: App is the
// public face. Kept free of the HTTP library's headers; see server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/status.h"
#include "web/request_metrics.h"
#include "web/router.h"

namespace todo::web::detail {

// Blocking work is mostly waiting on a store that shares the machine's cores:
// beyond a few waiters per core, more threads only add switches, stacks and
// store connections (measured under mixed load on 2 cores: 32 workers serve
// 26 % more than 256 with half the memory, and the pools are full at once).
inline constexpr size_t kWorkersPerCore = 16;

struct ServerLimits {
  size_t ioThreads = 0;   // 0: one per core
  size_t maxWorkers = 0;  // 0: kWorkersPerCore per core
  size_t maxConnections = 262144;
  RequestMetrics* metrics = nullptr;  // counted into when set; outlives the server
};

class Server {
 public:
  Server(const Router& router, ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, then serves on background I/O threads.
  // Fails with "failed to listen: " and the reason.
  // `listening` (if set) runs once the socket listens, before any connection
  // is served, with the bound port: start-up prints its banner there.
  todo::Status Start(std::string_view address, uint16_t port,
                     const std::function<void(uint16_t)>& listening = {});
  uint16_t Port() const;
  // Blocks while the server runs (in production: until the process ends).
  void Wait();
  // Stops accepting and serving, closes connections, joins every thread.
  void Stop();
  // Stops accepting. Connections waiting for a request close now; a request
  // in flight (also one whose head has begun to arrive) is served to the end
  // and answered with "Connection: close", and its connection then closes.
  // Returns at once; safe from any thread; later calls do nothing.
  void BeginDrain();
  // Connections not yet closed (during a drain: those still serving).
  size_t OpenConnections() const;
  WorkLoad Load() const;

  class Impl;  // defined in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace todo::web::detail
