/*
 * Turns a request URL into a response built from the embedded table. The URL is reduced to a path,
 * the path is expanded into four candidate keys, and the first one that decompresses supplies the
 * body. For an HTML body with a configured policy, the policy is parsed into directives, nonces
 * replace the page's placeholders, and those nonces and the table's hashes join the directives.
 * Page and policy must therefore be produced together and sent in the same response.
 */
#include "desktop/assets/asset_server.h"

#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "desktop/assets/content_type.h"
#include "desktop/config/content_security_policy.h"
#include "desktop/src/lib/crypto.h"

namespace zarim::assets {

// The comparison is exact, case included, and the first match wins. The pointer leads into
// `headers`, so it is good only until that vector changes or goes away.
const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "a%2" stays as it is. There is one pass only:
    // "%2541" becomes "%41" and is not decoded again.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one character, or past one ill-formed sequence with c negative, so the
    // loop advances on bad input too.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string requested_asset_path(std::string_view request_url, std::string_view origin) {
  // Cutting before decoding keeps an encoded %3F or %23 as part of the path: "/a%3Fb?v=3" gives
  // "a?b".
  std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));
  std::string_view path;
  if (url.starts_with(origin)) path = url.substr(origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

namespace {

using Directive = config::CspDirective;

bool is_policy_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_policy_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_policy_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // `<=` lets start equal the size, which substr accepts as an empty piece. Pieces without words,
  // as after a trailing ";", add no directive.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_words(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d;
      d.name = std::move(words.front());
      d.sources.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  return directives;
}

// `what` must not be empty, or find would match at every position. The search resumes after the
// inserted text, so a replacement that contains `what` is not replaced again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

void add_unique(std::vector<std::string>& list, std::string_view item) {
  for (const auto& existing : list) {
    if (existing == item) return;
  }
  list.emplace_back(item);
}

void complete_directive(std::vector<Directive>& directives, std::string_view name,
                        std::string_view placeholder, const std::vector<std::string>& hashes,
                        std::string& page, const std::function<std::uint64_t()>& nonce_source) {
  std::optional<std::string> nonce;
  if (page.find(placeholder) != std::string::npos) {
    nonce = std::to_string(nonce_source());
    replace_all(page, placeholder, *nonce);
  }
  // With nothing to add, the directive is left alone, or left missing so that default-src still
  // applies. This matters for 'unsafe-inline' too: browsers ignore it once a nonce or hash stands
  // beside it.
  if (!nonce && hashes.empty()) return;
  Directive* directive = nullptr;
  for (auto& d : directives) {
    if (d.name == name) directive = &d;
  }
  if (directive == nullptr) {
    directives.push_back({std::string(name), {}});
    // Taken after push_back, which may move the vector's elements.
    directive = &directives.back();
  }
  add_unique(directive->sources, "'self'");
  if (nonce) add_unique(directive->sources, "'nonce-" + *nonce + "'");
  for (const auto& h : hashes) add_unique(directive->sources, h);
}

std::uint64_t entropy_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  if (!fill_random(bytes).ok()) {
    // A guessable nonce would let injected markup run; serving without one would
    // break the page silently. Neither is acceptable.
    std::fputs("zarim: the system entropy source failed\n", stderr);
    std::abort();
  }
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

std::string complete_page_policy(std::string_view policy, const std::vector<CspHash>& hashes,
                                 std::string& page,
                                 const std::function<std::uint64_t()>& nonce_source) {
  std::vector<Directive> directives = parse_policy(policy);
  std::vector<std::string> script_hashes, style_hashes;
  for (const auto& h : hashes) {
    add_unique(h.kind == CspHashKind::kScript ? script_hashes : style_hashes, h.text);
  }
  // The conditional yields a temporary function, a copy when nonce_source is set; binding it to a
  // const reference keeps it alive until the return.
  const std::function<std::uint64_t()>& source =
      nonce_source ? nonce_source : std::function<std::uint64_t()>(entropy_nonce);
  // Scripts go first, so the source is asked for the script nonce before the style nonce.
  complete_directive(directives, "script-src", kScriptNoncePlaceholder, script_hashes, page,
                     source);
  complete_directive(directives, "style-src", kStyleNoncePlaceholder, style_hashes, page, source);
  return config::join_csp(directives);
}

AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view request_url,
                          const AssetServeOptions& options) {
  const std::string path = requested_asset_path(request_url, options.origin);
  auto as_key = [](std::string candidate) {
    if (!candidate.starts_with('/')) candidate.insert(0, 1, '/');
    return candidate;
  };
  // For "docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html"; the order
  // decides when several exist.
  const std::array<std::string, 4> candidates = {as_key(path), as_key(path + ".html"),
                                                 as_key(path + "/index.html"),
                                                 as_key("index.html")};
  std::string key;
  std::vector<std::uint8_t> body;
  for (const auto& candidate : candidates) {
    // A stored file that fails to decompress counts as missing, and the next candidate is tried.
    if (auto bytes = assets.get_asset(candidate)) {
      key = candidate;
      body = std::move(*bytes);
      break;
    }
  }

  AssetResponse response;
  // Only a table without a readable page gets here: say so rather than serve an
  // empty page as if it were the application.
  if (key.empty()) response.status = 404;
  std::optional<std::string> policy;
  // The matched key decides, not the requested path: "/about" served from "/about.html" is a page.
  if (!key.empty() && key.ends_with(".html") && options.content_security_policy) {
    std::string page = utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()),
                                                   body.size()));
    policy = complete_page_policy(*options.content_security_policy, assets.policy_hashes(key),
                                  page, options.nonce_source);
    body.assign(page.begin(), page.end());
  }
  // Must run before the body is moved away. The requested path is passed, not the key, so a
  // missing "x.js" carries the index page as text/javascript.
  response.content_type = std::string(content_type_for(path, body));
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", response.content_type);
  response.headers.emplace_back("Access-Control-Allow-Origin", options.origin);
  if (policy) response.headers.emplace_back("Content-Security-Policy", std::move(*policy));
  return response;
}

}  // namespace zarim::assets
