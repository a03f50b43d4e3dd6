#include "desktop/tools/ipc_driver/exit_signals.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace zarim {
namespace {

constexpr std::array kExitSignals = {SIGTERM, SIGINT, SIGHUP};

// The handler's only way to its event; one ExitSignals lives at a time.
std::atomic<const StopEvent*> handler_target{nullptr};

void set_action(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kExitSignals) ::sigaction(signal_number, &action, nullptr);
}

// The first of them begins the exit; from then on any of them ends the
// process at once, however long the exit waits.
void on_exit_signal(int) {
  const int saved = errno;
  set_action(SIG_DFL, 0);
  if (const StopEvent* target = handler_target.load(std::memory_order_acquire)) target->set();
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals() {
  if (!received_.valid()) return;
  const StopEvent* none = nullptr;
  if (!handler_target.compare_exchange_strong(none, &received_)) return;
  // The handler puts the default actions back: another of the signals ends
  // the process even before the loop has seen the first one.
  set_action(&on_exit_signal, SA_RESTART);
  installed_ = true;
}

ExitSignals::~ExitSignals() {
  if (!installed_) return;
  restore_defaults();
  handler_target.store(nullptr, std::memory_order_release);
}

void ExitSignals::restore_defaults() const { set_action(SIG_DFL, 0); }

}  // namespace zarim
