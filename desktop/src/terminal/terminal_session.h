#pragma once
// Interactive terminal sessions: a system shell on a pseudo-terminal in an
// open workspace, its reader and waiter threads, and the registry operations
// of the terminal commands, workspace closing and revocation.
//
// Locks: the registry's mutex guards map work only; a session's own locks
// (output, exit state, writer, control, killer) are independent, never nested
// and never taken under the registry's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/stop_event.h"
#include "desktop/src/process/system_shell.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/terminal/terminal_output.h"
#include "platform/pty/pseudo_terminal.h"

namespace zarim {

inline constexpr std::size_t kMaxTerminalSessions = 4;
inline constexpr std::size_t kMaxTerminalInputBytes = 16'384;
// A write never holds the calling thread longer than this.
inline constexpr std::chrono::milliseconds kTerminalWriteBound{1000};

// A handle of the session behind its own lock.
template <class T>
struct LockedHandle {
  std::mutex mutex;
  std::shared_ptr<T> handle;
};

struct TerminalExitState {
  std::mutex mutex;
  std::optional<std::uint32_t> code;
};

struct TerminalSession {
  std::string session_id;    // trimmed
  std::string workspace_id;  // the workspace that opened it
  ShellKind shell = ShellKind::kBash;
  std::string started_at;  // RFC 3339, "+00:00"
  std::shared_ptr<LockedHandle<PtyMaster>> control = std::make_shared<LockedHandle<PtyMaster>>();  // resize
  std::shared_ptr<LockedHandle<PtyMaster>> writer = std::make_shared<LockedHandle<PtyMaster>>();
  std::shared_ptr<LockedHandle<PtyChild>> killer = std::make_shared<LockedHandle<PtyChild>>();
  std::shared_ptr<TerminalOutputBuffer> output = std::make_shared<TerminalOutputBuffer>();
  // Set while registered and running; cleared by the reader at the end of
  // output, by the waiter at the shell's exit, and by closing.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<TerminalExitState> exit = std::make_shared<TerminalExitState>();
  // Set by closing: a process that left the shell's session may hold the
  // terminal open for ever, and the reader must still end.
  std::shared_ptr<StopEvent> reader_stop = std::make_shared<StopEvent>();
};

// Leading and trailing Unicode white space removed; then 8 to 128 of
// A-Z a-z 0-9 '-' '.' '_'. "terminal_session_id_invalid".
Result<std::string> validate_terminal_session_id(std::string_view text);

// cols 20..400, rows 5..200. "terminal_size_invalid".
Result<PtySize> check_terminal_size(std::uint32_t cols, std::uint32_t rows);

// What opening needs beyond the request; tests point the shells elsewhere.
struct TerminalOpenOptions {
  SystemShellLocations shells;
};

// Starts the shell in the workspace's root, entered through the folder the
// workspace holds, without PWD (the shell takes it from the kernel; the log
// says where the folder is when it is no longer at the root's path), and
// registers the session. The
// duplicate and limit checks run before the shell starts and again at
// insertion; a shell whose session cannot be registered is killed.
//   workspace_not_open, terminal_session_id_invalid, terminal_size_invalid,
//   terminal_session_exists, terminal_session_limit_reached, the errors of
//   resolve_system_shell, terminal_open_failed, terminal_spawn_failed,
//   terminal_reader_failed, terminal_writer_failed.
Result<std::shared_ptr<TerminalSession>> open_terminal_session(TerminalSessionRegistry& registry,
                                                              const WorkspaceSession& workspace,
                                                              std::string_view session_id, ShellKind shell,
                                                              std::uint32_t cols, std::uint32_t rows,
                                                              const TerminalOpenOptions& options = {});

// The registered session of that (validated) id, if it belongs to the
// workspace: terminal_session_id_invalid, terminal_session_not_found,
// terminal_workspace_mismatch.
Result<std::shared_ptr<TerminalSession>> find_terminal_session(TerminalSessionRegistry& registry,
                                                              std::string_view workspace_id,
                                                              std::string_view session_id);

// The session's status with output from `cursor`: {"sessionId", "workspaceId"
// (both as passed), "shell", "startedAt", "active", "exitCode", "output",
// "cursor", "outputTruncated"}.
Result<Json> read_terminal_output(TerminalSessionRegistry& registry, std::string_view workspace_id,
                                  std::string_view session_id, std::uint64_t cursor);

// Input for the shell: 1 to 16,384 bytes of UTF-8 without NUL
// (terminal_input_invalid); the session must be alive (terminal_session_closed);
// terminal_write_failed when the terminal has not taken it within the bound.
Status write_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                              std::string_view session_id, std::string_view data,
                              std::chrono::milliseconds bound = kTerminalWriteBound);

// Resizes, alive or not: terminal_size_invalid, terminal_resize_failed.
Status resize_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                               std::string_view session_id, std::uint32_t cols, std::uint32_t rows);

// Removes a session of `workspace_id` from the registry, clears its alive
// flag, kills its shell's process group and every other process of its
// terminal session, stops its reader and lets go of the terminal, so that a
// process that left the session loses it too: closed true. An id that is not registered: closed false.
//   terminal_session_id_invalid; terminal_workspace_mismatch when the session
//   belongs to another workspace (it stays registered and running).
Result<bool> remove_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                                     std::string_view session_id);

}  // namespace zarim
