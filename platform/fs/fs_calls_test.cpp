/*
 * Exercises the wrappers against the running kernel, each test in its own temporary folder that it
 * removes at the end. Expected errno values are compared directly, and the retry in open_beneath
 * is measured against a bare openat2 call made under the same renames.
 */
#include "platform/fs/fs_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {
namespace {

std::filesystem::path make_temp_dir() {
  // mkdtemp writes the final name over the X's, so the string must be writable and names the
  // folder afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarim-fs-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  // The kernel reports paths with links resolved, so a temporary folder behind a link would not
  // compare equal without this.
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
  // The link looked up is /proc/self/fd/-1, which does not exist: hence ENOENT, not EBADF.
  EXPECT_EQ(descriptor_path(-1).error, ENOENT);
  std::filesystem::remove_all(dir);
}

TEST(RenameExclusiveAt, NeverReplaces) {
  auto dir = make_temp_dir();
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd(::openat(d.get(), "x", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  UniqueFd(::openat(d.get(), "y", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // The refused rename must leave x in place, or the next one would have nothing to move.
  EXPECT_EQ(rename_exclusive_at(d.get(), "x", d.get(), "y"), EEXIST);
  EXPECT_EQ(rename_exclusive_at(d.get(), "x", d.get(), "z"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_EQ(full_fsync(d.get()), 0);
  EXPECT_EQ(full_fsync(-1), EBADF);
  std::filesystem::remove_all(dir);
}

// The kernel refuses a walk through ".." while anything on the machine is
// renamed; a busy machine renames all the time. The plain call is refused
// now and then beside a rename loop in another folder; open_beneath never is.
TEST(OpenBeneath, AWalkThroughDotDotIsNotRefusedWhileAnotherFolderIsRenamed) {
  auto dir = make_temp_dir();
  std::filesystem::create_directory(dir / "sub");
  UniqueFd(::open((dir / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  std::filesystem::create_directory(dir / "elsewhere");
  UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);

  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const auto a = dir / "elsewhere" / "a", b = dir / "elsewhere" / "b";
    UniqueFd(::open(a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    while (!stop.load()) {
      (void)::rename(a.c_str(), b.c_str());
      (void)::rename(b.c_str(), a.c_str());
    }
  });
  // The same request open_beneath builds from O_PATH and 0, so the retry is the only difference
  // between the two calls.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  int plain_refused = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (plain_refused < 20 && std::chrono::steady_clock::now() < until) {
    const UniqueFd plain(static_cast<int>(::syscall(SYS_openat2, d.get(), "sub/../file", &how, sizeof how)));
    // errno is read before open_beneath runs, since its own system calls may overwrite it.
    if (!plain && errno == EAGAIN) ++plain_refused;
    const UniqueFd fd(open_beneath(d.get(), "sub/../file", O_PATH, 0));
    if (!fd) ++refused;
  }
  // Set before the join, which would otherwise wait on an endless loop.
  stop = true;
  renamer.join();
  EXPECT_EQ(refused, 0);
  std::filesystem::remove_all(dir);
  // Without one plain refusal the retry was not shown to matter. The skip returns from the test,
  // so it follows the cleanup.
  if (plain_refused == 0) GTEST_SKIP() << "this kernel refused no walk beside the renames";
}

}  // namespace
}  // namespace zarim
