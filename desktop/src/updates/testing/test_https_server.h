#pragma once
// A small HTTPS server on 127.0.0.1 for the updater's tests: fixed responses
// by path, one request per connection, every request target recorded. Test
// support only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarim::testing {

struct TestResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as Content-Length instead of the body's own size.
  std::optional<std::uint64_t> declared_length;
};

class TestHttpsServer {
 public:
  TestHttpsServer(const std::string& cert_file, const std::string& key_file);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  // The response for a path (the request target up to "?"); others get 404.
  void set(const std::string& path, TestResponse response);
  // Holds a path's response back for `delay` after the request arrived, or
  // until the client hangs up.
  void set_delay(const std::string& path, std::chrono::milliseconds delay);
  // Request targets in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void handle(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, TestResponse> routes_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zarim::testing
