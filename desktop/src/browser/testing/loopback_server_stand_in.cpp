// Stands in for a development server started as a managed run, in the origin
// tests: listens on a port the kernel picks and writes the port, once
// listening, to "<dir>/port", then answers every request with one small page
// until it is killed.
//   loopback_server_stand_in <dir> <127.0.0.1|0.0.0.0|::1> [--reuseport] [--port <n>]
//                            [--page <file>] [--log <file>]
// "--port" takes that port (a restarted server on its old port). "--page"
// serves that file's bytes as the page. "--log" appends a line for every
// connection accepted ("accepted") and every request head read (its request
// line), so a test sees what reached the server and what only connected.
// It holds no capabilities, as a server started under the sandbox launcher:
// a confined runner cannot take a socket from a process that holds more than
// it does, so it could not prove a root server's ownership of the port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct none[2]{};
  if (::syscall(SYS_capset, &header, none) != 0) return 70;
  const std::string dir = argv[1], address = argv[2];
  bool reuseport = false;
  unsigned fixed_port = 0;
  std::string body = "<!doctype html><title>stand-in</title><p>managed run</p>\n";
  int log = -1;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reuseport") == 0) {
      reuseport = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      fixed_port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) return 66;
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log = ::open(argv[++i], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (log < 0) return 73;
    }
  }
  const auto record = [log](const std::string& line) {
    if (log >= 0) (void)!::write(log, (line + "\n").data(), line.size() + 1);
  };
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 2;
  const int one = 1;
  if (reuseport && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return 2;
  if (fixed_port != 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return 2;
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(fixed_port));
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return 64;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(fixed_port));
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return 64;
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) return 2;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 2;
  const unsigned port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  const std::string text = std::to_string(port) + "\n";
  const std::string partial = dir + "/port.partial";
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || ::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 2;
  ::close(out);
  if (::rename(partial.c_str(), (dir + "/port").c_str()) != 0) return 2;
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  for (;;) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    record("accepted");
    // Reads the request head (bounded), answers, and closes.
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      record(head.substr(0, head.find("\r\n")));
      (void)::send(client, page.data(), page.size(), MSG_NOSIGNAL);
    }
    ::close(client);
  }
}
