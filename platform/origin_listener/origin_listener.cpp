#include "platform/origin_listener/origin_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

namespace {

// These bound the work of one check; entries beyond them are not examined and so cannot make the
// answer true.
constexpr std::size_t kMaxMembers = 4096;
constexpr std::size_t kMaxDescriptors = 16384;
constexpr int kTcpListen = 10;  // TCP_LISTEN in the kernel's state numbering

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A pid can be reused once its process has ended; the start time tells the two processes apart,
// and the group shows a move to another one. Equality compares all three.
struct ProcessIdentity {
  pid_t pid = 0;
  pid_t process_group = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
  bool operator==(const ProcessIdentity&) const = default;
};

template <class T>
bool parse_number(std::string_view text, T& out) {
  // The whole text must be the number: "12a", an empty text and a value out of T's range all fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Reads a small /proc file whole; nullopt on any failure.
std::optional<std::string> read_small_file(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(1024, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

// pid, process group and start time from /proc/<pid>/stat. The command name
// may hold blanks and parentheses: fields are counted after its last ")".
std::optional<ProcessIdentity> read_process_identity(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto text = read_small_file(AT_FDCWD, path.c_str());
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Fields after the name: 3 state, 4 ppid, 5 pgrp, ... 22 starttime.
  std::vector<std::string_view> fields;
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  ProcessIdentity identity;
  identity.pid = pid;
  // The list begins at field 3, so field n sits at index n - 3: the group (5) at index 2 and the
  // start time (22) at index 19, which is why 20 fields are needed.
  if (fields.size() < 20 || !parse_number(fields[2], identity.process_group) ||
      !parse_number(fields[19], identity.start_time)) {
    return std::nullopt;
  }
  return identity;
}

// The group's members as /proc lists them, at most kMaxMembers, each still in
// the group by getpgid.
std::vector<pid_t> group_members(pid_t process_group) {
  std::vector<pid_t> members;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    // Entries such as "self" or "meminfo" do not parse as numbers, which leaves the process
    // folders.
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    const auto identity = read_process_identity(pid);
    if (!identity || identity->process_group != process_group) continue;
    members.push_back(pid);
    if (members.size() == kMaxMembers) break;
  }
  // The scan takes time, so membership is asked again at its end. For a process that has gone
  // getpgid gives -1, which never equals the positive group the caller passes.
  std::erase_if(members, [&](pid_t pid) { return ::getpgid(pid) != process_group; });
  return members;
}

struct Listener {
  std::uint32_t inode = 0;
  uid_t owner = 0;
};

// The IPv4 TCP sockets listening on exactly 127.0.0.1:<port>.
std::vector<Listener> loopback_listeners(std::uint16_t port) {
  std::vector<Listener> inodes;
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return inodes;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns every matching socket instead of a single one.
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // The field is a mask with one bit per state: 1u << 10 selects listening sockets alone.
  query.request.idiag_states = 1u << kTcpListen;
  // The zeroed nl_pid is the kernel's own netlink address.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return inodes;
  }
  // The alignment lets message headers be read in place. A dump may span several datagrams, so
  // receiving goes on until NLMSG_DONE.
  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    const ssize_t n = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A dump that breaks off yields an empty list, not the part gathered so far; the list is
    // returned filled only once it is complete.
    if (n <= 0) return {};
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return inodes;
      if (h->nlmsg_type == NLMSG_ERROR) return {};
      // The length is checked before the cast below, so that no field is read past the end of a
      // short message.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (message->idiag_family == AF_INET && message->idiag_state == kTcpListen &&
          ntohs(message->id.idiag_sport) == port &&
          message->id.idiag_src[0] == htonl(INADDR_LOOPBACK)) {
        inodes.push_back({message->idiag_inode, static_cast<uid_t>(message->idiag_uid)});
      }
    }
  }
}

// The member's socket descriptors, in descriptor order, with their inodes.
std::vector<std::pair<int, std::uint32_t>> socket_descriptors(pid_t pid) {
  std::vector<std::pair<int, std::uint32_t>> sockets;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return sockets;
  std::vector<int> descriptors;
  while (const dirent* entry = ::readdir(dir.get())) {
    int fd = -1;
    if (!parse_number(std::string_view(entry->d_name), fd) || fd < 0) continue;
    descriptors.push_back(fd);
    if (descriptors.size() == kMaxDescriptors) break;
  }
  // readdir promises no order; sorting fixes which socket is examined first, and the first one
  // that qualifies decides for its process.
  std::sort(descriptors.begin(), descriptors.end());
  const int dir_fd = ::dirfd(dir.get());
  for (const int fd : descriptors) {
    char target[64];
    // readlinkat adds no terminator, so the text's length comes from n. A descriptor closed since
    // the listing fails here and is skipped.
    const ssize_t n = ::readlinkat(dir_fd, std::to_string(fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    std::uint32_t inode = 0;
    // For "socket:[4711]" the prefix takes 8 of 13 characters, so substr(8, 4) leaves "4711".
    if (parse_number(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode)) {
      sockets.emplace_back(fd, inode);
    }
  }
  return sockets;
}

// Through the system calls themselves: this glibc's <sys/pidfd.h> declares
// them without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int duplicate_from(int pidfd, int fd) { return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)); }

// SO_REUSEPORT of the member's descriptor, through a duplicate of it. Where
// taking the duplicate is refused (Yama's ptrace_scope 1 and above allow it
// for descendants only) and the socket is ours by user, by whether a socket of
// ours can join it. nullopt when neither answers.
std::optional<bool> reuse_port_of(int pidfd, int fd, std::uint16_t port, const Listener& listener) {
  UniqueFd duplicate(duplicate_from(pidfd, fd));
  if (!duplicate) {
    // Linux lets sockets share a port through SO_REUSEPORT only under the same effective user, so
    // a failed probe would say nothing about another user's socket.
    if ((errno != EPERM && errno != EACCES) || listener.owner != ::geteuid()) return std::nullopt;
    return loopback_port_shareable(port);
  }
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(duplicate.get(), SOL_SOCKET, SO_REUSEPORT, &value, &length) != 0) return std::nullopt;
  return value != 0;
}

}  // namespace

// Tries to bind a second socket with SO_REUSEPORT to the port. A free port also gives true, so the
// result describes a listener only when the caller already knows there is one. EADDRINUSE gives
// false, and any other error leaves the question open. The probe is closed on return.
std::optional<bool> loopback_port_shareable(std::uint16_t port) {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  const int one = 1;
  if (::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listening, it takes no connection while it exists.
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno == EADDRINUSE) return false;
  return std::nullopt;
}

bool origin_listener_owned(std::uint16_t port, pid_t process_group) {
  if (port == 0 || process_group <= 0) return false;
  const std::vector<pid_t> members = group_members(process_group);
  if (members.empty()) return false;
  const std::vector<Listener> listeners = loopback_listeners(port);
  if (listeners.empty()) return false;
  for (const pid_t pid : members) {
    // Read before the pidfd is opened: if the later reading is equal, the pid named one process
    // throughout, and the pidfd and the descriptor list both belong to it.
    const auto first = read_process_identity(pid);
    if (!first || first->process_group != process_group) continue;
    UniqueFd pidfd(open_pidfd(pid));
    if (!pidfd) continue;
    for (const auto& [fd, inode] : socket_descriptors(pid)) {
      const auto listener = std::find_if(listeners.begin(), listeners.end(),
                                         [inode = inode](const Listener& l) { return l.inode == inode; });
      if (listener == listeners.end()) continue;
      const auto reuse_port = reuse_port_of(pidfd.get(), fd, port, *listener);
      // An unknown setting counts like a shared port: where another socket can join, holding this
      // one does not prove who receives a connection. Another descriptor may still qualify, so the
      // loop goes on.
      if (!reuse_port || *reuse_port) continue;
      // The first qualifying socket decides for this member: still the same process?
      const auto second = read_process_identity(pid);
      if (second && *second == *first) return true;
      // A changed identity puts everything read about this pid in doubt, so its remaining
      // descriptors are dropped and the next member is tried.
      break;
    }
  }
  return false;
}

}  // namespace zarim
