#include "platform/sandbox/owner_witness.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sandbox/descriptor_message.h"

namespace zarim {

namespace {

// The answer: the owner, or the errno of fstat.
struct Answer {
  int error;
  uid_t owner;
};

[[noreturn]] void answer_until_closed(int socket) {
  for (;;) {
    errno = 0;
    const int fd = receive_descriptor(socket);
    if (fd < 0) {
      if (errno == EINTR) continue;
      ::_exit(0);  // the launcher's end closed, or it sent no descriptor
    }
    struct stat st {};
    const Answer answer = ::fstat(fd, &st) == 0 ? Answer{0, st.st_uid} : Answer{errno, 0};
    ::close(fd);
    if (::send(socket, &answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer)) ::_exit(0);
  }
}

}  // namespace

int OwnerWitness::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return e;
  }
  if (pid == 0) {
    // Nothing of the launcher's but its end of the pair: a descriptor the
    // caller waits to see closed (the launch's report) is not kept open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const unsigned mine = static_cast<unsigned>(pair[1]);
    if (mine > 0) ::close_range(0, mine - 1, 0);
    ::close_range(mine + 1, ~0U, 0);
    answer_until_closed(pair[1]);
  }
  ::close(pair[1]);
  socket_.reset(pair[0]);
  pid_ = pid;
  return 0;
}

int OwnerWitness::owner(int fd, uid_t& out) const {
  if (!socket_) return ENOTCONN;
  errno = 0;
  if (!send_descriptor(socket_.get(), fd)) return errno != 0 ? errno : EPIPE;
  Answer answer{};
  ssize_t n;
  do {
    n = ::recv(socket_.get(), &answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (n != static_cast<ssize_t>(sizeof answer)) return EPROTO;
  if (answer.error != 0) return answer.error;
  out = answer.owner;
  return 0;
}

OwnerWitness::~OwnerWitness() {
  if (pid_ <= 0) return;
  socket_.reset();  // its end reads the end of the stream and it exits
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zarim
