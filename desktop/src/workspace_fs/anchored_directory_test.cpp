#include "desktop/src/workspace_fs/anchored_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

using testing::HostileTree;
using testing::open_test_session;

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

class AnchoredDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.outside_file("secret.txt", "outside").outside_dir("outdir");
    before_outside = tree.outside_snapshot();
    session = open_test_session(tree.workspace());
    descriptors_before = open_descriptor_count();
  }
  void TearDown() override {
    EXPECT_EQ(tree.outside_snapshot(), before_outside) << "something outside the workspace changed";
    EXPECT_EQ(open_descriptor_count(), descriptors_before) << "a descriptor was left open";
  }

  std::string identity_of(int fd) { return file_identity_of_handle(fd).value(); }
  std::string identity_at(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::fstatat(tree.open_workspace_fd().get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    return file_identity_of_stat(st);
  }

  HostileTree tree;
  std::map<std::string, std::string> before_outside;
  WorkspaceSession session;
  int descriptors_before = 0;
};

TEST_F(AnchoredDirectoryTest, EmptyPathIsTheRootDuplicate) {
  for (const char* text : {"", " ", ".", "./"}) {
    auto dir = open_workspace_directory(session, text, false);
    ASSERT_TRUE(dir.ok()) << text;
    ASSERT_EQ(dir->handles.size(), 1u);
    EXPECT_NE(dir->fd(), session.directory->get());
    EXPECT_TRUE(dir->relative_path.empty());
    EXPECT_EQ(dir->absolute_path, tree.workspace());
    EXPECT_EQ(identity_of(dir->fd()), identity_of(session.directory->get()));
  }
}

TEST_F(AnchoredDirectoryTest, WalksRealDirectoriesOneHandleEach) {
  tree.dir("a/b/c");
  auto dir = open_workspace_directory(session, "a//b/./c/", false);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->handles.size(), 4u);
  EXPECT_EQ(relative_path_text(dir->relative_path), "a/b/c");
  EXPECT_EQ(dir->absolute_path, tree.workspace() / "a/b/c");
  EXPECT_EQ(identity_of(dir->fd()), identity_at("a/b/c"));
  EXPECT_EQ(identity_of(dir->handles[1].get()), identity_at("a"));
}

TEST_F(AnchoredDirectoryTest, LinksAndNonDirectoriesOnTheWayAreRefused) {
  tree.dir("real/inner")
      .symlink("in_link", "real")
      .symlink("out_link", tree.outside().string())
      .symlink("rel_out", "../outside")
      .symlink("real/loop", "loop")
      .file("plain", "x")
      .fifo("pipe")
      .socket("sock");
  const std::string refused_open =
      "The workspace directory could not be opened without following a symlink or reparse point.";
  for (const char* text : {"in_link", "in_link/inner", "out_link", "out_link/outdir", "rel_out",
                           "real/loop", "plain", "plain/x", "pipe", "sock"}) {
    auto dir = open_workspace_directory(session, text, true);
    ASSERT_FALSE(dir.ok()) << text;
    EXPECT_EQ(dir.error().code, "reparse_point_or_directory_rejected") << text;
    EXPECT_EQ(dir.error().message, refused_open) << text;
    ASSERT_TRUE(dir.error().details.has_value()) << text;
    EXPECT_TRUE(dir.error().details->contains("kind")) << text;
  }
  EXPECT_FALSE(tree.exists("real/inner/x"));
}

TEST_F(AnchoredDirectoryTest, DirectorySwappedForALinkBetweenTwoCallsIsRefused) {
  tree.dir("src/lib").file("src/lib/a.txt", "a");
  ASSERT_TRUE(open_workspace_directory(session, "src/lib", false).ok());
  tree.outside_dir("fake-lib");
  before_outside = tree.outside_snapshot();
  tree.swap_dir_for_symlink("src", tree.outside().string());
  auto dir = open_workspace_directory(session, "src/lib", false);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().code, "reparse_point_or_directory_rejected");
  auto target = resolve_workspace_file_target(session, "src/lib/a.txt", true);
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().code, "reparse_point_or_directory_rejected");
}

TEST_F(AnchoredDirectoryTest, HeldChainStaysOnTheOriginalDirectoryAfterASwap) {
  tree.dir("src").file("src/a.txt", "original");
  auto target = resolve_workspace_file_target(session, "src/a.txt", false);
  ASSERT_TRUE(target.ok());
  tree.outside_file("a.txt", "attacker");
  before_outside = tree.outside_snapshot();
  tree.swap_dir_for_symlink("src", tree.outside().string());
  auto fd = open_workspace_file_nofollow(*target);
  ASSERT_TRUE(fd.ok());
  char buf[16] = {};
  ASSERT_EQ(::read(fd->get(), buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "original");
}

TEST_F(AnchoredDirectoryTest, MissingComponentsAndCreation) {
  tree.dir("a");
  auto missing = open_workspace_directory(session, "a/b/c", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), new_api_error("parent_directory_missing",
                                           "The requested workspace directory does not exist."));
  EXPECT_FALSE(tree.exists("a/b"));

  auto created = open_workspace_directory(session, "a/b/c", true);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->handles.size(), 4u);
  EXPECT_EQ(identity_of(created->fd()), identity_at("a/b/c"));

  // Creation stops at a link: nothing is created behind it.
  tree.symlink("to_out", tree.outside().string());
  auto through_link = open_workspace_directory(session, "to_out/new", true);
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().code, "reparse_point_or_directory_rejected");
}

TEST_F(AnchoredDirectoryTest, RequestTextIsValidatedAndSensitiveDirectoriesRefused) {
  tree.dir(".git/objects").dir("keys.pem");
  EXPECT_EQ(open_workspace_directory(session, "/etc", false).error().code, "absolute_path_rejected");
  EXPECT_EQ(open_workspace_directory(session, "a/../..", false).error().code,
            "path_traversal_rejected");
  EXPECT_EQ(open_workspace_directory(session, ".git/objects", false).error(),
            sensitive_path_rejected_error());
  EXPECT_EQ(open_workspace_directory(session, "keys.pem", false).error(),
            sensitive_path_rejected_error());
  EXPECT_EQ(resolve_workspace_file_target(session, "keys.pem/readme.txt", false).error(),
            sensitive_path_rejected_error());
}

TEST_F(AnchoredDirectoryTest, InactiveWorkspaceIsRefusedBeforeAnyOpen) {
  session.active->store(false);
  auto dir = open_workspace_directory(session, "", false);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), new_api_error("workspace_not_open",
                                       "The workspace is no longer active in this application session."));
  EXPECT_EQ(resolve_workspace_file_target(session, "x.txt", false).error().code, "workspace_not_open");
}

TEST_F(AnchoredDirectoryTest, HostileNamesAreOrdinaryComponents) {
  const std::string control = "ctl\x01\x1b[31m\n";
  const std::string invalid = "bad\xFF\xFE";
  tree.dir(control).file(control + "/" + invalid, "payload").dir("a\\b");
  auto target = resolve_workspace_file_target(session, control + "/" + invalid, false);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->file_name, invalid);
  EXPECT_EQ(relative_path_text(target->relative_path), "ctl\x01\x1b[31m\n/bad\xEF\xBF\xBD\xEF\xBF\xBD");
  auto fd = open_workspace_file_nofollow(*target);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(open_workspace_directory(session, "a\\b", false).ok());
}

TEST_F(AnchoredDirectoryTest, NameWithAZeroByteNeverReachesTheKernel) {
  tree.dir("a").file("a/b", "x");
  // Cut at the zero byte these would name "a" and "a/b": refused whole.
  auto dir = open_workspace_directory(session, std::string("a\0zzz", 5), true);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().code, "invalid_relative_path");
  auto target = resolve_workspace_file_target(session, std::string("a/b\0.txt", 8), false);
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().code, "invalid_relative_path");
}

TEST_F(AnchoredDirectoryTest, SixteenThousandBytePaths) {
  const std::string deep = tree.deep_dirs("", kMaxRelativePathBytes - 6);
  tree.file(deep + "/f.txt", "deep");
  ASSERT_EQ(deep.size() + 6, kMaxRelativePathBytes);
  auto target = resolve_workspace_file_target(session, deep + "/f.txt", false);
  ASSERT_TRUE(target.ok()) << target.error().message;
  auto fd = open_workspace_file_nofollow(*target);
  ASSERT_TRUE(fd.ok());
  auto too_long = resolve_workspace_file_target(session, deep + "/f.txt2", false);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "Relative path is too long.");
}

TEST_F(AnchoredDirectoryTest, FileTargetsAndFinalNameChecks) {
  tree.dir("sub/dir").file("x.txt", "root file").file("sub/x.txt", "sub file")
      .symlink("link.txt", "x.txt").symlink("out.txt", (tree.outside() / "secret.txt").string())
      .fifo("pipe").socket("sock");
  auto root_target = resolve_workspace_file_target(session, "x.txt", false);
  ASSERT_TRUE(root_target.ok());
  EXPECT_EQ(root_target->directory.handles.size(), 1u);
  EXPECT_EQ(root_target->file_name, "x.txt");
  auto sub_target = resolve_workspace_file_target(session, " sub/x.txt ", false);
  ASSERT_TRUE(sub_target.ok());
  EXPECT_EQ(sub_target->directory.handles.size(), 2u);
  EXPECT_EQ(relative_path_text(sub_target->relative_path), "sub/x.txt");

  EXPECT_EQ(resolve_workspace_file_target(session, ".env", false).error(),
            sensitive_path_rejected_error());
  EXPECT_EQ(resolve_workspace_file_target(session, "", false).error().code, "invalid_relative_path");
  EXPECT_EQ(resolve_workspace_file_target(session, "none/x.txt", false).error().code,
            "parent_directory_missing");

  const auto open_named = [&](const char* name) {
    auto t = resolve_workspace_file_target(session, name, false);
    EXPECT_TRUE(t.ok()) << name;
    return open_workspace_file_nofollow(*t);
  };
  const ApiError not_regular = new_api_error(
      "reparse_point_or_file_rejected",
      "The destination must be a regular file, not a symlink or reparse point.");
  // FIFOs and sockets are refused without waiting for a writer.
  for (const char* name : {"sub", "pipe", "sock"}) {
    EXPECT_EQ(open_named(name).error(), not_regular) << name;
  }
  for (const char* name : {"link.txt", "out.txt"}) {
    auto r = open_named(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "io_error");
    EXPECT_EQ(r.error().message.rfind(
                  "Unable to open workspace file without following reparse points: ", 0),
              0u);
  }
  EXPECT_EQ(open_named("gone.txt").error(),
            new_api_error("file_not_found", "The workspace file does not exist."));
  auto ok = open_named("x.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(::fcntl(ok->get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
  EXPECT_NE(::fcntl(ok->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(AnchoredDirectoryTest, CreatesMissingParentsOnlyWhenAsked) {
  auto without = resolve_workspace_file_target(session, "new/dir/f.txt", false);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().code, "parent_directory_missing");
  auto with = resolve_workspace_file_target(session, "new/dir/f.txt", true);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->directory.handles.size(), 3u);
  EXPECT_TRUE(tree.exists("new/dir"));
  EXPECT_FALSE(tree.exists("new/dir/f.txt"));
}

TEST_F(AnchoredDirectoryTest, BlanksAtTheEndsOfInnerComponentsAreKept) {
  tree.dir("a ").file("a /f.txt", "blank").dir("a").file("a/f.txt", "plain");
  auto target = resolve_workspace_file_target(session, "a /f.txt", false);
  ASSERT_TRUE(target.ok());
  auto fd = open_workspace_file_nofollow(*target);
  ASSERT_TRUE(fd.ok());
  char buf[8] = {};
  ASSERT_EQ(::read(fd->get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "blank");
}

TEST_F(AnchoredDirectoryTest, UnreadableDirectoryIsRefusedWithItsKind) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  tree.dir("locked/inner");
  tree.chmod("locked", 0);
  auto dir = open_workspace_directory(session, "locked/inner", false);
  tree.chmod("locked", 0755);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().code, "reparse_point_or_directory_rejected");
  EXPECT_EQ(dir.error().details, (Json{{"kind", "PermissionDenied"}}));
}

}  // namespace
}  // namespace zarim
