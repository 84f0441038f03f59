// The CPUs this process may use: what every per-core default scales with.
//
// A machine's online CPUs are not the ones a process may run on: an affinity
// mask (taskset, systemd's CPUAffinity=, a container's cpuset) narrows them,
// and a cgroup v2 CPU quota (systemd's CPUQuota=, a container's CPU limit)
// lets the process use only so many CPUs' worth of time. Sizing threads by
// the machine instead leaves many loops time-slicing a few CPUs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace todo {

// The CPUs in the affinity mask, lowered to the tightest CPU quota of the
// process's cgroup and its parents (rounded up); at least 1. Reads the
// system each time: call it once at start-up.
size_t usableCpus();

// A cgroup v2 "cpu.max" file's text, "QUOTA PERIOD" (microseconds each) or
// "max PERIOD": the CPUs the quota amounts to, rounded up, at least 1. None
// when there is no quota ("max") or the text is not of that form.
std::optional<size_t> cpusOfQuota(std::string_view cpuMax);

// The process's cgroup v2 path from the text of /proc/self/cgroup (its
// "0::/path" line); none when the process is in no cgroup v2 hierarchy.
std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup);

}  // namespace todo
