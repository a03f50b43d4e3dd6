// read_workspace_file, read_workspace_artifact, read_workspace_image: audited
// bounded reads of one workspace file; no approval, receipt or mode.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/file_mutations/file_mutation_commands.h"
#include "desktop/src/file_mutations/mutation_frame.h"
#include "desktop/src/file_mutations/mutation_requests.h"
#include "desktop/src/files/workspace_reads.h"

namespace zarim {
namespace {

using ReadReply = Result<std::pair<Json, Json>>;

// Fields beyond the three listed are let through here, and maxBytes may be absent or null; the
// artifact and image commands decode with another function. On failure the reason is filled in and
// nullopt returned, so the caller must not go on to read.
std::optional<ReadWorkspaceFileRequest> decode_read_file_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ReadWorkspaceFileRequest", {"workspaceId", "path", "maxBytes"},
                  DecodePolicy{.refuse_unknown = false});
  ReadWorkspaceFileRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.path = d.required_string("path");
  r.max_bytes = d.optional_uint<std::uint64_t>("maxBytes");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Lookup (not audited), the read on a reader (which the workspace's close does
// not wait for), then the audited answer: "workspace_not_open" when the
// workspace was closed meanwhile, the read given up at the program's end
// included (the end revokes first).
void audited_read(Call& call, std::string_view action, std::chrono::steady_clock::time_point started,
                  const std::string& workspace_id, const std::string& path,
                  std::function<ReadReply(const WorkspaceSession&)> read) {
  // A failed lookup is rejected before any AuditedOutcome exists, so an unknown workspace id
  // leaves no audit event.
  Result<WorkspaceSession> session = require_open_workspace(*call.app.state.open_workspaces, workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  // The flag is copied out first because the session is moved into the reader's lambda below; the
  // shared pointer still allows the check once the read is over.
  const std::shared_ptr<std::atomic<bool>> active = session->active;
  // The session and the read function are moved into the lambda, so the reader works on its own
  // copies rather than on this frame's variables. The call goes on only once the reply is back.
  ReadReply done = call.app.runtime->run_reading(
      [session = std::move(*session), read = std::move(read)]() -> ReadReply { return read(session); });
  // This must come before the outcome is built: a read that succeeded in a workspace closed
  // meanwhile has to be answered and audited as an error, not with the file's data.
  done = unless_closed_while_reading(std::move(done), active);
  // A failure to run the reader is rejected directly, like the failed lookup, and is not recorded
  // as an outcome of the read.
  if (!done.ok() && done.error().code == "worker_join_failed") return call.resolver.reject(done.error());
  // Only the first half of the pair is moved out here. The result itself stays ok, so the test
  // below still holds and the audit details in the second half are intact.
  AuditedOutcome outcome = done.ok() ? Result<Json>(std::move(done->first)) : Result<Json>(done.error());
  outcome.workspace_id = workspace_id;
  // The resource comes from the path as the request sent it, so " src/a.txt" keeps its leading
  // space in the audit event. A blank path yields an event without a resource.
  outcome.resource = audit_resource(path);
  if (done.ok()) outcome.details = std::move(done->second);
  answer_audited(call, action, started, std::move(outcome));
}

void read_workspace_file(Call& call) {
  auto request = decode_request<ReadWorkspaceFileRequest>(call, &decode_read_file_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  // The clock starts after decoding, so the audited time covers the lookup and the read. The
  // request is captured by value, which gives the reader its own copy.
  audited_read(call, "read_workspace_file", started, request->workspace_id, request->path,
               [request = *request](const WorkspaceSession& session) -> ReadReply {
                 // An error from the read or from the JSON conversion returns from the lambda at
                 // once and becomes the audited error in audited_read.
                 ZARIM_ASSIGN_OR_RETURN(WorkspaceTextFile file, read_workspace_text_file(session, request));
                 ZARIM_ASSIGN_OR_RETURN(Json data, to_json(file));
                 // The bytes detail is the size of the whole file, not of the returned text: an
                 // 11-byte file cut to one character is still audited as 11 bytes, with truncated
                 // set.
                 return std::make_pair(std::move(data), Json{{"bytes", file.size_bytes}, {"truncated", file.truncated}});
               });
}

void read_workspace_artifact(Call& call) {
  auto request = decode_request<WorkspacePathRequest>(call, &decode_workspace_path_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  audited_read(call, "read_workspace_artifact", started, request->workspace_id, request->path,
               [path = request->path](const WorkspaceSession& session) -> ReadReply {
                 // There is no size argument: this request has only the workspace and the path,
                 // and a maxBytes field is refused while decoding.
                 ZARIM_ASSIGN_OR_RETURN(WorkspaceArtifact artifact, read_workspace_artifact_file(session, path));
                 ZARIM_ASSIGN_OR_RETURN(Json data, to_json(artifact));
                 return std::make_pair(std::move(data),
                                       Json{{"bytes", artifact.size_bytes}, {"extension", artifact.extension}});
               });
}

void read_workspace_image(Call& call) {
  auto request = decode_request<WorkspacePathRequest>(call, &decode_workspace_path_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  audited_read(call, "read_workspace_image", started, request->workspace_id, request->path,
               [path = request->path](const WorkspaceSession& session) -> ReadReply {
                 ZARIM_ASSIGN_OR_RETURN(NormalizedImage image, read_workspace_image_file(session, path));
                 ZARIM_ASSIGN_OR_RETURN(Json data, to_json(image));
                 // Both sizes are audited because the reply carries a re-encoded PNG whose length
                 // differs from that of the file on disk. No pixel data goes into the details.
                 return std::make_pair(std::move(data), Json{{"sourceBytes", image.source_size_bytes},
                                                             {"normalizedBytes", image.normalized_png_size_bytes},
                                                             {"width", image.width},
                                                             {"height", image.height}});
               });
}

}  // namespace

void append_workspace_read_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"read_workspace_file", CommandKind::kAsync, &read_workspace_file});
  rows.push_back({"read_workspace_artifact", CommandKind::kAsync, &read_workspace_artifact});
  rows.push_back({"read_workspace_image", CommandKind::kAsync, &read_workspace_image});
}

}  // namespace zarim
