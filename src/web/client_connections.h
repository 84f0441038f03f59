// ClientConnections: how many connections each peer address holds open, for
// a cap per client. Touched once when a connection is accepted and once when
// it ends, never per request; the table is split in shards, each with a lock
// of its own, so that loops closing connections rarely meet.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

namespace todo::web {

class ClientConnections {
 public:
  explicit ClientConnections(size_t perClient) : perClient_(perClient) {}
  ClientConnections(const ClientConnections&) = delete;
  ClientConnections& operator=(const ClientConnections&) = delete;

  // Whether a cap applies at all (0: none, nothing is counted).
  bool capped() const { return perClient_ != 0; }
  // Counts a new connection of `address`; false (nothing counted) when that
  // address holds the cap already.
  bool tryOpen(const std::string& address);
  // The end of a connection tryOpen() counted.
  void close(const std::string& address);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    Mutex mu;
    std::unordered_map<std::string, size_t> open GUARDED_BY(mu);
  };
  Shard& shardOf(const std::string& address);

  const size_t perClient_;
  std::array<Shard, kShards> shards_;
};

}  // namespace todo::web
