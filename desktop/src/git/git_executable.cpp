#include "desktop/src/git/git_executable.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

ApiError unavailable(std::string message) {
  return new_api_error("git_unavailable", std::move(message));
}

}  // namespace

GitLocator system_git_locator() {
  return [] { return Result<GitLocatorAnswer>(GitLocatorAnswer{0, "/usr/bin/git\n"}); };
}

GitExecutable::GitExecutable(GitLocator locate) : locate_(std::move(locate)) {}

std::shared_ptr<GitExecutable> GitExecutable::preset(std::filesystem::path program) {
  auto executable = std::make_shared<GitExecutable>();
  executable->slot_ = std::move(program);
  return executable;
}

std::optional<std::filesystem::path> GitExecutable::stored() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

Result<std::filesystem::path> check_git_locator_answer(const GitLocatorAnswer& answer) {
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
