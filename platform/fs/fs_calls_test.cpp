#include "platform/fs/fs_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {
namespace {

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarim-fs-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return std::filesystem::canonical(tmpl);
}

TEST(DescriptorPath, GivesKernelPathAndFollowsRenames) {
  auto dir = make_temp_dir();
  std::filesystem::create_directory(dir / "a");
  UniqueFd fd(::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto p = descriptor_path(fd.get());
  EXPECT_EQ(p.error, 0);
  EXPECT_TRUE(p.terminated);
  EXPECT_EQ(p.path, (dir / "a").string());
  std::filesystem::rename(dir / "a", dir / "b");
  EXPECT_EQ(descriptor_path(fd.get()).path, (dir / "b").string());
  EXPECT_EQ(descriptor_path(-1).error, ENOENT);
  std::filesystem::remove_all(dir);
}

TEST(RenameExclusiveAt, NeverReplaces) {
  auto dir = make_temp_dir();
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd(::openat(d.get(), "x", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  UniqueFd(::openat(d.get(), "y", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_EQ(rename_exclusive_at(d.get(), "x", d.get(), "y"), EEXIST);
  EXPECT_EQ(rename_exclusive_at(d.get(), "x", d.get(), "z"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_EQ(full_fsync(d.get()), 0);
  EXPECT_EQ(full_fsync(-1), EBADF);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarim
