// RequestMetrics: what the HTTP server counts per route: answers by status,
// a latency histogram, and requests in flight. Written on the request path
// with relaxed atomic additions only, into one shard per I/O thread, so that
// counting takes no lock and threads do not contend for cache lines; read
// (summed over the shards) when metrics are exported.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/request_observer.h"

namespace todo::web {
class Router;
}  // namespace todo::web

namespace todo::ops {

using web::AnsweredRequest;
using web::RequestObserver;
using web::Router;

class RequestMetrics final : public RequestObserver {
 public:
  // Upper bounds of the latency buckets, in seconds (the last bucket, +Inf,
  // is implied).
  static constexpr std::array<double, 13> kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
  // Statuses counted one by one; any other is counted as kOtherStatus.
  static constexpr std::array<int, 13> kStatuses = {200, 204, 400, 401, 404, 405, 408,
                                                    413, 415, 431, 500, 503, 0};
  static constexpr size_t kOtherStatus = kStatuses.size() - 1;

  // One slot per route of `router` (its method and path), plus one for
  // requests that match no route. The router must be complete.
  explicit RequestMetrics(const Router& router);

  size_t routeCount() const { return labels_.size(); }  // includes the "other" slot
  // "POST /api/todos/get/:id"; the last slot is "other".
  const std::string& routeLabel(size_t route) const { return labels_[route]; }

  void started(size_t shard);
  void finished(size_t shard, size_t route, int status, std::chrono::nanoseconds elapsed);

  // As the server's observer: one shard per I/O thread; a refusal before
  // routing is counted under no route, with no latency.
  void routing(size_t ioThread) override { started(ioThread); }
  void answered(const AnsweredRequest& answer) override;

  // Sums over the shards.
  struct RouteTotals {
    std::array<uint64_t, kStatuses.size()> byStatus{};
    std::array<uint64_t, kBuckets.size() + 1> buckets{};  // not cumulative
    uint64_t count = 0;
    double sumSeconds = 0;
  };
  RouteTotals totals(size_t route) const;
  int64_t inFlight() const;

 private:
  struct Route {
    std::array<std::atomic<uint64_t>, kStatuses.size()> byStatus{};
    std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets{};
    std::atomic<uint64_t> sumNanos{0};
  };
  struct alignas(64) Shard {
    explicit Shard(size_t routes) : routes(routes) {}
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> finished{0};
    std::vector<Route> routes;
  };
  static constexpr size_t kShards = 8;

  const Router& router_;
  std::vector<std::string> labels_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace todo::ops
