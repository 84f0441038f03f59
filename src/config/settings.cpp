/*
 * Turns the text of environment variables into typed settings and stops at the first one it cannot
 * use, so the order of the reads decides which failure is reported. readSettings drives the work:
 * it fetches a text, has it parsed and stores the result. An empty text counts as unset and mostly
 * leaves the field's default alone. The throttle and intake helpers write straight into the
 * Settings being built; a failure returns before that object is handed out, so callers never see
 * it half filled.
 */
#include "config/settings.h"

#include <algorithm>

#include <optional>
#include <string>
#include <tuple>

#include "common/text.h"

namespace todo {
namespace {

constexpr size_t kMinTableSize = 16;
constexpr size_t kMaxTableSize = 10'000'000;
// Upper bound of every duration parsed here, 86,400,000 ms; a setting that needs a tighter one
// checks it after parsing, as the refusal delay does.
constexpr std::chrono::hours kMaxDelaySetting{24};
constexpr std::chrono::seconds kMaxRefusalDelay{10};

// The shared wording of a refusal: STORE_TIMEOUT set to 5 gives STORE_TIMEOUT "5" is not usable:
// expected a duration from 1ms to 24h, and so on.
Status unusable(std::string_view name, std::string_view text, std::string_view expected) {
  return Status::Failure(std::string(name) + " \"" + std::string(text) +
                         "\" is not usable: expected " + std::string(expected));
}

// LOGIN_REFUSAL_DELAY: "0" (at once) or a duration of at most 10 s.
Status readRefusalDelay(ThrottleOptions& login) {
  const std::string held = GetEnvOrDefault("LOGIN_REFUSAL_DELAY", "");
  if (held.empty()) return Status::Ok();
  // Handled before the parser, which refuses both a count of zero and a number without a unit.
  if (held == "0") {
    login.refusalDelay = std::chrono::milliseconds(0);
    return Status::Ok();
  }
  Result<std::chrono::milliseconds> delay = parseDurationSetting("LOGIN_REFUSAL_DELAY", held);
  if (!delay.ok()) return delay.status();
  // The parser lets through up to 24h, so 1m gets this far and is refused here, while 10s itself
  // is accepted.
  if (*delay > kMaxRefusalDelay) {
    return unusable("LOGIN_REFUSAL_DELAY", held, "0 or a duration of at most 10s");
  }
  login.refusalDelay = *delay;
  return Status::Ok();
}

// Reads the log-in throttle's settings into `login`, keeping the defaults of
// those unset, and the proxies trusted to name the client (read among them,
// so that the first unusable setting is still the one reported).
Status readThrottleSettings(ThrottleOptions& login, web::TrustedProxies& trustedProxies) {
  // Each row holds the variable, the field it fills, what 0 means in the message and the largest
  // value accepted. Both rows must have the same tuple type, or the braced list would not compile.
  for (auto [name, target, off, most] :
       {std::tuple{"LOGIN_FAILURES_BEFORE_DELAY", &login.failuresBeforeDelay, "no back-off", 1000u},
        std::tuple{"LOGIN_ACCOUNT_FAILURES_BEFORE_DELAY", &login.accountFailuresBeforeDelay,
                   "no account-wide cool-down", 1'000'000u}}) {
    const std::string failures = GetEnvOrDefault(name, "");
    if (failures.empty()) continue;
    std::optional<uint32_t> value = parseWholeNumber<uint32_t>(failures);
    if (!value || *value > most) {
      return unusable(
          name, failures,
          "a whole number from 0 (" + std::string(off) + ") to " + std::to_string(most));
    }
    *target = *value;
  }
  for (auto [name, target] : {std::pair{"LOGIN_FIRST_DELAY", &login.firstDelay},
                              std::pair{"LOGIN_MAX_DELAY", &login.maxDelay}}) {
    const std::string text = GetEnvOrDefault(name, "");
    if (text.empty()) continue;
    Result<std::chrono::milliseconds> delay = parseDurationSetting(name, text);
    if (!delay.ok()) return delay.status();
    *target = *delay;
  }
  // Checked after both reads so that a default takes part too: with only LOGIN_FIRST_DELAY=20m set
  // and the default maximum of 15m, this fails with 900000 ms < 1200000 ms. Equal delays pass.
  if (login.maxDelay < login.firstDelay) {
    return Status::Failure("LOGIN_MAX_DELAY is shorter than LOGIN_FIRST_DELAY (" +
                           std::to_string(login.maxDelay.count()) + " ms < " +
                           std::to_string(login.firstDelay.count()) + " ms)");
  }
  if (Status held = readRefusalDelay(login); !held.ok()) return held;
  const std::string rate = GetEnvOrDefault("LOGIN_CLIENT_RATE", "");
  if (!rate.empty()) {
    Result<RequestRate> parsed = parseRateSetting("LOGIN_CLIENT_RATE", rate);
    if (!parsed.ok()) return parsed.status();
    login.clientRate = *parsed;
  }
  const std::string proxies = GetEnvOrDefault("TRUSTED_PROXIES", "");
  // Parsed even when the text is empty, so the meaning of an unset variable is left to parse, and
  // its result replaces whatever the caller's object held.
  Result<web::TrustedProxies> trusted = web::TrustedProxies::parse(proxies);
  if (!trusted.ok()) {
    return Status::Failure("TRUSTED_PROXIES \"" + proxies +
                           "\" is not usable: " + trusted.status().message());
  }
  trustedProxies = std::move(trusted).value();
  const std::string size = GetEnvOrDefault("LOGIN_TABLE_SIZE", "");
  if (!size.empty()) {
    std::optional<size_t> value = parseWholeNumber<size_t>(size);
    if (!value || *value < kMinTableSize || *value > kMaxTableSize) {
      return unusable("LOGIN_TABLE_SIZE", size,
                      "a whole number from " + std::to_string(kMinTableSize) + " to " +
                          std::to_string(kMaxTableSize));
    }
    login.tableSize = *value;
  }
  return Status::Ok();
}

}  // namespace

// Splits the text at its first non-digit and scales the count to milliseconds: 15m gives count 15,
// unit m, scale 60,000 and so 900,000 ms. The unit must match exactly, so 1.5s (unit .5s) and 15M
// are refused.
Result<std::chrono::milliseconds> parseDurationSetting(std::string_view name,
                                                       std::string_view text) {
  using std::chrono::milliseconds;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view unit = text.substr(digits);
  std::optional<int64_t> count = parseWholeNumber<int64_t>(text.substr(0, digits));
  int64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s") scale = 1000;
  if (unit == "m") scale = 60 * 1000;
  if (unit == "h") scale = 60 * 60 * 1000;
  const int64_t limit = milliseconds(kMaxDelaySetting).count();
  // Dividing the limit rather than multiplying the count keeps a huge count from overflowing: for
  // 25h the limit is 86,400,000 / 3,600,000 = 24, and 25 is refused. The test for scale 0, an
  // unknown or absent unit, must come before the division.
  if (!count || scale == 0 || *count == 0 || *count > limit / scale) {
    return unusable(name, text, "a duration from 1ms to 24h such as 500ms, 1s, 15m or 1h");
  }
  return milliseconds(*count * scale);
}

// Splits at the first slash: 30/min gives 30 requests per 60 seconds. A second slash lands in the
// unit, which then matches nothing.
Result<RequestRate> parseRateSetting(std::string_view name, std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<uint32_t> count = slash == std::string_view::npos
                                      ? std::nullopt
                                      : parseWholeNumber<uint32_t>(text.substr(0, slash));
  const std::string_view unit = slash == std::string_view::npos ? "" : text.substr(slash + 1);
  std::chrono::seconds period{0};
  if (unit == "s" || unit == "sec" || unit == "second") period = std::chrono::seconds(1);
  if (unit == "m" || unit == "min" || unit == "minute") period = std::chrono::minutes(1);
  if (unit == "h" || unit == "hour") period = std::chrono::hours(1);
  // A zero period stands for both a missing slash and an unknown unit. The count may be 1 to
  // 1,000,000.
  if (!count || *count == 0 || *count > 1'000'000 || period.count() == 0) {
    return unusable(name, text, "requests per second, minute or hour such as 5/s, 30/min or 600/h");
  }
  return RequestRate{*count, period};
}

// Blank text gives an empty list rather than a failure. Otherwise the ids keep the order of the
// text, repeats included, and one bad item refuses the whole setting.
Result<std::vector<int64_t>> parseRoleIdsSetting(std::string_view name, std::string_view text) {
  std::vector<int64_t> ids;
  if (text.find_first_not_of(" \t") == std::string_view::npos) return ids;
  // The bound is inclusive so that what follows a trailing comma is still examined: for "1," the
  // second pass starts at 2, the size, with an empty item. The last item sets start to size + 1,
  // which ends the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    // Blanks around an item are trimmed, so "1, 7" reads as 1 and 7. An all-blank item needs its
    // own case, since substr would throw when given npos as its start.
    const size_t first = item.find_first_not_of(" \t");
    item = first == std::string_view::npos
               ? std::string_view{}
               : item.substr(first, item.find_last_not_of(" \t") - first + 1);
    std::optional<int64_t> id = parseWholeNumber<int64_t>(item);
    // 0 is the role every registration gets: it would make every newcomer
    // an administrator.
    if (!id || *id == 0) {
      return unusable(name, text,
                      "role_id values other than 0 separated by commas, such as 1 or 1,7");
    }
    ids.push_back(*id);
    start = comma + 1;
  }
  return ids;
}

// The wildcard host is tested on both sides, so the order of the arguments does not matter. Two
// different named hosts may share a port number.
bool sameListener(const ListenAddress& a, const ListenAddress& b) {
  return a.port == b.port && (a.host == b.host || a.host == "0.0.0.0" || b.host == "0.0.0.0");
}

// A whole number from `name`, when set: at least `least`.
Status readWholeNumber(const char* name, uint64_t least, const char* what, uint64_t& out) {
  const std::string text = GetEnvOrDefault(name, "");
  if (text.empty()) return Status::Ok();
  std::optional<uint64_t> value = parseWholeNumber<uint64_t>(text);
  // `out` is written only on success, so the caller's starting value survives an unset variable.
  if (!value || *value < least) return unusable(name, text, what);
  out = *value;
  return Status::Ok();
}

// What a client's connections and bytes may cost (see ServerOptions).
Status readIntakeSettings(web::ServerOptions& server) {
  // Zero marks these two as unset, because a set value must be at least 1, and it is passed on as
  // 0. MIN_DATA_RATE accepts 0 as a value, so its local starts from the server's own default
  // instead.
  uint64_t connections = 0;
  uint64_t perClient = 0;
  uint64_t minRate = server.minRate;
  // All four are read before any is checked. A braced list is evaluated in order, so the loop
  // reports the first failure in the order written here.
  const Status read[] = {
      readWholeNumber("MAX_CONNECTIONS", 1, "a whole number above 0", connections),
      readWholeNumber("MAX_CONNECTIONS_PER_CLIENT", 1, "a whole number above 0", perClient),
      readWholeNumber("MIN_DATA_RATE", 0, "a whole number of bytes per second", minRate),
      readWholeNumber("BODY_MEMORY_BUDGET", 1, "a whole number of bytes above 0",
                      server.bodyBudget),
  };
  for (const Status& st : read) {
    if (!st.ok()) return st;
  }
  server.maxConnections = static_cast<size_t>(connections);
  server.maxConnectionsPerClient = static_cast<size_t>(perClient);
  server.minRate = minRate;
  return Status::Ok();
}

// Collects the codings in order of first mention, which is the order of preference.
Result<web::AnswerCompression> parseAnswerCompression(std::string_view text) {
  web::AnswerCompression compression;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(", \t");
    const std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Each comma, space or tab ends a name, so "br, gzip" yields an empty one between the comma
    // and the space; it is skipped.
    if (name.empty()) continue;
    web::AnswerCoding coding;
    if (name == "gzip") {
      coding = web::AnswerCoding::kGzip;
    } else if (name == "br") {
      coding = web::AnswerCoding::kBrotli;
    } else {
      return unusable("ANSWER_COMPRESSION", text, "gzip, br or both, separated by a comma");
    }
    // A repeated name keeps its first place: gzip,br,gzip becomes gzip, br.
    if (std::find(compression.codings.begin(), compression.codings.end(), coding) ==
        compression.codings.end()) {
      compression.codings.push_back(coding);
    }
  }
  return compression;
}

Result<Settings> readSettings() {
  Settings settings;
  // Read first because the admin address below is compared with it, including when this one is
  // left at its default.
  Result<ListenAddress> listen =
      parseAddressSetting("LISTEN_ADDRESS", GetEnvOrDefault("LISTEN_ADDRESS", ""));
  if (!listen.ok()) return listen.status();
  settings.listen = *listen;

  Result<size_t> threads = parseThreadCount("STORE_THREADS", GetEnvOrDefault("STORE_THREADS", ""));
  if (!threads.ok()) return threads.status();
  settings.server.store.inFlight = *threads;

  Result<size_t> loops = parseThreadCount("IO_THREADS", GetEnvOrDefault("IO_THREADS", ""));
  if (!loops.ok()) return loops.status();
  settings.server.ioThreads = *loops;

  const std::string budgetText = GetEnvOrDefault("ANSWER_MEMORY_BUDGET", "");
  if (!budgetText.empty()) {
    std::optional<uint64_t> budget = parseWholeNumber<uint64_t>(budgetText);
    if (!budget || *budget == 0) {
      return Status::Failure("ANSWER_MEMORY_BUDGET \"" + budgetText +
                             "\" is not usable: expected a whole number of bytes above 0");
    }
    settings.server.answerBudget = *budget;
  }
  if (Status st = readIntakeSettings(settings.server); !st.ok()) return st;

  Result<web::AnswerCompression> compression =
      parseAnswerCompression(GetEnvOrDefault("ANSWER_COMPRESSION", ""));
  if (!compression.ok()) return compression.status();
  settings.server.answerCompression = std::move(compression).value();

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

  const std::string storeTimeout = GetEnvOrDefault("STORE_TIMEOUT", "");
  if (!storeTimeout.empty()) {
    Result<std::chrono::milliseconds> timeout = parseDurationSetting("STORE_TIMEOUT", storeTimeout);
    if (!timeout.ok()) return timeout.status();
    // Stored in both places so that the two holders of the limit agree; when unset, neither is
    // touched.
    settings.storeTimeout = *timeout;
    settings.server.storeTimeout = *timeout;
  }
  // Opened by start-up, which names the path when it cannot be.
  const std::string accessLog = GetEnvOrDefault("ACCESS_LOG", "");
  if (!accessLog.empty()) settings.accessLog = accessLog;
  if (Status login = readThrottleSettings(settings.login, settings.server.trustedProxies);
      !login.ok())
    return login;

  const std::string policy = GetEnvOrDefault("ACCESS_POLICY", "");
  // Only "owner" changes the policy; "open" and unset both leave the default, and other text is
  // refused rather than ignored.
  if (policy == "owner") {
    settings.access.policy = AccessPolicy::kOwner;
  } else if (!policy.empty() && policy != "open") {
    return unusable("ACCESS_POLICY", policy, "open or owner");
  }
  // Checked whatever the policy, so an unusable list ends start-up under the open policy too.
  Result<std::vector<int64_t>> admins =
      parseRoleIdsSetting("ADMIN_ROLE_IDS", GetEnvOrDefault("ADMIN_ROLE_IDS", ""));
  if (!admins.ok()) return admins.status();
  settings.access.adminRoleIds = std::move(admins).value();
  return settings;
}

}  // namespace todo
