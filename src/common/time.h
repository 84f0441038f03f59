// Time: an instant with nanosecond resolution and the UTC offset it is shown
// in. Years 1 to 9999 are representable (the zero time is year 1), which a
// std::chrono nanosecond clock cannot hold, hence seconds + nanos.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace todo {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // Unix seconds of the instant
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset = 0;              // seconds east of UTC the time is shown in

  // The zero time is the instant 0001-01-01T00:00:00Z, whatever the offset.
  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Same instant (offsets may differ).
  bool sameInstant(const Time& o) const { return seconds == o.seconds && nanos == o.nanos; }
  bool operator==(const Time&) const = default;
};

// Broken-down wall-clock fields of a time in its own offset.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
};

CivilTime toCivil(const Time& t);
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);
// The instant whose wall clock at `offset` reads the given fields.
Time fromCivil(const CivilTime& c, int32_t offset);

// The machine's local UTC offset at the given Unix second.
int32_t localOffsetAt(int64_t unixSeconds);
// Now in the machine's local zone, rounded to the nearest millisecond (half up).
Time nowLocalMillis();

// RFC 3339: fraction to its last non-zero digit, "Z" for offset 0.
std::string formatRFC3339(const Time& t);
// Parses RFC 3339 (fraction optional, any number of digits up to 9, "Z" or
// +hh:mm). Returns nothing for text that is not such a time.
std::optional<Time> parseRFC3339(std::string_view text);

}  // namespace todo
