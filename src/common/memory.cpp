#include "common/memory.h"

#include <unistd.h>

#include <algorithm>

#include "common/cpus.h"
#include "common/file.h"
#include "common/text.h"

namespace todo {
namespace {

// The cgroup v1 path of the memory controller: the line
// "ID:CONTROLLERS:/path" whose controllers include "memory".
std::optional<std::string> memoryV1Path(std::string_view procSelfCgroup) {
  std::string_view rest = procSelfCgroup;
  while (!rest.empty()) {
    std::string_view line = takeLine(rest);
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    bool memory = false;
    while (!controllers.empty()) {
      const size_t comma = controllers.find(',');
      memory = memory || controllers.substr(0, comma) == "memory";
      controllers = comma == std::string_view::npos ? "" : controllers.substr(comma + 1);
    }
    if (!memory) continue;
    std::string path(line.substr(second + 1));
    if (path.empty() || path.front() != '/') return std::nullopt;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  return std::nullopt;
}

// The tightest limit in `file` of `dir` and each of its parents under `base`.
// A path the mount does not show (a container's own root) finds nothing
// below the root, whose own file still counts.
std::optional<uint64_t> tightestUp(const std::string& base, std::string dir,
                                   const std::string& file) {
  std::optional<uint64_t> tightest;
  for (;;) {
    const std::string folder = dir == "/" ? base : base + dir;
    if (Result<std::string> text = readWholeFile(folder + "/" + file); text.ok()) {
      if (std::optional<uint64_t> bytes = bytesOfMemoryLimit(*text)) {
        tightest = tightest ? std::min(*tightest, *bytes) : *bytes;
      }
    }
    if (dir.empty() || dir == "/") break;
    dir.erase(dir.rfind('/'));
    if (dir.empty()) dir = "/";
  }
  return tightest;
}

}  // namespace

std::optional<uint64_t> bytesOfMemoryLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::optional<uint64_t> bytes = parseWholeNumber<uint64_t>(text);
  if (!bytes || *bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<uint64_t> cgroupMemoryLimit(std::string_view procSelfCgroup,
                                          const std::string& root) {
  std::optional<uint64_t> tightest;
  auto lower = [&](std::optional<uint64_t> limit) {
    if (limit) tightest = tightest ? std::min(*tightest, *limit) : *limit;
  };
  if (std::optional<std::string> v2 = cgroupV2Path(procSelfCgroup)) {
    lower(tightestUp(root, *v2, "memory.max"));
  }
  // v1 writes "no limit" as a number near 2^63: the machine's memory is
  // lower and wins.
  if (std::optional<std::string> v1 = memoryV1Path(procSelfCgroup)) {
    lower(tightestUp(root + "/memory", *v1, "memory.limit_in_bytes"));
  }
  return tightest;
}

std::optional<uint64_t> usableMemory() {
  std::optional<uint64_t> machine;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0) {
    machine = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  }
  std::optional<uint64_t> limit;
  if (Result<std::string> self = readWholeFile("/proc/self/cgroup"); self.ok()) {
    limit = cgroupMemoryLimit(*self);
  }
  if (machine && limit) return std::min(*machine, *limit);
  return machine ? machine : limit;
}

}  // namespace todo
