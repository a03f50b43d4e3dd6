/*
 * Answers HTTPS requests on a background thread, one connection at a time, from tables of
 * responses and delays that tests fill in. The constructor loads the certificate, binds a loopback
 * port and starts the thread, which runs serve() until the destructor stops it. For each accepted
 * connection handle() reads the request head, records its target and writes the stored response.
 * The tables and the record are shared between threads under one mutex.
 */
#include "desktop/src/updates/testing/test_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zarim::testing {

namespace {

[[noreturn]] void server_step_failed(const char* what) {
  std::fprintf(stderr, "test HTTPS server: %s failed\n", what);
  std::abort();
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

TestHttpsServer::TestHttpsServer(const std::string& cert_file, const std::string& key_file) {
  // A client that gives up half way must not end the test binary.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    server_step_failed("TLS set-up");
  ctx_ = ctx;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the system picks a free one and getsockname reads it back.
  // Servers in parallel tests therefore do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    server_step_failed("listening");
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listener and the TLS context at once.
  thread_ = std::thread([this] { serve(); });
}

TestHttpsServer::~TestHttpsServer() {
  // The thread must have ended before the listener and context it uses are released. The join can
  // take as long as the connection in progress, including its delay.
  stopping_ = true;
  thread_.join();
  close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpsServer::set(const std::string& path, TestResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

void TestHttpsServer::set_delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[path] = delay;
}

std::vector<std::string> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpsServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // Waking every 50 ms lets the loop notice stopping_ even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // With a single thread, a client that connects and goes silent would hold up the others; each
    // blocked read or write gives up after five seconds.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    handle(fd);
    close(fd);
  }
}

void TestHttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  // Stops at the blank line that ends the head, or once 16384 bytes are reached. A request body is
  // not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string target;
  // Takes the text between the first two spaces: "GET /a?x=1 HTTP/1.1" gives "/a?x=1". A head
  // without a space leaves the target empty, and it is still recorded.
  if (auto sp1 = head.find(' '); sp1 != std::string::npos) {
    auto sp2 = head.find(' ', sp1 + 1);
    target = head.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  TestResponse response{404, "not found", {}, std::nullopt};
  std::chrono::milliseconds delay{0};
  {
    // The response is copied out under the lock, which is released before the delay and the write,
    // so set() and requests() do not wait for a slow client.
    std::lock_guard lock(mutex_);
    requests_.push_back(target);
    const std::string path = target.substr(0, target.find('?'));
    if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
    if (auto it = delays_.find(path); it != delays_.end()) delay = it->second;
  }
  if (delay.count() > 0) {
    // The client sends nothing more: readable means it has hung up.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(delay.count()));
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  // A declared length above the body size makes the client expect bytes that do not come before
  // the connection closes.
  out += "Content-Length: " + std::to_string(response.declared_length.value_or(response.body.size())) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  std::size_t done = 0;
  while (done < out.size()) {
    // A write may take part of the data, hence the loop; the cap of 1 << 20 keeps the length
    // within an int.
    int n = SSL_write(ssl, out.data() + done, static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 20)));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace zarim::testing
