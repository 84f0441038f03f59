#include "config/settings.h"

#include <optional>
#include <string>

#include "common/text.h"

namespace todo {

bool sameListener(const ListenAddress& a, const ListenAddress& b) {
  return a.port == b.port && (a.host == b.host || a.host == "0.0.0.0" || b.host == "0.0.0.0");
}

Result<Settings> readSettings() {
  Settings settings;
  Result<ListenAddress> listen =
      parseAddressSetting("LISTEN_ADDRESS", GetEnvOrDefault("LISTEN_ADDRESS", ""));
  if (!listen.ok()) return listen.status();
  settings.listen = *listen;

  Result<size_t> threads = parseThreadCount("STORE_THREADS", GetEnvOrDefault("STORE_THREADS", ""));
  if (!threads.ok()) return threads.status();
  settings.storeThreads = *threads;

  const std::string budgetText = GetEnvOrDefault("ANSWER_MEMORY_BUDGET", "");
  if (!budgetText.empty()) {
    std::optional<uint64_t> budget = parseWholeNumber<uint64_t>(budgetText);
    if (!budget || *budget == 0) {
      return Status::Failure("ANSWER_MEMORY_BUDGET \"" + budgetText +
                             "\" is not usable: expected a whole number of bytes above 0");
    }
    settings.answerBudget = *budget;
  }

  // A value that would share the API's port ends start-up rather than
  // leaving one of the two listeners unable to bind.
  const std::string adminText = GetEnvOrDefault("ADMIN_ADDRESS", "");
  if (!adminText.empty()) {
    Result<ListenAddress> admin = parseAddressSetting("ADMIN_ADDRESS", adminText);
    if (!admin.ok()) return admin.status();
    if (sameListener(*admin, settings.listen)) {
      return Status::Failure("ADMIN_ADDRESS " + adminText + " is the API's address " +
                             settings.listen.host + ":" + std::to_string(settings.listen.port) +
                             ": the admin listener needs a port of its own");
    }
    settings.admin = *admin;
  }

  // Opened by start-up, which names the path when it cannot be.
  const std::string accessLog = GetEnvOrDefault("ACCESS_LOG", "");
  if (!accessLog.empty()) settings.accessLog = accessLog;
  return settings;
}

}  // namespace todo
