// The HTTP/1.1 server behind App. Internal to the web layer: App is the
// public face. Kept free of the HTTP library's headers; see server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/status.h"
#include "web/router.h"
#include "web/server_options.h"

namespace todo::web::detail {

class Server {
 public:
  Server(const Router& router, const ServerOptions& options);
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
  WorkStats Load(Work work) const;
  // The I/O threads serving connections (0 before Start).
  size_t IoThreads() const;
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
