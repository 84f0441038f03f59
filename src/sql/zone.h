// Zone: the time zone in which date-time values cross the connection. The
// server's DATETIME columns carry no zone, so every value sent is expressed
// as the wall clock of this zone and every value read is interpreted in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/time.h"

namespace date {
class time_zone;
}

namespace todo::sql {

class Zone {
 public:
  // UTC (the default).
  Zone() = default;

  // "" and "UTC" give UTC, "Local" the machine's zone (TZ when set, else the
  // system zone), anything else a name from the system's zone database.
  // Returns nothing for a name the database does not hold.
  static std::optional<Zone> byName(std::string_view name);

  // Seconds east of UTC at the given instant.
  int32_t offsetAt(int64_t unixSeconds) const;
  // The same instant, shown in this zone.
  Time in(Time t) const {
    t.offset = offsetAt(t.seconds);
    return t;
  }
  // The instant whose wall clock in this zone reads `c`. A wall clock that
  // occurs twice (clocks set back) gives the earlier instant; one that never
  // occurs (clocks set forward) gives the instant the gap ends.
  Time fromWallClock(const CivilTime& c) const;

  bool isUTC() const { return tz_ == nullptr; }

 private:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_ = nullptr;  // nullptr: UTC
};

}  // namespace todo::sql
