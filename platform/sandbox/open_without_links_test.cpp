#include "platform/sandbox/open_without_links.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/test_machine/suite_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// A link anywhere on the way, or at the end, is refused rather than followed;
// what is opened is a handle only, never inherited by a program, and of the
// kind asked for.
TEST(OpenWithoutLinks, OpensWhatThePathNamesAndNoLinkOnTheWay) {
  const testing::SuiteFolder folder("no-links");
  ASSERT_FALSE(folder.path().empty());
  const fs::path dir = folder.path() / "dir";
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(dir, folder.path() / "link");
  fs::create_symlink(dir / "file", dir / "file-link");

  struct Case {
    std::string path;
    std::uint64_t flags;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {dir.string(), O_DIRECTORY, 0},
      {(dir / "file").string(), 0, 0},
      {(dir / "file").string(), O_DIRECTORY, ENOTDIR},
      {(folder.path() / "link").string(), O_DIRECTORY, ELOOP},
      {(folder.path() / "link" / "file").string(), 0, ELOOP},
      {(dir / "file-link").string(), 0, ELOOP},
      {"/proc/self/cwd", O_DIRECTORY, ELOOP},
      {(dir / "missing").string(), 0, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const UniqueFd fd = open_without_links(c.path, c.flags);
    if (c.error != 0) {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_TRUE(fd);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_PATH, O_PATH);
    struct stat at_path {};
    struct stat opened {};
    ASSERT_EQ(::lstat(c.path.c_str(), &at_path), 0);
    ASSERT_EQ(::fstat(fd.get(), &opened), 0);
    EXPECT_EQ(opened.st_ino, at_path.st_ino);
  }
}

}  // namespace
}  // namespace zarim
