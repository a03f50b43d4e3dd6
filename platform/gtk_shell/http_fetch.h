#pragma once
// The "http" plugin: fetch for the web interface on libcurl, limited to the
// origins its scope allows (the assistant service), including every redirect.
//
// Commands (arguments are {"request": {...}} records; answers are plain JSON):
//   fetch            {"method","url","headers":[[name,value]…],"body":base64|null,
//                     "connectTimeoutMs"?,"maxRedirections"?} -> rid
//   fetch_send       {"rid"} -> {"status","statusText","url","headers":[[name,value]…],"rid"}
//                    once the final response's headers are in
//   fetch_read_body  {"rid"} -> {"chunk": base64 of at most 64 KiB, "done": bool}
//   fetch_cancel     {"rid"} -> null; a pending send rejects with "Request canceled"
//   fetch_cancel_body{"rid"} -> null; drops the rest of the body
// Failures reject with plain text.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk_shell/shell_plugin.h"

namespace zarim {

// The origins a scope admits: each allow value {"url": "<scheme>://<host>[:port]..."}
// admits that URL's origin; a deny value of the same form refuses its origin.
struct FetchScope {
  std::vector<std::string> allowed_origins;  // normalised "scheme://host:port"
  std::vector<std::string> denied_origins;
};
FetchScope fetch_scope_from_permission(const CommandPermission& permission);

// "scheme://host:port" with the scheme and host lowercased and the default
// port filled in; nullopt for anything but an absolute http(s) URL.
std::optional<std::string> url_origin(std::string_view url);
bool url_in_scope(std::string_view url, const FetchScope& scope);

std::string scope_refusal_text(std::string_view url);

class HttpTransfer;

class HttpFetchPlugin : public ShellPlugin {
 public:
  static constexpr std::size_t kMaxOpenRequests = 32;

  HttpFetchPlugin();
  ~HttpFetchPlugin() override;

  std::string_view name() const override { return "http"; }
  bool invoke(std::string_view command, ShellInvocation& invocation) override;
  void shut_down() override;

 private:
  void fetch(ShellInvocation& inv);
  void send(ShellInvocation& inv);
  void read_body(ShellInvocation& inv);
  void cancel(ShellInvocation& inv);
  std::shared_ptr<HttpTransfer> find(std::uint64_t rid);
  // The transfer the call's "rid" names, or nullptr after rejecting the call.
  std::shared_ptr<HttpTransfer> find_or_reject(ShellInvocation& inv);
  // Moves drained transfers out of the table and joins the threads that ended.
  void tidy();

  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<HttpTransfer>> transfers_;
  std::vector<std::shared_ptr<HttpTransfer>> retired_;  // threads still to be joined
};

}  // namespace zarim
