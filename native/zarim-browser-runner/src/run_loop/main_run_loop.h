#pragma once
// One turn of the main thread's GLib loop, bounded: every wait on the main
// thread (the first page load, a script result, a snapshot) is a loop of
// these, so the webview keeps loading and delivering callbacks meanwhile and
// the wait notices its own condition within one turn.

#include <chrono>

namespace zarim::runner {

inline constexpr std::chrono::milliseconds kMainLoopSlice{5};

// Dispatches the sources of the default main context that are ready, waiting
// at most `slice` for one to become ready. Main thread only.
void pump_main_run_loop(std::chrono::milliseconds slice = kMainLoopSlice);

}  // namespace zarim::runner
