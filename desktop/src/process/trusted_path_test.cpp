/*
 * Runs build_trusted_path on sources that point into a temporary tree, so the expected strings
 * hold only directories the test made. The fixture sets the list locations, the ids and an empty
 * set of fixed directories; each test then fills in PATH, HOME or the list files and compares the
 * joined result. List files count only when root owns them, so the tests that depend on them are
 * skipped or shortened for other users. The last test uses the machine's real sources instead.
 */
#include "desktop/src/process/trusted_path.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zarim {
namespace {

namespace fs = std::filesystem;

class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-trusted-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    // Modes are set outright here and in the helpers, as what mkdtemp, create_directories and
    // ofstream leave depends on their defaults and the umask.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    sources_.paths_file = root_ / "etc-paths";
    sources_.paths_dir = root_ / "etc-paths.d";
    // The default system directories would otherwise appear in each expected result.
    sources_.fixed_dirs.clear();
    sources_.app_uid = ::geteuid();
    sources_.app_gid = ::getegid();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dir(const std::string& name) {
    fs::create_directories(root_ / name);
    fs::permissions(root_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    return (root_ / name).string();
  }
  void list_file(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  }
  std::string built() {
    auto p = build_trusted_path(sources_);
    return p ? *p : "<none>";
  }

  fs::path root_;
  TrustedPathSources sources_;
};

TEST_F(TrustedPathTest, FirstOccurrenceWinsAndLinksAreCanonical) {
  std::string a = dir("a"), b = dir("b");
  fs::create_directory_symlink(root_ / "a", root_ / "link-to-a");
  // Five pieces: b, an empty one, a link to a, a relative name and a missing path. Only b and the
  // resolved a remain.
  sources_.path_env = b + "::" + (root_ / "link-to-a").string() + ":relative:" + (root_ / "missing").string();
  // Read only when the test runs as root. The padded a and the plain b are then repeats and the
  // line with a tab is dropped, so the expected value is the same for any user.
  list_file(sources_.paths_file, "  " + a + "  \r\n\n" + b + "\n" + root_.string() + "/with\ttab\n");
  EXPECT_EQ(built(), b + ":" + a);
}

TEST_F(TrustedPathTest, PathListFilesMustBeRootsPlainSmallAndPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "the list files must be root's";
  std::string a = dir("a");
  list_file(sources_.paths_file, a + "\n");
  EXPECT_EQ(built(), a);
  // The mode becomes 0664. For list files group write access is refused whatever the group, unlike
  // for directories.
  fs::permissions(sources_.paths_file, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(built(), "") << "group-writable";
  fs::permissions(sources_.paths_file, fs::perms::group_write, fs::perm_options::remove);
  ASSERT_EQ(::chown(sources_.paths_file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(built(), "") << "not root's";
  fs::remove(sources_.paths_file);
  list_file(root_ / "real-paths", a + "\n");
  fs::create_symlink(root_ / "real-paths", sources_.paths_file);
  EXPECT_EQ(built(), "") << "a link";
  fs::remove(sources_.paths_file);
  // The first line alone would be a good entry, but the size is 65536 plus the length of a and a
  // newline, over the limit, and no part of the file is used.
  list_file(sources_.paths_file, a + "\n" + std::string(65536, '#'));
  EXPECT_EQ(built(), "") << "too large";
}

TEST_F(TrustedPathTest, PathListDirectoryIsReadInNameOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the list directory must be root's";
  std::string a = dir("a"), b = dir("b");
  dir("etc-paths.d");
  // Written in reverse, so that the order of creation cannot pass for the order of names.
  list_file(sources_.paths_dir / "40-b", b + "\n");
  list_file(sources_.paths_dir / "10-a", a + "\n");
  EXPECT_EQ(built(), a + ":" + b);
  fs::permissions(sources_.paths_dir, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(built(), "");
}

TEST_F(TrustedPathTest, PerUserAndVersionedToolDirectories) {
  std::string home = dir("home");
  std::string cargo = dir("home/.cargo/bin");
  for (const char* v : {"9.1.0", "18.0.0", "20.1.0"}) dir(std::string("home/.nvm/versions/node/") + v + "/bin");
  // The version directories are examined with lstat, so the link 7.0.0 is skipped and adds nothing
  // to the result.
  fs::create_directory_symlink(root_ / "home/.nvm/versions/node/18.0.0", root_ / "home/.nvm/versions/node/7.0.0");
  std::string fnm = dir("home/.local/share/fnm/node-versions/v1/installation/bin");
  sources_.home_env = home;
  const std::string nvm = home + "/.nvm/versions/node/";
  EXPECT_EQ(built(), cargo + ":" + nvm + "18.0.0/bin:" + nvm + "20.1.0/bin:" + nvm + "9.1.0/bin:" + fnm);
  sources_.home_env = "home";
  EXPECT_EQ(built(), "") << "a relative HOME adds nothing";
}

TEST_F(TrustedPathTest, AColonInAKeptDirectoryGivesNothing) {
  std::string a = dir("a"), colon = dir("with:colon");
  list_file(sources_.paths_file, colon + "\n");
  sources_.path_env = a;
  // For other users the list file is ignored and the result would simply be a.
  if (::geteuid() == 0) {
    EXPECT_EQ(build_trusted_path(sources_), std::nullopt);
  }
  // PATH cannot name such a directory, a tool version directory can.
  fs::remove(sources_.paths_file);
  dir("home/.nvm/versions/node/1:0/bin");
  sources_.home_env = (root_ / "home").string();
  EXPECT_EQ(build_trusted_path(sources_), std::nullopt);
}

TEST_F(TrustedPathTest, DirectoriesAnotherUserCouldWriteAreDropped) {
  std::string a = dir("a"), open_dir = dir("open"), group = dir("group");
  // Mode 1777, like a shared temporary directory: the sticky bit does not save it.
  fs::permissions(open_dir, fs::perms::others_write | fs::perms::sticky_bit, fs::perm_options::add);
  fs::permissions(group, fs::perms::group_write, fs::perm_options::add);
  sources_.path_env = open_dir + ":" + a;
  EXPECT_EQ(built(), a);
  if (::geteuid() == 0) {
    // Still owned by root, so the group alone causes the refusal; below, the owner does.
    ASSERT_EQ(::chown(group.c_str(), 0, 65534), 0);
    sources_.path_env = group + ":" + a;
    EXPECT_EQ(built(), a) << "group-writable by another group";
    std::string theirs = dir("theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    sources_.path_env = theirs + ":" + a;
    EXPECT_EQ(built(), a) << "owned by another user";
  }
}

TEST(TrustedPath, TheMachinesPathHoldsTheSystemDirectories) {
  auto path = build_trusted_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_NE(path->find("/usr/bin"), std::string::npos);
}

}  // namespace
}  // namespace zarim
