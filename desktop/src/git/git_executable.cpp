/*
 * Finds the git program, decides whether its path is acceptable, and asks that program for the
 * folder of its helper programs. A resolution goes from the locator through the answer check into
 * slot_, and exec_path() starts nothing until that slot is filled. One mutex guards slot_ and
 * exec_path_, but it is not held while the locator or the child process runs, so two threads may
 * do the same work at once and the first to store its value wins.
 */
#include "desktop/src/git/git_executable.h"

#include <stdlib.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/src/lib/exit_fence.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim {

namespace {

ApiError unavailable(std::string message) {
  return new_api_error("git_unavailable", std::move(message));
}

}  // namespace

GitLocator system_git_locator() {
  // The newline mimics a program's printed line. The answer gets no shortcut: it is trimmed,
  // resolved and checked like that of any other locator.
  return [] { return Result<GitLocatorAnswer>(GitLocatorAnswer{0, "/usr/bin/git\n"}); };
}

GitExecutable::GitExecutable(GitLocator locate) : locate_(std::move(locate)) {}

std::shared_ptr<GitExecutable> GitExecutable::preset(std::filesystem::path program,
                                                    std::optional<std::filesystem::path> exec_path) {
  // The default locator is constructed here but not reached, since resolve() returns the filled
  // slot first. preset_ makes exec_path() return the given folder, or none, without starting the
  // program.
  auto executable = std::make_shared<GitExecutable>();
  executable->slot_ = std::move(program);
  executable->preset_ = true;
  executable->exec_path_ = std::move(exec_path);
  return executable;
}

std::optional<std::filesystem::path> check_git_exec_path_answer(std::string_view output) {
  if (output.empty() || output.size() > kMaxGitLocatorOutput || !is_valid_utf8(output)) return std::nullopt;
  const std::string text(trim_unicode_white_space(output));
  // The explicit length of 3 keeps the NUL in the set of refused characters; a NUL inside the text
  // would end the path early at c_str().
  if (text.empty() || text.front() != '/' || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(text.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  struct stat st {};
  // The mask 022 picks the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves
  // 020 and is refused. realpath has already followed links, so lstat sees the folder itself.
  if (::lstat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(resolved.get());
}

namespace {

// `git --exec-path`: prints a compiled-in folder and reads nothing (no
// repository, no configuration: the environment is empty but for PATH, and it
// runs in the root folder).
std::optional<std::string> ask_exec_path(const std::filesystem::path& git) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(out[0]), write_end(out[1]);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps the
  // pipe only as its standard output.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::string program = git.string();
  std::string option = "--exec-path";
  std::string path_entry = "PATH=/usr/bin:/bin";
  char* argv[] = {program.data(), option.data(), nullptr};
  char* envp[] = {path_entry.data(), nullptr};
  pid_t pid = -1;
  // No child once the program's end has swept them up (see the runner's).
  if (rc == 0) { const ExitFence::Pass gate = pass_exit_fence(); }
  if (rc == 0) rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
  if (rc == 0) after_child_started([pid] { ::kill(pid, SIGKILL); });
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read() would not report end of file
  // once the child has exited.
  write_end.reset();
  if (rc != 0) return std::nullopt;
  std::string output;
  char buffer[1024];
  // Reading stops once past the limit: at most 4096 + 1024 = 5120 bytes are held, and an output
  // over 4096 is then refused by check_git_exec_path_answer.
  while (output.size() <= kMaxGitLocatorOutput) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  // Closed before the wait, so that a child still printing meets a broken pipe instead of blocking
  // on a full one and keeping waitpid from returning.
  read_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::filesystem::path> GitExecutable::exec_path() {
  std::optional<std::filesystem::path> git;
  {
    std::lock_guard lock(mutex_);
    if (exec_path_ || preset_ || !slot_) return exec_path_;
    git = slot_;
  }
  auto answer = ask_exec_path(*git);
  auto checked = answer ? check_git_exec_path_answer(*answer) : std::nullopt;
  std::lock_guard lock(mutex_);
  // A refused answer leaves exec_path_ empty, so the next call starts git again; a folder stored
  // meanwhile by another thread is kept and returned.
  if (!exec_path_) exec_path_ = checked;
  return exec_path_;
}

std::optional<std::filesystem::path> GitExecutable::stored() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

Result<std::filesystem::path> check_git_locator_answer(const GitLocatorAnswer& answer) {
  // An absent exit code compares unequal to 0, so a locator ended by a signal is refused here too.
  if (answer.exit_code != 0 || answer.output.empty() || answer.output.size() > kMaxGitLocatorOutput) {
    return unavailable("Apple developer tools did not provide a bounded macOS Git executable.");
  }
  if (!is_valid_utf8(answer.output)) {
    return unavailable("Apple developer tools returned an invalid macOS Git path.");
  }
  const std::string text(trim_unicode_white_space(answer.output));
  if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
    return unavailable("Apple developer tools returned an invalid macOS Git path.");
  }
  if (text.front() != '/') {
    return unavailable("Apple developer tools returned a non-absolute macOS Git path.");
  }
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(text.c_str(), nullptr), &free);
  if (!resolved) return unavailable("The macOS Git executable could not be resolved.");
  struct stat st {};
  if (::lstat(resolved.get(), &st) != 0) {
    return unavailable("The macOS Git executable could not be inspected.");
  }
  // These conditions apply to the target of any link. Mode 0755 passes, 0775 fails because 0775 &
  // 022 is 020, and 0644 fails for want of an execute bit.
  const bool sound = S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
                     (st.st_mode & 0111) != 0 && st.st_size >= 1 &&
                     static_cast<std::uintmax_t>(st.st_size) <= kMaxGitExecutableBytes;
  if (!sound) {
    return unavailable("The macOS Git executable failed its native ownership and permission checks.");
  }
  return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path> GitExecutable::resolve() {
  if (auto path = stored()) return *path;
  // An empty locator counts as a failed one. The locator's own error is dropped in favour of the
  // fixed message below.
  auto answer = locate_ ? locate_() : Result<GitLocatorAnswer>(unavailable(""));
  if (!answer.ok()) {
    return unavailable("Apple developer tools could not resolve the macOS Git executable.");
  }
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path path, check_git_locator_answer(*answer));
  std::lock_guard lock(mutex_);
  if (!slot_) slot_ = path;  // a concurrent first resolution may have won
  return path;
}

}  // namespace zarim
