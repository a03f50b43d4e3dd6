#include "desktop/src/lib/time.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(Rfc3339Millis, FormatsUtcWithThreeDigits) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339_millis(SystemTime{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_millis(SystemTime{milliseconds(1765707300123)}), "2025-12-14T10:15:00.123Z");
  EXPECT_EQ(rfc3339_millis(SystemTime{milliseconds(-1)}), "1969-12-31T23:59:59.999Z");
  // Cut, not rounded.
  EXPECT_EQ(rfc3339_millis(UtcInstant{1765707300, 123'999'999}), "2025-12-14T10:15:00.123Z");
  EXPECT_EQ(rfc3339_millis(UtcInstant{1765707300, 0}), "2025-12-14T10:15:00.000Z");
  // Sub-millisecond parts are cut, never rounded up into the next second.
  EXPECT_EQ(rfc3339_millis(SystemTime{microseconds(999999)}), "1970-01-01T00:00:00.999Z");
  // Calendar edges: a leap day, and a century year that is no leap year.
  EXPECT_EQ(rfc3339_millis(SystemTime{milliseconds(1709251199500)}), "2024-02-29T23:59:59.500Z");
  EXPECT_EQ(rfc3339_millis(SystemTime{seconds(4107542400) - milliseconds(1)}),
            "2100-02-28T23:59:59.999Z");
}

}  // namespace
}  // namespace zarim
