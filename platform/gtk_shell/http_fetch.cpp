/*
 * Serves the HTTP commands of the shell: `fetch` checks a request against the caller's permission
 * and stores a transfer under a new id, and later commands start it, read its body or cancel it by
 * that id. The scope check compares normalised origins. A mutex guards the table of open
 * transfers, the list of retired ones and the closed flag. A drained transfer loses its id first
 * and is joined only after its thread has ended, so commands do not wait for the network here.
 */
#include "platform/gtk_shell/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/encoding.h"
#include "platform/gtk_shell/http_transfer.h"

namespace zarim {

namespace {

// Changes A to Z only, whatever the locale; the bytes of non-ASCII text stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// libcurl allocates the text, so it is copied and then released with curl_free(). A part that the
// URL lacks gives nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

// Reduces a URL to scheme, host and port, the form in which scopes are compared. The default port
// is filled in, so an https URL without a port equals the same one with :443 written out. Path and
// query are dropped.
std::optional<std::string> url_origin(std::string_view url) {
  std::string text(url);
  // c_str() ends at the first NUL for libcurl, which would then judge a shorter text than the one
  // given.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    auto scheme = url_part(u, CURLUPART_SCHEME);
    auto host = url_part(u, CURLUPART_HOST);
    auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port && !host->empty()) {
      std::string s = ascii_lower(*scheme);
      // Any other scheme has no origin, so url_in_scope() refuses it.
      if (s == "http" || s == "https") out = s + "://" + ascii_lower(*host) + ":" + *port;
    }
  }
  curl_url_cleanup(u);
  return out;
}

FetchScope fetch_scope_from_permission(const CommandPermission& permission) {
  FetchScope scope;
  auto origins_of = [](const std::vector<Json>& values, std::vector<std::string>& out) {
    for (const Json& v : values) {
      // An entry that is no object, or has no string "url", adds nothing to its list.
      if (!v.is_object()) continue;
      auto it = v.find("url");
      if (it == v.end() || !it->is_string()) continue;
      if (auto o = url_origin(it->get<std::string>())) out.push_back(*o);
    }
  };
  // Without an allow scope the allowed list stays empty, and then no URL is in scope.
  if (permission.scope_allow) origins_of(*permission.scope_allow, scope.allowed_origins);
  origins_of(permission.scope_deny, scope.denied_origins);
  return scope;
}

// Deny wins: an origin on both lists is refused, as is one on neither and a URL that has no
// origin.
bool url_in_scope(std::string_view url, const FetchScope& scope) {
  auto origin = url_origin(url);
  if (!origin) return false;
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), *origin) != list.end();
  };
  return !has(scope.denied_origins) && has(scope.allowed_origins);
}

std::string scope_refusal_text(std::string_view url) {
  std::string s = "url not allowed on the configured scope: ";
  s += url;
  return s;
}

// ---- the plugin ----------------------------------------------------------------

namespace {

constexpr long kMaxConnectTimeoutMs = 300'000;
constexpr unsigned kMaxRedirections = 20;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' is 0x41 and becomes 0x61, 'a'. Bytes
  // from 0x80 up stay above 'z' and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// A line break inside a value would end the header and begin another, and a NUL would cut the
// value short in C strings.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Compared exactly, so "get" is refused while "GET" passes.
bool valid_method(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",    "POST", "PUT",    "PATCH",
                                                  "DELETE", "HEAD", "OPTIONS"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// The pointer refers into inv.args and is good only as long as those stay in place. Null stands
// for a missing member or for arguments that are no object.
const Json* request_member(const ShellInvocation& inv) {
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find("request");
  return it == inv.args.end() ? nullptr : &*it;
}

std::optional<FetchRequest> decode_fetch_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "FetchRequest",
                  {"method", "url", "headers", "body", "connectTimeoutMs", "maxRedirections"});
  FetchRequest r;
  r.method = d.optional_string("method").value_or("GET");
  r.url = d.required_string("url");
  std::optional<Json> headers = d.optional_value("headers");
  std::optional<std::string> body = d.optional_string("body");
  std::optional<std::uint64_t> timeout = d.optional_uint<std::uint64_t>("connectTimeoutMs");
  std::optional<std::uint32_t> redirects = d.optional_uint<std::uint32_t>("maxRedirections");
  // The fields read above count only once finish() has reported no failure; until then r may hold
  // placeholders.
  if (auto failed = d.finish()) {
    reason = *failed;
    return std::nullopt;
  }
  if (!valid_method(r.method)) {
    reason = "unsupported method `" + r.method + "`";
    return std::nullopt;
  }
  if (headers) {
    if (!headers->is_array()) {
      reason = "`headers` must be a list of [name, value] pairs";
      return std::nullopt;
    }
    for (const Json& pair : *headers) {
      // Size and types are tested before the elements are read, so a pair with three items or a
      // number as its value gives a reason and no exception.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        reason = "`headers` must be a list of [name, value] pairs";
        return std::nullopt;
      }
      std::string name = pair[0].get<std::string>();
      std::string val = pair[1].get<std::string>();
      if (!valid_header_name(name) || !valid_header_value(val)) {
        reason = "invalid header `" + name + "`";
        return std::nullopt;
      }
      r.headers.emplace_back(std::move(name), std::move(val));
    }
  }
  if (body) {
    auto bytes = base64_decode(*body);
    if (!bytes) {
      reason = "`body` must be Base64 text";
      return std::nullopt;
    }
    // Built from the byte range, so a body containing NUL bytes keeps its full length.
    r.body = std::string(bytes->begin(), bytes->end());
  }
  // A timeout of 0 would mean "none" to the client; keep it within 1 ms .. 5 min.
  if (timeout) r.connect_timeout_ms = std::clamp<long>(static_cast<long>(std::min<std::uint64_t>(*timeout, kMaxConnectTimeoutMs)), 1, kMaxConnectTimeoutMs);
  // Larger values are lowered and not refused: 50 becomes 20, while 0 stays 0.
  if (redirects) r.max_redirections = std::min(*redirects, kMaxRedirections);
  return r;
}

std::optional<std::uint64_t> decode_rid(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ResourceRequest", {"rid"});
  auto rid = d.required_uint<std::uint64_t>("rid");
  if (auto failed = d.finish()) {
    reason = *failed;
    return std::nullopt;
  }
  return rid;
}

}  // namespace

HttpFetchPlugin::HttpFetchPlugin() {
  // libcurl's global set-up belongs to the process, so the flag is static: a second plugin object
  // does not repeat it.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpFetchPlugin::~HttpFetchPlugin() { shut_down(); }

void HttpFetchPlugin::shut_down() {
  std::map<std::uint64_t, std::shared_ptr<HttpTransfer>> live;
  std::vector<std::shared_ptr<HttpTransfer>> retired;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock that fetch() takes to test it, so no transfer can enter the table after
    // the swap below.
    closed_ = true;
    live.swap(transfers_);
    retired.swap(retired_);
  }
  // Cancelled outside the lock, and all of them before the first join, so the threads can wind
  // down side by side. A second call finds both containers empty.
  for (auto& [rid, t] : live) t->cancel();
  for (auto& t : retired) t->cancel();
  // The transfers' destructors join their threads.
}

// False means that the command is not one of these, and the invocation is left untouched.
bool HttpFetchPlugin::invoke(std::string_view command, ShellInvocation& inv) {
  if (command == "fetch") {
    fetch(inv);
  } else if (command == "fetch_send") {
    send(inv);
  } else if (command == "fetch_read_body") {
    read_body(inv);
  } else if (command == "fetch_cancel") {
    cancel(inv);
  } else if (command == "fetch_cancel_body") {
    cancel(inv);  // both end the exchange and drop what is buffered
  } else {
    return false;
  }
  return true;
}

// Works in two steps, because a transfer may be drained while its thread is still returning. The
// first step takes its id away; the second picks out retired transfers whose thread has exited.
// Both may happen in one call.
void HttpFetchPlugin::tidy() {
  std::vector<std::shared_ptr<HttpTransfer>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->second->drained()) {
        retired_.push_back(std::move(it->second));
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->exited()) {
        // Moved out before the erase, so that the last reference is not dropped while the lock is
        // held.
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t->join();  // their threads have returned already
}

// Returns a shared owner, so the transfer stays alive for the caller even if another call retires
// it meanwhile.
std::shared_ptr<HttpTransfer> HttpFetchPlugin::find(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = transfers_.find(rid);
  return it == transfers_.end() ? nullptr : it->second;
}

void HttpFetchPlugin::fetch(ShellInvocation& inv) {
  tidy();
  const Json* request = request_member(inv);
  if (request == nullptr) {
    inv.resolver.reject_text(missing_request_text(inv.command));
    return;
  }
  std::string reason;
  auto decoded = decode_fetch_request(*request, reason);
  if (!decoded) {
    inv.resolver.reject_text(invalid_request_text(inv.command, reason));
    return;
  }
  FetchScope scope = fetch_scope_from_permission(inv.permission);
  if (!url_in_scope(decoded->url, scope)) {
    inv.resolver.reject_text(scope_refusal_text(decoded->url));
    return;
  }
  std::uint64_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      inv.resolver.reject_text("the HTTP client has shut down");
      return;
    }
    // tidy() ran first, so transfers already drained do not use up the limit.
    if (transfers_.size() >= kMaxOpenRequests) {
      inv.resolver.reject_text("too many open requests");
      return;
    }
    rid = next_rid_++;
    // The closure copies the scope, so later checks do not depend on this invocation still
    // existing.
    transfers_[rid] = std::make_shared<HttpTransfer>(
        rid, std::move(*decoded), [scope](const std::string& url) { return url_in_scope(url, scope); });
  }
  // The caller gets only the id; fetch_send with that id starts the transfer.
  inv.resolver.resolve(Json(rid));
}

// The request's "rid", or nullopt after rejecting the call for its absence or shape.
static std::optional<std::uint64_t> request_rid(ShellInvocation& inv) {
  const Json* request = request_member(inv);
  std::string reason;
  auto rid = request ? decode_rid(*request, reason) : std::nullopt;
  if (!rid) {
    inv.resolver.reject_text(request ? invalid_request_text(inv.command, reason) : missing_request_text(inv.command));
  }
  return rid;
}

// Null means that the call has already been rejected, so callers must leave the resolver alone.
std::shared_ptr<HttpTransfer> HttpFetchPlugin::find_or_reject(ShellInvocation& inv) {
  auto rid = request_rid(inv);
  if (!rid) return nullptr;
  auto t = find(*rid);
  if (!t) inv.resolver.reject_text("unknown request id " + std::to_string(*rid));
  return t;
}

void HttpFetchPlugin::send(ShellInvocation& inv) {
  tidy();
  // The resolver moves into the transfer, which answers the call from then on.
  if (auto t = find_or_reject(inv)) t->start(std::move(inv.resolver));
}

void HttpFetchPlugin::read_body(ShellInvocation& inv) {
  // A body whose last chunk was delivered by its transfer thread after the
  // previous read returned is retired here, so its id is unknown from then on.
  tidy();
  if (auto t = find_or_reject(inv)) t->read(std::move(inv.resolver));
  tidy();
}

void HttpFetchPlugin::cancel(ShellInvocation& inv) {
  auto rid = request_rid(inv);
  if (!rid) return;
  // An unknown id is no error here, unlike in send() and read_body(): the transfer may have ended
  // and been retired already, and cancelling twice also resolves with null.
  if (auto t = find(*rid)) t->cancel();
  tidy();
  inv.resolver.resolve(Json(nullptr));
}

}  // namespace zarim
