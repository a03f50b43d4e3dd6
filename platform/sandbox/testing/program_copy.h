#pragma once
// Test support: a copy of a test program that every run of a test can
// execute: one as the ordinary user the test becomes, which may not enter the
// folder the build tree lies in (a home of mode 0700), and a nested display
// server's, which sees its own folder as /tmp and so no build tree under
// /tmp. The copy (or a second name of the file) lies in a suite folder of its
// own under /var/tmp that only its owner may write (a server program must be
// its owner's alone), and goes with this object, or after a stopped test
// with the next sweep (platform/test_machine/suite_folder.h).

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/test_machine/suite_folder.h"

namespace zarim::testing_support {

class ProgramCopy {
 public:
  explicit ProgramCopy(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    if (folder_.path().empty()) return;
    // A second name of the same file where the file system allows one: the
    // large test programs are not copied.
    const fs::path copy = folder_.path() / program.filename();
    std::error_code ec;
    fs::create_hard_link(program, copy, ec);
    if (ec) {
      ec.clear();
      if (!fs::copy_file(program, copy, ec) || ec) return;
      fs::permissions(copy, fs::perms(0755), ec);
      if (ec) return;
    }
    path_ = copy.string();
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  // Empty when the copy could not be made.
  const std::string& path() const { return path_; }

 private:
  testing::SuiteFolder folder_{"program", "/var/tmp", 0755};
  std::string path_;
};

}  // namespace zarim::testing_support
