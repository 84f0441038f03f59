// Start-up: settings, signing key, store, optional migration, routes, serve.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "auth/token.h"
#include "common/log.h"
#include "config/config_file.h"
#include "config/dotenv.h"
#include "config/settings.h"
#include "database/database.h"
#include "routes/routes.h"
#include "web/app.h"

namespace todo {
namespace {

[[noreturn]] void panicWithTrace(std::string_view message) {
  writeStderr("panic: " + std::string(message) + "\n\ncall stack:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::_Exit(2);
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
  // Read after initDatabase, which loads .env.
  Result<Settings> settings = readSettings();
  if (!settings.ok()) logFatal(settings.status().message());

  web::ServerOptions options;
  options.store.threads = settings->storeThreads;
  // Declared before the App, whose routes use it until the App is gone.
  LoginThrottle throttle(settings->login);
  web::App app(options);
  SetupRoutes(app, throttle);

  // Blocked before the first serving thread starts: every thread inherits
  // the mask, and the signals are read by Listen alone.
  web::ShutdownSignals signals;
  std::atomic<bool> draining{false};
  std::optional<web::RequestMetrics> metrics;
  std::optional<AdminListener> admin;
  if (settings->admin) {
    // Requests are counted only for the admin listener's metrics.
    metrics.emplace(app.router());
    app.CountInto(&*metrics);
    admin.emplace(app, *metrics, throttle, draining);
    Status started = admin->Start(*settings->admin);
    if (!started.ok()) logFatal("admin listener: " + started.message());
  }

  const ListenAddress& listenAt = settings->listen;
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
