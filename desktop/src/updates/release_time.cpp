/*
 * Writes a release time as text, trimming the fraction and splitting the offset into hours,
 * minutes and seconds.
 */
#include "desktop/src/updates/release_time.h"

#include <cstdio>

namespace zarim {

std::string format_release_time(const ReleaseTime& t) {
  char fraction[16];
  // Nine digits keep leading zeros: 50000000 nanoseconds become "050000000", then "05".
  std::snprintf(fraction, sizeof fraction, "%09u", t.nanosecond);
  std::string frac = fraction;
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The sign is printed apart: -5400 gives -01:30:00.
  int offset = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, frac.c_str(), t.offset_seconds < 0 ? '-' : '+', offset / 3600,
                offset % 3600 / 60, offset % 60);
  return out;
}

}  // namespace zarim
