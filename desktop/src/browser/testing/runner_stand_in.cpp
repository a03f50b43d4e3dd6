// Stands in for the browser runner in the launch tests. It records what it
// was started with and what its confinement allows in "$HOME/report", then
// waits to be killed. "--exit-now" makes it exit at once instead. Each
// "--probe-origin <port> <pgid>" asks, from inside the confinement, whether
// that group owns that loopback origin ("origin=" lists the answers), as the
// runner does: through the launcher's origin broker when there is one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/origin_listener/origin_broker.h"
#include "platform/origin_listener/origin_listener.h"

extern char** environ;

namespace {

std::string option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

int errno_of(int result) { return result < 0 ? errno : 0; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-now") == 0) return 7;
  }
  std::string report;
  report += "pid=" + std::to_string(::getpid()) + "\n";
  report += "pgid=" + std::to_string(::getpgid(0)) + "\n";

  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    std::vector<int> numbers;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) numbers.push_back(fd);
    }
    ::closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    for (int fd : numbers) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  report += "fds=" + fds + "\n";

  std::string key;
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(3, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", buffer[i]);
      key += hex;
    }
  }
  report += "key=" + key + "\n";

  char cwd[4096];
  report += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (int i = 1; i < argc; ++i) report += std::string("arg=") + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) report += std::string("env=") + *e + "\n";

  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string outside = option(argc, argv, "--probe-outside");
  const std::string masked = option(argc, argv, "--probe-masked");
  const int outside_fd = ::open((outside + "/written").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  report += "outside_write=" + std::to_string(errno_of(outside_fd)) + "\n";
  const int masked_fd = ::open(masked.c_str(), O_RDONLY);
  report += "masked_read=" + std::to_string(errno_of(masked_fd)) + "\n";
  // Left for the directory's removal: a link out of the sandbox and a subtree.
  ::symlink(outside.c_str(), (home + "/link-out").c_str());
  ::mkdir((home + "/cache").c_str(), 0700);
  const int nested = ::open((home + "/cache/nested").c_str(), O_WRONLY | O_CREAT, 0600);
  report += "home_write=" + std::to_string(errno_of(nested)) + "\n";

  std::string origins;
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::strcmp(argv[i], "--probe-origin") != 0) continue;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    const auto group = static_cast<pid_t>(std::atol(argv[i + 2]));
    static const auto broker = zarim::inherited_origin_broker();
    const bool owned = broker ? broker->owned(port, group) : zarim::origin_listener_owned(port, group);
    origins += (origins.empty() ? "" : ",") + std::string(owned ? "1" : "0");
  }
  report += "origin=" + origins + "\n";

  // A second member of the group, which the group's kill must reach too.
  const pid_t member = ::fork();
  if (member == 0) {
    for (;;) ::pause();
  }
  report += "member=" + std::to_string(member) + "\n";

  const std::string partial = home + "/report.partial";
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || ::write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 2;
  ::close(out);
  if (::rename(partial.c_str(), (home + "/report").c_str()) != 0) return 2;
  for (;;) ::pause();
}
