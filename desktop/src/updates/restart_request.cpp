/*
 * Keeps a requested restart until it is taken: the restarter stores the path and asks the session
 * to end, take() hands the path out once, and replace_process_with() runs it. One mutex guards the
 * path and the ender.
 */
#include "desktop/src/updates/restart_request.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "desktop/src/updates/program_install.h"

namespace zarim {

void RestartRequest::set_session_ender(std::function<void()> ender) {
  std::lock_guard lock(mutex_);
  ender_ = std::move(ender);
}

UpdaterService::Restarter RestartRequest::restarter() {
  // The weak reference keeps a stored callback from prolonging this object's life; afterwards the
  // callback does nothing.
  return [weak = weak_from_this()](const std::filesystem::path& executable) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> ender;
    {
      std::lock_guard lock(self->mutex_);
      self->executable_ = executable;
      ender = self->ender_;
    }
    // Runs on a copy outside the lock, so the ender may call requested() or take() without
    // deadlock.
    if (ender) ender();
  };
}

bool RestartRequest::requested() const {
  std::lock_guard lock(mutex_);
  return executable_.has_value();
}

std::optional<std::filesystem::path> RestartRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(executable_, std::nullopt);
}

void replace_process_with(const std::filesystem::path& executable) {
  const int error = exec_program(executable);
  std::fprintf(stderr, "zarim-code: could not restart into %s: %s\n", executable.c_str(), std::strerror(error));
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace zarim
