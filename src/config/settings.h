// Settings: how the service serves, read once at start-up from the process
// environment (into which start-up has loaded `.env`). The store's own
// settings, the configuration document and the DB_* variables, are read by
// start-up as it opens the store, before these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/login_throttle.h"
#include "common/status.h"
#include "config/environment.h"
#include "web/server_options.h"

namespace todo {

struct Settings {
  ListenAddress listen;                // LISTEN_ADDRESS; unset: 0.0.0.0:8000
  std::optional<ListenAddress> admin;  // ADMIN_ADDRESS; unset: no admin listener
  // STORE_TIMEOUT: how long the store calls of one request may take (see
  // sql::Pool), also in `server` (storeTimeout); unset: 10 s.
  std::optional<std::chrono::milliseconds> storeTimeout;
  // ACCESS_LOG: "stdout", "stderr" or a file path; unset: no access log.
  std::optional<std::string> accessLog;
  // How the API server serves, handed to its App as it is: STORE_THREADS
  // (store.inFlight), IO_THREADS (ioThreads), ANSWER_MEMORY_BUDGET
  // (answerBudget, bytes), TRUSTED_PROXIES (trustedProxies),
  // ANSWER_COMPRESSION (answerCompression); unset, each
  // keeps the server's default (one I/O thread per usable CPU, no trusted
  // proxy). The other options are the server's own defaults.
  web::ServerOptions server;
  // LOGIN_FAILURES_BEFORE_DELAY (5; 0: no back-off), LOGIN_FIRST_DELAY (1s),
  // LOGIN_MAX_DELAY (15m), LOGIN_CLIENT_RATE (unset: no budget),
  // LOGIN_TABLE_SIZE (10000).
  ThrottleOptions login;
};

// Whether two listeners would claim the same port (0.0.0.0 covers every host).
bool sameListener(const ListenAddress& a, const ListenAddress& b);

// "500ms", "1s", "15m", "1h": a whole number and its unit.
Result<std::chrono::milliseconds> parseDurationSetting(std::string_view name,
                                                       std::string_view text);
// "30/min", "5/s", "100/h": requests per second, minute or hour.
Result<RequestRate> parseRateSetting(std::string_view name, std::string_view text);

// ANSWER_COMPRESSION: "gzip", "br" or both ("br,gzip": the first is preferred
// when the caller accepts both equally); empty: no answer is compressed.
Result<web::AnswerCompression> parseAnswerCompression(std::string_view text);

// Reads every setting above. The failure is the whole line start-up logs
// before it ends, naming the setting and its value, e.g.
//   LISTEN_ADDRESS "localhost:8000" is not usable: the host must be ...
Result<Settings> readSettings();

}  // namespace todo
