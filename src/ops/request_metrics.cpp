/*
 * Counts each request twice, once when it starts and once when it is answered, in the shard its
 * I/O thread number selects. Readers add up the shards without stopping the writers, so a total
 * taken under load is a close view rather than an exact snapshot.
 */
#include "ops/request_metrics.h"

#include <algorithm>

#include "web/router.h"

namespace todo::ops {

RequestMetrics::RequestMetrics(const Router& router)
    : router_(router), labels_(router.RouteLabels()) {
  // Must come before the shards are made, since each sizes its route table from labels_.
  labels_.push_back("other");
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(labels_.size()));
}

void RequestMetrics::answered(const AnsweredRequest& answer) {
  if (!answer.routed) {
    // Adds the start here so that the finish below is matched; SIZE_MAX is clamped to the "other"
    // slot.
    started(answer.ioThread);
    return finished(answer.ioThread, SIZE_MAX, answer.status, {});
  }
  finished(answer.ioThread, router_.RouteSlot(answer.ctx), answer.status, answer.sinceRoute);
}

void RequestMetrics::started(size_t shard) {
  shards_[shard % kShards]->started.fetch_add(1, std::memory_order_relaxed);
}

void RequestMetrics::finished(size_t shard, size_t route, int status,
                              std::chrono::nanoseconds elapsed) {
  Shard& s = *shards_[shard % kShards];
  Route& r = s.routes[std::min(route, labels_.size() - 1)];
  size_t statusIndex = kOtherStatus;
  // Stops short of the last entry, a placeholder: a status of 302 matches nothing and keeps index
  // 12.
  for (size_t i = 0; i < kOtherStatus; ++i) {
    if (kStatuses[i] == status) {
      statusIndex = i;
      break;
    }
  }
  r.byStatus[statusIndex].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Finds the first bound not below the time: 0.003 s goes to index 3 (0.005), exactly 0.005 s
  // too, and anything over 10 s to index 13.
  size_t bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin();
  r.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  r.sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())),
                       std::memory_order_relaxed);
  s.finished.fetch_add(1, std::memory_order_relaxed);
}

RequestMetrics::RouteTotals RequestMetrics::totals(size_t route) const {
  RouteTotals t;
  uint64_t nanos = 0;
  for (const auto& shard : shards_) {
    const Route& r = shard->routes[route];
    for (size_t i = 0; i < t.byStatus.size(); ++i) {
      t.byStatus[i] += r.byStatus[i].load(std::memory_order_relaxed);
    }
    for (size_t i = 0; i < t.buckets.size(); ++i) {
      t.buckets[i] += r.buckets[i].load(std::memory_order_relaxed);
    }
    nanos += r.sumNanos.load(std::memory_order_relaxed);
  }
  // Derived from the buckets just read, so count always equals their sum.
  for (uint64_t b : t.buckets) t.count += b;
  t.sumSeconds = static_cast<double>(nanos) / 1e9;
  return t;
}

int64_t RequestMetrics::inFlight() const {
  // Finished is read first: a request counted there was counted as started.
  uint64_t finished = 0;
  uint64_t started = 0;
  for (const auto& shard : shards_) finished += shard->finished.load(std::memory_order_relaxed);
  for (const auto& shard : shards_) started += shard->started.load(std::memory_order_relaxed);
  return static_cast<int64_t>(started - finished);
}

}  // namespace todo::ops
