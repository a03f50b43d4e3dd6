// origin_listener_owned beside `ss -ltnp` asked about the same port (the
// usual tool for "who listens here"); the ratio of the two is reported. The
// runner's proxy asks every 100 ms per connection.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/origin_listener/origin_listener.h"

namespace {

struct Listener {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// A listening child in a group of its own, for the life of the benchmark.
Listener start_listener() {
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  Listener l;
  l.pid = ::fork();
  if (l.pid == 0) {
    ::setpgid(0, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    const std::uint16_t port = ntohs(a.sin_port);
    (void)::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(l.pid, l.pid);
  if (::read(ready[0], &l.port, sizeof l.port) != sizeof l.port) std::abort();
  ::close(ready[0]);
  ::close(ready[1]);
  return l;
}

void stop_listener(const Listener& l) {
  ::kill(l.pid, SIGKILL);
  ::waitpid(l.pid, nullptr, 0);
}

void BM_OriginListenerOwned(benchmark::State& state) {
  const Listener l = start_listener();
  for (auto _ : state) {
    if (!zarim::origin_listener_owned(l.port, l.pid)) std::abort();
  }
  stop_listener(l);
}
BENCHMARK(BM_OriginListenerOwned)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SsListeningOnPort(benchmark::State& state) {
  const Listener l = start_listener();
  const std::string command = "ss -H -ltnp 'sport = :" + std::to_string(l.port) + "'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) std::abort();
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) found = true;
    if (::pclose(pipe) != 0 || !found) std::abort();
  }
  stop_listener(l);
}
BENCHMARK(BM_SsListeningOnPort)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
