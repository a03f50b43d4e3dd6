#pragma once
// Test support: reading /proc, and other folders that change while they are
// read, without throwing. Processes end at any moment of a read: the
// library's streams throw on the read's ESRCH, and a directory iterator's
// step throws on any failed read, which in a test that holds a thread ends
// the whole test binary instead of failing one check. Header-only.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <cstdlib>
#include <vector>

namespace zarim::testing {

// A file read whole; what was read when it could not be read further (its
// process ended meanwhile), empty when it could not be opened.
inline std::string proc_text(const std::string& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The names in `folder` but "." and ".."; those read before a failed read
// (the folder's process ended meanwhile), none when it could not be opened.
inline std::vector<std::string> directory_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// The state letter of a /proc stat file ('R', 'S', 'Z', ...); 0 when it
// could not be read.
inline char stat_state(const std::string& stat_file) {
  const std::string text = proc_text(stat_file);
  const auto end = text.rfind(')');  // after the command name, which may hold anything
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : 0;
}

// Whether process `pid` has made its exit: its first thread is gone (a
// zombie) even while another of its threads still waits in the kernel.
inline bool process_exited(pid_t pid) {
  const char state = stat_state("/proc/" + std::to_string(pid) + "/stat");
  return state == 0 || state == 'Z' || state == 'X';
}

// Whether thread `tid` of this process is asleep in the kernel now.
inline bool thread_asleep(pid_t tid) { return stat_state("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S'; }

// The parent of process `pid`; 0 when it could not be read.
inline pid_t parent_of(pid_t pid) {
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto end = text.rfind(')');
  if (end == std::string::npos || end + 4 >= text.size()) return 0;
  return static_cast<pid_t>(std::atol(text.c_str() + end + 4));
}

// The processes /proc lists now.
inline std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  for (const std::string& name : directory_names("/proc")) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return ids;
}

}  // namespace zarim::testing
