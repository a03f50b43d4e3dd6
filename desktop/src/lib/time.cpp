/*
 * Converts between RFC 3339 text, calendar fields and seconds since the Unix epoch by integer
 * arithmetic. parse_rfc3339 keeps the written offset, utc_instant subtracts it, and the formatters
 * return to a date through civil_from_days. Splitting a time before 1970 can leave a negative
 * remainder, which is carried into the larger unit so that the time of day stays in range.
 */
#include "desktop/src/lib/time.h"

#include <cstdio>
#include <ctime>

namespace zarim {

namespace {

// Takes ASCII digits only, so signs and spaces give nullopt, as does a text that ends too soon.
// Callers ask for at most four digits, which cannot overflow an int.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; parse_rfc3339 tests the month first in the same
// condition.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first: -1 gives era -1 and yoe
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969 with era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, with the same March-based years.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days, so an era's last day stays in its last year: 146096
  // becomes 145999, and yoe is 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Day 31 gives mp 1, then d 1 and m 4: 1 April.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

}  // namespace

// The minimum of 20 is the 19 fixed characters and at least one for the zone, so s[19] below is in
// range.
std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view s) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  Rfc3339DateTime t;
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  t.year = *year, t.month = *month, t.day = *day, t.hour = *hour, t.minute = *minute, t.second = *second;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59)
    return std::nullopt;

  std::size_t at = 19;
  if (s[at] == '.') {
    ++at;
    std::size_t start = at;
    std::uint32_t nanos = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are consumed but not added, which keeps nanos below a thousand
      // million.
      if (at - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    // Scales short fractions up: ".12" reads 12 and is multiplied seven times to 120,000,000.
    for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
    t.nanosecond = nanos;
  }
  if (at >= s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
    return t;
  }
  // The length is tested before s[at + 3] is read, and it also rules out trailing text.
  if ((s[at] != '+' && s[at] != '-') || at + 6 != s.size() || s[at + 3] != ':') return std::nullopt;
  auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  t.offset_seconds = (s[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  return t;
}

UtcInstant utc_instant(const Rfc3339DateTime& t) {
  const std::int64_t days = days_from_civil(t.year, static_cast<unsigned>(t.month),
                                            static_cast<unsigned>(t.day));
  // Local time is ahead of UTC east of it, hence the subtraction: 10:00 at +02:00 is 08:00 UTC.
  return {days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.offset_seconds, t.nanosecond};
}

UtcInstant utc_instant(SystemTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // One nanosecond before the epoch splits into 0 and -1, and becomes second -1 with 999,999,999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  return {secs, static_cast<std::uint32_t>(frac)};
}

UtcInstant utc_now() { return utc_instant(std::chrono::system_clock::now()); }

std::string rfc3339_shortest(const UtcInstant& t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rem = t.seconds % 86400;
  // Second -1 becomes day -1 with 86399 left, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, static_cast<int>(rem / 3600),
                        static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  const std::uint32_t ns = t.nanosecond;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
    } else if (ns % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", ns / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", ns);
    }
    out += buf;
  }
  out.push_back('Z');
  return out;
}

std::string rfc3339_millis(const UtcInstant& t) {
  std::string out = rfc3339_shortest(UtcInstant{t.seconds, 0});
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03u", t.nanosecond / 1'000'000);
  // With the nanoseconds zeroed the text ends in a bare "Z", and the fraction goes in just before
  // it.
  out.insert(out.size() - 1, buf);
  return out;
}

std::string rfc3339_millis(SystemTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = ms / 1000;
  auto frac = ms % 1000;
  if (frac < 0) {  // floor towards the past for times before 1970
    frac += 1000;
    secs -= 1;
  }
  // By calendar arithmetic, not gmtime_r: glibc takes its time-zone lock in
  // gmtime_r, which serialises the threads of a parallel scan on it.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  // The template below has room for exactly four year digits and no sign.
  if (c.year < 0 || c.year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(c.year), c.month, c.day, static_cast<int>(rem / 3600),
                  static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60),
                  static_cast<int>(frac));
    return buf;
  }
  // Digits written in place: a scan formats one time for every listed file.
  std::string out = "0000-00-00T00:00:00.000Z";
  // end is the index of the last digit, and writing runs leftwards: put(22, 7, 3) writes "007".
  // value must not be negative.
  const auto put = [&out](std::size_t end, std::int64_t value, int width) {
    for (int i = 0; i < width; ++i, value /= 10) {
      out[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  put(3, c.year, 4);
  put(6, c.month, 2);
  put(9, c.day, 2);
  put(12, rem / 3600, 2);
  put(15, rem % 3600 / 60, 2);
  put(18, rem % 60, 2);
  put(22, frac, 3);
  return out;
}

std::string now_rfc3339_millis() { return rfc3339_millis(std::chrono::system_clock::now()); }

std::int64_t unix_millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A start later than now gives 0; the cast would turn a negative count into a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zarim
