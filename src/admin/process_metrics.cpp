#include "admin/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/log.h"

namespace todo {
namespace {

double clockSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The blank-separated fields of /proc/self/stat after the command name,
// which is in parentheses and may hold blanks itself: the first is the
// state (field 3 of proc(5)).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    size_t end = stat.find_first_of(" \n");
    fields.push_back(stat.substr(0, end));
    stat.remove_prefix(end == std::string_view::npos ? stat.size() : end);
  }
  return fields;
}

bool number(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<ProcessStats> readProcessStats() {
  Result<std::string> stat = readWholeFile("/proc/self/stat");
  if (!stat.ok()) return stat.status();
  // proc(5) fields 14 utime, 15 stime, 22 starttime, 23 vsize, 24 rss; the
  // list starts at field 3.
  std::vector<std::string_view> f = statFields(*stat);
  uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (f.size() < 22 || !number(f[11], utime) || !number(f[12], stime) || !number(f[19], start) ||
      !number(f[20], vsize) || !number(f[21], rss)) {
    return Status::Failure("/proc/self/stat: unexpected format");
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessStats s;
  s.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  s.residentBytes = rss * page;
  s.virtualBytes = vsize;
  // The start is counted in ticks since boot; the clock since boot says how
  // long ago that was without reading /proc/stat, which a unit's
  // ProcSubset=pid hides.
  s.startTimeSeconds = clockSeconds(CLOCK_REALTIME) -
                       (clockSeconds(CLOCK_BOOTTIME) - static_cast<double>(start) / ticks);

  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return Status::Failure("/proc/self/fd: " + systemReason(errno));
  uint64_t open = 0;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(fds);
  s.openFds = open > 0 ? open - 1 : 0;  // not the one opendir() held while counting
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.maxFds = limit.rlim_cur;
  return s;
}

}  // namespace todo
