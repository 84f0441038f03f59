// Start-up: settings, signing key, store, optional migration, routes, serve.
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "auth/token.h"
#include "build_version.h"
#include "common/log.h"
#include "config/config_file.h"
#include "config/dotenv.h"
#include "config/settings.h"
#include "database/database.h"
#include "ops/access_log.h"
#include "ops/request_metrics.h"
#include "ops/serve.h"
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

// What `todo-api --help` prints.
constexpr std::string_view kUsage =
    "Usage: todo-api [--help | --version]\n"
    "\n"
    "Serves tasks and user accounts as JSON over HTTP (port 8000 unless LISTEN_ADDRESS\n"
    "says otherwise). It reads its settings from the working directory (./.env and\n"
    "./config/config.json) and the process environment; every setting is in the\n"
    "Settings table of docs/OPERATIONS.md (installed: /usr/share/doc/todo-api/).\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the commit built from, and exit\n";

std::string workingDirectory() {
  char path[4096];
  return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

void initDatabase() {
  // The working directory is named: a service started from the wrong one
  // says where it looked.
  if (Status env = loadDotEnv(".env"); !env.ok()) {
    logFatal("Error loading .env file in " + workingDirectory() + ": " + env.message());
  }
  Config config = dbConfiguration();
  // An empty HMAC key would let anyone forge tokens: refuse to start instead.
  Status keys = SetJWTSigningKeys({config.AuthSecret, config.PreviousAuthSecrets});
  if (config.AuthSecret.empty()) {
    logFatal("authSecret is missing or empty in ./config/config.json: refusing to start");
  }
  if (!keys.ok()) logFatal("./config/config.json: " + keys.message() + ": refusing to start");
  printLine("host " + config.Database.Host);

  auto opened = Database::Open(dsnFromEnvironment(config.Database.User));
  if (!opened.ok()) panicWithTrace("Failed to connect to db");
  DBConn = opened->release();
  printLine("Database connected! 😊");

  printLine(config.Migrate);
  if (config.Migrate == "TRUE" && DBConn->MigrateSchema().ok()) printLine("Migrated DB! 🎉");
}

// SIGHUP: the signing secrets are read again from the configuration
// document (one that cannot be read or used is refused with a log line, and
// the keys in force stay), and the access log's file is opened again.
void reloadOnHangUp(ops::AccessLog* accessLog) {
  Result<Config> config = readConfigFile("./config/config.json");
  Status keys = config.ok() ? SetJWTSigningKeys({config->AuthSecret, config->PreviousAuthSecrets})
                            : config.status();
  if (keys.ok()) {
    logLine("SIGHUP: signing keys reloaded (" + std::to_string(config->PreviousAuthSecrets.size()) +
            " previous)");
  } else {
    logLine("SIGHUP: " + keys.message() + ": the signing keys in force are kept");
  }
  if (accessLog == nullptr) return;
  if (Status reopened = accessLog->Reopen(); !reopened.ok()) logLine(reopened.message());
}

}  // namespace
}  // namespace todo

// Failures are values here; what could still be thrown (std::bad_alloc, a
// thread the system refuses) ends the process with a core dump, as it should.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  using namespace todo;
  // `--help` and `--version` answer before any setting is read, so they
  // work anywhere; every other argument is ignored, as it always was.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      writeStdout(kUsage);
      return 0;
    }
    if (std::string_view(argv[i]) == "--version") {
      std::string commit = TODO_BUILD_COMMIT;
      printLine("todo-api " TODO_BUILD_VERSION +
                (commit.empty() ? "" : " (commit " + commit + ")"));
      return 0;
    }
  }
  // Large buffers (list answers, report files) are mapped on their own and
  // unmapped when freed, so that their memory goes back to the system at
  // once. A fixed threshold also stops the allocator from raising it after
  // the first large buffer is freed, which would serve the next ones from
  // heaps that are not given back.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  initDatabase();
  // Read after initDatabase, which loads .env.
  Result<Settings> settings = readSettings();
  if (!settings.ok()) logFatal(settings.status().message());
  if (settings->storeTimeout) DBConn->pool().setCallTimeout(*settings->storeTimeout);

  std::unique_ptr<ops::AccessLog> accessLog;  // outlives the App's threads
  // Declared before the App, whose routes use it until the App is gone.
  LoginThrottle throttle(settings->login);
  web::App app(settings->server);
  SetupRoutes(app, throttle);

  // Blocked before the first serving thread starts: every thread inherits
  // the mask, and the signals are read by ServeUntilSignalled alone.
  ops::ShutdownSignals signals(ops::HangUp::kRead);
  if (settings->accessLog) {
    auto opened = ops::AccessLog::Open(*settings->accessLog);
    if (!opened.ok()) logFatal("ACCESS_LOG: " + opened.status().message());
    accessLog = std::move(opened).value();
  }
  std::atomic<bool> draining{false};
  std::optional<ops::RequestMetrics> metrics;
  std::optional<AdminListener> admin;
  if (settings->admin) {
    // Requests are counted only for the admin listener's metrics.
    metrics.emplace(app.router());
    app.Observe(&*metrics);
    admin.emplace(app, *metrics, throttle, draining, TODO_BUILD_COMMIT);
    Status started = admin->Start(*settings->admin);
    if (!started.ok()) logFatal("admin listener: " + started.message());
  }

  // Each answer is counted, then logged.
  if (accessLog) app.Observe(accessLog.get());

  const ListenAddress& listenAt = settings->listen;
  Status served = ops::ServeUntilSignalled(
      app, listenAt.host, listenAt.port, signals, [&] { draining = true; },
      [&] { reloadOnHangUp(accessLog.get()); });
  if (!served.ok()) {
    // Listening failed, or the drain deadline passed with requests possibly
    // still running on workers: end without running destructors under them.
    logLine(served.message());
    if (accessLog) accessLog->Flush();
    std::_Exit(1);
  }
  // Drained: every request has been answered. Close the store's connections.
  if (admin) admin->Stop();
  app.Stop();
  delete DBConn;
  DBConn = nullptr;
  return 0;
}
