#include "sql/zone.h"

#include <date/tz.h>

#include <cstdlib>
#include <string>

namespace todo::sql {
namespace {

const date::time_zone* locate(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The machine's zone as the C library sees it, so that times read in "Local"
// agree with the clock readings of nowLocalMillis().
const date::time_zone* machineZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (const date::time_zone* z = locate(name)) return z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::optional<Zone> Zone::byName(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") {
    const date::time_zone* z = machineZone();
    // A machine whose zone cannot be determined runs on UTC, as the C library does.
    if (z == nullptr || z->name() == "Etc/UTC" || z->name() == "UTC") return Zone();
    return Zone(z);
  }
  const date::time_zone* z = locate(name);
  if (z == nullptr) return std::nullopt;
  return Zone(z);
}

int32_t Zone::offsetAt(int64_t unixSeconds) const {
  if (tz_ == nullptr) return 0;
  date::sys_seconds s{std::chrono::seconds(unixSeconds)};
  return static_cast<int32_t>(tz_->get_info(s).offset.count());
}

Time Zone::fromWallClock(const CivilTime& c) const {
  if (tz_ == nullptr) return fromCivil(c, 0);
  Time naive = fromCivil(c, 0);  // the wall clock read as if it were UTC
  date::local_seconds local{std::chrono::seconds(naive.seconds)};
  date::local_info info = tz_->get_info(local);
  int64_t unix = 0;
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:  // first.offset is the earlier instant's
      unix = naive.seconds - info.first.offset.count();
      break;
    case date::local_info::nonexistent:
      unix = info.first.end.time_since_epoch().count();
      break;
  }
  Time t;
  t.seconds = unix;
  t.nanos = c.nanos;
  t.offset = offsetAt(unix);
  return t;
}

}  // namespace todo::sql
