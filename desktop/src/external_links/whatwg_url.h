#pragma once
// URL records, the basic URL parser (without a base URL) and the URL
// serializer of the WHATWG URL Standard. Hosts of special schemes go through
// IDNA (libidn2) unless they are plain ASCII without "xn--" labels, where the
// standard's own shortcut (ASCII lowercasing) applies.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarim::url {

struct Host {
  enum class Kind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };
  Kind kind = Kind::kEmpty;
  std::string text;  // domain or opaque host
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` as an absolute URL; nullopt on failure.
std::optional<Url> parse_url(std::string_view input);

// The host parser on code points; `is_opaque` for non-special schemes.
std::optional<Host> parse_host(std::u32string_view input, bool is_opaque);

std::string serialize_host(const Host& host);
// The path as one text: the opaque path, or "/" before every segment.
std::string serialize_path(const Url& url);
std::string serialize_url(const Url& url, bool exclude_fragment = false);

}  // namespace zarim::url
