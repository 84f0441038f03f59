/*
 * Converts between instants, calendar fields and RFC 3339 text. A Time counts seconds from 1970 in
 * UTC and carries its zone offset beside them: toCivil adds the offset before splitting into
 * fields, and fromCivil subtracts it again. Both rest on the day-number functions, which handle
 * dates before 1970 through floorDiv. Parsing checks shape and ranges first, because fromCivil
 * itself checks nothing.
 */
#include "common/time.h"

#include <ctime>

#include "common/text.h"

namespace todo {
namespace {

// Rounds down for a positive b, where plain division rounds toward zero: floorDiv(-1, 86400) is
// -1, so the last second of 1969 falls in day -1.
constexpr int64_t floorDiv(int64_t a, int64_t b) { return (a - ((a % b + b) % b)) / b; }

// Reads exactly n digits and checks the bounds itself; `out` changes only on success.
bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// v must be 0 to 99, or the first character is no digit.
void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The fraction that follows the '.' or ',' before s[pos]: 1 to 9 digits, as
// nanoseconds. Moves pos past the digits.
bool parseFraction(std::string_view s, size_t& pos, int32_t& nanos) {
  const size_t start = pos;
  nanos = 0;
  int digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Digits past the ninth are skipped, not added, so nanos cannot overflow before the length
    // test refuses them.
    if (digits < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
    }
    ++pos;
  }
  if (pos == start || pos - start > 9) return false;
  // Scales to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times, giving 500000000.
  for (; digits < 9; ++digits) nanos *= 10;
  return true;
}

// The zone at s[pos] (pos < s.size()): "Z", "z" or "+hh:mm" / "-hh:mm", as
// seconds east of UTC. Moves pos past it.
bool parseZone(std::string_view s, size_t& pos, int32_t& offset) {
  offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
    return true;
  }
  if (s[pos] != '+' && s[pos] != '-') return false;
  int hh = 0, mm = 0;
  if (!parseDigits(s, pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
      !parseDigits(s, pos + 4, 2, mm) || hh > 23 || mm > 59) {
    return false;
  }
  // The sign covers hours and minutes together: "-05:30" gives -19800.
  offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
  pos += 6;
  return true;
}

}  // namespace

// Howard Hinnant's civil-date algorithms.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days; 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day, 146096, which would otherwise land in year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March; 10 and 11 are January and February, which belong to the next calendar year,
  // hence the step below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

CivilTime toCivil(const Time& t) {
  int64_t local = t.seconds + t.offset;
  int64_t days = floorDiv(local, 86400);
  // Stays within 0 to 86399 even before 1970, because days was rounded down.
  int64_t secs = local - days * 86400;
  CivilTime c{};
  unsigned m, d;
  civilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

Time fromCivil(const CivilTime& c, int32_t offset) {
  int64_t days =
      daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  Time t;
  t.seconds = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset;
  t.nanos = c.nanos;
  t.offset = offset;
  return t;
}

int32_t localOffsetAt(int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time nowLocalMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Can reach 1000: 999600000 ns rounds to 1000 ms, which the next lines carry into the seconds,
  // leaving nanos 0.
  int64_t ms = (static_cast<int64_t>(ts.tv_nsec) + 500'000) / 1'000'000;  // half up
  Time t;
  t.seconds = ts.tv_sec + ms / 1000;
  t.nanos = static_cast<int32_t>((ms % 1000) * 1'000'000);
  // Looked up for the rounded second, which may already lie past a change of the local offset.
  t.offset = localOffsetAt(t.seconds);
  return t;
}

std::string formatRFC3339(const Time& t) {
  CivilTime c = toCivil(t);
  std::string out;
  out.reserve(35);
  appendDecimal(out, c.year, 4);  // a year before 1 as "-0001"
  out.push_back('-');
  put2(out, c.month);
  out.push_back('-');
  put2(out, c.day);
  out.push_back('T');
  put2(out, c.hour);
  out.push_back(':');
  put2(out, c.minute);
  out.push_back(':');
  put2(out, c.second);
  if (c.nanos != 0) {
    // Nine digits, then the trailing zeros dropped: a digit other than 0 stays.
    out.push_back('.');
    appendDecimal(out, c.nanos, 9);
    while (out.back() == '0') out.pop_back();
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    int32_t off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, and put2 needs positive numbers.
    if (off < 0) off = -off;
    put2(out, off / 3600);
    out.push_back(':');
    put2(out, off / 60 % 60);
  }
  return out;
}

std::optional<Time> parseRFC3339(std::string_view s) {
  CivilTime c{};
  int year = 0;
  // The shortest valid text, with "Z" and no fraction, has 20 bytes; the size test comes before
  // the direct indexing it protects.
  if (!parseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' ||
      !parseDigits(s, 5, 2, c.month) || s[7] != '-' || !parseDigits(s, 8, 2, c.day) ||
      (s[10] != 'T' && s[10] != 't') || !parseDigits(s, 11, 2, c.hour) || s[13] != ':' ||
      !parseDigits(s, 14, 2, c.minute) || s[16] != ':' || !parseDigits(s, 17, 2, c.second)) {
    return std::nullopt;
  }
  c.year = year;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. February allows 29 there, and the leap test
  // refuses it in other years; second 60 is refused.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > kDays[c.month - 1] ||
      (c.month == 2 && c.day == 29 && !leap) || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    int32_t nanos = 0;
    if (!parseFraction(s, pos, nanos)) return std::nullopt;
    c.nanos = nanos;
  }
  // A zone is required, and parseZone reads s[pos] without a bounds check of its own.
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (!parseZone(s, pos, offset) || pos != s.size()) return std::nullopt;
  return fromCivil(c, offset);
}

}  // namespace todo
