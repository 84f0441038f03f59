// Start-up: settings, signing key, store, optional migration, routes, serve.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "common/log.h"
#include "database/database.h"
#include "helpers/dotenv.h"
#include "helpers/env.h"
#include "helpers/token.h"
#include "routes/reportsRoute.h"
#include "routes/taskRoute.h"
#include "routes/userRoute.h"
#include "structs/config.h"
#include "web/app.h"
#include "web/cors.h"

namespace todo {
namespace {

// stdout is often a pipe: each progress line goes out whole and at once.
void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void panicWithTrace(std::string_view message) {
  std::string head = "panic: " + std::string(message) + "\n\ncall stack:\n";
  std::fwrite(head.data(), 1, head.size(), stderr);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
  std::_Exit(2);
}

// ADMIN_ADDRESS (also from .env): where probes and metrics are served; none
// when unset or empty. A value that is no IPv4 host:port, or that would share
// the API's port, ends start-up.
std::optional<ListenAddress> adminAddress(const ListenAddress& api) {
  std::string text = GetEnvOrDefault("ADMIN_ADDRESS", "");
  if (text.empty()) return std::nullopt;
  ListenAddress at;
  if (Status st = parseAddressSetting("ADMIN_ADDRESS", text, at); !st.ok()) logFatal(st.message());
  if (sameListener(at, api)) {
    logFatal("ADMIN_ADDRESS " + text + " is the API's address " + api.host + ":" +
             std::to_string(api.port) + ": the admin listener needs a port of its own");
  }
  return at;
}

web::HandlerResult welcomeMessage(web::Context& c) {
  c.Status(200);
  c.Send("Welcome 😊");
  return web::Done();
}

void initDatabase() {
  if (!loadDotEnv(".env").ok()) logFatal("Error loading .env file");
  Config config = dbConfiguration();
  // An empty HMAC key would let anyone forge tokens: refuse to start instead.
  if (!SetJWTSecretKey(config.AuthSecret).ok()) {
    logFatal("authSecret is missing or empty in ./config/config.json: refusing to start");
  }
  printLine("host " + config.Database.Host);

  auto opened = Database::Open(dsnFromEnvironment(config.Database.User));
  if (!opened.ok()) panicWithTrace("Failed to connect to db");
  DBConn = opened->release();
  printLine("Database connected! 😊");

  printLine(config.Migrate);
  if (config.Migrate == "TRUE" && DBConn->MigrateSchema().ok()) printLine("Migrated DB! 🎉");
}

}  // namespace
}  // namespace todo

int main() {
  using namespace todo;
  initDatabase();
  // Read after initDatabase, which loads .env; unset keeps 0.0.0.0:8000.
  ListenAddress listenAt;
  if (Status st = listenAddressFromEnvironment(listenAt); !st.ok()) logFatal(st.message());
  // STORE_THREADS (also from .env): threads for store-bound requests; unset
  // keeps the server's default, a few per core, sized for a store near by.
  // A store across a network keeps each thread waiting longer.
  web::ServerOptions options;
  if (Status st = parseThreadCount("STORE_THREADS", GetEnvOrDefault("STORE_THREADS", ""),
                                   options.store.threads);
      !st.ok()) {
    logFatal(st.message());
  }
  web::App app(options);
  app.Use("/", web::Cors());
  app.Head("/", welcomeMessage);
  app.Get("/", welcomeMessage);
  SetupTaskRoutes(app);
  SetupUserRoutes(app);
  SetupReportRoutes(app);

  std::optional<ListenAddress> adminAt = adminAddress(listenAt);
  // Blocked before the first serving thread starts: every thread inherits
  // the mask, and the signals are read by Listen alone.
  web::ShutdownSignals signals;
  std::atomic<bool> draining{false};
  std::optional<web::RequestMetrics> metrics;
  std::optional<AdminListener> admin;
  if (adminAt) {
    // Requests are counted only for the admin listener's metrics.
    metrics.emplace(app.router());
    app.CountInto(&*metrics);
    admin.emplace(app, *metrics, draining);
    Status started = admin->Start(*adminAt);
    if (!started.ok()) logFatal("admin listener: " + started.message());
  }

  Status served = app.Listen(listenAt.host, listenAt.port, signals, [&] { draining = true; });
  if (!served.ok()) {
    // Listening failed, or the drain deadline passed with requests possibly
    // still running on workers: end without running destructors under them.
    logLine(served.message());
    std::_Exit(1);
  }
  // Drained: every request has been answered. Close the store's connections.
  if (admin) admin->Stop();
  app.Stop();
  delete DBConn;
  DBConn = nullptr;
  return 0;
}
