#include "admin/admin.h"

#include "admin/metrics.h"
#include "database/database.h"

namespace todo {

namespace {

// How long /readyz waits for the store's answer, and for how long after a
// store call failed by a lost connection or its deadline it says not ready.
constexpr std::chrono::seconds kProbeLimit{1};

// A round trip on a pooled connection of the admin loop, on its fiber.
Status probeStore() {
  if (DBConn == nullptr) return Status::Failure("no store");
  sql::Pool& pool = DBConn->pool();
  Status pinged = pool.run([](sql::Connection& c) { return c.ping(); }, sql::Retry::kIfLost,
                           std::chrono::milliseconds(kProbeLimit));
  if (!pinged.ok()) return pinged;
  if (pool.lostWithin(kProbeLimit)) {
    return Status::Failure("store calls lost their connection or ran out of time in the last " +
                           std::to_string(kProbeLimit.count()) + " s");
  }
  return Status::Ok();
}

}  // namespace

AdminListener::AdminListener(const web::App& api, const ops::RequestMetrics& requests,
                             const LoginThrottle& throttle, const std::atomic<bool>& draining,
                             std::string commit)
    : api_(api),
      requests_(requests),
      throttle_(throttle),
      draining_(draining),
      commit_(std::move(commit)),
      // A few probes at once, each bounded by kProbeLimit; more are refused.
      app_(web::ServerOptions{
          .ioThreads = 1, .maxConnections = 256, .store = {.inFlight = 4, .queued = 0}}) {
  app_.Get("/healthz", [](web::Context& c) {
    c.Send("ok\n");
    return web::Done();
  });
  app_.Get("/readyz", web::Offloaded([this](web::Context& c) {
             if (draining_.load()) {
               c.Status(503);
               c.Send("not ready: draining\n");
               return web::Done();
             }
             Status pinged = probeStore();
             if (!pinged.ok()) {
               c.Status(503);
               c.Send("not ready: " + pinged.message() + "\n");
               return web::Done();
             }
             c.Send("ready\n");
             return web::Done();
           }));
  app_.Get("/metrics", [this](web::Context& c) {
    MetricsSnapshot snap;
    snap.requests = &requests_;
    snap.ioThreads = api_.IoThreads();
    snap.work = {{"store", api_.Load(web::Work::kStore)},
                 {"hashing", api_.Load(web::Work::kHashing)},
                 {"report", api_.Load(web::Work::kReport)}};
    snap.throttled = {{"account", throttle_.refusedForAccount()},
                      {"client", throttle_.refusedForClient()}};
    if (DBConn != nullptr) {
      snap.haveStore = true;
      snap.store = DBConn->pool().stats();
    }
    snap.commit = commit_;
    if (Result<ProcessStats> process = readProcessStats(); process.ok()) {
      snap.haveProcess = true;
      snap.process = *process;
    }
    c.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    c.Send(RenderMetrics(snap));
    return web::Done();
  });
}

Status AdminListener::Start(const ListenAddress& where) {
  return app_.Start(where.host, where.port);
}

void AdminListener::Stop() { app_.Stop(); }

}  // namespace todo
