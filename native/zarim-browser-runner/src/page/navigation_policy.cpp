#include "native/zarim-browser-runner/src/page/navigation_policy.h"

namespace zarim::runner {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool forbidden_byte(unsigned char b) { return b <= 0x20 || b == 0x7f; }

bool raw_text_allowed(std::string_view url) {
  if (url.empty() || url.size() > kLongestNavigationUrl) return false;
  for (char c : url)
    if (forbidden_byte(static_cast<unsigned char>(c))) return false;
  // An escape is judged by the byte it names; a "%" without two hex digits
  // is the parser's to keep as it is.
  for (std::size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] != '%') continue;
    const int high = hex_value(url[i + 1]);
    const int low = hex_value(url[i + 2]);
    if (high < 0 || low < 0) continue;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    if (forbidden_byte(decoded) || decoded == '\\') return false;
  }
  return url.find_first_of("\\@") == std::string_view::npos;
}

}  // namespace

std::optional<url::Url> check_navigation_url(const HostOrigins& origins, std::string_view url) {
  if (!raw_text_allowed(url)) return std::nullopt;
  const std::string_view origin = origins.http_origin;
  if (origin.empty() || !url.starts_with(origin)) return std::nullopt;
  if (url.size() > origin.size() && url.substr(origin.size(), 1).find_first_of("/?#") == std::string_view::npos)
    return std::nullopt;
  std::optional<url::Url> parsed = url::parse_url(url);
  if (!parsed || parsed->scheme != "http") return std::nullopt;
  if (!parsed->host || parsed->host->kind != url::Host::Kind::kIpv4 || parsed->host->ipv4 != kLoopback)
    return std::nullopt;
  // A port equal to http's default vanishes in parsing, so origin port 80
  // never passes.
  if (!parsed->port || *parsed->port != origins.origin_port) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  return parsed;
}

std::optional<std::string> url_path_of(const HostOrigins& origins, std::string_view url) {
  const std::optional<url::Url> parsed = check_navigation_url(origins, url);
  if (!parsed) return std::nullopt;
  std::string path = url::serialize_path(*parsed);
  if (path.size() > kLongestUrlPath) return std::nullopt;
  if (path.empty()) path = "/";
  return path;
}

}  // namespace zarim::runner
