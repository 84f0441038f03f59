#include "auth/login_throttle.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"

namespace todo {
namespace {

using Clock = LoginThrottle::Clock;

// RFC 5321 allows 254 characters in an address.
constexpr size_t kMaxRememberedEmail = 320;

// Whole seconds from `now` until `until`, rounded up, at least 1: what a
// Retry-After header says.
int64_t wholeSecondsUntil(Clock::time_point until, Clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return std::max<int64_t>(1, (left + 999) / 1000);
}

// Spreads keys over the shards whatever their hash looks like (the hash of
// a number is the number).
size_t mixHash(size_t h) { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32); }

}  // namespace

template <class Key, class Value>
Value* LoginThrottle::Recent<Key, Value>::find(const Key& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

template <class Key, class Value>
Value& LoginThrottle::Recent<Key, Value>::findOrAdd(const Key& key, size_t capacity) {
  if (Value* found = find(key)) return *found;
  if (index_.size() >= capacity && !order_.empty()) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, Value{});
  index_.emplace(key, order_.begin());
  return order_.front().second;
}

template <class Key, class Value>
void LoginThrottle::Recent<Key, Value>::erase(const Key& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

template <class Key, class Value>
LoginThrottle::Shard<Key, Value>& LoginThrottle::shardOf(Table<Key, Value>& table, const Key& key) {
  return table[mixHash(std::hash<Key>{}(key)) % kShards];
}

template <class Key, class Value>
size_t LoginThrottle::countEntries(const Table<Key, Value>& table) {
  size_t total = 0;
  for (const auto& shard : table) {
    MutexLock lock(shard.mu);
    total += shard.entries.size();
  }
  return total;
}

LoginThrottle::LoginThrottle(ThrottleOptions options, Now now)
    : options_(std::move(options)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      perShard_(std::max<size_t>(1, options_.tableSize / kShards)) {}

std::chrono::milliseconds LoginThrottle::delayAfter(uint32_t failures) const {
  const uint32_t threshold = options_.failuresBeforeDelay;
  if (threshold == 0 || failures < threshold) return std::chrono::milliseconds(0);
  // Doubling 40 times is past any sensible maximum already.
  const uint32_t doublings = std::min<uint32_t>(failures - threshold, 40);
  const double delay = static_cast<double>(options_.firstDelay.count()) *
                       std::ldexp(1.0, static_cast<int>(doublings));
  const auto cap = static_cast<double>(options_.maxDelay.count());
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(delay, cap)));
}

LoginThrottle::Account* LoginThrottle::liveAccount(Shard<int64_t, Account>& shard, int64_t userId,
                                                   Clock::time_point now) {
  Account* account = shard.entries.find(userId);
  if (account == nullptr) return nullptr;
  if (now >= account->blockedUntil && now - account->lastFailure >= options_.forgetAfter) {
    shard.entries.erase(userId);
    return nullptr;
  }
  return account;
}

LoginThrottle::Attempt LoginThrottle::checkAccount(int64_t userId, bool claim) {
  if (!backOffOn()) return {};
  const Clock::time_point now = now_();
  auto& shard = shardOf(accounts_, userId);
  MutexLock lock(shard.mu);
  Account* account = liveAccount(shard, userId, now);
  if (account == nullptr) return {};
  if (now < account->blockedUntil) {
    refusedAccount_.fetch_add(1, std::memory_order_relaxed);
    return {wholeSecondsUntil(account->blockedUntil, now), false};
  }
  // Past the threshold a claimed attempt is the one let through: until it
  // ends the account waits as if it had failed (a success clears that).
  if (claim && account->failures >= options_.failuresBeforeDelay) {
    account->blockedUntil = now + delayAfter(account->failures + 1);
    return {0, true};
  }
  return {};
}

void LoginThrottle::recordFailure(int64_t userId) {
  if (!backOffOn()) return;
  const Clock::time_point now = now_();
  uint32_t failures = 0;
  std::chrono::milliseconds delay{0};
  {
    auto& shard = shardOf(accounts_, userId);
    MutexLock lock(shard.mu);
    Account* account = liveAccount(shard, userId, now);
    if (account == nullptr) account = &shard.entries.findOrAdd(userId, perShard_);
    if (account->failures < UINT32_MAX) ++account->failures;
    account->lastFailure = now;
    failures = account->failures;
    delay = delayAfter(failures);
    if (delay.count() > 0) account->blockedUntil = now + delay;
  }
  if (failures == options_.failuresBeforeDelay) {
    logLine("log-in: user " + std::to_string(userId) + " cools down after " +
            std::to_string(failures) + " failed log-ins (first delay " +
            std::to_string(delay.count()) + " ms)");
  }
}

void LoginThrottle::recordSuccess(int64_t userId) {
  if (!backOffOn()) return;
  auto& shard = shardOf(accounts_, userId);
  MutexLock lock(shard.mu);
  shard.entries.erase(userId);
}

void LoginThrottle::rememberEmail(std::string_view email, int64_t userId) {
  // Longer than any address can be: not worth a slot.
  if (!backOffOn() || email.size() > kMaxRememberedEmail) return;
  const std::string key(email);
  auto& shard = shardOf(emails_, key);
  MutexLock lock(shard.mu);
  shard.entries.findOrAdd(key, perShard_) = userId;
}

LoginThrottle::Attempt LoginThrottle::claimByEmail(std::string_view email, int64_t* userId) {
  if (!backOffOn() || email.size() > kMaxRememberedEmail) return {};
  const std::string key(email);
  auto& shard = shardOf(emails_, key);
  std::optional<int64_t> remembered;
  {
    MutexLock lock(shard.mu);
    if (const int64_t* found = shard.entries.find(key)) remembered = *found;
  }
  if (!remembered) return {};
  const Attempt attempt = claimAttempt(*remembered);
  if (attempt.wait == 0 && !attempt.turn) {
    MutexLock lock(shard.mu);
    shard.entries.erase(key);
  }
  *userId = *remembered;
  return attempt;
}

int64_t LoginThrottle::takeClientRequest(std::string_view client) {
  if (!options_.clientRate) return 0;
  const RequestRate rate = *options_.clientRate;
  const double capacity = rate.count;
  const double perSecond = capacity / static_cast<double>(rate.period.count());
  const Clock::time_point now = now_();
  const std::string key(client);
  auto& shard = shardOf(clients_, key);
  MutexLock lock(shard.mu);
  const bool known = shard.entries.find(key) != nullptr;
  Bucket& bucket = shard.entries.findOrAdd(key, perShard_);
  if (!known) {
    bucket.tokens = capacity;
  } else {
    const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * perSecond);
  }
  bucket.refilled = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return 0;
  }
  refusedClient_.fetch_add(1, std::memory_order_relaxed);
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - bucket.tokens) / perSecond)));
}

size_t LoginThrottle::accountEntries() const { return countEntries(accounts_); }
size_t LoginThrottle::clientEntries() const { return countEntries(clients_); }
size_t LoginThrottle::emailEntries() const { return countEntries(emails_); }

}  // namespace todo
