#pragma once
// The frame every command body follows: decode "request", run the body,
// audit, answer once.
//
// A request decoder has the shape
//   std::optional<Req> decode_x(const Json& request, std::string& reason);
// returning nullopt with a reason when the value does not fit the record.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/result.h"

namespace zarim {

template <class Req>
using RequestDecodeFn = std::optional<Req> (*)(const Json& request, std::string& reason);

// Decodes the call's "request" member; on failure rejects the call with the
// shell's text and returns nullopt.
template <class Req>
std::optional<Req> decode_request(Call& call, RequestDecodeFn<Req> decode) {
  const Json* request = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find("request");
    if (it != call.args.end()) request = &*it;
  }
  if (request == nullptr) {
    call.resolver.reject_text(missing_request_text(call.name));
    return std::nullopt;
  }
  std::string reason;
  auto decoded = decode(*request, reason);
  if (!decoded) {
    call.resolver.reject_text(invalid_request_text(call.name, reason));
    return std::nullopt;
  }
  return decoded;
}

// Bare reply: the result itself, or the rejection.
void answer_bare(Call& call, const Result<Json>& result);

// The outcome of an audited body. On failure the event's details default to
// {"code": <error code>}; `record` false rejects without an event (failures
// before the workspace lookup, as each command says).
struct AuditedOutcome {
  Result<Json> result;
  std::optional<std::string> workspace_id;
  std::optional<std::string> resource;
  std::optional<Json> details;  // defaults: {} on success, {"code"} on failure
  bool record = true;

  AuditedOutcome(Result<Json> r) : result(std::move(r)) {}  // NOLINT
};

// Builds and records the event, then answers {"data","audit"} or rejects.
void answer_audited(Call& call, std::string_view action,
                    std::chrono::steady_clock::time_point started, AuditedOutcome outcome);

}  // namespace zarim
