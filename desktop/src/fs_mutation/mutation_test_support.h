#pragma once
// Shared pieces of the mutation tests: a workspace tree with its session, and
// views of what the namespace holds afterwards.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim::testing {

class MutationTest : public ::testing::Test {
 protected:
  MutationTest() : session_(open_test_session(tree_.workspace())) {}

  std::filesystem::path abs(std::string_view rel) const { return tree_.workspace() / rel; }

  // The identity of a workspace path, not following a final link.
  std::string identity(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(abs(rel).c_str(), &st), 0) << rel;
    return file_identity_of_stat(st);
  }

  mode_t mode_of(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(abs(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  // Names in directory `rel` (the workspace when empty), sorted.
  std::vector<std::string> names_in(std::string_view rel = {}) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(rel.empty() ? tree_.workspace().c_str() : abs(rel).c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Private mutation names left in directory `rel`.
  std::vector<std::string> private_names(std::string_view rel = {}) const {
    std::vector<std::string> out;
    for (const std::string& name : names_in(rel)) {
      if (name.rfind(".zarim-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Appends to a file through its own descriptor (a racing writer).
  void scribble(std::string_view rel, std::string_view text = "!") const {
    UniqueFd fd(::open(abs(rel).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << rel;
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The only private name with this prefix in the workspace, or "".
  std::string private_name_with(std::string_view prefix) const {
    std::string found;
    for (const std::string& name : private_names()) {
      if (name.rfind(prefix, 0) == 0) {
        EXPECT_TRUE(found.empty()) << "two names with " << prefix;
        found = name;
      }
    }
    return found;
  }

  HostileTree tree_;
  WorkspaceSession session_;
};

inline std::string details_text(const ApiError& error) {
  return error.details.has_value() ? error.details->dump() : "null";
}

}  // namespace zarim::testing
