// CPU time of this process, for benchmarks that report CPU per operation.
#pragma once

#include <sys/resource.h>

namespace todo::bench {

// User and system CPU seconds this process has used so far.
inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace todo::bench
