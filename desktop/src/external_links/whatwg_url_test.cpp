#include "desktop/src/external_links/whatwg_url.h"

#include <gtest/gtest.h>

#include "desktop/src/external_links/percent_encoding.h"

namespace zarim::url {
namespace {

// Input and the standard's serialisation of it; nullptr for a parse failure.
struct Case {
  const char* input;
  const char* serialized;
};

TEST(WhatwgUrl, ParsesAndSerialisesLikeTheStandard) {
  const Case cases[] = {
      // Schemes, slashes and dot segments.
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.COM/a", "https://example.com/a"},
      {"https:example.org", "https://example.org/"},
      {"http:/example.com/", "http://example.com/"},
      {"https://////example.com///", "https://example.com///"},
      {"https://example.com/././foo", "https://example.com/foo"},
      {"https://EXAMPLE.com/../x", "https://example.com/x"},
      {"http://example.com/%2e%2E/x", "http://example.com/x"},
      {"http://example.com/a/%2e", "http://example.com/a/"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"https://example.org//", "https://example.org//"},
      {"  https://example.com/\t\n ", "https://example.com/"},
      {"ht\ttp://exa\nmple.com", "http://example.com/"},
      {"example", nullptr},
      {"", nullptr},
      {"1http://example.com", nullptr},
      // Ports.
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65535", "http://example.com:65535/"},
      {"http://example.com:65536/", nullptr},
      {"https://example.com:demo", nullptr},
      {"http://example.com:/", "http://example.com/"},
      // User information.
      {"http://user:pass@example.com/", "http://user:pass@example.com/"},
      {"http://@example.com", "http://example.com/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://us er:p@ss@example.com/", "http://us%20er:p%40ss@example.com/"},
      {"http://user@/", nullptr},
      {"http::@c:29", "http://c:29/"},
      // Hosts: domains, IDNA, IPv4, IPv6.
      {"http://", nullptr},
      {"http://ex ample.org/", nullptr},
      {"http://a<b/", nullptr},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://exa%25mple.com/", nullptr},
      {"http://example.com./", "http://example.com./"},
      {"http://bücher.de/", "http://xn--bcher-kva.de/"},
      {"http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
      {"http://ｅｘａｍｐｌｅ．ｃｏｍ/", "http://example.com/"},
      {"http://xn--a.com/", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"http://4294967295", "http://255.255.255.255/"},
      {"http://4294967296", nullptr},
      {"http://0x", "http://0.0.0.0/"},
      {"http://192.168.0.257/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.bar/", "http://foo.bar/"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      {"http://[1:0::]", "http://[1::]/"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
      {"http://[0:f:0:0:f:f:0:0]", "http://[0:f::f:f:0:0]/"},
      {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]", nullptr},
      {"http://[1:2:3:4:5:6:7]", nullptr},
      {"http://[::1.2.3]", nullptr},
      {"http://[www.example.com]/", nullptr},
      {"http://[::1", nullptr},
      // Queries and fragments.
      {"https://example.com/?a=b c'd", "https://example.com/?a=b%20c%27d"},
      {"foo://example.com/?a'b", "foo://example.com/?a'b"},
      {"https://example.com/#a b`", "https://example.com/#a%20b%60"},
      {"https://example.com/a^b{c}", "https://example.com/a%5Eb%7Bc%7D"},
      {"https://example.com/ä?ä#ä", "https://example.com/%C3%A4?%C3%A4#%C3%A4"},
      {"https://example.com?#", "https://example.com/?#"},
      // Non-special and opaque paths.
      {"mailto:user@example.com", "mailto:user@example.com"},
      {"mailto:User@Example.com?subject=Hi there", "mailto:User@Example.com?subject=Hi%20there"},
      {"mailto:", "mailto:"},
      {"mailto:a ?x", "mailto:a%20?x"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"sc://ñ", "sc://%C3%B1"},
      {"sc://%/", "sc://%/"},
      {"sc://a b/", nullptr},
      {"sc:///x", "sc:///x"},
      {"foo://x:y", nullptr},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"web+demo:/..//not-a-host/", "web+demo:/.//not-a-host/"},
      {"nonspecial:/a/../b", "nonspecial:/b"},
      // File URLs.
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc", "file:///etc"},
      {"file:///C|/demo", "file:///C:/demo"},
      {"file://host:80/", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.input);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(parsed) << c.input << " -> " << (parsed ? serialize_url(*parsed) : "");
    } else {
      ASSERT_TRUE(parsed) << c.input;
      EXPECT_EQ(serialize_url(*parsed), c.serialized) << c.input;
      // Serialisation is idempotent.
      auto again = parse_url(serialize_url(*parsed));
      ASSERT_TRUE(again) << c.input;
      EXPECT_EQ(serialize_url(*again), c.serialized) << c.input;
    }
  }
}

TEST(WhatwgUrl, ExposesComponents) {
  auto u = parse_url("https://User:Pw@GitLab.com:443/oauth/authorize?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  ASSERT_TRUE(u->host);
  EXPECT_EQ(u->host->kind, Host::Kind::kDomain);
  EXPECT_EQ(u->host->text, "gitlab.com");
  EXPECT_FALSE(u->port);
  EXPECT_EQ(serialize_path(*u), "/oauth/authorize");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(serialize_url(*u, true), "https://User:Pw@gitlab.com/oauth/authorize?x=1");

  auto m = parse_url("mailto:a@b.c");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_opaque_path);
  EXPECT_FALSE(m->host);
  EXPECT_EQ(serialize_path(*m), "a@b.c");
}

TEST(FormUrlencoded, ParsesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded("a=1&b=2+3&&c&d=%zz&e=%41&=x&f=a=b"),
            (Pairs{{"a", "1"}, {"b", "2 3"}, {"c", ""}, {"d", "%zz"}, {"e", "A"}, {"", "x"}, {"f", "a=b"}}));
  EXPECT_EQ(parse_form_urlencoded("x=%2B&y=%C3%A4&z=%C3("),
            (Pairs{{"x", "+"}, {"y", "ä"}, {"z", "\xEF\xBF\xBD("}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  EXPECT_EQ(serialize_form_urlencoded({{"target", "linux-x86_64"}, {"a b", "ä&*~"}}),
            "target=linux-x86_64&a+b=%C3%A4%26*%7E");
}

TEST(Utf8DecodeLossy, ReplacesEachIllFormedSubsequence) {
  EXPECT_EQ(utf8_decode_lossy("ok"), "ok");
  EXPECT_EQ(utf8_decode_lossy("\xC3("), "\xEF\xBF\xBD(");
  EXPECT_EQ(utf8_decode_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_decode_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_decode_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zarim::url
