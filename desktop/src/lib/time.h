#pragma once
// Times as the replies and the audit write them.

#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace zarim
