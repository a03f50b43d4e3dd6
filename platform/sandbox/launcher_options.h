#pragma once
// The command line of zarim-sandbox-exec:
//
//   zarim-sandbox-exec -p <profile> [--mask <path>]… [--no-network]
//                      [--no-landlock] [--status-fd <n>] -- <program> <args…>
//   zarim-sandbox-exec -p <profile> [same options] --probe
//
// Options come in any order after -p; each but --mask at most once. The
// profile is one of the shapes in sandbox_profile.h. The program must be an
// absolute path, run with `program` as its argv[0]. --probe applies every rule
// and exits 0 instead.
//
// Nothing in the run has a controlling terminal: the launcher leads a session
// of its own (it calls setsid unless it already leads one), or, made a
// process-group leader in its caller's session (a shell's job), gives up the
// caller's terminal. A session leader that still has one runs nothing. A run in
// a PID namespace is started as run_init.h describes; with --no-landlock the
// program is executed in place (same pid, same process group).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "platform/sandbox/sandbox_profile.h"

namespace zarim {

struct LauncherOptions {
  SandboxRules rules;
  // Paths hidden from the program: a directory under an empty read-only
  // tmpfs, anything else under an empty read-only file. A writable subpath
  // inside a mask stays reachable.
  std::vector<std::string> masks;
  bool no_network = false;   // an empty network namespace (no interfaces up)
  // For a program that inspects processes outside its run (the browser
  // runner's origin check): no Landlock and no PID namespace; the program is
  // executed in place.
  bool no_landlock = false;
  bool probe = false;
  std::optional<int> status_fd;  // where a failure is reported (launch_report.h)
  std::string program;
  std::vector<std::string> arguments;  // after the program

  bool pid_namespace() const { return !no_landlock; }
};

// The arguments after argv[0]. Fails with "launcher_usage" and a reason.
Result<LauncherOptions> parse_launcher_arguments(std::span<const std::string_view> args);

}  // namespace zarim

namespace zarim {

// The --status-fd number among the options (before "--"), found even when the
// rest of the command line is wrong, so that the failure can be reported.
std::optional<int> find_status_fd(std::span<const std::string_view> args);

}  // namespace zarim
