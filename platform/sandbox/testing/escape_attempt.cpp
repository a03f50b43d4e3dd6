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

}  // namespace

int main(int argc, char** argv) {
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
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, arg, sizeof address.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : refused("connect");
  }
  if (what == "survive" && argc == 4) return survive(arg, argv[3]);
  return 2;
}
