#pragma once
// Turns a request of the window's webview under the private scheme into a
// response from the embedded assets. Plain C++: the shell hands the URL in and
// copies status, headers and body out.
//
// Every request yields a page: the requested path, then path + ".html", then
// path + "/index.html", then "index.html" are tried, so client-side routes and
// unknown paths get the single-page application. Pages get the configured policy
// completed with the script hashes the shell needs (and nonces for the
// placeholders, when a page has them).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/assets/asset_table.h"

namespace zarim::assets {

// Placeholders a page may carry where the shell's fresh nonce belongs.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZARIM_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZARIM_STYLE_NONCE__";

struct AssetServeOptions {
  std::string origin;  // scheme "://" host, e.g. "zarim://localhost"
  std::optional<std::string> content_security_policy;
  // Source of nonces; the system entropy source when empty.
  std::function<std::uint64_t()> nonce_source;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  // In order: Content-Type, Access-Control-Allow-Origin, and for pages
  // Content-Security-Policy.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  const std::string* header(std::string_view name) const;
};

AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view request_url,
                          const AssetServeOptions& options);

// The path the request names: cut at "?" or "#", the part after the origin (empty
// for any other URL), one trailing "/" dropped, percent-decoded (invalid UTF-8
// replaced), empty becoming "index.html", one leading "/" removed.
std::string requested_asset_path(std::string_view request_url, std::string_view origin);

// Completes `policy` for a page: nonces replace the placeholders in `page` (each
// kind's placeholders get one fresh nonce), and the directive of each kind that has
// a nonce or hashes gains "'self'" when missing, then the nonce and the hashes.
std::string complete_page_policy(std::string_view policy, const std::vector<CspHash>& hashes,
                                 std::string& page,
                                 const std::function<std::uint64_t()>& nonce_source);

// Percent-decoding: "%" with two hex digits becomes that byte; anything else stays.
std::string percent_decode(std::string_view text);

// Valid UTF-8 unchanged; each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zarim::assets
