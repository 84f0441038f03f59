/*
 * Turns the user id of a request's token into a Caller, keeping recently read accounts so that
 * most lookups can skip the store. find reads the store without holding the shard's lock and keeps
 * the result only if no forget touched that shard meanwhile. Code that changes an account must
 * call forget after the store has the change, or the old role may be served until maxAge passes.
 */
#include "controllers/callers.h"

#include <utility>

#include "api/answer.h"
#include "database/database.h"
#include "models/user.h"

namespace todo {

CallerCache::CallerCache(AccessRules rules, Clock::duration maxAge, size_t shardSize, Now now)
    : rules_(std::move(rules)),
      maxAge_(maxAge),
      shardSize_(shardSize < 1 ? 1 : shardSize),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

CallerCache::Shard& CallerCache::shardOf(int64_t userId) {
  // The cast keeps a negative id from giving a negative index: -1 maps to shard 15.
  return shards_[static_cast<uint64_t>(userId) % kShards];
}

Caller CallerCache::callerOf(int64_t userId, int64_t roleId) {
  return Caller{userId, rules_.isAdministrator(roleId), true, this};
}

Result<std::optional<Caller>> CallerCache::find(int64_t userId) {
  Shard& shard = shardOf(userId);
  uint64_t generation = 0;
  {
    MutexLock lock(shard.mu);
    auto it = shard.entries.find(userId);
    if (it != shard.entries.end() && now_() - it->second.readAt < maxAge_) {
      if (!it->second.exists) return std::optional<Caller>{};
      return std::optional<Caller>{callerOf(userId, it->second.roleId)};
    }
    generation = shard.generation;
  }
  // Taken before the read, so an entry's age is never understated by a slow store.
  const Clock::time_point readAt = now_();
  Result<std::optional<User>> found = DBConn->FindByKey<User>(userId);
  if (!found.ok()) return found.status();
  Entry entry{found->has_value(), found->has_value() ? (*found)->RoleID : 0, readAt};
  {
    MutexLock lock(shard.mu);
    // A forget since the read began may have been for this account.
    if (shard.generation == generation) {
      // A full shard drops expired entries first, and everything if that frees no room. Replacing
      // an entry adds none, so it skips this.
      if (shard.entries.size() >= shardSize_ && !shard.entries.contains(userId)) {
        std::erase_if(shard.entries,
                      [&](const auto& kept) { return readAt - kept.second.readAt >= maxAge_; });
        if (shard.entries.size() >= shardSize_) shard.entries.clear();
      }
      shard.entries.insert_or_assign(userId, entry);
    }
  }
  if (!entry.exists) return std::optional<Caller>{};
  return std::optional<Caller>{callerOf(userId, entry.roleId)};
}

void CallerCache::forget(int64_t userId) {
  Shard& shard = shardOf(userId);
  MutexLock lock(shard.mu);
  shard.entries.erase(userId);
  // Counted even when nothing was erased, since a read under way may be about to insert the old
  // account.
  ++shard.generation;
}

web::Handler ForCaller(CallerCache* cache, CallerHandler handler) {
  if (cache == nullptr || !cache->rules().ownersOnly()) {
    return
        [handler](web::Context& c) { return handler(c, Caller{c.GetLocal("userID").value_or(0)}); };
  }
  return [cache, handler](web::Context& c) {
    Result<std::optional<Caller>> caller = cache->find(c.GetLocal("userID").value_or(0));
    if (!caller.ok()) return Fail(c, 500, "Something went wrong");
    if (!caller->has_value()) return Fail(c, 401, kUserGoneMessage);
    return handler(c, **caller);
  };
}

}  // namespace todo
