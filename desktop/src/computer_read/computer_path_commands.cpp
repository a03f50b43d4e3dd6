// read_computer_path: the home folder and the disk, read-only, in the context
// of an open workspace.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/computer_read/computer_browse.h"
#include "desktop/src/state/setup.h"

namespace zarim {
namespace {

struct ComputerReadRequest {
  std::string workspace_id;
  std::string path;
  ComputerReadKind kind = ComputerReadKind::kList;
};

// The fields mean something only once finish() reports no failure, so the kind is parsed after it.
// The variant list in the message is written by hand and has to follow parse_computer_read_kind.
std::optional<ComputerReadRequest> decode_read_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ComputerReadRequest", {"workspaceId", "path", "kind"});
  ComputerReadRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.path = d.required_string("path");
  std::string kind = d.required_string("kind");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  auto parsed = parse_computer_read_kind(kind);
  if (!parsed) {
    reason = "unknown variant `" + kind + "`, expected one of `list`, `text`, `image`, `artifact`";
    return std::nullopt;
  }
  r.kind = *parsed;
  return r;
}

// Gathers what the read depends on before handing it to a worker: the open workspace, the roots,
// the home and the protected directory. A failure while gathering rejects the call directly; the
// outcome of the read itself, good or bad, goes through answer_audited.
void read_computer_path(Call& call) {
  auto request = decode_request<ComputerReadRequest>(call, &decode_read_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  auto home = resolve_home_directory();
  if (!home.ok()) return call.resolver.reject(new_api_error("computer_home_unavailable", "unknown path"));

  ComputerReadContext context;
  context.roots = resolve_computer_roots(*home);
  // front() needs at least one root. The home is taken from the root, not from the resolver's
  // answer, so the credential tests compare against the same directory text that the root uses.
  if (context.roots.front().name == "home") context.home = context.roots.front().directory;
  // Here the message is the resolver's own text.
  auto dirs = resolve_setup_directories();
  if (!dirs.ok())
    return call.resolver.reject(api_error_from_message("product_data_path_unavailable", dirs.error().message));
  std::error_code ec;
  // canonical() fails when the directory does not exist; the command then stops, because the read
  // would have no protected directory to compare with.
  context.protected_dir = std::filesystem::canonical(dirs->app_data_dir, ec);
  if (ec) return call.resolver.reject(io_api_error_errno("Unable to resolve protected application data", ec.value()));

  // The path and kind are copied, not moved, as the request is still read below for the workspace
  // id.
  auto value = call.app.runtime->run_blocking(
      [workspace = std::move(*workspace), context = std::move(context), path = request->path, kind = request->kind] {
        return read_computer_path_blocking(workspace, context, path, kind);
      });
  // A failed worker is rejected without an audited answer, unlike an error of the read.
  if (!value.ok() && value.error().code == "worker_join_failed") return call.resolver.reject(value.error());
  AuditedOutcome outcome = value;
  outcome.workspace_id = request->workspace_id;
  if (value.ok()) outcome.details = Json{{"readOnly", true}};
  answer_audited(call, "read_computer_path", started, std::move(outcome));
}

}  // namespace

void append_computer_read_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"read_computer_path", CommandKind::kAsync, &read_computer_path});
}

}  // namespace zarim
