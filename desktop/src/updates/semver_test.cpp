/*
 * Checks version parsing, writing and ordering against tables of sample texts, with the failing
 * text printed on a mismatch.
 */
#include "desktop/src/updates/semver.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(Semver, ParsesAndWritesBackTheSameText) {
  // The largest 64-bit number is included to show that the core reaches the full range; the
  // refusal test holds the next number up.
  for (const char* text : {"0.2.31", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-x-y.0.z", "1.0.0+build.007",
                           "1.0.0-rc.1+sha.5114f85", "18446744073709551615.0.0"}) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(format_semver(*v), text);
  }
}

TEST(Semver, RefusesWhatIsNotSemver) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ", "1.2.x",
                           "18446744073709551616.0.0", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

TEST(Semver, OrdersByPrecedence) {
  // Comparing neighbours is enough if the order is transitive. The alpha.1 and alpha.beta pair
  // covers numeric against text, and beta.2 and beta.11 cover numeric against text order.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])) << ascending[i];
  }
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
}

}  // namespace
}  // namespace zarim
