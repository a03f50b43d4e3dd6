#pragma once
// The webview tests' development server (test_origin_main.cpp) as a process
// in a process group of its own, ended with its group.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarim::browser_runner::testing {

inline constexpr const char* kStoredMarker = "zarim-stored-4b1d9e";
inline constexpr const char* kDownloadMarker = "zarim-download-7c30aa";  // the body of "/download"

class TestOrigin {
 public:
  // nullptr when the server cannot be started. `port` 0 lets it pick one;
  // its request log goes into `directory`.
  static std::unique_ptr<TestOrigin> start(const std::string& directory, std::uint16_t port = 0);
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;
  ~TestOrigin();

  std::uint16_t port() const { return port_; }
  pid_t process_group() const { return pid_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The paths requested so far, in order.
  std::vector<std::string> requested_paths() const;

 private:
  TestOrigin() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string log_path_;
};

}  // namespace zarim::browser_runner::testing
