#pragma once
// Test support: runs zarim-ipc-driver as a separate process under a fresh
// temporary HOME, feeding it lines and collecting its reply lines.

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_machine/suite_folder.h"

namespace zarim::testing {

// The next line a driver wrote on `fd`, keeping what follows it in `buffer`;
// empty when none came within `bound_ms` (a generous bound by default).
inline std::string read_reply_line(int fd, std::string& buffer, int bound_ms = 60000) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, bound_ms) <= 0) return {};
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Writes `line` and its newline to a driver's input on `fd`, all of it
// (a pipe may take a long line in pieces); false when it could not.
inline bool write_request_line(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    ASSERT_FALSE(dir_.empty()) << "no folder could be made in /var/tmp";
  }

  // `env` is prepended to the command line ("NAME=value ..."); `program` is
  // the driver, or a link to it elsewhere (what it finds beside itself).
  std::vector<std::string> run(const std::vector<std::string>& lines, const std::string& env = "",
                               const std::string& program = ZARIM_IPC_DRIVER_PATH) {
    {
      std::ofstream in(dir_ / "in");
      for (const auto& l : lines) in << l << "\n";
    }
    std::string cmd = env + " HOME='" + dir_.string() + "' '" + program + "' < '" +
                      (dir_ / "in").string() + "' > '" + (dir_ / "out").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir_ / "out");
    std::vector<std::string> result;
    for (std::string l; std::getline(out, l);) result.push_back(l);
    return result;
  }

  const std::filesystem::path& home() const { return dir_; }

 private:
  // The HOME, a suite folder: it goes with the test, or with the next sweep
  // after a stopped one. In /var/tmp, where runs see what a test puts in it
  // (of /tmp a run sees only what it was given).
  SuiteFolder folder_{"driver-test", "/var/tmp"};
  std::filesystem::path dir_;
};

}  // namespace zarim::testing
