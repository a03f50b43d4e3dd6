/*
 * Decides whether a link may be handed to the system and in what exact form. Ordinary links go
 * through validate_external_link, which checks the raw text first, then the parsed URL, and
 * returns the parser's serialisation. Authorization requests go through
 * validate_oauth_authorization_url, which narrows step by step: endpoint, unique fields, exact set
 * of fields, then their values. Both return what they checked, and callers must open that and not
 * the text they received. The expected hosts come from an OAuthEndpoint, so the checks themselves
 * hold no deployment values apart from its default.
 */
#include "desktop/src/external_links/external_link.h"

#include <algorithm>
#include <array>
#include <map>

#include "desktop/config/service_origin.h"
#include "desktop/src/external_links/percent_encoding.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

constexpr std::size_t kMaxExternalLinkBytes = 8192;

// Folds only A to Z, so the result does not depend on the locale and bytes above ASCII must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Some mail clients attach a local file named in the link; such a link could
// carry a file out of the machine.
bool asks_for_attachment(const url::Url& link) {
  // The form parser decodes percent escapes before the names are compared, so a name written as
  // %61ttach is caught as attach.
  if (!link.query) return false;
  for (const auto& [name, value] : url::parse_form_urlencoded(*link.query)) {
    if (ascii_iequals(name, "attach") || ascii_iequals(name, "attachment")) return true;
  }
  return false;
}

ApiError oauth_error(std::string_view message) { return new_api_error("gitlab_oauth_url_invalid", message); }

bool bounded_unreserved(std::string_view value, std::size_t min, std::size_t max) {
  return value.size() >= min && value.size() <= max && is_url_unreserved(value);
}

}  // namespace

ApiError external_link_invalid_error() {
  return new_api_error("external_link_invalid", "This link cannot be opened externally.");
}

ApiError external_link_open_failed_error() {
  return new_api_error("external_link_open_failed", "The system could not open this link.");
}

Result<std::string> validate_external_link(std::string_view text) {
  // The limit counts bytes, not characters, and is applied before any decoding or parsing work.
  if (text.empty() || text.size() > kMaxExternalLinkBytes) return external_link_invalid_error();
  std::u32string cps;
  if (!url::decode_utf8(text, cps)) return external_link_invalid_error();
  // cps has a front and back because the text is not empty and decoded successfully. The check
  // must run on the raw text: a WHATWG parser strips spaces at the ends, so they could not be seen
  // after parsing.
  if (is_unicode_white_space(cps.front()) || is_unicode_white_space(cps.back()))
    return external_link_invalid_error();
  // Also has to precede the parse, which drops tabs and line breaks inside a URL without failing.
  if (std::any_of(cps.begin(), cps.end(), is_c0_or_c1_control)) return external_link_invalid_error();
  auto link = url::parse_url(text);
  if (!link) return external_link_invalid_error();
  // User information sits before an @ and can be made to look like a host name, while the link
  // leads to the host after it.
  if (!link->username.empty() || !link->password.empty()) return external_link_invalid_error();
  if (link->scheme == "http" || link->scheme == "https") {
    if (!link->host) return external_link_invalid_error();
  } else if (link->scheme == "mailto") {
    std::string path = url::serialize_path(*link);
    if (path.empty() || path.starts_with("//")) return external_link_invalid_error();
    if (asks_for_attachment(*link)) return external_link_invalid_error();
  } else {
    return external_link_invalid_error();
  }
  return url::serialize_url(*link);
}

bool is_url_unreserved(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

const OAuthEndpoint& default_oauth_endpoint() {
  // Built once, on the first call, and shared afterwards. api_host stays empty when the configured
  // origin does not parse or has no host.
  static const OAuthEndpoint endpoint = [] {
    OAuthEndpoint e;
    e.gitlab_host = "gitlab.com";
    auto origin = url::parse_url(config::kServiceOrigin);
    if (origin && origin->host) e.api_host = url::serialize_host(*origin->host);
    return e;
  }();
  return endpoint;
}

std::string oauth_audit_resource(const OAuthEndpoint& endpoint) {
  return endpoint.gitlab_host + "/oauth/authorize";
}

Result<url::Url> validate_oauth_authorization_url(std::string_view text, const OAuthEndpoint& endpoint) {
  auto parsed = url::parse_url(text);
  if (!parsed) return oauth_error("The GitLab authorization URL is invalid.");
  const url::Url& link = *parsed;

  // The host must be a domain equal to the configured one, not a subdomain of it. A default port
  // is dropped in parsing, so an explicit 443 passes while 8443 is refused.
  bool trusted_endpoint =
      link.scheme == "https" && link.host && link.host->kind == url::Host::Kind::kDomain &&
      link.host->text == endpoint.gitlab_host && !link.port && link.username.empty() &&
      link.password.empty() && url::serialize_path(link) == "/oauth/authorize" && !link.fragment;
  if (!trusted_endpoint) return oauth_error("The GitLab authorization URL is outside the trusted OAuth endpoint.");

  std::map<std::string, std::string> fields;
  for (auto& [name, value] : url::parse_form_urlencoded(link.query.value_or(""))) {
    // emplace does not overwrite, so a repeated name is detected here. Otherwise state=1&state=2
    // would leave open which value the server reads.
    if (!fields.emplace(std::move(name), std::move(value)).second)
      return oauth_error("The GitLab authorization URL contains duplicate fields.");
  }

  static constexpr std::array<std::string_view, 7> kNames = {
      "response_type", "scope", "code_challenge_method", "redirect_uri", "client_id", "state", "code_challenge"};
  // Names in the map are unique, so seven entries with all seven names present leave no room for
  // an extra field.
  if (fields.size() != kNames.size() ||
      !std::all_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return fields.count(std::string(n)) > 0; }))
    return oauth_error("The GitLab authorization URL contract is incomplete.");

  const std::string redirect = "https://" + endpoint.api_host + "/code/mcp/gitlab/callback";
  // The presence check above means operator[] finds each entry and inserts nothing. The redirect
  // is compared as a whole, which ties the answer to the configured API host; 43 to 128 is the
  // length range PKCE sets for a code challenge.
  bool bound = fields["response_type"] == "code" && fields["scope"] == "mcp" &&
               fields["code_challenge_method"] == "S256" && fields["redirect_uri"] == redirect &&
               bounded_unreserved(fields["client_id"], 4, 512) && bounded_unreserved(fields["state"], 43, 128) &&
               bounded_unreserved(fields["code_challenge"], 43, 128);
  if (!bound) return oauth_error("The GitLab authorization URL binding is invalid.");
  // link refers into parsed, so the move has to come after its last use.
  return std::move(*parsed);
}

}  // namespace zarim
