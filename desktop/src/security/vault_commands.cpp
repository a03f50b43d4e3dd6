#include <openssl/crypto.h>

#include <chrono>
#include <memory>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/audit_event.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/security/bearer_vault.h"

namespace zarim {

namespace {

using Clock = std::chrono::steady_clock;

struct EmptyVaultRequest {};

struct StoreZarimBearerRequest {
  SecretString token;
};

std::optional<EmptyVaultRequest> decode_empty_vault_request(const Json& request,
                                                            std::string& reason) {
  RecordDecoder d(request, "EmptyVaultRequest", {});
  if (auto r = d.finish()) {
    reason = *r;
    return std::nullopt;
  }
  return EmptyVaultRequest{};
}

std::optional<StoreZarimBearerRequest> decode_store_request(const Json& request,
                                                            std::string& reason) {
  // The usual wording would quote a string given in place of the record, and
  // that string is most likely the credential itself.
  if (request.is_string()) {
    reason = "invalid type: string, expected struct StoreZarimBearerRequest";
    return std::nullopt;
  }
  RecordDecoder d(request, "StoreZarimBearerRequest", {"token"});
  std::string token = d.required_string("token");
  SecretString secret(std::move(token));
  if (auto r = d.finish()) {
    reason = *r;
    return std::nullopt;
  }
  return StoreZarimBearerRequest{std::move(secret)};
}

// Overwrites every string inside a JSON value, before the value is released.
void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_json_strings(child);
  }
}

ApiError vault_worker_failed() {
  return new_api_error("vault_worker_failed", "The secure credential worker could not complete.");
}

// Runs a vault body on the blocking pool; a worker that cannot be joined is
// the vault's own failure.
template <class F>
auto on_vault_worker(const AppHandle& app, F body) -> std::invoke_result_t<F> {
  auto result = app.runtime->run_blocking(std::move(body));
  if (!result.ok() && result.error().code == "worker_join_failed") return vault_worker_failed();
  return result;
}

// Records the audit event and answers. The reply data is wiped once written.
void answer_vault(Call& call, std::string_view action, Clock::time_point started,
                  Result<Json> data, Json success_details) {
  bool success = data.ok();
  Json details = success ? std::move(success_details) : Json{{"code", data.error().code}};
  AuditEvent event = new_audit_event(action, std::nullopt, std::nullopt,
                                     success ? "success" : "error", elapsed_millis(started),
                                     std::move(details));
  const AppState& s = call.app.state;
  event = record_audit_event(*s.audit_buffer, s.receipt_store, std::move(event));
  if (!success) {
    call.resolver.reject(data.error());
    return;
  }
  Json reply = Json::object();
  reply["data"] = std::move(data).value();
  write_audit_field(reply, event);
  call.resolver.resolve_text(json_dump(reply));
  wipe_json_strings(reply["data"]);
}

void get_zarim_bearer(Call& call) {
  if (!decode_request<EmptyVaultRequest>(call, &decode_empty_vault_request)) return;
  auto started = Clock::now();
  auto vault = call.app.state.bearer_vault;
  auto result = on_vault_worker(call.app, [vault] { return hydrate_bearer(*vault); });
  if (!result.ok()) {
    answer_vault(call, "get_zarim_bearer", started, std::move(result).error(), Json::object());
    return;
  }
  std::optional<SecretString> token = std::move(result).value();
  Json data = Json::object();
  data["present"] = token.has_value();
  if (token) data["token"] = token->view();
  answer_vault(call, "get_zarim_bearer", started, std::move(data),
               Json{{"present", token.has_value()}});
}

void store_zarim_bearer(Call& call) {
  auto request = decode_request<StoreZarimBearerRequest>(call, &decode_store_request);
  // The arguments hold the credential too; they are not needed any more.
  wipe_json_strings(call.args);
  if (!request) return;
  auto started = Clock::now();
  auto vault = call.app.state.bearer_vault;
  auto token = std::make_shared<SecretString>(std::move(request->token));
  auto result = on_vault_worker(call.app, [vault, token]() -> Status {
    return store_and_verify_bearer(*vault, std::move(*token));
  });
  token->wipe();
  if (!result.ok()) {
    answer_vault(call, "store_zarim_bearer", started, std::move(result).error(), Json::object());
    return;
  }
  answer_vault(call, "store_zarim_bearer", started, Json{{"stored", true}}, Json{{"stored", true}});
}

void delete_zarim_bearer(Call& call) {
  if (!decode_request<EmptyVaultRequest>(call, &decode_empty_vault_request)) return;
  auto started = Clock::now();
  auto vault = call.app.state.bearer_vault;
  auto result = on_vault_worker(call.app, [vault] { return delete_stored_bearer(*vault); });
  if (!result.ok()) {
    answer_vault(call, "delete_zarim_bearer", started, std::move(result).error(), Json::object());
    return;
  }
  bool deleted = result.value();
  answer_vault(call, "delete_zarim_bearer", started, Json{{"deleted", deleted}},
               Json{{"deleted", deleted}});
}

}  // namespace

void append_vault_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"delete_zarim_bearer", CommandKind::kAsync, &delete_zarim_bearer});
  rows.push_back({"get_zarim_bearer", CommandKind::kAsync, &get_zarim_bearer});
  rows.push_back({"store_zarim_bearer", CommandKind::kAsync, &store_zarim_bearer});
}

}  // namespace zarim
