#pragma once
// The application's side of zarim-sandbox-exec: where the launcher is, whether
// it may be trusted, and the command line of one sandboxed launch.
//
// A launch, as the contained runner and the browser-runner launch do it:
//   1. check() must be true;
//   2. make a close-on-exec pipe; spawn argv(command, N) with the pipe's write
//      end placed at descriptor N by the spawn's own actions (dup2), in a new
//      session (POSIX_SPAWN_SETSID: its process group is its pid), with the
//      environment and other descriptors the program needs (each named in
//      the command's kept_fds); close the write end in the parent at once;
//   3. read_launch_report on the read end: nullopt means the program is now
//      running; a text means nothing ran, the launcher has exited with
//      kLaunchFailedStatus (reap_launch it), and the text follows
//      "Unable to start process: ".
// The launcher's pid stands for the run: its wait status is the program's,
// and SIGKILL to its process group ends the whole run. A run in a PID
// namespace (every launch but the browser runner's) has a second child of
// the caller in that group, the run's init (run_init.h): reap_launch reaps
// both. A run executed in place may have a broker (origin_broker.h) in its
// group: a child of the program, which ends with it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sandbox/launcher_options.h"

namespace zarim {

struct SandboxedCommand {
  std::string profile;             // from sandbox_profile.h
  std::vector<std::string> masks;  // absolute paths to hide (missing ones are skipped)
  bool no_network = false;
  bool in_place = false;           // the browser-runner launch alone (launcher_options.h)
  std::string program;             // absolute
  std::vector<std::string> arguments;
  std::vector<LauncherOptions::Exposed> exposed;  // reachable, read-only, inside a mask
  std::optional<pid_t> origin_broker_group;  // with in_place
  std::optional<std::string> nested_display_tmp;  // launcher_options.h
  // Reading and executing limited to these (and the system's read-only set),
  // when either is non-empty; the program's data limit (launcher_options.h).
  std::vector<std::string> readable;
  std::vector<std::string> executable;
  std::optional<std::uint64_t> memory_limit;
  // The user's private places (--mask-own): made when missing, masked when
  // the user's own.
  std::vector<std::string> own_masks;
  // Descriptors the spawn places for the program (launcher_options.h): every
  // other one stops at the launcher.
  std::vector<int> kept_fds;
  // The path of the folder the launcher is spawned in (--cwd), as the caller
  // found it from the descriptor it enters it through.
  std::optional<std::string> cwd;
  // Folders this program made for the run (--made, launcher_options.h): its
  // execution folder, a computer task's scratch folder.
  std::vector<std::string> made;
};

class SandboxLauncher {
 public:
  static constexpr const char* kFileName = "zarim-sandbox-exec";

  // A launcher at `path` that must be owned by root.
  explicit SandboxLauncher(std::filesystem::path path);
  // The launcher beside this program's own executable; nullopt when the
  // executable's path cannot be read.
  static std::optional<SandboxLauncher> beside_executable();
  // Tests that run without root name the owner they expect.
  static SandboxLauncher for_testing(std::filesystem::path path, uid_t expected_owner);

  SandboxLauncher(const SandboxLauncher& other);
  SandboxLauncher& operator=(const SandboxLauncher&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // True when the file, examined without following a final link, is a regular
  // file with an execute bit, owned by the expected user, neither group- nor
  // other-writable, and executable for the effective ids; and the launcher,
  // run once per object with a probe profile, applied every rule and exited 0.
  // The file checks run on every call; the probe's answer is kept.
  bool check() const;
  bool file_checks_pass() const;

  // The launcher's argv (argv[0] is the launcher's path) for one launch that
  // reports failures on descriptor `status_fd`.
  std::vector<std::string> argv(const SandboxedCommand& command, int status_fd) const;

 private:
  SandboxLauncher(std::filesystem::path path, uid_t expected_owner);
  bool probe() const;

  std::filesystem::path path_;
  uid_t expected_owner_;
  mutable std::mutex probe_mutex_;
  mutable std::optional<bool> probe_result_;
};

// Waits for the launcher `pid` and then for every other child of the caller
// in its process group; the launcher's wait status, nullopt when waiting for
// it failed. The run has ended when this returns.
std::optional<int> reap_launch(pid_t pid);

// Reads the read end of a launch's status pipe until end of file (retrying
// interruptions). nullopt when nothing was written: the program was executed.
// Otherwise the reason, as text to follow "Unable to start process: ".
std::optional<std::string> read_launch_report(int fd);

}  // namespace zarim
