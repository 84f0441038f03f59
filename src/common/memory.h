// The memory this process may use: what every memory default follows.
//
// A machine's memory is not what a process may use: a cgroup limit (a
// container's memory limit, systemd's MemoryMax=) ends it with an OOM kill
// far earlier. Budgets sized by the machine instead invite that kill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace todo {

// The machine's physical memory, lowered to the tightest memory limit of the
// process's cgroup and its parents (cgroup v2 "memory.max", or v1
// "memory.limit_in_bytes"); none when not even the machine's is known.
// Reads the system each time: call it once at start-up.
std::optional<uint64_t> usableMemory();

// The bytes of a cgroup memory limit file's text ("268435456\n"); none for
// "max" (no limit) or a text that is no whole number.
std::optional<uint64_t> bytesOfMemoryLimit(std::string_view text);

// The tightest memory limit of the cgroups named by `procSelfCgroup` (the
// text of /proc/self/cgroup) and their parents, read from the hierarchies
// mounted at `root`: v2 at root itself, v1's memory controller at
// root + "/memory". None when no file there sets a limit.
std::optional<uint64_t> cgroupMemoryLimit(std::string_view procSelfCgroup,
                                          const std::string& root = "/sys/fs/cgroup");

}  // namespace todo
