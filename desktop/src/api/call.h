#pragma once
// One IPC call as the shell delivers it: name, arguments, the resolver that
// answers it exactly once, and the application handle.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/setup.h"

namespace zarim {

class AsyncRuntime;
class BrowserSessionPort;
class DialogProvider;
class GitExecutable;
class GitUnreadableConfigs;
class LinkOpener;
class MainWindowControl;
class SandboxLauncher;
class UpdaterService;

// Services of the shell that commands reach through the application handle
// rather than through AppState: native dialogs and the like. Tests and the IPC
// driver put scripted ones here.
struct PlatformServices {
  std::shared_ptr<DialogProvider> dialogs;
  std::shared_ptr<MainWindowControl> main_window;  // absent: no main window
  std::shared_ptr<LinkOpener> link_opener;
  std::shared_ptr<UpdaterService> updater;  // the signed self-updater
  // The sandbox launcher contained runs go through; absent: none is usable.
  std::shared_ptr<const SandboxLauncher> sandbox_launcher;
  // The process's git executable slot; absent: each run locates git afresh.
  std::shared_ptr<GitExecutable> git_executable;
  // The process's memory of repository configurations git could not read;
  // absent: none is remembered across commands.
  std::shared_ptr<GitUnreadableConfigs> git_unreadable_configs;
  // The browser-session registry as the browser tools reach it; absent: no
  // session exists and none can start.
  std::shared_ptr<BrowserSessionPort> browser_sessions;
};

// The managed values and shell services a command can reach.
struct AppHandle {
  AppState state;
  std::shared_ptr<InstructionPackageStore> packages;
  std::shared_ptr<PlatformServices> platform;
  std::shared_ptr<AsyncRuntime> runtime;
};

// What the page receives: a resolved JSON value or a rejection (the ApiError
// object, or the shell's text as a JSON string). `json` is compact JSON text
// with members in the order they were written.
struct CallAnswer {
  bool ok = false;
  std::string json;
  // Run when the answer reaches no page: the page that asked was reloaded or
  // closed first. What only the answer would have told the page (a new
  // browser session's id) is undone here, rather than left unlisted.
  std::function<void()> undelivered;
};

// Answers a call exactly once. Later answers are ignored; a resolver dropped
// without an answer rejects with "worker_join_failed", so no call hangs.
class Resolver {
 public:
  using Sink = std::function<void(CallAnswer)>;

  Resolver() = default;
  explicit Resolver(Sink sink);
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(const Json& reply);
  // `undelivered`: see CallAnswer.
  void resolve(const Json& reply, std::function<void()> undelivered);
  void resolve_text(std::string reply_json);  // already serialised reply
  void reject(const ApiError& error);
  void reject_text(std::string_view shell_text);
  // For the one call that is never answered (the restart into an installed
  // update): nothing is sent, now or when the resolver is dropped.
  void leave_unanswered();
  bool answered() const;

 private:
  struct Shared {
    Sink sink;
    std::atomic<bool> answered{false};
  };
  void answer(CallAnswer a);
  std::shared_ptr<Shared> shared_;
};

struct Call {
  std::string name;
  Json args;  // the arguments object; null when none were sent
  Resolver resolver;
  AppHandle app;
};

}  // namespace zarim
