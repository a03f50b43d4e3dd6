/*
 * Runs the folder locking, the sweep and the private place against real folders in a temporary
 * root. Owners are played by descriptors held in the test and by a forked child, since a lock ends
 * when its last descriptor closes or its process is killed. The sweep runs twice over the same
 * root, so the second result depends on what the first one left.
 */
#include "platform/fs/locked_folder.h"
#include "platform/fs/private_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/testing/sticky_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// The length is checked as well as the digits, so "short" fails on both counts.
bool hex32(std::string_view rest) {
  return rest.size() == 32 && rest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

constexpr LeftFolderName kNames[] = {{"zarim-test-run-", &hex32}};
const std::string kHex(32, 'a');

// A fatal failure in SetUp keeps the test body from running, so no test works with an empty root_.
class LockedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    ASSERT_FALSE(root_.empty()) << "no folder could be made in /tmp";
  }
  testing::StickyFolder folder_{"locked-folder"};
  // A folder made and locked as its owner makes it.
  UniqueFd make_locked(const std::string& name) {
    // lock_new_folder expects the folder under its ".new" name and adds the suffix itself, so it
    // is given the final path.
    const std::string path = (root_ / name).string();
    EXPECT_EQ(::mkdir((path + std::string(kNewFolderSuffix)).c_str(), 0700), 0);
    UniqueFd lock;
    EXPECT_EQ(lock_new_folder(path, lock), 0);
    return lock;
  }
  fs::path root_;
};

// flock conflicts between separate opens of a folder, even within one process, so this also sees
// locks the test itself holds. It is false as well when the folder cannot be opened; a lock it
// does get ends with `fd` on return.
bool lock_taken_elsewhere(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TEST_F(LockedFolder, ANewFolderAppearsUnderItsNameAlreadyLockedAndReplacesNothing) {
  UniqueFd lock = make_locked("zarim-test-run-" + kHex);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(fs::is_directory(root_ / ("zarim-test-run-" + kHex)));
  EXPECT_FALSE(fs::exists(root_ / ("zarim-test-run-" + kHex + ".new")));
  EXPECT_TRUE(lock_taken_elsewhere(root_ / ("zarim-test-run-" + kHex)));

  // A name already there is never replaced, even by an empty folder.
  ASSERT_EQ(::mkdir((root_ / ("zarim-test-run-" + kHex + ".new")).c_str(), 0700), 0);
  UniqueFd second;
  // The target is a folder with nothing in it, the one case where a plain rename would succeed.
  EXPECT_EQ(lock_new_folder((root_ / ("zarim-test-run-" + kHex)).string(), second), EEXIST);
  EXPECT_FALSE(second);
  lock.reset();
  EXPECT_FALSE(lock_taken_elsewhere(root_ / ("zarim-test-run-" + kHex))) << "the lock ends with its descriptor";
}

TEST_F(LockedFolder, OnlyFoldersWithoutAnOwnerAreRemoved) {
  // What lies outside, reached by links from a left folder and beside it.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";

  // Each folder of this test repeats its own digit: 1 is left behind, 2 is locked here, 3 is
  // locked by the child, 4 is new, 5 is a link, 6 is a file and 7 belongs to another user.
  const std::string left = "zarim-test-run-" + std::string(32, '1');
  fs::create_directories(root_ / left / "deep" / "deeper");
  std::ofstream(root_ / left / "deep" / "cookie") << "dead cookie";
  // If the removal followed this link, it would empty `outside` and "keep" would be gone.
  fs::create_symlink(outside, root_ / left / "link-to-outside");
  fs::create_symlink(outside / "keep", root_ / left / "deep" / "file-link");

  UniqueFd live = make_locked("zarim-test-run-" + std::string(32, '2'));
  // Locked by another process, as another instance holds its own.
  const std::string other = "zarim-test-run-" + std::string(32, '3');
  // The child writes one byte once it holds its lock, and the parent reads it before sweeping;
  // without that the sweep could come before the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    UniqueFd held = make_locked(other);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  // Made just now and not locked, so only its age, under the default 60 seconds, keeps it from the
  // first sweep.
  const std::string young_new = "zarim-test-run-" + std::string(32, '4') + ".new";
  fs::create_directories(root_ / young_new);
  const std::string other_name = "zarim-test-run-short";
  fs::create_directories(root_ / other_name);
  const std::string link = "zarim-test-run-" + std::string(32, '5');
  fs::create_symlink(outside, root_ / link);
  const std::string file = "zarim-test-run-" + std::string(32, '6');
  std::ofstream(root_ / file) << "a file";
  std::string someone_elses;
  // Giving a folder to another user takes root, so this case is left out otherwise.
  if (::geteuid() == 0) {
    someone_elses = "zarim-test-run-" + std::string(32, '7');
    fs::create_directories(root_ / someone_elses);
    ASSERT_EQ(::chown((root_ / someone_elses).c_str(), 65534, 65534), 0);
  }

  const auto removed = remove_left_folders(root_.string(), kNames);
  // The whole list is compared, so any other folder taken by mistake fails here too.
  EXPECT_EQ(removed, std::vector<std::string>{(root_ / left).string()});
  EXPECT_FALSE(fs::exists(root_ / left));
  EXPECT_TRUE(fs::exists(outside / "keep")) << "no link was followed";
  for (const auto& kept : {"zarim-test-run-" + std::string(32, '2'), other, young_new, other_name, file}) {
    EXPECT_TRUE(fs::exists(root_ / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(root_ / link));
  if (!someone_elses.empty()) {
    EXPECT_TRUE(fs::exists(root_ / someone_elses));
  }
  EXPECT_TRUE(lock_taken_elsewhere(root_ / other)) << "its owner still holds it";

  // Its owner killed, the other instance's folder goes at the next sweep; a
  // new folder left between its making and its lock goes once it is old.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // An age of 0 makes the new folder old enough at once, without waiting a minute.
  const auto next = remove_left_folders(root_.string(), kNames, std::chrono::seconds(0));
  // The two are the killed child's folder and the new one; folder 2 is still locked through
  // `live`.
  EXPECT_EQ(next.size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / other));
  EXPECT_FALSE(fs::exists(root_ / young_new));
  EXPECT_TRUE(fs::exists(root_ / ("zarim-test-run-" + std::string(32, '2'))));
}

// The private place is made private when missing, and held only as the
// user's own private directory: one that is not (a link to such a folder, a
// wider mode, a file, another user's) is refused, and left as it was.
TEST_F(LockedFolder, ThePrivatePlaceIsMadeOrHeldOnlyWhenItIsTheUsersOwnPrivateFolder) {
  EXPECT_EQ(private_place_path(), "/tmp/zarim-" + std::to_string(::geteuid()));
  // With no umask the mode is exactly what mkdir asked for, so a request wider than 0700 would
  // show below.
  const mode_t old_mask = ::umask(0);
  UniqueFd made;
  EXPECT_EQ(open_private_place((root_ / "new").string(), made), 0);
  ::umask(old_mask);
  ASSERT_TRUE(made);
  struct stat status {};
  ASSERT_EQ(::fstat(made.get(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  UniqueFd again;
  // mkdir now fails with EEXIST, which the check accepts before it looks at the folder.
  EXPECT_EQ(open_private_place((root_ / "new").string(), again), 0) << "an existing place is held as it is";

  fs::create_directories(root_ / "wide");
  fs::permissions(root_ / "wide", fs::perms(0755));
  // The link leads to a place that was just accepted, so only its being a link can get it refused.
  fs::create_symlink(root_ / "new", root_ / "link");
  std::ofstream(root_ / "file") << "a file";
  std::vector<std::string> refused = {"wide", "link", "file"};
  if (::geteuid() == 0) {
    fs::create_directories(root_ / "someone-elses");
    fs::permissions(root_ / "someone-elses", fs::perms(0700));
    ASSERT_EQ(::chown((root_ / "someone-elses").c_str(), 65534, 65534), 0);
    refused.push_back("someone-elses");
  }
  for (const auto& name : refused) {
    // symlink_status looks at the link itself, not at the folder it leads to.
    const auto before = fs::symlink_status(root_ / name);
    UniqueFd held;
    EXPECT_NE(open_private_place((root_ / name).string(), held), 0) << name;
    EXPECT_FALSE(held) << name;
    EXPECT_EQ(fs::symlink_status(root_ / name).permissions(), before.permissions()) << name;
  }
}

}  // namespace
}  // namespace zarim
