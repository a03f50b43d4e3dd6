#include "desktop/src/updates/release_time.h"

#include <cstdio>

namespace zarim {

namespace {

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

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<ReleaseTime> parse_rfc3339(std::string_view s) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  ReleaseTime t;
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
      if (at - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
    t.nanosecond = nanos;
  }
  if (at >= s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
    return t;
  }
  if ((s[at] != '+' && s[at] != '-') || at + 6 != s.size() || s[at + 3] != ':') return std::nullopt;
  auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  t.offset_seconds = (s[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  return t;
}

std::string format_release_time(const ReleaseTime& t) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, "%09u", t.nanosecond);
  std::string frac = fraction;
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  int offset = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, frac.c_str(), t.offset_seconds < 0 ? '-' : '+', offset / 3600,
                offset % 3600 / 60, offset % 60);
  return out;
}

}  // namespace zarim
