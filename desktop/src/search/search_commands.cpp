// The audited commands list_workspace_files, scan_workspace,
// search_workspace and regex_search_workspace: decode, look up the
// workspace, run the body on a blocking worker, audit, answer. Query and
// pattern text reach the audit only as their SHA-256.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/regex_search.h"
#include "desktop/src/search/text_search.h"
#include "desktop/src/search/workspace_listing.h"
#include "desktop/src/search/workspace_scan.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

struct ListWorkspaceFilesRequest {
  std::string workspace_id;
  std::optional<std::string> directory;
  std::optional<std::uint64_t> max_entries;
};

// Passed by three of the decoders below. The regex decoder leaves it out and so refuses a member
// it does not know.
constexpr DecodePolicy kIgnoreUnknown{.refuse_unknown = false};

std::optional<ListWorkspaceFilesRequest> decode_list_request(const Json& value,
                                                             std::string& reason) {
  RecordDecoder d(value, "ListWorkspaceFilesRequest", {"workspaceId", "directory", "maxEntries"},
                  kIgnoreUnknown);
  ListWorkspaceFilesRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.directory = d.optional_string("directory");
  r.max_entries = d.optional_uint<std::uint64_t>("maxEntries");
  // The members are read without a check after each one; finish() tells whether the record was
  // good, and the half-filled request is dropped if it was not.
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

std::optional<ScanWorkspaceRequest> decode_scan_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ScanWorkspaceRequest", {"workspaceId", "maxFiles", "maxDepth"},
                  kIgnoreUnknown);
  ScanWorkspaceRequest r;
  r.workspace_id = d.required_string("workspaceId");
  // A negative number, a fraction or a number written as a string makes the decoding fail rather
  // than being rounded or clamped.
  r.max_files = d.optional_uint<std::uint64_t>("maxFiles");
  r.max_depth = d.optional_uint<std::uint64_t>("maxDepth");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// The members shared by both search records, in their declared order.
template <class Request>
void read_search_members(RecordDecoder& d, Request& r, const char* text_member, std::string& text) {
  r.workspace_id = d.required_string("workspaceId");
  // The text goes through a reference because the two records keep it under different names, query
  // and pattern.
  text = d.required_string(text_member);
  r.case_sensitive = d.optional_bool("caseSensitive");
  r.path_prefix = d.optional_string("pathPrefix");
  r.max_results = d.optional_uint<std::uint64_t>("maxResults");
  r.max_file_bytes = d.optional_uint<std::uint64_t>("maxFileBytes");
}

std::optional<SearchWorkspaceRequest> decode_search_request(const Json& value,
                                                            std::string& reason) {
  RecordDecoder d(
      value, "SearchWorkspaceRequest",
      {"workspaceId", "query", "caseSensitive", "pathPrefix", "maxResults", "maxFileBytes"},
      kIgnoreUnknown);
  SearchWorkspaceRequest r;
  read_search_members(d, r, "query", r.query);
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

std::optional<RegexSearchWorkspaceRequest> decode_regex_request(const Json& value,
                                                                std::string& reason) {
  // With no policy given, an extra member such as "query" is an error, and it is reported before
  // the workspace is looked up.
  RecordDecoder d(
      value, "RegexSearchWorkspaceRequest",
      {"workspaceId", "pattern", "caseSensitive", "pathPrefix", "maxResults", "maxFileBytes"});
  RegexSearchWorkspaceRequest r;
  read_search_members(d, r, "pattern", r.pattern);
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Tells a worker that failed to deliver a result from a body that ran and returned an error. The
// commands reject the former at once, without an audit event.
bool is_join_failure(const ApiError& error) { return error.code == "worker_join_failed"; }

// Leaves the audit to answer_audited, which also sends the reply. Three ways out come before it
// and record nothing: a request that does not decode, a workspace that is not open and a failed
// worker.
void list_workspace_files(Call& call) {
  auto request = decode_request<ListWorkspaceFilesRequest>(call, &decode_list_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // The flag is copied before the session is moved into the task below; reading it from workspace
  // afterwards would use a moved-from object.
  const std::shared_ptr<std::atomic<bool>> active = workspace->active;
  auto listing = call.app.runtime->run_reading([workspace = std::move(*workspace),
                                                directory = request->directory,
                                                max_entries = request->max_entries] {
    return list_workspace_files_blocking(workspace, directory, max_entries);
  });
  // The saved flag lets the finished result be checked against a close that happened during the
  // read.
  listing = unless_closed_while_reading(std::move(listing), active);
  if (!listing.ok() && is_join_failure(listing.error()))
    return call.resolver.reject(listing.error());

  AuditedOutcome outcome =
      listing.ok() ? Result<Json>(workspace_listing_json(*listing)) : Result<Json>(listing.error());
  outcome.workspace_id = request->workspace_id;
  // Blankness is judged on the trimmed text but the directory is recorded as it was sent: "."
  // becomes the resource, two spaces leave it out.
  if (request->directory && !trim_unicode_white_space(*request->directory).empty()) {
    outcome.resource = *request->directory;
  }
  if (listing.ok()) {
    outcome.details = Json{{"entries", listing->entries.size()}, {"truncated", listing->truncated}};
  }
  answer_audited(call, "list_workspace_files", started, std::move(outcome));
}

// Records its audit event itself, since the reply is put together as text and needs the finished
// event inside it.
void scan_workspace(Call& call) {
  auto request = decode_request<ScanWorkspaceRequest>(call, &decode_scan_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  const std::shared_ptr<std::atomic<bool>> active = workspace->active;
  // The task owns the session and a copy of the request, because the original request is still
  // needed for the audit afterwards.
  auto scan =
      call.app.runtime->run_reading([workspace = std::move(*workspace), request = *request] {
        return scan_workspace_body(workspace, request);
      });
  scan = unless_closed_while_reading(std::move(scan), active);
  if (!scan.ok() && is_join_failure(scan.error())) return call.resolver.reject(scan.error());

  Json details = Json::object();
  if (scan.ok()) {
    details["files"] = scan->files.size();
    details["truncated"] = scan->statistics.truncated;
  } else {
    // A failure is audited by its code alone; the message goes only to the caller.
    details["code"] = scan.error().code;
  }
  AuditEvent event =
      new_audit_event("scan_workspace", request->workspace_id, std::nullopt,
                      scan.ok() ? "success" : "error", elapsed_millis(started), std::move(details));
  const AppState& state = call.app.state;
  // The event that comes back replaces the one passed in, so the reply carries what was recorded.
  event = record_audit_event(*state.audit_buffer, state.receipt_store, std::move(event));
  // Rejected only now, so that a failed scan leaves an audit event as well.
  if (!scan.ok()) return call.resolver.reject(scan.error());
  // Up to 20000 entries: the reply text is written directly.
  std::string reply;
  // A size estimate that avoids repeated growth: 20000 files reserve 3841024 bytes. Longer paths
  // still fit, as the string grows when needed.
  reply.reserve(scan->files.size() * 192 + 1024);
  // The braces and commas of the envelope are written by hand around two pieces that are already
  // JSON, so a change to its members must keep the text valid.
  reply += "{\"data\":";
  append_workspace_scan_json(reply, *scan);
  reply += ",\"audit\":";
  reply += json_dump(serialize_audit_event(event));
  reply += '}';
  call.resolver.resolve_text(std::move(reply));
}

// Audits a finished search body and answers with the search reply, whose
// text is written directly.
void answer_search(Call& call, std::string_view action, std::string_view digest_member,
                   const std::string& digest, const std::string& workspace_id,
                   std::chrono::steady_clock::time_point started, Result<SearchOutcome> result,
                   const std::shared_ptr<std::atomic<bool>>& active) {
  // Done before anything is audited, so the event and the answer tell of the same result.
  result = unless_closed_while_reading(std::move(result), active);
  if (!result.ok() && is_join_failure(result.error())) return call.resolver.reject(result.error());
  // Taken before the details and the reply text are built, so the duration leaves out their cost.
  const std::uint64_t duration = elapsed_millis(started);
  Json details = Json::object();
  if (result.ok()) {
    // The digest is recorded for a successful search only. The member's name comes from the
    // caller: "querySha256" or "patternSha256".
    details[std::string(digest_member)] = digest;
    details["matches"] = result->matches.size();
    details["filesScanned"] = result->files_scanned;
    details["truncated"] = result->truncated;
  } else {
    details["code"] = result.error().code;
  }
  AuditEvent event =
      new_audit_event(action, workspace_id, std::nullopt, result.ok() ? "success" : "error",
                      duration, std::move(details));
  const AppState& state = call.app.state;
  event = record_audit_event(*state.audit_buffer, state.receipt_store, std::move(event));
  if (!result.ok()) return call.resolver.reject(result.error());
  call.resolver.resolve_text(serialize_search_reply(*result, event));
}

void search_workspace(Call& call) {
  auto request = decode_request<SearchWorkspaceRequest>(call, &decode_search_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // Hashes the query as received. The body trims it for searching, so " foo " and "foo" find the
  // same text but have different digests.
  const std::string query_sha256 = sha256_hex(request->query);
  const std::shared_ptr<std::atomic<bool>> active = workspace->active;
  auto outcome =
      call.app.runtime->run_reading([workspace = std::move(*workspace), request = *request] {
        return search_workspace_blocking(workspace, request);
      });
  answer_search(call, "search_workspace", "querySha256", query_sha256, request->workspace_id,
                started, std::move(outcome), active);
}

// Differs from the text search in its decoder, its body and the digest's name. The pattern is
// checked inside the body, so a workspace that is not open is reported before a bad pattern.
void regex_search_workspace(Call& call) {
  auto request = decode_request<RegexSearchWorkspaceRequest>(call, &decode_regex_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  const std::string pattern_sha256 = sha256_hex(request->pattern);
  const std::shared_ptr<std::atomic<bool>> active = workspace->active;
  auto outcome =
      call.app.runtime->run_reading([workspace = std::move(*workspace), request = *request] {
        // The clock and the thread count keep their defaults here: the steady clock and 0, which
        // means the usable processors.
        return regex_search_workspace_blocking(workspace, request);
      });
  answer_search(call, "regex_search_workspace", "patternSha256", pattern_sha256,
                request->workspace_id, started, std::move(outcome), active);
}

}  // namespace

// Adds to the rows already in the table. The first member is the name a page sends as "cmd"; the
// same name is written into the audit event as the action.
void append_search_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"list_workspace_files", CommandKind::kAsync, &list_workspace_files});
  rows.push_back({"scan_workspace", CommandKind::kAsync, &scan_workspace});
  rows.push_back({"search_workspace", CommandKind::kAsync, &search_workspace});
  rows.push_back({"regex_search_workspace", CommandKind::kAsync, &regex_search_workspace});
}

}  // namespace zarim
