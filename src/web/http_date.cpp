/*
 * Formats times as HTTP dates in GMT and keeps the current one cached per thread, so the text is
 * rebuilt at most once for each new second.
 */
#include "web/http_date.h"

#include <cstdio>

namespace todo::web {

std::string formatHttpDate(std::time_t t) {
  // Names are spelled out here rather than by strftime, which would follow
  // the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // The reentrant form fills a local tm, so threads share no buffer.
  gmtime_r(&t, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The view points into this thread's cache: copy it before a later call here can replace the text.
std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedText = formatHttpDate(now);
    cachedSecond = now;
  }
  return cachedText;
}

}  // namespace todo::web
