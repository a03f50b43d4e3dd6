#pragma once
// Times as the replies and the audit write them.

#include <chrono>
#include <cstdint>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace zarim {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with exactly three fractional digits and "Z":
// "2026-12-14T10:15:00.123Z".
std::string rfc3339_millis(SystemTime t);
std::string now_rfc3339_millis();

// Milliseconds since the Unix epoch (negative before it).
std::int64_t unix_millis(SystemTime t);

// Whole milliseconds elapsed since `start` on the monotonic clock.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start);

// A date-time as RFC 3339 writes it, with its offset kept.
struct Rfc3339DateTime {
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
std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text);

// A UTC instant to the nanosecond, over every year RFC 3339 can write (a
// nanosecond count in 64 bits would stop at 2262).
struct UtcInstant {
  std::int64_t seconds = 0;     // since the Unix epoch
  std::uint32_t nanosecond = 0; // 0 .. 999,999,999
  auto operator<=>(const UtcInstant&) const = default;
};

UtcInstant utc_instant(const Rfc3339DateTime& t);
UtcInstant utc_instant(SystemTime t);
UtcInstant utc_now();

// RFC 3339 in UTC with "Z" and the shortest of 0, 3, 6 or 9 fraction digits
// that holds the instant exactly: "2025-03-01T10:20:30Z",
// "2025-03-01T10:20:30.120Z", "2025-03-01T10:20:30.123456Z".
std::string rfc3339_shortest(const UtcInstant& t);

// RFC 3339 in UTC with exactly three fraction digits (cut, not rounded) and
// "Z".
std::string rfc3339_millis(const UtcInstant& t);

}  // namespace zarim
