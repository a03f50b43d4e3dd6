#pragma once
// A restart into an installed update, carried out by the process's own end.
//
// The restart command records the new main executable and asks the session
// to end (the window closes; the driver stops reading). The process then
// ends as it always does (every authority revoked, every run, session and
// worker stopped and waited for, the store's opening joined), and only then
// does the new program replace it, with the process's own arguments.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/src/updates/updater.h"

namespace zarim {

class RestartRequest : public std::enable_shared_from_this<RestartRequest> {
 public:
  // How the session is asked to end; called once per request, on the
  // requesting thread.
  void set_session_ender(std::function<void()> ender);

  // The updater's restarter: records the executable, then asks the session
  // to end. It returns; the call that asked is never answered.
  UpdaterService::Restarter restarter();

  bool requested() const;
  // The executable to replace the process with, once its end has run.
  std::optional<std::filesystem::path> take();

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> executable_;
  std::function<void()> ender_;
};

// Replaces the process with `executable`, passing the process's own
// arguments. When that fails, says why on standard error and ends with 1:
// the process's end has already run, there is nothing to return to.
[[noreturn]] void replace_process_with(const std::filesystem::path& executable);

}  // namespace zarim
