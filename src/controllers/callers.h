// Who a guarded request acts for. Under the owner policy the token's user
// must still exist, and whether it is an administrator is its account's
// role_id; both are read from a small cache of accounts, so that the common
// request makes no store round trip for them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "auth/access_rules.h"
#include "common/mutex.h"
#include "common/status.h"
#include "web/context.h"

namespace todo {

class CallerCache;

// The caller of a guarded request as the handlers see it. Under the open
// policy every caller is an administrator that owns nothing.
struct Caller {
  int64_t id = 0;
  bool administrator = true;  // sees and changes every task and account
  bool owning = false;        // the tasks it creates are owned by it
  // The cache the caller came from, told of changed accounts; null under
  // the open policy.
  CallerCache* cache = nullptr;
};

// The accounts of recent callers, each as the store held it at most
// `maxAge` ago. A delete or update through this instance is seen at once;
// one through another instance within maxAge. Split into shards, each
// behind a small lock held only to read or write an entry, never across a
// store call; each shard holds at most `shardSize` accounts.
class CallerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit CallerCache(AccessRules rules, Clock::duration maxAge = std::chrono::seconds(1),
                       size_t shardSize = 4096, Now now = {});
  CallerCache(const CallerCache&) = delete;
  CallerCache& operator=(const CallerCache&) = delete;

  const AccessRules& rules() const { return rules_; }

  // The caller whose token names `userId`: none when no such account
  // exists, a failure when the store cannot say. Runs off the I/O threads
  // (it may read the store).
  Result<std::optional<Caller>> find(int64_t userId);
  // The account changed or is gone: the next find reads it again.
  void forget(int64_t userId);

 private:
  struct Entry {
    bool exists = false;
    int64_t roleId = 0;
    Clock::time_point readAt;
  };
  struct Shard {
    Mutex mu;
    std::unordered_map<int64_t, Entry> entries GUARDED_BY(mu);
    // Counts forgets, so that a read that began before one is not kept.
    uint64_t generation GUARDED_BY(mu) = 0;
  };
  static constexpr size_t kShards = 16;

  Shard& shardOf(int64_t userId);
  Caller callerOf(int64_t userId, int64_t roleId);

  const AccessRules rules_;
  const Clock::duration maxAge_;
  const size_t shardSize_;
  const Now now_;
  std::array<Shard, kShards> shards_;
};

// A handler of a guarded route, given its caller.
using CallerHandler = web::HandlerResult (*)(web::Context&, const Caller&);

// The handler behind the token guard: under the owner policy (a non-null
// `cache` whose rules say so) it finds the caller first, answering 401
// kUserGoneMessage for a token whose user no longer exists; otherwise the
// caller is the token's user as an administrator. Wrap it in Offloaded:
// it may read the store.
web::Handler ForCaller(CallerCache* cache, CallerHandler handler);

}  // namespace todo
