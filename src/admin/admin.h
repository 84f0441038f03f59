// The admin listener: probes and metrics for operators, on an address of
// its own (ADMIN_ADDRESS), never on the API's. Off unless configured; it
// changes nothing on the API port.
//
//   GET /healthz  200 "ok": the process serves
//   GET /readyz   200 "ready" when the store answers a ping on a pooled
//                 connection within 1 s, no store call has lost its
//                 connection or run past its deadline in the last second,
//                 and the service is not draining; 503 with the reason
//                 otherwise
//
// The listener's one I/O thread never waits on the store: the ping of
// /readyz runs on a fiber of its loop, so /healthz and /metrics are answered
// while it waits.
//   GET /metrics  Prometheus text format (see metrics.h)
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/login_throttle.h"
#include "common/status.h"
#include "config/environment.h"
#include "ops/request_metrics.h"
#include "web/app.h"

namespace todo {

class AdminListener {
 public:
  // `api` and `requests` are the API's application and its counters,
  // `throttle` its log-in throttle;
  // `draining` turns true when the API starts to drain (all must outlive
  // the listener); `commit` is the one built from, for todo_build_info.
  AdminListener(const web::App& api, const ops::RequestMetrics& requests,
                const LoginThrottle& throttle, const std::atomic<bool>& draining,
                std::string commit = "");
  Status Start(const ListenAddress& where);
  void Stop();

 private:
  const web::App& api_;
  const ops::RequestMetrics& requests_;
  const LoginThrottle& throttle_;
  const std::atomic<bool>& draining_;
  const std::string commit_;  // for todo_build_info
  web::App app_;
};

}  // namespace todo
