#pragma once
// The runner's transport thread, the only reader and writer of the pipe after
// the hello: it reads and checks each command frame, proves the origin is
// still held by its process group, hands the command to the main thread,
// waits for the answer, proves the origin again and writes the response (and
// a screenshot's binary transfer). Any failure ends it with a code and no
// response; a "stopped" answer ends it with kOk.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <variant>

#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/pipe_session.h"
#include "native/zarim-browser-runner/host/host_state.h"
#include "native/zarim-browser-runner/serving/host_events.h"

namespace zarim::browser_runner {

using RunnerClock = std::function<std::variant<std::uint64_t, BrowserErrorCode>()>;

struct TransportContext {
  std::shared_ptr<HostEventQueue> events;
  UniqueFd socket;
  browser_link::RunnerPipeSession session;
  std::shared_ptr<std::atomic<bool>> stop;  // set when the thread ends
  pid_t origin_pgid = 0;
  OriginCheck origin_owned;                 // default: the process tables
  RunnerClock clock;                        // default: runner_clock_ms
  std::chrono::milliseconds reply_timeout{65000};
};

// The loop; ends the way the thread does (stop flag, TransportEnded, context
// dropped) and returns its code. A body that throws sets `panicked` and ends
// the same way.
BrowserErrorCode transport_loop(TransportContext context, bool* panicked = nullptr);

// What a joined thread left: its code, or that its body threw.
struct ThreadOutcome {
  bool panicked = false;
  BrowserErrorCode code = BrowserErrorCode::kHostIoFailed;
};

// Starts "zarim-browser-authenticated-transport" (the kernel keeps 15 bytes
// of the name); nullopt when the thread cannot be started.
std::optional<std::thread> spawn_transport_thread(TransportContext context,
                                                  std::shared_ptr<ThreadOutcome> outcome);

void set_current_thread_name(const char* name);

}  // namespace zarim::browser_runner
