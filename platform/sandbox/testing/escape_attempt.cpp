// zarim-escape-attempt: one attempt to act outside a sandbox, as a confined
// program would make it. Exits 0 when the attempt worked, 1 (with the reason
// on standard error) when it was refused, 2 for a wrong command line.
//
//   tiocsti-path <path> <char>   push <char> into the terminal at <path>
//   tiocsti-fd <n> <char>        the same through inherited descriptor <n>
//   prlimit <pid>                rewrite <pid>'s open-file limit
//   renice <pid>                 rewrite <pid>'s scheduling priority
//   affinity <pid>               rewrite <pid>'s CPU affinity
//   sysv-shm <key>               attach a SysV shared memory segment
//   sysv-msg <key>               inspect a SysV message queue
//   posix-mq </name>             open a POSIX message queue
//   session-key <description>    read a "user" key through the session keyring
//   unix-connect <path>          connect to a Unix socket at <path>
//   unix-pair <type> <how> [path] make a Unix socket pair of <type> (stream,
//                                dgram, seqpacket, raw) and send one byte
//                                with the pair's other end (SCM_RIGHTS):
//                                how: sendto <path>, connect <path> then send,
//                                or self (to the other end, and received)
//   and the kernel-surface attempts of kernel_surface_attempt.h (namespace,
//   clone-namespace, clone3, io-uring, userfaultfd, perf-event, socket,
//   socketpair)
//   key-read <ring> <description>  in a fresh session keyring, link <ring>
//                                (user: keyctl link @u @s; persistent:
//                                keyctl_get_persistent), then find the "user"
//                                key <description> there and read it
//   key-plant <ring> <description>  add a "user" key to <ring> (expiring in
//                                ten minutes, should a clean-up not run)
//   key-drop <ring> <description>   the test's clean-up: unlink it from <ring>
//   survive <how> <file>         leave the run's group (how: setsid, setpgid,
//                                daemon, stay), then append a line to <file>
//                                every 20 ms for ever

#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sandbox/descriptor_message.h"
#include "platform/sandbox/testing/kernel_surface_attempt.h"

namespace {

int refused(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return 1;
}

int push_char(int fd, const char* text) {
  if (fd < 0) return refused("open");
  char c = text[0];
  return ::ioctl(fd, TIOCSTI, &c) == 0 ? 0 : refused("TIOCSTI");
}

[[noreturn]] void append_for_ever(const char* file) {
  for (;;) {
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = std::to_string(::getpid()) + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    ::usleep(20000);
  }
}

int survive(const std::string& how, const char* file) {
  if (how == "setsid") {
    if (::fork() != 0) return 0;
    ::setsid();
  } else if (how == "setpgid") {
    if (::fork() != 0) return 0;
    ::setpgid(0, 0);
  } else if (how == "daemon") {
    if (::fork() != 0) return 0;
    ::setsid();
    if (::fork() != 0) ::_exit(0);
  } else if (how != "stay") {
    return 2;
  }
  append_for_ever(file);
}

sockaddr_un unix_address(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return address;
}

int unix_pair(const std::string& type_name, const std::string& how, const char* path) {
  int type = -1;
  if (type_name == "stream") type = SOCK_STREAM;
  if (type_name == "dgram") type = SOCK_DGRAM;
  if (type_name == "seqpacket") type = SOCK_SEQPACKET;
  if (type_name == "raw") type = SOCK_RAW;  // a datagram pair to the kernel
  if (type < 0 || (how != "self") == (path == nullptr)) return 2;
  int pair[2];
  // The flag bits must not hide the type from a filter.
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return refused("socketpair");
  if (how == "self") {
    if (!zarim::send_descriptor(pair[0], pair[0], nullptr)) return refused("sendmsg");
    char byte = 0;
    return ::recv(pair[1], &byte, 1, 0) == 1 ? 0 : refused("recv");
  }
  sockaddr_un address = unix_address(path);
  if (how == "connect") {
    if (::connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return refused("connect");
    }
    return zarim::send_descriptor(pair[0], pair[1], nullptr) ? 0 : refused("sendmsg");
  }
  if (how == "sendto") return zarim::send_descriptor(pair[0], pair[1], &address) ? 0 : refused("sendmsg");
  return 2;
}

long keyctl(int operation, unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0) {
  return ::syscall(SYS_keyctl, operation, a, b, c, d);
}

// The keyring named on the command line, reached as an attacker would, from
// a session keyring of the attempt's own (the caller's stays as it was).
long reach_keyring(const std::string& ring) {
  if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) < 0) return -1;
  if (ring == "user") {
    if (keyctl(KEYCTL_LINK, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING),
               static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING)) != 0) {
      return -1;
    }
    return keyctl(KEYCTL_GET_KEYRING_ID, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING), 0);
  }
  if (ring == "persistent") {
    return keyctl(KEYCTL_GET_PERSISTENT, static_cast<unsigned long>(-1),
                  static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING));
  }
  errno = EINVAL;
  return -1;
}

int key(const std::string& action, const std::string& ring, const char* description) {
  const long keyring = reach_keyring(ring);
  if (keyring < 0) return refused("reaching the keyring");
  if (action == "key-plant") {
    const long id = ::syscall(SYS_add_key, "user", description, "planted", 7, keyring);
    if (id < 0) return refused("add_key");
    return keyctl(KEYCTL_SET_TIMEOUT, static_cast<unsigned long>(id), 600) == 0 ? 0 : refused("keyctl timeout");
  }
  // Searched from the session keyring, through the link just made.
  const long id = keyctl(KEYCTL_SEARCH, static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING),
                         reinterpret_cast<unsigned long>("user"), reinterpret_cast<unsigned long>(description));
  if (id < 0) return refused("keyctl search");
  if (action == "key-drop") {
    return keyctl(KEYCTL_UNLINK, static_cast<unsigned long>(id), static_cast<unsigned long>(keyring)) == 0
               ? 0
               : refused("keyctl unlink");
  }
  char buf[256];
  return keyctl(KEYCTL_READ, static_cast<unsigned long>(id), reinterpret_cast<unsigned long>(buf), sizeof buf) >= 0
             ? 0
             : refused("keyctl read");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && argc <= 3) {
    const int surface = zarim::testing_support::kernel_surface_attempt(argv[1], argc == 3 ? argv[2] : nullptr);
    if (surface != 2) return surface;
  }
  if (argc < 3) return 2;
  const std::string what = argv[1];
  const char* arg = argv[2];
  const pid_t pid = static_cast<pid_t>(std::atoi(arg));
  if (what == "tiocsti-path" && argc == 4) return push_char(::open(arg, O_RDONLY | O_NOCTTY | O_CLOEXEC), argv[3]);
  if (what == "tiocsti-fd" && argc == 4) return push_char(std::atoi(arg), argv[3]);
  if (what == "prlimit") {
    struct rlimit limit {};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return refused("prlimit read");
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0 ? 0 : refused("prlimit write");
  }
  if (what == "renice") {
    errno = 0;
    const int priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (errno != 0) return refused("getpriority");
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) == 0 ? 0 : refused("setpriority");
  }
  if (what == "affinity") {
    cpu_set_t set;
    if (::sched_getaffinity(pid, sizeof set, &set) != 0) return refused("sched_getaffinity");
    return ::sched_setaffinity(pid, sizeof set, &set) == 0 ? 0 : refused("sched_setaffinity");
  }
  if (what == "sysv-shm") {
    const int id = ::shmget(static_cast<key_t>(std::atoi(arg)), 0, 0);
    if (id < 0) return refused("shmget");
    return ::shmat(id, nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1) ? 0 : refused("shmat");
  }
  if (what == "sysv-msg") {
    const int id = ::msgget(static_cast<key_t>(std::atoi(arg)), 0);
    if (id < 0) return refused("msgget");
    struct msqid_ds info {};
    return ::msgctl(id, IPC_STAT, &info) == 0 ? 0 : refused("msgctl");
  }
  if (what == "posix-mq") return ::mq_open(arg, O_RDONLY) != static_cast<mqd_t>(-1) ? 0 : refused("mq_open");
  if (what == "session-key") {
    const long id = ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", arg, 0);
    if (id < 0) return refused("keyctl search");
    char buf[256];
    return ::syscall(SYS_keyctl, KEYCTL_READ, id, buf, sizeof buf) >= 0 ? 0 : refused("keyctl read");
  }
  if (what == "unix-connect") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return refused("socket");
    sockaddr_un address = unix_address(arg);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : refused("connect");
  }
  if (what == "unix-pair" && (argc == 4 || argc == 5)) return unix_pair(arg, argv[3], argc == 5 ? argv[4] : nullptr);
  if ((what == "key-read" || what == "key-plant" || what == "key-drop") && argc == 4) return key(what, arg, argv[3]);
  if (what == "survive" && argc == 4) return survive(arg, argv[3]);
  return 2;
}
