// open_terminal_session, write_terminal_session, resize_terminal_session,
// terminal_session_status, close_terminal_session: synchronous, run on the
// delivering thread; nothing here waits longer than a write's bound.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/terminal/terminal_session.h"

namespace zarim {
namespace {

using Clock = std::chrono::steady_clock;

struct OpenRequest {
  std::string workspace_id;
  std::string session_id;
  ShellKind shell = ShellKind::kBash;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct WriteRequest {
  std::string workspace_id;
  std::string session_id;
  std::string data;
};
struct ResizeRequest {
  std::string workspace_id;
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct StatusRequest {
  std::string workspace_id;
  std::string session_id;
  std::uint64_t cursor = 0;
};
struct SessionRequest {
  std::string workspace_id;
  std::string session_id;
};

// Reads on the decoder don't return errors one by one: a failure stays in d, so each decoder reads
// its whole record and asks here once. On failure reason is filled and the partly read r is
// dropped, so a caller never gets a half-decoded request.
template <class R>
std::optional<R> finish(RecordDecoder& d, R r, std::string& reason) {
  if (auto failed = d.finish()) {
    reason = *failed;
    return std::nullopt;
  }
  return r;
}

ShellKind read_shell(RecordDecoder& d) {
  const Json* value = d.get("shell");
  std::string text = d.required_string("shell");
  // failed() speaks for the whole record, so after a bad sessionId the shell name is not examined.
  // The kBash returned here and below is a placeholder that finish() keeps from reaching a
  // session.
  if (d.failed() || value == nullptr) return ShellKind::kBash;
  auto kind = shell_kind_from_wire(text);
  if (!kind) {
    d.fail("unknown variant `" + text + "`, expected one of `powershell`, `cmd`, `zsh`, `bash`");
    return ShellKind::kBash;
  }
  return *kind;
}

std::optional<OpenRequest> decode_open(const Json& request, std::string& reason) {
  RecordDecoder d(request, "OpenTerminalSessionRequest", {"workspaceId", "sessionId", "shell", "cols", "rows"});
  OpenRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.session_id = d.required_string("sessionId");
  r.shell = read_shell(d);
  // The type sets the range: 70000 does not fit 16 bits and fails here, unaudited, while 19
  // decodes and is refused later as terminal_size_invalid, with an audit.
  r.cols = d.required_uint<std::uint16_t>("cols");
  r.rows = d.required_uint<std::uint16_t>("rows");
  return finish(d, std::move(r), reason);
}

std::optional<WriteRequest> decode_write(const Json& request, std::string& reason) {
  RecordDecoder d(request, "TerminalWriteRequest", {"workspaceId", "sessionId", "data"});
  WriteRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.session_id = d.required_string("sessionId");
  r.data = d.required_string("data");
  return finish(d, std::move(r), reason);
}

std::optional<ResizeRequest> decode_resize(const Json& request, std::string& reason) {
  RecordDecoder d(request, "TerminalResizeRequest", {"workspaceId", "sessionId", "cols", "rows"});
  ResizeRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.session_id = d.required_string("sessionId");
  r.cols = d.required_uint<std::uint16_t>("cols");
  r.rows = d.required_uint<std::uint16_t>("rows");
  return finish(d, std::move(r), reason);
}

std::optional<StatusRequest> decode_status(const Json& request, std::string& reason) {
  RecordDecoder d(request, "TerminalStatusRequest", {"workspaceId", "sessionId", "cursor"});
  StatusRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.session_id = d.required_string("sessionId");
  // Optional, but null is not a cursor.
  if (const Json* cursor = d.get("cursor"); cursor != nullptr && cursor->is_null()) {
    d.fail("invalid type: null, expected u64");
  }
  // An absent cursor means 0, the start of the stream. After the null failure above the value no
  // longer matters, because finish() refuses the record.
  r.cursor = d.optional_uint<std::uint64_t>("cursor").value_or(0);
  return finish(d, std::move(r), reason);
}

std::optional<SessionRequest> decode_session(const Json& request, std::string& reason) {
  RecordDecoder d(request, "TerminalSessionRequest", {"workspaceId", "sessionId"});
  SessionRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.session_id = d.required_string("sessionId");
  return finish(d, std::move(r), reason);
}

// The audit's resource: the request's id unchanged, absent when blank.
std::optional<std::string> session_resource(const std::string& session_id) {
  if (trim_unicode_white_space(session_id).empty()) return std::nullopt;
  return session_id;
}

// Common ending of the audited commands. It takes the start time measured after decoding and the
// ids as the request gave them, so a refused call is still recorded against what was asked for.
void answer(Call& call, std::string_view action, Clock::time_point started, const std::string& workspace_id,
            const std::string& session_id, Result<Json> result, Json success_details) {
  AuditedOutcome outcome(std::move(result));
  outcome.workspace_id = workspace_id;
  outcome.resource = session_resource(session_id);
  // result was moved from above, so success has to be asked of outcome.result. The details are
  // dropped on failure, which lets callers build them without checking first.
  if (outcome.result.ok()) outcome.details = std::move(success_details);
  answer_audited(call, action, started, std::move(outcome));
}

// Opens the session, then reads it from cursor 0, so the reply has the form of a status reply and
// carries any output already there. A request that fails to decode returns before answer() and so
// is not audited.
void open_terminal(Call& call) {
  auto request = decode_request<OpenRequest>(call, &decode_open);
  if (!request) return;
  const auto started = Clock::now();
  TerminalSessionRegistry& registry = *call.app.state.terminals;
  Result<Json> result = [&]() -> Result<Json> {
    ZARIM_ASSIGN_OR_RETURN(WorkspaceSession workspace,
                           require_open_workspace(*call.app.state.open_workspaces, request->workspace_id));
    ZARIM_ASSIGN_OR_RETURN(std::shared_ptr<TerminalSession> session,
                           open_terminal_session(registry, workspace, request->session_id, request->shell,
                                                 request->cols, request->rows));
    // The ids come from the opened session and workspace, not from the request: asking for "
    // term-0001 " opens "term-0001".
    return read_terminal_output(registry, workspace.info.id, session->session_id, 0);
  }();
  Json details = Json::object();
  // The session id is copied out of the reply here because result is moved away in the answer()
  // call below, and there is a value to read only on success.
  if (result.ok()) {
    details["sessionId"] = result.value()["sessionId"];
    details["shell"] = std::string(shell_kind_wire_name(request->shell));
    details["cols"] = request->cols;
    details["rows"] = request->rows;
  }
  answer(call, "open_terminal_session", started, request->workspace_id, request->session_id, std::move(result),
         std::move(details));
}

void write_terminal(Call& call) {
  auto request = decode_request<WriteRequest>(call, &decode_write);
  if (!request) return;
  const auto started = Clock::now();
  Result<Json> result = [&]() -> Result<Json> {
    // Checked first, so that a workspace that is not open is reported as such before the session
    // is looked up.
    ZARIM_TRY(require_open_workspace(*call.app.state.open_workspaces, request->workspace_id));
    ZARIM_TRY(write_terminal_session(*call.app.state.terminals, request->workspace_id, request->session_id,
                                     request->data));
    return Json(true);
  }();
  // The input itself is never recorded: only its size.
  Json details{{"sessionId", request->session_id}, {"inputBytes", request->data.size()}};
  answer(call, "write_terminal_session", started, request->workspace_id, request->session_id, std::move(result),
         std::move(details));
}

void resize_terminal(Call& call) {
  auto request = decode_request<ResizeRequest>(call, &decode_resize);
  if (!request) return;
  const auto started = Clock::now();
  Result<Json> result = [&]() -> Result<Json> {
    ZARIM_TRY(require_open_workspace(*call.app.state.open_workspaces, request->workspace_id));
    ZARIM_TRY(resize_terminal_session(*call.app.state.terminals, request->workspace_id, request->session_id,
                                      request->cols, request->rows));
    return Json(true);
  }();
  Json details{{"sessionId", request->session_id}, {"cols", request->cols}, {"rows", request->rows}};
  answer(call, "resize_terminal_session", started, request->workspace_id, request->session_id, std::move(result),
         std::move(details));
}

// Answers without an audit, so there is no start time and the reply is the session's state itself,
// not wrapped in data and audit fields. Reading takes nothing away: the caller moves on by sending
// back the cursor it was given.
void terminal_status(Call& call) {
  auto request = decode_request<StatusRequest>(call, &decode_status);
  if (!request) return;
  Result<Json> result = [&]() -> Result<Json> {
    ZARIM_TRY(require_open_workspace(*call.app.state.open_workspaces, request->workspace_id));
    return read_terminal_output(*call.app.state.terminals, request->workspace_id, request->session_id,
                                request->cursor);
  }();
  answer_bare(call, result);
}

void close_terminal(Call& call) {
  auto request = decode_request<SessionRequest>(call, &decode_session);
  if (!request) return;
  const auto started = Clock::now();
  // Lives outside the lambda because both the reply and the audit details need it. It stays false
  // if the workspace check or the removal fails.
  bool closed = false;
  Result<Json> result = [&]() -> Result<Json> {
    ZARIM_TRY(require_open_workspace(*call.app.state.open_workspaces, request->workspace_id));
    // A session that is not there is no error: closed becomes false and the call succeeds, so a
    // second close answers false.
    ZARIM_ASSIGN_OR_RETURN(closed, remove_terminal_session(*call.app.state.terminals, request->workspace_id,
                                                           request->session_id));
    return Json(closed);
  }();
  Json details{{"sessionId", request->session_id}, {"closed", closed}};
  answer(call, "close_terminal_session", started, request->workspace_id, request->session_id, std::move(result),
         std::move(details));
}

}  // namespace

void append_terminal_commands(std::vector<CommandRow>& rows) {
  // The strings are the names callers send. The audited handlers pass the same text to answer() as
  // the action, so a rename has to change both places.
  rows.push_back({"open_terminal_session", CommandKind::kSync, &open_terminal});
  rows.push_back({"write_terminal_session", CommandKind::kSync, &write_terminal});
  rows.push_back({"resize_terminal_session", CommandKind::kSync, &resize_terminal});
  rows.push_back({"terminal_session_status", CommandKind::kSync, &terminal_status});
  rows.push_back({"close_terminal_session", CommandKind::kSync, &close_terminal});
}

}  // namespace zarim
