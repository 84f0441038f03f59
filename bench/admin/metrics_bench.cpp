// What the HTTP server adds per request when it counts for the admin
// listener's metrics: two clock readings, the route lookup and the relaxed
// counter additions, beside the routing the request needs anyway. Requests
// go through the real route table; the token guard answers them (no store
// is touched), which is also the dearest case for the route lookup.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ops/request_metrics.h"
#include "routes/routes.h"
#include "web/app.h"

namespace {

using namespace todo;

web::App& app() {
  static web::App* a = [] {
    auto* made = new web::App;
    SetupRoutes(*made, *new LoginThrottle);  // both live to the end
    return made;
  }();
  return *a;
}

void route(benchmark::State& state, const char* method, const char* path, bool count) {
  static ops::RequestMetrics metrics(app().router());
  web::Context ctx;
  const size_t shard = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    ctx.Reset();
    ctx.SetRequest(method, path, "");
    std::chrono::steady_clock::time_point started;
    if (count) {
      metrics.started(shard);
      started = std::chrono::steady_clock::now();
    }
    app().router().Dispatch(ctx);
    if (count) {
      metrics.finished(shard, app().router().RouteSlot(ctx), ctx.StatusCode(),
                       std::chrono::steady_clock::now() - started);
    }
    benchmark::DoNotOptimize(ctx.StatusCode());
  }
}

void BM_Welcome(benchmark::State& s) { route(s, "GET", "/", false); }
void BM_WelcomeCounted(benchmark::State& s) { route(s, "GET", "/", true); }
void BM_Guarded(benchmark::State& s) { route(s, "POST", "/api/todos/get/42", false); }
void BM_GuardedCounted(benchmark::State& s) { route(s, "POST", "/api/todos/get/42", true); }

BENCHMARK(BM_Welcome)->Threads(1)->Threads(2);
BENCHMARK(BM_WelcomeCounted)->Threads(1)->Threads(2);
BENCHMARK(BM_Guarded)->Threads(1)->Threads(2);
BENCHMARK(BM_GuardedCounted)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
