#include "desktop/src/process/own_children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace zarim {

std::vector<UniqueFd> own_unreaped_children(std::optional<pid_t> group) {
  std::vector<UniqueFd> found;
  const pid_t self = ::getpid();
  // Stepped by hand: a step of a range-for throws when a read of /proc
  // fails, and this runs on the way to killing a run.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), last; !ec && it != last; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    UniqueFd stat_fd(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_fd) continue;
    char text[1024];
    const ssize_t n = ::read(stat_fd.get(), text, sizeof text - 1);
    if (n <= 0) continue;
    text[n] = '\0';
    const char* end = std::strrchr(text, ')');  // after the name, which may hold anything
    char state = 0;
    int parent = 0;
    int pgid = 0;
    if (end == nullptr || std::sscanf(end + 1, " %c %d %d", &state, &parent, &pgid) != 3) continue;
    if (parent != self || (group && pgid != *group)) continue;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(name), 0)));
    if (pidfd) found.push_back(std::move(pidfd));
  }
  return found;
}

std::size_t tell_own_children_to_end() {
  std::size_t told = 0;
  for (const UniqueFd& child : own_unreaped_children()) {
    if (::syscall(SYS_pidfd_send_signal, child.get(), SIGTERM, nullptr, 0) == 0) ++told;
  }
  return told;
}

}  // namespace zarim
