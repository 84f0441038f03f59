// What the request path pays for one access-log line: the entry read from
// the request (client, method, path, the id headers, the user id), the line
// formatted with a generated request id, and appended to the thread's
// buffer; the writer thread writes the buffers to a file in the scratch
// directory meanwhile, as in the service. Reported as CPU time per line of
// the recording threads (the writer's own time is in the end-to-end run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ops/access_log.h"
#include "web/context.h"

namespace {

using namespace todo::web;
using namespace todo::ops;

AccessLog& log() {
  static AccessLog* made = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/access-log-bench." +
                       std::to_string(::getpid()) + ".log";
    auto opened = AccessLog::Open(path);
    if (!opened.ok()) std::abort();
    ::unlink(path.c_str());  // written to while open, gone when the process ends
    return opened->release();
  }();
  return *made;
}

void BM_RecordLine(benchmark::State& state) {
  Context ctx;
  ctx.SetPeerAddress("127.0.0.1");
  ctx.SetRequest("POST", "/api/todos/get/42", "");
  ctx.AddRequestHeader("Host", "127.0.0.1:8000");
  ctx.AddRequestHeader("Authorization", "Bearer x.y.z");
  ctx.AddRequestHeader("Content-Type", "application/json");
  ctx.SetLocal("userID", 7);
  for (auto _ : state) {
    AccessEntry entry = accessEntryOf(ctx, TrustedProxies{});
    entry.status = 200;
    entry.bytes = 97;
    log().Record(entry);
  }
}

BENCHMARK(BM_RecordLine)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
