#pragma once
// Test support: a copy of a test program that a nested display server's run
// can execute. That run sees its own folder as /tmp, so a build tree under
// /tmp is out of its sight; the copy lies in a folder of its own under
// /var/tmp, which only its owner may write (a server program must be its
// owner's alone), and goes with this object.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zarim::testing_support {

class ProgramOutsideTmp {
 public:
  explicit ProgramOutsideTmp(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    char pattern[] = "/var/tmp/zarim-test-program-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    std::error_code ec;
    fs::permissions(folder_, fs::perms(0755), ec);
    const fs::path copy = folder_ / program.filename();
    if (ec || !fs::copy_file(program, copy, ec) || ec) return;
    fs::permissions(copy, fs::perms(0755), ec);
    if (!ec) path_ = copy.string();
  }
  ~ProgramOutsideTmp() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  ProgramOutsideTmp(const ProgramOutsideTmp&) = delete;
  ProgramOutsideTmp& operator=(const ProgramOutsideTmp&) = delete;

  // Empty when the copy could not be made.
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

}  // namespace zarim::testing_support
