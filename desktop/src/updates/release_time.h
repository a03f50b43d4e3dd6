#pragma once
// The publication time of a release: read from RFC 3339 and written in the
// form the update check replies with ("2026-03-03 9:05:07.0 +00:00:00").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarim {

struct ReleaseTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC, as written in the text
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; fractions beyond
// nanoseconds are cut. nullopt for anything else or an impossible date.
std::optional<ReleaseTime> parse_rfc3339(std::string_view text);

// Date, a blank, the hour without leading zero and two-digit minute and
// second, "." and the fraction without trailing zeros (at least one digit), a
// blank, and the offset as sign and two-digit hours, minutes and seconds.
std::string format_release_time(const ReleaseTime& t);

}  // namespace zarim
