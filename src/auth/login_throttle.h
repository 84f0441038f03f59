// LoginThrottle: what stands between a password guesser and bcrypt.
//
// Limits decided before any hash is computed:
//  - per account and client address (on unless failuresBeforeDelay is 0):
//    after that many consecutive failed log-ins of one account from one
//    client, that pair cools down, first for firstDelay, doubling with every
//    further failure up to maxDelay. While it cools down every log-in of the
//    account from that client is refused, right password or not; the same
//    account from another client still reaches the hash, so a guesser cannot
//    lock the owner out. A success clears the pair's count; a count with no
//    failure for forgetAfter is forgotten.
//  - per account, from all clients together (on unless
//    accountFailuresBeforeDelay or failuresBeforeDelay is 0): the same
//    back-off at a much higher count of consecutive failures, so that a
//    guesser spread over many addresses is still slowed. A success from any
//    client clears it.
//  - per client, for unknown e-mails (on with the first): a log-in whose
//    e-mail names no account counts for its client like a failure; past
//    failuresBeforeDelay of them the client's log-ins are refused while it
//    cools down, so a scan for accounts is slowed per client. No entry is
//    made per e-mail; the count is forgotten after forgetAfter without one.
//  - per client address (off unless a rate is set): a token bucket of
//    hashing requests (log-in and registration).
//
// Its tables (account and client pairs, accounts, clients' unknown e-mails,
// client buckets, and the e-mails last found naming a cooling account) hold
// at most `tableSize` entries each, the least recently used forgotten first,
// so no caller can grow them. They are split into shards, each behind a small
// lock of its own: no lock is shared by all requests. Start-up owns one
// LoginThrottle and hands it to the routes.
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
  uint32_t failuresBeforeDelay = 5;  // per account and client; 0: no back-off at all
  // Per account from all clients together; 0: none. Far above the pair's
  // threshold: only a guesser using many addresses reaches it.
  uint32_t accountFailuresBeforeDelay = 100;
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{15 * 60 * 1000};
  std::chrono::milliseconds forgetAfter{60 * 60 * 1000};
  std::optional<RequestRate> clientRate;  // nullopt: no per-client budget
  // How long a 429 decided on an I/O thread waits before it is sent: a
  // guesser's connection then sends a few guesses a second instead of
  // thousands, and the CPU they would take goes to the hashes of real
  // log-ins. 0: at once.
  std::chrono::milliseconds refusalDelay{100};
  size_t tableSize = 10000;  // entries per table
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

  // ---- per account (by user id) and client ----
  // Whole seconds (at least 1) a log-in of the account from `client` must
  // still wait, the pair's and the account-wide cool-down together, or 0
  // when it may go on to the hash. Changes nothing but the refusal count.
  int64_t accountWait(int64_t userId, std::string_view client) {
    return checkAccount(userId, client, false).wait;
  }
  // The check made right after the e-mail look-up, which also claims the
  // attempt: a pair (or an account) past its threshold lets one attempt
  // through per delay, however many arrive together (the others wait as if
  // it had failed). The one let through holds the turn; any other attempt
  // checks accountWait again just before hashing, since the threshold may
  // have been reached meanwhile.
  struct Attempt {
    int64_t wait = 0;   // as accountWait
    bool turn = false;  // this attempt holds the pair's or the account's one turn
  };
  Attempt claimAttempt(int64_t userId, std::string_view client) {
    return checkAccount(userId, client, true);
  }
  // The outcome of an attempt. A failure that starts a cool-down (the
  // pair's or the account-wide one) logs one line naming the user id.
  void recordFailure(int64_t userId, std::string_view client);
  void recordSuccess(int64_t userId, std::string_view client);

  // ---- unknown e-mails, per client ----
  // Whole seconds (at least 1) log-ins from `client` must still wait after
  // too many naming no account, or 0.
  int64_t unknownEmailWait(std::string_view client);
  // A log-in from `client` named no account. The one that starts the
  // client's cool-down logs one line naming the client.
  void recordUnknownEmail(std::string_view client);

  // ---- by e-mail, for the I/O thread ----
  // Remembers that the look-up of `email` (its exact text) found `userId`,
  // an account that cools down for some client, so that later log-ins with
  // that text can be refused before any look-up.
  void rememberEmail(std::string_view email, int64_t userId);
  // claimAttempt(`*userId`, client) for the account `email` was last seen to
  // name, made before the look-up: a wait refuses the log-in; a turn is this
  // attempt's, so that the many guesses arriving as a delay ends stay off
  // the workers. Nothing remembered: no wait, no turn, `*userId` unchanged.
  Attempt claimByEmail(std::string_view email, std::string_view client, int64_t* userId);

  // ---- per client address ----
  bool limitsClients() const { return options_.clientRate.has_value(); }
  bool backOffOn() const { return options_.failuresBeforeDelay > 0; }
  // Takes one request from the client's bucket: 0 when there was one,
  // else the whole seconds (at least 1) until there is.
  int64_t takeClientRequest(std::string_view client);

  // ---- for metrics and tests ----
  // Refusals of the back-off (pair, account-wide and unknown e-mails).
  uint64_t refusedForAccount() const { return refusedAccount_.load(std::memory_order_relaxed); }
  uint64_t refusedForClient() const { return refusedClient_.load(std::memory_order_relaxed); }
  size_t pairEntries() const;
  size_t accountEntries() const;
  size_t unknownEmailEntries() const;
  size_t clientEntries() const;
  size_t emailEntries() const;

  // The delay after `failures` consecutive failures when the back-off starts
  // at `threshold` (zero below it, or when it is 0).
  std::chrono::milliseconds delayAfter(uint32_t threshold, uint32_t failures) const;

 private:
  // The back-off of one pair, account or client.
  struct Backoff {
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

  bool accountWideOn() const { return backOffOn() && options_.accountFailuresBeforeDelay > 0; }
  // The entry for `key`, or nullptr when it has none or it is forgotten.
  template <class Key>
  Backoff* liveEntry(Shard<Key, Backoff>& shard, const Key& key, Clock::time_point now)
      REQUIRES(shard.mu);
  // Adds one failure to the entry for `key`; the failures now counted.
  template <class Key>
  uint32_t addFailure(Table<Key, Backoff>& table, const Key& key, uint32_t threshold,
                      Clock::time_point now);
  Attempt checkAccount(int64_t userId, std::string_view client, bool claim);
  // The key of a pair: the user id and the client's text.
  static std::string pairKey(int64_t userId, std::string_view client);

  const ThrottleOptions options_;
  const Now now_;
  const size_t perShard_;
  Table<std::string, Backoff> pairs_;
  Table<int64_t, Backoff> accounts_;
  Table<std::string, Backoff> unknownEmails_;
  Table<std::string, Bucket> clients_;
  Table<std::string, int64_t> emails_;
  std::atomic<uint64_t> refusedAccount_{0};
  std::atomic<uint64_t> refusedClient_{0};
};

}  // namespace todo
