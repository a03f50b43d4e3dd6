#pragma once
// A small bounded process runner: one program with fixed arguments, no shell,
// a given environment only, standard input from /dev/null, both output
// streams captured up to a byte bound, and a deadline after which the whole
// process group is killed. Blocks the calling thread: run it on a blocking
// worker.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

struct BoundedProcessSpec {
  std::filesystem::path program;        // absolute; never looked up in PATH
  std::vector<std::string> arguments;   // without the program name
  std::filesystem::path working_directory;
  std::vector<std::string> environment; // "NAME=value" entries; nothing else is inherited
  std::chrono::milliseconds timeout{8000};
  std::size_t max_output_bytes = 65536;  // per stream
};

struct BoundedProcessOutcome {
  std::string standard_output;
  std::string standard_error;
  bool output_truncated = false;  // bytes beyond the bound were read and dropped
  bool error_truncated = false;
  // The exit status when the program exited normally; absent when it was
  // killed (by us at the deadline, or by a signal of its own).
  std::optional<int> exit_status;
  bool timed_out = false;
  std::chrono::milliseconds duration{0};
};

// Starts the program in a new process group of its own, with default signal
// dispositions and an empty signal mask. Output beyond the bound is drained
// and dropped so the program never blocks on a full pipe. At the deadline the
// process group is killed with SIGKILL and the program reaped.
//   "io_error" when the pipes cannot be made or the program cannot be started.
Result<BoundedProcessOutcome> run_bounded_process(const BoundedProcessSpec& spec);

}  // namespace zarim
