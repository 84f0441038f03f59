#include "common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/file.h"
#include "common/text.h"

namespace todo {
namespace {

// cpu.max ends with a newline; its two numbers are separated by a blank.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// CPUs in the affinity mask; the mask may name more CPUs than a cpu_set_t
// holds (large machines), so it grows until the call fits.
size_t affinityCpus() {
  for (size_t cpus = CPU_SETSIZE; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const size_t count = rc == 0 ? static_cast<size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max<size_t>(count, 1);
    if (errno != EINVAL) return 1;
  }
  return 1;
}

// The tightest quota on the way from the process's cgroup up to the root of
// the mounted hierarchy (a parent's quota binds its children too).
std::optional<size_t> quotaCpus() {
  Result<std::string> self = readWholeFile("/proc/self/cgroup");
  if (!self.ok()) return std::nullopt;
  std::optional<std::string> path = cgroupV2Path(*self);
  if (!path) return std::nullopt;
  std::optional<size_t> tightest;
  for (std::string dir = *path;;) {
    if (Result<std::string> max = readWholeFile("/sys/fs/cgroup" + dir + "/cpu.max"); max.ok()) {
      if (std::optional<size_t> cpus = cpusOfQuota(*max)) {
        tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
      }
    }
    if (dir.empty() || dir == "/") break;
    dir.erase(dir.rfind('/'));
  }
  return tightest;
}

}  // namespace

std::optional<size_t> cpusOfQuota(std::string_view cpuMax) {
  std::string_view text = trimmed(cpuMax);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> quota = parseWholeNumber<uint64_t>(text.substr(0, space));
  std::optional<uint64_t> period = parseWholeNumber<uint64_t>(trimmed(text.substr(space + 1)));
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  return std::max<uint64_t>(1, (*quota + *period - 1) / *period);
}

std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup) {
  std::string_view rest = procSelfCgroup;
  while (!rest.empty()) {
    std::string_view line = takeLine(rest);
    // The unified hierarchy's line has hierarchy id 0 and no controllers.
    if (line.rfind("0::", 0) != 0) continue;
    std::string_view path = line.substr(3);
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A path under another namespace's root reads "/../x": it is not below
    // the mounted hierarchy, whose own root is then the process's cgroup.
    if (path.rfind("/..", 0) == 0) return std::string("/");
    std::string out(path);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  return std::nullopt;
}

size_t usableCpus() {
  const size_t cpus = affinityCpus();
  const std::optional<size_t> quota = quotaCpus();
  return quota ? std::min(cpus, *quota) : cpus;
}

}  // namespace todo
