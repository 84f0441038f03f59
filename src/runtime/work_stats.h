// WorkStats: what one class of work is doing at one moment, for metrics and
// tests: a worker pool's threads, or the fibers of the I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace todo::runtime {

struct WorkStats {
  size_t threads = 0;    // started
  size_t busy = 0;       // requests running
  size_t queued = 0;     // requests waiting for a thread
  uint64_t refused = 0;  // requests answered 503 since start
  uint64_t ran = 0;      // tasks a thread has taken since start
};

// The load of all worker threads together, for metrics.
struct WorkLoad {
  size_t threads = 0;  // started
  size_t busy = 0;     // running a handler
  size_t queued = 0;   // handlers waiting for a thread
};

}  // namespace todo::runtime
