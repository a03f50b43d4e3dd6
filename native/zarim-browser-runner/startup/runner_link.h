#pragma once
// The runner's half of the link up to its hello: the key from the inherited
// pipe, the connection to the application's socket, the bound session, and
// the RunnerHello as frame 1.

#include <cstdint>
#include <variant>

#include "desktop/src/lib/unique_fd.h"
#include "native/browser_link/pipe_session.h"
#include "native/zarim-browser-runner/startup/serve_arguments.h"

namespace zarim::browser_runner {

// Wall-clock milliseconds since the Unix epoch; kHostIoFailed for a clock
// before the epoch or a value that does not fit.
std::variant<std::uint64_t, BrowserErrorCode> runner_clock_ms();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

struct ConnectedRunner {
  UniqueFd socket;
  browser_link::RunnerPipeSession session;
};

// Steps after the arguments: read the key, connect (the key copy is cleansed
// on failure), bind the session, read the clock, hash the own executable, and
// send the hello with a deadline 10 s after that clock reading.
BrowserErrorCode connect_and_send_hello(const ServeArguments& arguments, ConnectedRunner& out);

}  // namespace zarim::browser_runner
