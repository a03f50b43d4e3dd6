// zarim-sandbox-exec: applies a sandbox profile to itself, then executes the
// program in place. See launcher_options.h for the command line, confinement.h
// for the rules and launch_report.h for how a failure is reported.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox/confinement.h"
#include "platform/sandbox/launch_report.h"
#include "platform/sandbox/launcher_options.h"

extern char** environ;

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(std::optional<int> status_fd, int error_number, std::string_view step) {
  std::string record = zarim::format_launch_failure(error_number, step);
  if (status_fd) {
    write_all(*status_fd, record);
  } else {
    write_all(2, "zarim-sandbox-exec: " + zarim::describe_launch_failure(record) + "\n");
  }
  ::_exit(zarim::kLaunchFailedStatus);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<int> status_fd = zarim::find_status_fd(args);
  // The report descriptor must not outlive a successful exec.
  if (status_fd && ::fcntl(*status_fd, F_SETFD, FD_CLOEXEC) != 0) {
    fail(std::nullopt, errno, "using the status descriptor");
  }
  auto options = zarim::parse_launcher_arguments(args);
  if (!options.ok()) fail(status_fd, EINVAL, options.error().message);
  if (auto failure = zarim::confine_process(*options)) fail(status_fd, failure->error_number, failure->step);
  if (options->probe) return 0;

  std::vector<char*> child_argv;
  child_argv.push_back(options->program.data());
  for (auto& a : options->arguments) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  ::execve(options->program.c_str(), child_argv.data(), environ);
  fail(status_fd, errno, "");
}
