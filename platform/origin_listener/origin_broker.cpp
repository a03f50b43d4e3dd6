/*
 * Carries the origin check over a stream socket: OriginBrokerClient::owned packs a port and a
 * process group into eight bytes, and serve_origin_broker unpacks them, consults
 * origin_listener_owned and sends back one byte. Both sides move fixed sizes, since a stream keeps
 * no message boundaries. The client's mutex covers the whole exchange, which pairs each answer
 * with its own question.
 */
#include "platform/origin_listener/origin_broker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/origin_listener/origin_listener.h"

namespace zarim {

namespace {

constexpr std::size_t kQuestionBytes = 8;

// A stream may deliver fewer bytes than asked for, hence the loop; end of file before `size` bytes
// is a failure, even after a partial read.
bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void serve_origin_broker(int fd, pid_t process_group) {
  std::array<std::uint8_t, kQuestionBytes> question{};
  while (read_exact(fd, question.data(), question.size())) {
    std::uint16_t port = 0;
    std::int32_t group = 0;
    std::memcpy(&port, question.data(), sizeof port);
    std::memcpy(&group, question.data() + 4, sizeof group);
    if (question[2] != 0 || question[3] != 0) return;
    // The group is compared first, so a question about another group is answered 0 without any
    // scan of /proc.
    const std::uint8_t answer = group == process_group && origin_listener_owned(port, group) ? 1 : 0;
    if (!write_exact(fd, &answer, 1)) return;
  }
}

bool OriginBrokerClient::owned(std::uint16_t port, pid_t process_group) {
  if (port == 0 || process_group <= 0) return false;
  std::array<std::uint8_t, kQuestionBytes> question{};
  const std::int32_t group = process_group;
  std::memcpy(question.data(), &port, sizeof port);
  std::memcpy(question.data() + 4, &group, sizeof group);
  std::lock_guard lock(mutex_);
  if (!socket_) return false;
  std::uint8_t answer = 0;
  if (!write_exact(socket_.get(), question.data(), question.size()) || !read_exact(socket_.get(), &answer, 1)) {
    // Out of step with the broker for good: every later question is a "no".
    socket_.reset();
    return false;
  }
  return answer == 1;
}

std::shared_ptr<OriginBrokerClient> inherited_origin_broker() {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  // Some other descriptor may be open at this number, so domain and type are both checked before
  // UniqueFd takes it over; on a null return it is left open.
  if (::getsockopt(kOriginBrokerFd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    return nullptr;
  }
  length = sizeof type;
  if (::getsockopt(kOriginBrokerFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return nullptr;
  }
  if (::fcntl(kOriginBrokerFd, F_SETFD, FD_CLOEXEC) != 0) return nullptr;
  return std::make_shared<OriginBrokerClient>(UniqueFd(kOriginBrokerFd));
}

}  // namespace zarim
