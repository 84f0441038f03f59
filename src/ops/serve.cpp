/*
 * Runs the service on the calling thread's signal loop: start, wait for a stop signal, then drain
 * against a deadline. The same wait serves both phases, without end at first and later as the
 * pause between looks at the open connections.
 */
#include "ops/serve.h"

#include <chrono>
#include <csignal>
#include <string>

#include "ops/banner.h"

namespace todo::ops {

todo::Status ServeUntilSignalled(web::App& app, std::string_view address, uint16_t port,
                                 ShutdownSignals& signals, const std::function<void()>& onDrain,
                                 const std::function<void()>& onHangUp) {
  // The banner goes out before the first connection is served.
  todo::Status status = app.Start(
      address, port, [&](uint16_t bound) { printBanner(address, bound, app.HandlerCount()); });
  if (!status.ok()) return status;
  if (!signals.ok()) return todo::Status::Failure("signalfd: " + signals.error());

  // A SIGHUP is handled here and waiting goes on; 0 is a wait that saw nothing.
  auto next = [&](int timeoutMs) {
    for (;;) {
      const int signo = signals.wait(timeoutMs);
      if (signo != SIGHUP) return signo;
      if (onHangUp) onHangUp();
    }
  };
  // A wait that returns 0 is simply repeated; SIGTERM or SIGINT ends the loop.
  while (next(-1) == 0) {
  }
  if (onDrain) onDrain();
  app.BeginDrain();
  const auto deadline = std::chrono::steady_clock::now() + app.DrainTimeout();
  constexpr int kPollMs = 20;
  while (app.OpenConnections() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return todo::Status::Failure("shutdown: " + std::to_string(app.OpenConnections()) +
                                   " connections still open when the drain deadline passed");
    }
    // Sleeps up to 20 ms yet wakes at once for a second signal; endNow does not return.
    if (int again = next(kPollMs); again != 0) signals.endNow(again);
  }
  return todo::Status::Ok();
}

}  // namespace todo::ops
