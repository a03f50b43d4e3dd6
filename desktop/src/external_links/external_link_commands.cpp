/*
 * Carries out the two commands that open a link outside the application. Each decodes its request,
 * has the link validated, and passes the validated serialisation to the platform's link opener.
 * The ordinary link is opened on a worker and answered without an audit entry here. The
 * authorization link is opened on the dispatch, and once its request has decoded, success and
 * failure alike end in an audited answer.
 */
#include "desktop/src/api/command_table.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/external_links/external_link.h"
#include "platform/link_opener/link_opener.h"

namespace zarim {

namespace {

struct OpenExternalLinkRequest {
  std::string url;
};

struct OpenGitLabOAuthRequest {
  std::string authorization_url;
};

std::optional<OpenExternalLinkRequest> decode_open_external_link(const Json& value, std::string& reason) {
  RecordDecoder d(value, "OpenExternalLinkRequest", {"url"});
  OpenExternalLinkRequest r{d.required_string("url")};
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

std::optional<OpenGitLabOAuthRequest> decode_open_gitlab_oauth(const Json& value, std::string& reason) {
  RecordDecoder d(value, "OpenGitLabOAuthRequest", {"authorizationUrl"});
  OpenGitLabOAuthRequest r{d.required_string("authorizationUrl")};
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Gives null when there is no platform or no opener; both callers turn that into their open-failed
// error.
std::shared_ptr<LinkOpener> link_opener_of(const Call& call) {
  return call.app.platform ? call.app.platform->link_opener : nullptr;
}

void open_external_link(Call& call) {
  auto request = decode_request<OpenExternalLinkRequest>(call, &decode_open_external_link);
  if (!request) return;
  auto normalized = validate_external_link(request->url);
  if (!normalized.ok()) {
    call.resolver.reject(normalized.error());
    return;
  }
  auto opener = link_opener_of(call);
  // Any failure, a lost worker included, is the same answer: the link did not open.
  Status opened = call.app.runtime->run_blocking([opener, target = std::move(normalized).value()]() -> Status {
    if (!opener || !opener->open(target).ok()) return external_link_open_failed_error();
    return ok_status();
  });
  if (!opened.ok()) {
    call.resolver.reject(external_link_open_failed_error());
    return;
  }
  call.resolver.resolve(Json(nullptr));
}

ApiError gitlab_oauth_open_failed_error() {
  return new_api_error("gitlab_oauth_open_failed", "macOS could not open the GitLab authorization page.");
}

void open_gitlab_oauth_authorization(Call& call) {
  auto request = decode_request<OpenGitLabOAuthRequest>(call, &decode_open_gitlab_oauth);
  if (!request) return;
  // Taken after decoding, so a request that cannot be decoded returns above without an audit
  // entry.
  const auto started = std::chrono::steady_clock::now();
  const OAuthEndpoint& endpoint = default_oauth_endpoint();

  // The lambda gathers the refusal, the failed open and the success into one result, so the early
  // return of the macro cannot skip the audit below.
  Result<Json> result = [&]() -> Result<Json> {
    ZARIM_ASSIGN_OR_RETURN(url::Url link, validate_oauth_authorization_url(request->authorization_url, endpoint));
    // What was validated is what opens: the serialisation, not the text received.
    auto opener = link_opener_of(call);
    if (!opener || !opener->open(url::serialize_url(link)).ok()) return gitlab_oauth_open_failed_error();
    return Json{{"opened", true}};
  }();

  // Read before the move on the next line; result must not be consulted after it.
  bool opened = result.ok();
  AuditedOutcome outcome(std::move(result));
  // Set for failures too, and built from the endpoint, so no part of a refused URL, such as its
  // state value, enters this field.
  outcome.resource = oauth_audit_resource(endpoint);
  if (opened) outcome.details = Json{{"opened", true}};
  answer_audited(call, "openGitLabOAuthAuthorization", started, std::move(outcome));
}

}  // namespace

void append_external_link_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"open_external_link", CommandKind::kAsync, &open_external_link});
  rows.push_back({"open_gitlab_oauth_authorization", CommandKind::kSync, &open_gitlab_oauth_authorization});
}

}  // namespace zarim
