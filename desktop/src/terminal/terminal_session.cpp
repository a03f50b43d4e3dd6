/*
 * Runs interactive shells on pseudo-terminals and carries reads, writes, resizes and closing to
 * them through a registry keyed by the trimmed session id. Opening validates the request, spawns
 * the shell, starts a waiter and a reader thread, and registers the session last, so a session
 * found in the map is complete. The threads hold shares of the session's parts (output buffer,
 * alive flag, exit state, stop event), not the session itself, and may outlast its removal. Reads,
 * writes and resizes copy the session pointer out under the registry's lock and work on the
 * terminal after releasing it. Closing first takes the entry out of the map, then kills the shell,
 * stops the reader and drops the handles.
 */
#include "desktop/src/terminal/terminal_session.h"

#include <array>
#include <cstdio>
#include <variant>

#include "desktop/src/lib/time.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/lib/worker_set.h"
#include "platform/fs/fs_calls.h"

namespace zarim {
namespace {

ApiError terminal_error(std::string_view code, std::string_view message) { return new_api_error(code, message); }

ApiError session_exists() { return terminal_error("terminal_session_exists", "The terminal session already exists."); }
ApiError limit_reached() {
  return terminal_error("terminal_session_limit_reached", "Too many interactive terminal sessions are open.");
}
ApiError workspace_inactive() {
  return terminal_error("workspace_not_open", "The workspace is no longer active in this application session.");
}

// Under the registry's lock: the id free and room for one more.
Status check_room(const TerminalSessionRegistry& registry, const std::string& id) {
  // The duplicate is tested before the limit: with four sessions open, reopening one of their ids
  // gives terminal_session_exists, not the limit error.
  if (registry.entries.contains(id)) return session_exists();
  // Counts entries, not running shells: a session whose shell has exited keeps its place until it
  // is removed.
  if (registry.entries.size() >= kMaxTerminalSessions) return limit_reached();
  return ok_status();
}

// Swaps a final 'Z' for the numeric offset, so a time ending in "05Z" ends in "05+00:00"; text
// without the 'Z' is returned unchanged.
std::string started_at_now() {
  std::string text = rfc3339_shortest(utc_now());
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// Copies terminal output into the shared buffer until a read yields zero bytes, then marks the
// session as ended. The parameters are owned shares, so the buffer and the flag stay valid even if
// the session has been dropped meanwhile.
void terminal_reader_thread(std::shared_ptr<PtyMaster> reader, std::shared_ptr<TerminalOutputBuffer> output,
                            std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<const StopEvent> stop) {
  std::array<char, 16'384> buffer{};
  while (std::size_t n = reader->read_some(buffer, *stop)) output->append(std::string_view(buffer.data(), n));
  alive->store(false, std::memory_order_release);
}

// Blocks until the shell ends and records its code before clearing the flag. The reader may clear
// the same flag earlier, at the end of output, so a false flag does not prove that a code is there
// yet.
void terminal_waiter_thread(std::shared_ptr<PtyChild> child, std::shared_ptr<std::atomic<bool>> alive,
                            std::shared_ptr<TerminalExitState> exit) {
  std::optional<std::uint32_t> code = child->wait();
  if (code) {
    std::lock_guard lock(exit->mutex);
    exit->code = code;
  }
  alive->store(false, std::memory_order_release);
}

template <class T>
void release_handle(LockedHandle<T>& locked) {
  // Declared before the lock, hence destroyed after it: if this is the last reference, the
  // handle's destructor runs with the mutex already free.
  std::shared_ptr<T> handle;
  std::lock_guard lock(locked.mutex);
  handle = std::move(locked.handle);
}

// A started shell that will not be registered: killed and reaped here.
void discard_shell(const std::shared_ptr<PtyChild>& child, bool waiter_started) {
  child->kill_session();
  // Once the waiter thread runs, its own wait reaps the child; waiting here too would be a second
  // wait for the same process.
  if (!waiter_started) child->wait();
}

}  // namespace

Result<std::string> validate_terminal_session_id(std::string_view text) {
  auto invalid = [] { return terminal_error("terminal_session_id_invalid", "The terminal session identifier is invalid."); };
  if (!is_valid_utf8(text)) return invalid();
  std::string_view trimmed = trim_unicode_white_space(text);
  // Lengths are in bytes. The loop below admits ASCII only, so for an accepted id bytes and
  // characters agree: "  session-1 " is trimmed to 9 bytes and passes.
  if (trimmed.size() < 8 || trimmed.size() > 128) return invalid();
  for (char c : trimmed) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return invalid();
  }
  return std::string(trimmed);
}

Result<PtySize> check_terminal_size(std::uint32_t cols, std::uint32_t rows) {
  // These limits also make the narrowing to 16 bits below lossless, since no accepted value
  // exceeds 400.
  if (cols < 20 || cols > 400 || rows < 5 || rows > 200) {
    return terminal_error("terminal_size_invalid", "Terminal dimensions are outside the supported range.");
  }
  // PtySize takes the rows first, the reverse of this function's parameters: cols 80 and rows 24
  // become {24, 80}.
  return PtySize{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)};
}

Result<std::shared_ptr<TerminalSession>> open_terminal_session(TerminalSessionRegistry& registry,
                                                              const WorkspaceSession& workspace,
                                                              std::string_view session_id, ShellKind shell,
                                                              std::uint32_t cols, std::uint32_t rows,
                                                              const TerminalOpenOptions& options) {
  if (!workspace.active || !workspace.active->load(std::memory_order_acquire)) return workspace_inactive();
  ZARIM_ASSIGN_OR_RETURN(std::string id, validate_terminal_session_id(session_id));
  ZARIM_ASSIGN_OR_RETURN(PtySize size, check_terminal_size(cols, rows));
  {
    // An early refusal that spares starting a shell. The lock is let go before the slow spawn, so
    // the answer can be out of date by the insertion, which asks again. It also precedes resolving
    // the shell, so a full registry reports its limit even for a shell the system does not
    // support.
    std::lock_guard lock(registry.mutex);
    ZARIM_TRY(check_room(registry, id));
  }
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path program, resolve_system_shell(shell, options.shells));

  if (!workspace.directory || !*workspace.directory) {
    return terminal_error("terminal_spawn_failed", "The selected shell could not be started.");
  }
  PtyCommand command;
  command.program = program;
  // The shell starts in the folder the workspace holds, never where the
  // root's name leads by now: a run of another workspace can exchange that
  // name with a link at any moment.
  command.working_directory = workspace.directory->get();
  command.set_environment = {{"TERM", "xterm-256color"}};
  // No PWD of ours (it names another folder), nor the root's name, which may
  // lead elsewhere by now: the shell asks the kernel where it stands, and so
  // names the folder where it is. Nothing here looks a name up, which a
  // stalled mount could hold.
  command.unset_environment = {"PWD"};
  // Serves the log message only: a folder that has moved, or whose path cannot be told, still gets
  // its shell.
  const DescriptorPath now = descriptor_path(workspace.directory->get());
  if (now.error != 0 || !now.terminated || now.path != workspace.root.native()) {
    // The string joined for the last argument is a temporary that lives until the call returns, so
    // its c_str() stays valid throughout.
    std::fprintf(stderr,
                 "zarim: terminal %s of workspace %s opens in the workspace's folder, no longer at %s (it was "
                 "moved or replaced since it was opened): %s\n",
                 id.c_str(), workspace.info.id.c_str(), workspace.root.c_str(),
                 now.error == 0 && now.terminated ? ("it is now at " + now.path).c_str()
                                                  : "the kernel could not tell where it is now");
  }
  auto spawned = spawn_on_pty(command, size);
  if (auto* failure = std::get_if<PtyFailure>(&spawned)) {
    if (failure->step == PtyFailureStep::kOpen) {
      return terminal_error("terminal_open_failed", "The operating-system terminal could not be opened.");
    }
    return terminal_error("terminal_spawn_failed", "The selected shell could not be started.");
  }
  PtyProcess process = std::get<PtyProcess>(std::move(spawned));
  // A shell is running from here on, so each failing return below must go through discard_shell.
  // Reader, writer and control get a handle each, and the terminal is let go only when all of them
  // are gone.
  auto reader = clone_pty_master(*process.master);
  if (!reader) {
    discard_shell(process.child, false);
    return terminal_error("terminal_reader_failed", "The terminal output stream could not be opened.");
  }
  auto writer = clone_pty_master(*process.master);
  if (!writer) {
    discard_shell(process.child, false);
    return terminal_error("terminal_writer_failed", "The terminal input stream could not be opened.");
  }

  auto session = std::make_shared<TerminalSession>();
  session->session_id = id;
  session->workspace_id = workspace.info.id;
  session->shell = shell;
  // Both threads run in the worker set: the orderly exit, after closing the
  // session, waits for them to see the shell's end.
  WorkerSet& workers = *registry.workers;
  // The waiter starts first so that a failure to start the reader still leaves a thread that reaps
  // the shell. A start has succeeded when it returns 0.
  const bool waiter_started =
      workers.start("zarim-terminal-wait", [child = process.child, alive = session->alive, exit = session->exit] {
        terminal_waiter_thread(child, alive, exit);
      }) == 0;
  // A reader that could not be stopped is not started.
  const bool reader_started =
      waiter_started && session->reader_stop->valid() &&
      workers.start("zarim-terminal-read", [master = *reader, output = session->output, alive = session->alive,
                                            stop = session->reader_stop] {
        terminal_reader_thread(master, output, alive, stop);
      }) == 0;
  // Also covers a waiter that did not start, because the reader's condition begins with
  // waiter_started. That flag then decides both who reaps the shell and which error is returned.
  if (!reader_started) {
    discard_shell(process.child, waiter_started);
    return terminal_error(waiter_started ? "terminal_reader_failed" : "terminal_spawn_failed",
                          waiter_started ? "The terminal output stream could not be opened."
                                         : "The selected shell could not be started.");
  }
  // No lock is needed for these fields: the session is not in the registry yet, and the two
  // threads were given none of them.
  session->started_at = started_at_now();
  session->control->handle = process.master;
  session->writer->handle = *writer;
  session->killer->handle = process.child;

  // Checked again now that the shell runs: opens that raced past the first
  // check never exceed the limit or replace one another, and a workspace
  // closed meanwhile (its terminals already collected) gets no session that
  // nothing would close.
  Status inserted = [&]() -> Status {
    // One hold of the lock spans the flag, the room check and the insertion. Of two opens racing
    // with the same id, the second to get here therefore finds the first one's entry and is
    // refused.
    std::lock_guard lock(registry.mutex);
    if (!workspace.active->load(std::memory_order_acquire)) return workspace_inactive();
    ZARIM_TRY(check_room(registry, id));
    registry.entries.emplace(id, session);
    return ok_status();
  }();
  if (!inserted.ok()) {
    // Both threads are running at this point. The kill lets the waiter finish and the stop event
    // ends the reader, even if some process still holds the terminal open.
    session->alive->store(false);
    discard_shell(process.child, true);
    session->reader_stop->set();
    return std::move(inserted).error();
  }
  return session;
}

Result<std::shared_ptr<TerminalSession>> find_terminal_session(TerminalSessionRegistry& registry,
                                                              std::string_view workspace_id,
                                                              std::string_view session_id) {
  ZARIM_ASSIGN_OR_RETURN(std::string id, validate_terminal_session_id(session_id));
  std::shared_ptr<TerminalSession> session;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(id);
    // The copied pointer keeps the session valid after the lock is released, even if another
    // thread removes it in the meantime.
    if (it != registry.entries.end()) session = it->second;
  }
  if (!session) return terminal_error("terminal_session_not_found", "The terminal session was not found.");
  // Read without a lock because the workspace id is set before registration and not changed
  // afterwards in these functions.
  if (session->workspace_id != workspace_id) {
    return terminal_error("terminal_workspace_mismatch", "The terminal session belongs to another workspace.");
  }
  return session;
}

Result<Json> read_terminal_output(TerminalSessionRegistry& registry, std::string_view workspace_id,
                                  std::string_view session_id, std::uint64_t cursor) {
  ZARIM_ASSIGN_OR_RETURN(std::shared_ptr<TerminalSession> session,
                         find_terminal_session(registry, workspace_id, session_id));
  TerminalOutputWindow window = session->output->read(cursor);
  std::optional<std::uint32_t> exit_code;
  {
    // The code and the flag are read separately, not as one snapshot, so "active" can be false
    // while "exitCode" is still null. A caller that needs the code has to poll for it.
    std::lock_guard lock(session->exit->mutex);
    exit_code = session->exit->code;
  }
  const bool active = session->alive->load(std::memory_order_acquire);
  Json status = Json::object();
  status["sessionId"] = std::string(session_id);
  status["workspaceId"] = std::string(workspace_id);
  status["shell"] = std::string(shell_kind_wire_name(session->shell));
  status["startedAt"] = session->started_at;
  status["active"] = active;
  status["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  status["output"] = std::move(window.output);
  status["cursor"] = window.cursor;
  status["outputTruncated"] = window.truncated;
  return status;
}

Status write_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                              std::string_view session_id, std::string_view data,
                              std::chrono::milliseconds bound) {
  // Checked ahead of the data so that a malformed id is reported before malformed input; the
  // lookup below validates the id once more to trim it.
  ZARIM_TRY(validate_terminal_session_id(session_id));
  if (data.empty() || data.size() > kMaxTerminalInputBytes || data.find('\0') != std::string_view::npos ||
      !is_valid_utf8(data)) {
    return terminal_error("terminal_input_invalid", "Terminal input is empty or exceeds the supported envelope.");
  }
  ZARIM_ASSIGN_OR_RETURN(std::shared_ptr<TerminalSession> session,
                         find_terminal_session(registry, workspace_id, session_id));
  // The shell can still end right after this test; the outcome then depends on write_all.
  if (!session->alive->load(std::memory_order_acquire)) {
    return terminal_error("terminal_session_closed", "The terminal session is closed.");
  }
  // Held for the whole write, so two inputs to one session cannot mix their bytes. A null handle
  // means the session was closed after the lookup.
  std::lock_guard lock(session->writer->mutex);
  if (!session->writer->handle || !session->writer->handle->write_all(data, bound)) {
    return terminal_error("terminal_write_failed", "Terminal input could not be delivered.");
  }
  return ok_status();
}

Status resize_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                               std::string_view session_id, std::uint32_t cols, std::uint32_t rows) {
  ZARIM_ASSIGN_OR_RETURN(std::shared_ptr<TerminalSession> session,
                         find_terminal_session(registry, workspace_id, session_id));
  // The alive flag is not consulted: an ended session keeps its control handle until it is closed.
  // The size is checked after the lookup, so an unknown session is reported before a bad size.
  std::lock_guard lock(session->control->mutex);
  ZARIM_ASSIGN_OR_RETURN(PtySize size, check_terminal_size(cols, rows));
  if (!session->control->handle || !session->control->handle->resize(size)) {
    return terminal_error("terminal_resize_failed", "The terminal could not be resized.");
  }
  return ok_status();
}

Result<bool> remove_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                                     std::string_view session_id) {
  ZARIM_ASSIGN_OR_RETURN(std::string id, validate_terminal_session_id(session_id));
  std::shared_ptr<TerminalSession> removed;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(id);
    // An absent id is an answer, not an error, so a repeated close gets false.
    if (it == registry.entries.end()) return false;
    if (it->second && it->second->workspace_id != workspace_id) {
      return terminal_error("terminal_workspace_mismatch", "The terminal session belongs to another workspace.");
    }
    // The entry leaves the map before any killing, so its place and its id are free for a new open
    // while this shell is still being ended.
    removed = std::move(it->second);
    registry.entries.erase(it);
  }
  // An empty entry has nothing to stop, but it was erased and so counts as closed.
  if (!removed) return true;
  // Cleared before the kill, so a write that already holds the session but has not yet tested the
  // flag is refused.
  removed->alive->store(false, std::memory_order_release);
  {
    std::lock_guard lock(removed->killer->mutex);
    if (removed->killer->handle) removed->killer->handle->kill_session();
  }
  // What a process outside the session still writes is read by nobody now.
  // With the reader's own handle gone at its end, the terminal is closed and
  // such a process gets nothing more of it.
  removed->reader_stop->set();
  // Takes the writer's mutex and so waits for a write in progress. A write or resize that found
  // the session earlier and comes later sees a null handle and reports its failure.
  release_handle(*removed->writer);
  release_handle(*removed->control);
  return true;
}

}  // namespace zarim
