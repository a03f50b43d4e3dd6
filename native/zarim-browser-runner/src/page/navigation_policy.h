#pragma once
// Which URLs the runner's webview may load: only the session's HTTP origin on
// 127.0.0.1 at the origin port, judged on the raw text first (no controls,
// spaces, backslashes or at signs, raw or escaped where they could change
// what a server or the parser sees) and then on the parsed URL.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/external_links/whatwg_url.h"
#include "native/zarim-browser-runner/src/page/host_origins.h"

namespace zarim::runner {

inline constexpr std::size_t kLongestNavigationUrl = 8192;
inline constexpr std::size_t kLongestUrlPath = 2048;

// The parsed URL, or nullopt when the policy refuses it (BROWSER_REQUEST_INVALID).
std::optional<url::Url> check_navigation_url(const HostOrigins& origins, std::string_view url);

// The path of an allowed URL as serialised (percent-encoded), without query
// or fragment, "/" when empty; nullopt when the URL is refused or the path
// is longer than 2048 bytes.
std::optional<std::string> url_path_of(const HostOrigins& origins, std::string_view url);

}  // namespace zarim::runner
