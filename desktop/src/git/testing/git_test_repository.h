#pragma once
// Test support: a real git repository in a fresh temporary directory, made
// and changed with the system git. Failures abort the test: fixtures are not
// the code under test.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/test_machine/suite_folder.h"

namespace zarim::testing {

class GitTestRepository {
 public:
  // <temporary base>/repo, initialised with the branch "main" and no commit.
  GitTestRepository();
  GitTestRepository(const GitTestRepository&) = delete;
  GitTestRepository& operator=(const GitTestRepository&) = delete;

  // Canonical paths: the repository's top level and the private base above it
  // (free for sibling folders and fake programs).
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& parent() const { return folder_.path(); }

  // Writes a file named after the message and commits it.
  void commit(const std::string& message);
  // Runs git in the repository; returns its standard output.
  std::string git(const std::vector<std::string>& arguments);
  // The full commit name of HEAD.
  std::string head();

 private:
  // The base: a suite folder, gone with the object or, after a stopped test,
  // with the next sweep.
  SuiteFolder folder_;
  std::filesystem::path path_;
};

}  // namespace zarim::testing
