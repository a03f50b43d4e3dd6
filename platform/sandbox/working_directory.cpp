#include "platform/sandbox/working_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/sandbox/launcher_options.h"
#include "platform/sandbox/open_without_links.h"

namespace zarim {

namespace {

std::optional<ConfinementFailure> refusal(std::string step, int error_number) {
  return ConfinementFailure{error_number == 0 ? EPERM : error_number, std::move(step)};
}

}  // namespace

std::optional<ConfinementFailure> WorkingDirectory::hold(const std::optional<std::string>& named) {
  held_.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!held_ || ::fstat(held_.get(), &st) != 0) return refusal("holding the working directory", errno);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (named) {
    path_ = *named;
  } else {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() >= (1U << 20)) return refusal("reading the working directory", errno);
      buf.resize(buf.size() * 2);
    }
    path_ = buf.data();
  }
  if (!is_plain_absolute_path(path_)) {
    return refusal("the working directory " + path_ + " is not a plain absolute path", EINVAL);
  }
  // The path is where the folder is put back and what the run is told: it
  // must name this folder, not one a link or a rename put there since.
  UniqueFd walked = open_without_links(path_, O_DIRECTORY);
  if (!walked && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    return refusal("opening the working directory " + path_, errno);
  }
  if (!walked || !is(walked.get())) {
    return refusal("the working directory " + path_ +
                      " is no longer the folder that was checked (it was moved, or a link or another folder stands "
                      "at its name now); nothing was started",
                  ENOENT);
  }
  return std::nullopt;
}

std::optional<ConfinementFailure> WorkingDirectory::reopen() {
  // Entering the namespace moved this process's working directory onto the
  // namespace's copy of its mount; the descriptor held before still names
  // the caller's.
  UniqueFd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here) return refusal("holding the working directory " + path_ + " in the run's namespace", errno);
  if (!is(here.get())) return refusal("the working directory " + path_ + " changed while the run was made", EBUSY);
  held_ = std::move(here);
  return std::nullopt;
}

int WorkingDirectory::duplicate() const { return ::fcntl(held_.get(), F_DUPFD_CLOEXEC, 3); }

bool WorkingDirectory::is(int handle) const {
  struct stat st {};
  return ::fstat(handle, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

std::optional<ConfinementFailure> WorkingDirectory::enter(int attached_copy) const {
  if (attached_copy >= 0) {
    // Its name may lead elsewhere by now: the mount goes with the folder.
    if (!is(attached_copy)) return refusal("the copy of the working directory " + path_ + " is another folder", EBUSY);
    if (::fchdir(attached_copy) != 0) return refusal("entering the working directory " + path_, errno);
    return std::nullopt;
  }
  // Not put back: the run's view shows it at its path or not at all (a mask
  // over it). The held descriptor would show it under a mask, so the path is
  // walked, and must lead to the folder itself.
  UniqueFd walked = open_without_links(path_, O_DIRECTORY);
  if (!walked || !is(walked.get())) {
    return refusal("entering the working directory " + path_ +
                      ": the run's view does not show there the folder that was checked (it was moved or replaced, "
                      "or is hidden); nothing was started",
                  ENOENT);
  }
  if (::fchdir(walked.get()) != 0) return refusal("entering the working directory " + path_, errno);
  return std::nullopt;
}

}  // namespace zarim
