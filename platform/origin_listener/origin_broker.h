#pragma once
// The origin check for a program that cannot make it itself: confined, it may
// not read another process's descriptors. A broker, started by the launcher
// before any rule applies, answers over a Unix stream socket one question
// only: does this process group own a listener on 127.0.0.1:<port>
// (origin_listener_owned), for the one group it was started for.
//
// Wire format (one machine, host byte order): a question is 8 bytes, the port
// (16 bits), two zero bytes and the process group (signed 32 bits); the
// answer is one byte, 1 when owned, 0 otherwise. The broker ends when its
// socket reaches end of file or carries anything else.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// Where the launcher places the program's end of the broker's socket.
inline constexpr int kOriginBrokerFd = 5;

// Answers questions on `fd` about `process_group` until the socket ends;
// any other group is answered 0.
void serve_origin_broker(int fd, pid_t process_group);

// The program's side. Safe to call from several threads at once: questions
// go one at a time. A broker that does not answer is a "no".
class OriginBrokerClient {
 public:
  explicit OriginBrokerClient(UniqueFd socket) : socket_(std::move(socket)) {}
  bool owned(std::uint16_t port, pid_t process_group);

 private:
  std::mutex mutex_;
  UniqueFd socket_;
};

// The broker socket at kOriginBrokerFd, made close-on-exec so that nothing the
// program starts inherits it; null when that descriptor is no Unix stream
// socket.
std::shared_ptr<OriginBrokerClient> inherited_origin_broker();

}  // namespace zarim
