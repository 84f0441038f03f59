#include "admin/admin.h"

#include "admin/metrics.h"
#include "database/database.h"

namespace todo {

StoreProbe::~StoreProbe() {
  MutexLock lock(mu_);
  if (running_.valid()) running_.wait();
}

Status StoreProbe::check(std::chrono::milliseconds limit) {
  std::shared_future<Status> ping;
  {
    MutexLock lock(mu_);
    if (!running_.valid() ||
        running_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      running_ = std::async(std::launch::async, [] {
                   if (DBConn == nullptr) return Status::Failure("no store");
                   return DBConn->pool().run([](sql::Connection& c) { return c.ping(); });
                 }).share();
    }
    ping = running_;
  }
  if (ping.wait_for(limit) != std::future_status::ready) {
    return Status::Failure("the store did not answer a ping within " +
                           std::to_string(limit.count()) + " ms");
  }
  return ping.get();
}

AdminListener::AdminListener(const web::App& api, const ops::RequestMetrics& requests,
                             const LoginThrottle& throttle, const std::atomic<bool>& draining,
                             std::string commit)
    : api_(api),
      requests_(requests),
      throttle_(throttle),
      draining_(draining),
      commit_(std::move(commit)),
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
             Status pinged = probe_.check(std::chrono::seconds(1));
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
