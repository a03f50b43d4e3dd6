#include "native/zarim-browser-runner/src/page/navigation_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim::runner {
namespace {

const HostOrigins kOrigins = make_host_origins("http://127.0.0.1:5173", 5173);

TEST(NavigationPolicy, OnlyTheSessionsOriginPasses) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173", true},
      {"http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:5173?q=1", true},
      {"http://127.0.0.1:5173#top", true},
      {"http://127.0.0.1:5173/app/page?x=y#z", true},
      {"http://127.0.0.1:5173/a%2Fb", true},   // escaped slash
      {"http://127.0.0.1:5173/a%40b", true},   // escaped at sign
      {"http://127.0.0.1:5173/%zz", true},     // not an escape: the parser's
      {"http://127.0.0.1:5173/caf\xc3\xa9", true},  // bytes from 0x80 up
      {"http://127.0.0.1:51730", false},       // a longer port
      {"http://127.0.0.1:5173@evil.example/", false},
      {"http://127.0.0.1:5173/a%5Cb", false},  // escaped backslash
      {"http://127.0.0.1:5173/a%5cb", false},
      {"http://127.0.0.1:5173/a%20b", false},  // escaped space
      {"http://127.0.0.1:5173/a%7Fb", false},
      {"http://127.0.0.1:5173/a%0ab", false},
      {"http://127.0.0.1:5173/a b", false},    // raw space
      {"http://127.0.0.1:5173/a\tb", false},
      {"http://127.0.0.1:5173/a\x7f", false},
      {"http://127.0.0.1:5173/a\\b", false},
      {"https://127.0.0.1:5173/", false},
      {"http://localhost:5173/", false},
      {"http://127.0.0.1:5174/", false},
      {"http://127.0.0.1/", false},
      {"ws://127.0.0.1:5173/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_navigation_url(kOrigins, c.url).has_value(), c.allowed) << c.url;
}

TEST(NavigationPolicy, LengthBoundIsEightThousandOneHundredNinetyTwoBytes) {
  const std::string base = "http://127.0.0.1:5173/";
  const std::string at_limit = base + std::string(8192 - base.size(), 'a');
  EXPECT_TRUE(check_navigation_url(kOrigins, at_limit).has_value());
  EXPECT_FALSE(check_navigation_url(kOrigins, at_limit + "a").has_value());
}

TEST(NavigationPolicy, AnOriginOnPortEightyPassesNothing) {
  const HostOrigins port80 = make_host_origins("http://127.0.0.1:80", 80);
  for (const char* url : {"http://127.0.0.1:80", "http://127.0.0.1:80/", "http://127.0.0.1:80/index.html"})
    EXPECT_FALSE(check_navigation_url(port80, url).has_value()) << url;
}

TEST(NavigationPolicy, ThePathIsTheSerialisedPathWithoutQueryOrFragment) {
  EXPECT_EQ(url_path_of(kOrigins, "http://127.0.0.1:5173"), "/");
  EXPECT_EQ(url_path_of(kOrigins, "http://127.0.0.1:5173?x#y"), "/");
  EXPECT_EQ(url_path_of(kOrigins, "http://127.0.0.1:5173/a/./b/../c?x=1#f"), "/a/c");
  EXPECT_EQ(url_path_of(kOrigins, "http://127.0.0.1:5173/caf\xc3\xa9"), "/caf%C3%A9");
  EXPECT_EQ(url_path_of(kOrigins, "http://localhost:5173/"), std::nullopt);
  const std::string base = "http://127.0.0.1:5173/";
  EXPECT_EQ(url_path_of(kOrigins, base + std::string(2047, 'p'))->size(), 2048u);
  EXPECT_EQ(url_path_of(kOrigins, base + std::string(2048, 'p')), std::nullopt);
}

}  // namespace
}  // namespace zarim::runner
