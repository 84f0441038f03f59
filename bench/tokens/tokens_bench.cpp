// Cost of one token check (what the guard pays on every request) and of
// making a token, with heap allocations per operation: C++ allocations are
// counted by replacing operator new, OpenSSL's through its memory hooks.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "auth/token.h"
#include "auth/token_guard.h"

namespace {

std::atomic<long> cppAllocations{0};
std::atomic<long> opensslAllocations{0};

void* countedOpensslMalloc(size_t n, const char*, int) {
  opensslAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countedOpensslRealloc(void* p, size_t n, const char*, int) {
  opensslAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void opensslFree(void* p, const char*, int) { std::free(p); }

}  // namespace

// GCC sees through the replacement and takes free() after new for a
// mismatch; here both sides are malloc/free by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  cppAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr std::string_view kKey = "a-benchmark-signing-key-of-32-by";
constexpr int64_t kNow = 1700000000;

// Reports allocations per iteration of the loop run by `body`.
template <class Body>
void measure(benchmark::State& state, Body body) {
  const long cppBefore = cppAllocations.load();
  const long sslBefore = opensslAllocations.load();
  for (auto _ : state) body();
  const auto perOp = [&](long delta) {
    return benchmark::Counter(static_cast<double>(delta), benchmark::Counter::kAvgIterations);
  };
  state.counters["new/op"] = perOp(cppAllocations.load() - cppBefore);
  state.counters["ssl_malloc/op"] = perOp(opensslAllocations.load() - sslBefore);
}

void BM_CheckToken(benchmark::State& state) {
  const std::string token = todo::GenerateToken(7, kKey, kNow).value();
  measure(state, [&] {
    todo::TokenCheckResult r = todo::CheckToken(token, kKey, kNow);
    benchmark::DoNotOptimize(r);
    if (!r.ok()) state.SkipWithError("token refused");
  });
}
BENCHMARK(BM_CheckToken);

void BM_GuardDecision(benchmark::State& state) {
  const std::string header = "Bearer " + todo::GenerateToken(7, kKey, kNow).value();
  measure(state, [&] {
    todo::GuardDecision d = todo::DecideTokenGuard(header, kKey, kNow);
    benchmark::DoNotOptimize(d);
  });
}
BENCHMARK(BM_GuardDecision);

void BM_GenerateToken(benchmark::State& state) {
  int64_t user = 1;
  measure(state, [&] {
    todo::Result<std::string> r = todo::GenerateToken(user++, kKey, kNow);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_GenerateToken);

}  // namespace

int main(int argc, char** argv) {
  // Must come before OpenSSL allocates anything.
  if (CRYPTO_set_mem_functions(countedOpensslMalloc, countedOpensslRealloc, opensslFree) != 1) {
    std::fprintf(stderr, "could not hook OpenSSL's allocator; ssl_malloc/op is not counted\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
