#pragma once
// The publication time of a release: read from RFC 3339 and written in the
// form the update check replies with ("2026-03-03 9:05:07.0 +00:00:00").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/time.h"

namespace zarim {

// Read with parse_rfc3339 (lib/time.h).
using ReleaseTime = Rfc3339DateTime;

// Date, a blank, the hour without leading zero and two-digit minute and
// second, "." and the fraction without trailing zeros (at least one digit), a
// blank, and the offset as sign and two-digit hours, minutes and seconds.
std::string format_release_time(const ReleaseTime& t);

}  // namespace zarim
