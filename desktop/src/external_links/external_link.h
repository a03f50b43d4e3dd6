#pragma once
// The checks that decide which links leave the application: ordinary web and
// mail links, and the one OAuth authorization request to the code-hosting
// service.

#include <string>
#include <string_view>

#include "desktop/src/external_links/whatwg_url.h"
#include "desktop/src/lib/result.h"

namespace zarim {

ApiError external_link_invalid_error();
ApiError external_link_open_failed_error();

// An "http", "https" or "mailto" link: 1 to 8,192 bytes, no surrounding
// white space, no control characters, no user information. A "mailto" link
// must have a path that does not begin with "//" and may not ask for an
// attachment. Returns the parser's serialisation, which is what gets opened.
Result<std::string> validate_external_link(std::string_view url);

// True when every byte is an unreserved URL character (RFC 3986).
bool is_url_unreserved(std::string_view value);

// Where the authorization request must go and where it must send the user
// back: deployment values.
struct OAuthEndpoint {
  std::string gitlab_host;   // the code-hosting service's host name
  std::string api_host;      // the assistant service's API host name
};

// gitlab.com, and the host of the assistant service's origin.
const OAuthEndpoint& default_oauth_endpoint();

// The resource an authorization attempt is audited under.
std::string oauth_audit_resource(const OAuthEndpoint& endpoint);

// Checks an authorization URL against the endpoint; returns the parsed URL.
Result<url::Url> validate_oauth_authorization_url(std::string_view text, const OAuthEndpoint& endpoint);

}  // namespace zarim
