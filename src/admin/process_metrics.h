// What the process itself uses, read from /proc/self and the process's
// limits when metrics are scraped, for the standard process_* metrics that
// dashboards and alerts expect of every service.
#pragma once

#include <cstdint>

#include "common/status.h"

namespace todo {

struct ProcessStats {
  double cpuSeconds = 0;        // user and system time, all threads
  uint64_t residentBytes = 0;   // resident set size
  uint64_t virtualBytes = 0;    // address space
  uint64_t openFds = 0;         // descriptors open now
  uint64_t maxFds = 0;          // the soft limit on descriptors
  double startTimeSeconds = 0;  // start, in seconds since the Unix epoch
};

// Reads /proc/self/stat, /proc/self/fd and the descriptor limit.
Result<ProcessStats> readProcessStats();

}  // namespace todo
