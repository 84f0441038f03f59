// Settings: everything the service is configured with, read once at
// start-up from `.env`, the process environment and the configuration
// document, before anything else runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/status.h"
#include "config/config_file.h"
#include "config/environment.h"

namespace todo {

struct Settings {
  Config document;                     // ./config/config.json
  std::string dsn;                     // DB_* (DB_USER falls back to database.user)
  ListenAddress listen;                // LISTEN_ADDRESS; unset: 0.0.0.0:8000
  std::optional<ListenAddress> admin;  // ADMIN_ADDRESS; unset: no admin listener
  size_t storeThreads = 0;             // STORE_THREADS; unset (0): the server's default
};

// Whether two listeners would claim the same port (0.0.0.0 covers every host).
bool sameListener(const ListenAddress& a, const ListenAddress& b);

// Loads `.env` into the environment (calls setenv: use before any thread
// starts), then reads the configuration document and every setting. The
// failure is the whole line start-up logs before it ends:
//   "Error loading .env file"
//   the configuration document's failure (see readConfigFile)
//   "LISTEN_ADDRESS \"x\" is not usable: ..." and the like, naming the
//   setting and its value
Result<Settings> readSettings();

}  // namespace todo
