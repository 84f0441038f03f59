// Serving the service until it is told to stop, and the drain after.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/status.h"
#include "ops/shutdown_signals.h"
#include "web/app.h"

namespace todo::ops {

// Listens on the IPv4 `address` and `port`, prints the start-up banner on
// stdout and serves `app` until `signals` reports SIGTERM or SIGINT (create
// it before starting any thread, so that every thread has them blocked).
// Then it drains: `onDrain` (if set) runs, no new connection is accepted,
// idle connections close, requests in flight are served to the end with
// "Connection: close", until every connection has closed. Returns Ok after
// a complete drain (App::Stop() or the App's destructor then ends the
// threads); a failure naming what was left when the App's drain timeout
// passes first, with requests possibly still running (end the process
// without waiting for them); "failed to listen: " and the reason when the
// socket cannot be opened. A second signal during the drain ends the process
// at once, killed by that signal. SIGHUP, when `signals` reads it, runs
// `onHangUp` (if set) on this thread, before and during the drain alike, and
// neither starts nor ends a drain.
todo::Status ServeUntilSignalled(web::App& app, std::string_view address, uint16_t port,
                                 ShutdownSignals& signals,
                                 const std::function<void()>& onDrain = {},
                                 const std::function<void()>& onHangUp = {});

}  // namespace todo::ops
