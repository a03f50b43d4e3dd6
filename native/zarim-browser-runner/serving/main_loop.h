#pragma once
// The main thread's event loop: GLib's default main context, which GTK and
// WebKitGTK run on too. Posted HostEvents are handled one at a time, never
// re-entered: an event posted while a command pumps the loop waits until the
// handler has returned.

#include <memory>

#include "native/zarim-browser-runner/host/host_state.h"
#include "native/zarim-browser-runner/serving/host_events.h"

namespace zarim::browser_runner {

enum class LoopAction { kContinue, kExit };

// A command is answered into its channel (a gone waiter drops the reply); the
// loop ends after any stop or a "stopped" answer, when the transport has
// ended, and when the parent is lost (which sets `parent_lost`).
LoopAction handle_ui_event(RunnerHostState& host, HostEvent event, bool& parent_lost);

// Installs the queue's wake-up on the default main context, runs the loop
// until the handler ends it, then closes the queue. Must run on the thread
// that owns the default main context.
void run_main_event_loop(RunnerHostState& host, const std::shared_ptr<HostEventQueue>& events, bool& parent_lost);

}  // namespace zarim::browser_runner
