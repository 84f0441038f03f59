// LoginThrottle: what stands between a password guesser and bcrypt.
//
// Two independent limits, both decided before any hash is computed:
//  - per account (on unless failuresBeforeDelay is 0): after that many
//    consecutive failed log-ins the account cools down, first for
//    firstDelay, doubling with every further failure up to maxDelay. While
//    it cools down every log-in for it is refused, right password or not.
//    A success clears the count; a count with no failure for forgetAfter is
//    forgotten.
//  - per client address (off unless a rate is set): a token bucket of
//    hashing requests (log-in and registration).
//
// Its tables (accounts, client addresses, and the e-mails last found naming
// a cooling account) hold at most `tableSize` entries each, the least
// recently used forgotten first, so no caller can grow them. They are split into
// shards, each behind a small lock of its own: no lock is shared by all
// requests. Start-up owns one LoginThrottle and hands it to the routes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"

namespace todo {

// A budget of `count` requests per `period`, e.g. 30 per minute.
struct RequestRate {
  uint32_t count = 0;
  std::chrono::seconds period{0};
};

struct ThrottleOptions {
  uint32_t failuresBeforeDelay = 5;  // 0: no per-account back-off
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{15 * 60 * 1000};
  std::chrono::milliseconds forgetAfter{60 * 60 * 1000};
  std::optional<RequestRate> clientRate;  // nullopt: no per-client budget
  size_t tableSize = 10000;               // entries per table
};

// The fixed texts of the two 429 answers.
inline constexpr std::string_view kAccountThrottledMessage =
    "too many failed log-ins: try again later";
inline constexpr std::string_view kClientThrottledMessage = "too many requests: try again later";

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` is the clock (tests pass their own); empty: Clock::now.
  explicit LoginThrottle(ThrottleOptions options = {}, Now now = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  const ThrottleOptions& options() const { return options_; }

  // ---- per account, by user id ----
  // Whole seconds (at least 1) the account must still wait, or 0 when a
  // log-in for it may go on to the hash. Changes nothing but the counter of
  // refusals.
  int64_t accountWait(int64_t userId) { return checkAccount(userId, false).wait; }
  // The check made right after the e-mail look-up, which also claims the
  // attempt: an account past its threshold lets one attempt through per
  // delay, however many arrive together (the others wait as if it had
  // failed). The one let through holds the account's turn; any other
  // attempt checks accountWait again just before hashing, since the
  // threshold may have been reached meanwhile.
  struct Attempt {
    int64_t wait = 0;   // as accountWait
    bool turn = false;  // this attempt holds the account's one turn
  };
  Attempt claimAttempt(int64_t userId) { return checkAccount(userId, true); }
  // The outcome of an attempt. A failure that starts the cool-down logs one
  // line naming the user id.
  void recordFailure(int64_t userId);
  void recordSuccess(int64_t userId);

  // ---- by e-mail, for the I/O thread ----
  // Remembers that the look-up of `email` (its exact text) found `userId`,
  // an account that cools down, so that later log-ins with that text can be
  // refused before any look-up.
  void rememberEmail(std::string_view email, int64_t userId);
  // claimAttempt for the account `email` was last seen to name, made before
  // the look-up: a wait refuses the log-in; a turn is this attempt's, for
  // `*userId`, so that the many guesses arriving as a delay ends stay off
  // the workers. Nothing remembered, or an account that no longer cools
  // down (then the e-mail is forgotten): no wait, no turn.
  Attempt claimByEmail(std::string_view email, int64_t* userId);

  // ---- per client address ----
  bool limitsClients() const { return options_.clientRate.has_value(); }
  // Takes one request from the client's bucket: 0 when there was one,
  // else the whole seconds (at least 1) until there is.
  int64_t takeClientRequest(std::string_view client);

  // ---- for metrics and tests ----
  uint64_t refusedForAccount() const { return refusedAccount_.load(std::memory_order_relaxed); }
  uint64_t refusedForClient() const { return refusedClient_.load(std::memory_order_relaxed); }
  size_t accountEntries() const;
  size_t clientEntries() const;
  size_t emailEntries() const;

  // The delay after `failures` consecutive failures (zero below the threshold).
  std::chrono::milliseconds delayAfter(uint32_t failures) const;

 private:
  struct Account {
    uint32_t failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point blockedUntil{};
  };
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled{};
  };

  // A map that keeps at most `capacity` entries, dropping the least
  // recently used one to make room. Not locked: a Shard locks it.
  template <class Key, class Value>
  class Recent {
   public:
    Value* find(const Key& key);
    Value& findOrAdd(const Key& key, size_t capacity);
    void erase(const Key& key);
    size_t size() const { return index_.size(); }

   private:
    std::list<std::pair<Key, Value>> order_;  // most recent first
    std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
  };

  static constexpr size_t kShards = 16;
  template <class Key, class Value>
  struct Shard {
    mutable Mutex mu;
    Recent<Key, Value> entries GUARDED_BY(mu);
  };
  template <class Key, class Value>
  using Table = std::array<Shard<Key, Value>, kShards>;

  template <class Key, class Value>
  static Shard<Key, Value>& shardOf(Table<Key, Value>& table, const Key& key);
  template <class Key, class Value>
  static size_t countEntries(const Table<Key, Value>& table);

  bool backOffOn() const { return options_.failuresBeforeDelay > 0; }
  // The account's entry, or nullptr when it has none or it is forgotten.
  Account* liveAccount(Shard<int64_t, Account>& shard, int64_t userId, Clock::time_point now)
      REQUIRES(shard.mu);
  Attempt checkAccount(int64_t userId, bool claim);

  const ThrottleOptions options_;
  const Now now_;
  const size_t perShard_;
  Table<int64_t, Account> accounts_;
  Table<std::string, Bucket> clients_;
  Table<std::string, int64_t> emails_;
  std::atomic<uint64_t> refusedAccount_{0};
  std::atomic<uint64_t> refusedClient_{0};
};

}  // namespace todo
