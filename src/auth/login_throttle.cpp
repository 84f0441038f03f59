/*
 * Slows down repeated failed log-ins and limits how often a client may ask. Failures are counted
 * per user and client, per user over all clients, and per client for unknown e-mails; from a
 * threshold on, each further failure doubles the wait up to a maximum. An attempt is first checked
 * or claimed, then its outcome is reported, which lengthens the wait or clears it. Every table is
 * split into shards, each with its own lock and a bounded list that drops the least recently used
 * entry, so memory stays limited.
 */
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
  // 1500 ms gives 2 s. Less than a millisecond is cut to 0 here, and the minimum below makes it 1,
  // so a refused caller is never told to wait 0 seconds.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return std::max<int64_t>(1, (left + 999) / 1000);
}

// Spreads keys over the shards whatever their hash looks like (the hash of
// a number is the number).
size_t mixHash(size_t h) { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32); }

}  // namespace

// A lookup counts as a use: the entry moves to the front, which leaves the back of order_ as the
// next to be dropped. splice() relinks the node without copying it, so the iterator kept in index_
// stays valid.
template <class Key, class Value>
Value* LoginThrottle::Recent<Key, Value>::find(const Key& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

// The reference is good until the entry is erased or dropped to make room, so callers use it only
// under the shard's lock.
template <class Key, class Value>
Value& LoginThrottle::Recent<Key, Value>::findOrAdd(const Key& key, size_t capacity) {
  if (Value* found = find(key)) return *found;
  if (index_.size() >= capacity && !order_.empty()) {
    // The index entry goes first, because its key is read from the list node that pop_back()
    // destroys.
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

// Takes no lock itself: the caller must lock the shard's `mu` before touching its entries.
template <class Key, class Value>
LoginThrottle::Shard<Key, Value>& LoginThrottle::shardOf(Table<Key, Value>& table, const Key& key) {
  return table[mixHash(std::hash<Key>{}(key)) % kShards];
}

// Locks one shard at a time, so under load the total is not a snapshot of a single moment. Entries
// old enough to be forgotten still count until a lookup removes them.
template <class Key, class Value>
size_t LoginThrottle::countEntries(const Table<Key, Value>& table) {
  size_t total = 0;
  for (const auto& shard : table) {
    MutexLock lock(shard.mu);
    total += shard.entries.size();
  }
  return total;
}

// Without a clock function the real clock is used. The capacity is divided among the shards,
// rounding down, with at least one entry each, so a tableSize below kShards still works.
LoginThrottle::LoginThrottle(ThrottleOptions options, Now now)
    : options_(std::move(options)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      perShard_(std::max<size_t>(1, options_.tableSize / kShards)) {}

// A threshold of 0 turns the delay off. With threshold 3 and a first delay of 1 s, 3 failures give
// 1 s, 4 give 2 s and 5 give 4 s, until maxDelay caps it. The product is computed as a double so
// that it cannot overflow before the cap applies.
std::chrono::milliseconds LoginThrottle::delayAfter(uint32_t threshold, uint32_t failures) const {
  if (threshold == 0 || failures < threshold) return std::chrono::milliseconds(0);
  // Doubling 40 times is past any sensible maximum already.
  const uint32_t doublings = std::min<uint32_t>(failures - threshold, 40);
  const double delay = static_cast<double>(options_.firstDelay.count()) *
                       std::ldexp(1.0, static_cast<int>(doublings));
  const auto cap = static_cast<double>(options_.maxDelay.count());
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(delay, cap)));
}

// The number contains no space, so the first space ends it and two different pairs cannot share a
// key, whatever the client's text holds.
std::string LoginThrottle::pairKey(int64_t userId, std::string_view client) {
  std::string key = std::to_string(userId);
  key += ' ';
  key += client;
  return key;
}

// Finds an entry that still matters and drops one that has expired, so a count starts afresh after
// a quiet time. The shard's lock must be held for the call and for as long as the pointer is used.
template <class Key>
LoginThrottle::Backoff* LoginThrottle::liveEntry(Shard<Key, Backoff>& shard, const Key& key,
                                                 Clock::time_point now) {
  Backoff* entry = shard.entries.find(key);
  if (entry == nullptr) return nullptr;
  // Both conditions are needed: a wait longer than forgetAfter must run out before its entry may
  // go.
  if (now >= entry->blockedUntil && now - entry->lastFailure >= options_.forgetAfter) {
    shard.entries.erase(key);
    return nullptr;
  }
  return entry;
}

// Returns the new count, which callers compare with the threshold to log just once, when it is
// reached. The count is at least 1, so a threshold of 0 never matches.
template <class Key>
uint32_t LoginThrottle::addFailure(Table<Key, Backoff>& table, const Key& key, uint32_t threshold,
                                   Clock::time_point now) {
  auto& shard = shardOf(table, key);
  MutexLock lock(shard.mu);
  Backoff* entry = liveEntry(shard, key, now);
  if (entry == nullptr) entry = &shard.entries.findOrAdd(key, perShard_);
  // Stops at the maximum: wrapping round to 0 would lift the delay.
  if (entry->failures < UINT32_MAX) ++entry->failures;
  entry->lastFailure = now;
  const std::chrono::milliseconds delay = delayAfter(threshold, entry->failures);
  if (delay.count() > 0) entry->blockedUntil = now + delay;
  return entry->failures;
}

// Both locks are held from the look at the waits to the claim, so of two simultaneous attempts
// past a threshold the second sees the first one's claim and is refused. The longer of the two
// waits counts. Without `claim` no wait is set.
LoginThrottle::Attempt LoginThrottle::checkAccount(int64_t userId, std::string_view client,
                                                   bool claim) {
  if (!backOffOn()) return {};
  const Clock::time_point now = now_();
  const std::string key = pairKey(userId, client);
  auto& pairShard = shardOf(pairs_, key);
  auto& accountShard = shardOf(accounts_, userId);
  // Always the pair's lock first: nothing takes them the other way round.
  MutexLock pairLock(pairShard.mu);
  MutexLock accountLock(accountShard.mu);
  Backoff* pair = liveEntry(pairShard, key, now);
  Backoff* account = accountWideOn() ? liveEntry(accountShard, userId, now) : nullptr;
  Clock::time_point until = now;
  for (const Backoff* entry : {pair, account}) {
    if (entry != nullptr && entry->blockedUntil > until) until = entry->blockedUntil;
  }
  if (until > now) {
    refusedAccount_.fetch_add(1, std::memory_order_relaxed);
    return {wholeSecondsUntil(until, now), false};
  }
  if (!claim) return {};
  // Past a threshold a claimed attempt is the one let through: until it
  // ends the pair (or the account) waits as if it had failed (a success
  // clears that).
  Attempt attempt;
  const std::pair<Backoff*, uint32_t> levels[] = {{pair, options_.failuresBeforeDelay},
                                                  {account, options_.accountFailuresBeforeDelay}};
  for (auto [entry, threshold] : levels) {
    // Below the threshold nothing is claimed, and attempts may run side by side.
    if (entry == nullptr || entry->failures < threshold) continue;
    // Uses the delay that one more failure would bring, but leaves the count alone;
    // recordFailure() raises it. With threshold 3 and a first delay of 1 s, a claim after 3
    // failures blocks others for 2 s.
    entry->blockedUntil = now + delayAfter(threshold, entry->failures + 1);
    attempt.turn = true;
  }
  return attempt;
}

// The two levels are counted one after the other, each under its own lock, so the pair's lock is
// released before the account's is taken.
void LoginThrottle::recordFailure(int64_t userId, std::string_view client) {
  if (!backOffOn()) return;
  const Clock::time_point now = now_();
  const uint32_t threshold = options_.failuresBeforeDelay;
  if (addFailure(pairs_, pairKey(userId, client), threshold, now) == threshold) {
    logLine("log-in: user " + std::to_string(userId) + " cools down for client " +
            std::string(client) + " after " + std::to_string(threshold) +
            " failed log-ins (first delay " +
            std::to_string(delayAfter(threshold, threshold).count()) + " ms)");
  }
  if (!accountWideOn()) return;
  const uint32_t accountThreshold = options_.accountFailuresBeforeDelay;
  if (addFailure(accounts_, userId, accountThreshold, now) == accountThreshold) {
    logLine("log-in: user " + std::to_string(userId) + " cools down for every client after " +
            std::to_string(accountThreshold) + " failed log-ins from all of them (first delay " +
            std::to_string(delayAfter(accountThreshold, accountThreshold).count()) + " ms)");
  }
}

// Clears this client's failures and the account-wide count; what other clients failed for the same
// user stays in their own pairs.
void LoginThrottle::recordSuccess(int64_t userId, std::string_view client) {
  if (!backOffOn()) return;
  const std::string key = pairKey(userId, client);
  {
    auto& shard = shardOf(pairs_, key);
    MutexLock lock(shard.mu);
    shard.entries.erase(key);
  }
  auto& shard = shardOf(accounts_, userId);
  MutexLock lock(shard.mu);
  shard.entries.erase(userId);
}

// There is no user to count against here, so the client alone is the key. Returns 0 when it may go
// on, else the seconds to wait.
int64_t LoginThrottle::unknownEmailWait(std::string_view client) {
  if (!backOffOn()) return 0;
  const Clock::time_point now = now_();
  const std::string key(client);
  auto& shard = shardOf(unknownEmails_, key);
  MutexLock lock(shard.mu);
  const Backoff* entry = liveEntry(shard, key, now);
  if (entry == nullptr || now >= entry->blockedUntil) return 0;
  refusedAccount_.fetch_add(1, std::memory_order_relaxed);
  return wholeSecondsUntil(entry->blockedUntil, now);
}

void LoginThrottle::recordUnknownEmail(std::string_view client) {
  if (!backOffOn()) return;
  const uint32_t threshold = options_.failuresBeforeDelay;
  if (addFailure(unknownEmails_, std::string(client), threshold, now_()) == threshold) {
    logLine("log-in: client " + std::string(client) + " cools down after " +
            std::to_string(threshold) + " log-ins with unknown e-mails (first delay " +
            std::to_string(delayAfter(threshold, threshold).count()) + " ms)");
  }
}

void LoginThrottle::rememberEmail(std::string_view email, int64_t userId) {
  // Longer than any address can be: not worth a slot.
  if (!backOffOn() || email.size() > kMaxRememberedEmail) return;
  // The e-mail is the key exactly as given, so claimByEmail() finds it only under the same
  // spelling. A later id replaces the earlier one.
  const std::string key(email);
  auto& shard = shardOf(emails_, key);
  MutexLock lock(shard.mu);
  shard.entries.findOrAdd(key, perShard_) = userId;
}

// For an e-mail not remembered, the result is empty and *userId is left untouched; otherwise
// *userId is set even if the attempt is then refused.
LoginThrottle::Attempt LoginThrottle::claimByEmail(std::string_view email, std::string_view client,
                                                   int64_t* userId) {
  if (!backOffOn() || email.size() > kMaxRememberedEmail) return {};
  const std::string key(email);
  auto& shard = shardOf(emails_, key);
  std::optional<int64_t> remembered;
  {
    // Released before claimAttempt() is called, so the e-mail shard is not held during the account
    // check.
    MutexLock lock(shard.mu);
    if (const int64_t* found = shard.entries.find(key)) remembered = *found;
  }
  // The e-mail stays remembered when this client may go on: the account may
  // still cool down for another one.
  if (!remembered) return {};
  *userId = *remembered;
  return claimAttempt(*remembered, client);
}

// A token bucket: each request takes one token, and tokens flow back evenly up to `count`. With a
// count of 30 and a period of 60, half a token returns per second; after 30 requests at once the
// next one is told to wait 2 s.
int64_t LoginThrottle::takeClientRequest(std::string_view client) {
  if (!options_.clientRate) return 0;
  const RequestRate rate = *options_.clientRate;
  const double capacity = rate.count;
  const double perSecond = capacity / static_cast<double>(rate.period.count());
  const Clock::time_point now = now_();
  const std::string key(client);
  auto& shard = shardOf(clients_, key);
  MutexLock lock(shard.mu);
  // Asked before findOrAdd(), which does not tell a new bucket from an old one; a new one must
  // start full.
  const bool known = shard.entries.find(key) != nullptr;
  Bucket& bucket = shard.entries.findOrAdd(key, perShard_);
  if (!known) {
    bucket.tokens = capacity;
  } else {
    const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * perSecond);
  }
  // Moved on for refused requests too: the time elapsed is already in `tokens` and would otherwise
  // be credited twice.
  bucket.refilled = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return 0;
  }
  refusedClient_.fetch_add(1, std::memory_order_relaxed);
  // A refused request takes no token, so asking again early does not lengthen the wait.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - bucket.tokens) / perSecond)));
}

size_t LoginThrottle::pairEntries() const { return countEntries(pairs_); }
size_t LoginThrottle::accountEntries() const { return countEntries(accounts_); }
size_t LoginThrottle::unknownEmailEntries() const { return countEntries(unknownEmails_); }
size_t LoginThrottle::clientEntries() const { return countEntries(clients_); }
size_t LoginThrottle::emailEntries() const { return countEntries(emails_); }

}  // namespace todo
