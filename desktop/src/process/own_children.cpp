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

namespace {

struct Listed {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process /proc lists now, with its parent and process group.
std::vector<Listed> listed_processes() {
  std::vector<Listed> found;
  // Stepped by hand: a step of a range-for throws when a read of /proc
  // fails, and this runs on the way to killing a run.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), last; !ec && it != last; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    UniqueFd stat_fd(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_fd) continue;
    char text[1024];
    const ssize_t n = ::read(stat_fd.get(), text, sizeof text - 1);
    if (n <= 0) continue;
    text[n] = '\0';
    const char* end = std::strrchr(text, ')');  // after the name, which may hold anything
    char state = 0;
    int parent = 0;
    int group = 0;
    if (end == nullptr || std::sscanf(end + 1, " %c %d %d", &state, &parent, &group) != 3) continue;
    found.push_back({static_cast<pid_t>(std::stol(name)), parent, group});
  }
  return found;
}

UniqueFd pidfd_of(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

}  // namespace

std::vector<UniqueFd> own_unreaped_children(std::optional<pid_t> group) {
  std::vector<UniqueFd> found;
  const pid_t self = ::getpid();
  for (const Listed& p : listed_processes()) {
    if (p.parent != self || (group && p.group != *group)) continue;
    if (UniqueFd pidfd = pidfd_of(p.pid)) found.push_back(std::move(pidfd));
  }
  return found;
}

std::size_t end_own_descendants() {
  const std::vector<Listed> listed = listed_processes();
  std::vector<pid_t> descendants{::getpid()};
  for (std::size_t i = 0; i < descendants.size(); ++i) {
    for (const Listed& p : listed) {
      if (p.parent == descendants[i]) descendants.push_back(p.pid);
    }
  }
  // Each held before any is killed: a process killed first cannot have its
  // children handed to another parent before they are found.
  std::vector<UniqueFd> held;
  for (std::size_t i = 1; i < descendants.size(); ++i) {
    if (UniqueFd pidfd = pidfd_of(descendants[i])) held.push_back(std::move(pidfd));
  }
  std::size_t ended = 0;
  for (const UniqueFd& process : held) {
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0) ++ended;
  }
  return ended;
}

}  // namespace zarim
