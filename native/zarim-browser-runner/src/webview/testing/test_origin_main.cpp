// A development server for the webview tests: serves a few fixed pages on
// 127.0.0.1 and appends each requested path, one a line, to a log file.
//
//   runner_webview_test_origin <port, 0 for any> <log file>
//
// Prints the port it listens on as one line once it accepts connections. The
// tests start it in a process group of its own, as the application starts a
// development server, and end it by signalling that group. Like a server the
// application runs under its launcher, it holds no capabilities: a confined
// runner (itself without any) may only inspect a process whose capabilities
// are no more than its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

// What the pages store, so a test can look for it on disk.
constexpr const char* kStoredMarker = "zarim-stored-4b1d9e";
constexpr const char* kDownloadMarker = "zarim-download-7c30aa";

const std::map<std::string, std::string>& pages() {
  static const std::map<std::string, std::string> pages = {
      {"/",
       "<!doctype html><html><head><title>origin page</title></head><body><h1>origin</h1>"
       "<iframe id=\"frame\" src=\"/frame\"></iframe>"
       "<a id=\"away\" href=\"/other\">other</a>"
       "<script>"
       "document.cookie = 'zarim_script_cookie=" +
           std::string(kStoredMarker) +
           "; max-age=86400; path=/';"
           "localStorage.setItem('zarim_local', '" +
           std::string(kStoredMarker) +
           "');"
           "</script></body></html>"},
      {"/frame", "<!doctype html><html><head><title>frame one</title></head><body>frame one</body></html>"},
      {"/frame2", "<!doctype html><html><head><title>frame two</title></head><body>frame two</body></html>"},
      {"/other", "<!doctype html><html><head><title>other page</title></head><body>other</body></html>"},
      {"/download", std::string("a file to download: ") + kDownloadMarker},
  };
  return pages;
}

void send_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void serve(int fd, int log_fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t first_space = request.find(' ');
  const std::size_t second_space = request.find(' ', first_space + 1);
  std::string path = first_space != std::string::npos && second_space != std::string::npos
                         ? request.substr(first_space + 1, second_space - first_space - 1)
                         : std::string();
  const std::string line = path + "\n";
  if (::write(log_fd, line.data(), line.size()) < 0) std::perror("log");
  const auto page = pages().find(path);
  std::string response;
  if (page == pages().end()) {
    response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    const bool download = path == "/download";
    response = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
               (download ? "application/octet-stream\r\nContent-Disposition: attachment; filename=\"data.bin\""
                         : "text/html; charset=utf-8") +
               "\r\nCache-Control: no-store\r\n";
    if (path == "/") {
      response += "Set-Cookie: zarim_header_cookie=" + std::string(kStoredMarker) + "; Max-Age=86400; Path=/\r\n";
    }
    response += "Content-Length: " + std::to_string(page->second.size()) + "\r\nConnection: close\r\n\r\n";
    response += page->second;
  }
  send_all(fd, response);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct none[2]{};
  if (::syscall(SYS_capset, &header, none) != 0) {
    std::perror("capset");
    return 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <log file>\n", argv[0]);
    return 2;
  }
  const int log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (log_fd < 0 || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("runner_webview_test_origin");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd, log_fd).detach();
  }
}
