#include "web/client_connections.h"

#include <functional>

namespace todo::web {

ClientConnections::Shard& ClientConnections::shardOf(const std::string& address) {
  return shards_[std::hash<std::string>{}(address) % kShards];
}

bool ClientConnections::tryOpen(const std::string& address) {
  Shard& shard = shardOf(address);
  MutexLock lock(shard.mu);
  size_t& open = shard.open[address];
  if (open >= perClient_) {
    if (open == 0) shard.open.erase(address);
    return false;
  }
  ++open;
  return true;
}

void ClientConnections::close(const std::string& address) {
  Shard& shard = shardOf(address);
  MutexLock lock(shard.mu);
  auto it = shard.open.find(address);
  if (it == shard.open.end()) return;
  // An address without connections leaves the table: it holds only the
  // addresses connected now.
  if (--it->second == 0) shard.open.erase(it);
}

}  // namespace todo::web
