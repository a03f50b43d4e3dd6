/*
 * Tests how workspace roots are identified, opened, verified and watched, against real directories
 * in temporary trees. The identity tests come first, since later ones rely on identities to tell
 * two directories apart. The fixture tests run open_workspace_root against a private home and data
 * directory, while the others call open_root_directory and verify_root_directory_handle directly.
 * Several keep a handle open while the tree is renamed, replaced or removed beneath it, so the
 * order of opening, changing and checking is what each of them tests.
 */
#include "desktop/src/workspace_fs/workspace_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/workspace_fs/root_name_watch.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

using testing::HostileTree;
using testing::TemporaryHome;

TEST(FileIdentity, HexadecimalDeviceAndInode) {
  // Both numbers are written in hexadecimal without padding: 16777232 is 0x1000010 and 42 is 0x2a.
  EXPECT_EQ(file_identity_from_numbers(16777232, 42), "1000010:2a");
  EXPECT_EQ(file_identity_from_numbers(0, 0), "0:0");
  // The device is a 32-bit value: never sign-extended, never wider.
  EXPECT_EQ(file_identity_from_numbers(0x80000001u, 0xFFFFFFFFFFFFFFFFull),
            "80000001:ffffffffffffffff");
  // Only the low 32 bits of the device survive: 0xFFFFFFFF80000001 is written as 80000001, the
  // same as the unextended value above.
  EXPECT_EQ(file_identity_from_numbers(0xFFFFFFFF80000001ull, 1), "80000001:1");
}

TEST(FileIdentity, OfHandleMatchesStatAndReportsFailure) {
  HostileTree tree;
  UniqueFd fd = tree.open_workspace_fd();
  struct stat st {};
  ASSERT_EQ(::stat(tree.workspace().c_str(), &st), 0);
  auto id = file_identity_of_handle(fd.get());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, file_identity_of_stat(st));
  // No open file has descriptor -1, so the lookup must fail and not return some identity.
  auto bad = file_identity_of_handle(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "io_error");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(bad.error().message.rfind("Unable to identify workspace filesystem object: ", 0), 0u);
}

// Gives each test its own home with a data directory and its own tree. The home is declared first,
// so it is set up before the tree and restored after the tree is gone.
class OpenWorkspaceRootTest : public ::testing::Test {
 protected:
  Result<OpenedRoot> open(std::string_view requested) {
    return open_workspace_root(requested, home.app_data_dir());
  }
  // Folds a result into one string, so that a table can hold success and refusal alike and a
  // mismatch prints both code and message.
  static std::string code_and_message(const Result<OpenedRoot>& r) {
    return r.ok() ? "ok" : r.error().code + ": " + r.error().message;
  }

  TemporaryHome home;
  HostileTree tree;
};

TEST_F(OpenWorkspaceRootTest, RefusalsCarryTheirCodeAndMessage) {
  tree.file("plain.txt", "x");
  // The directory must exist, because the paths through it in the table are resolved before the
  // overlap is looked at; otherwise they would end in "io_error".
  std::filesystem::create_directories(home.app_data_dir() / "project-index");
  const std::string overlap =
      "workspace_overlaps_product_data: The selected workspace overlaps zarim Code private "
      "application data.";
  const std::string ws = tree.workspace().string();
  struct Case {
    std::string requested;
    std::string expected;
  };
  // The two long entries sit on either side of the limit: "/" plus 32000 bytes is one too many,
  // while 32000 bytes without the slash pass the length check and fail as relative. The home
  // directory contains the data directory and "project-index" lies inside it, so both directions
  // of overlap are covered; "/project-index/../" resolves to the data directory itself.
  const std::vector<Case> cases = {
      {"", "invalid_workspace_path: Workspace path must not be empty."},
      {" \t\n\xE3\x80\x80", "invalid_workspace_path: Workspace path must not be empty."},
      {"/" + std::string(kMaxWorkspacePathBytes, 'x'),
       "invalid_workspace_path: Workspace path is too long."},
      {std::string(kMaxWorkspacePathBytes, 'x'),
       "workspace_path_must_be_absolute: Workspace path must be absolute."},
      {"relative/dir", "workspace_path_must_be_absolute: Workspace path must be absolute."},
      {"~/project", "workspace_path_must_be_absolute: Workspace path must be absolute."},
      {"/", "workspace_root_too_broad: A filesystem root cannot be opened as a workspace."},
      {"//", "workspace_root_too_broad: A filesystem root cannot be opened as a workspace."},
      {ws + "/plain.txt", "workspace_not_directory: Workspace path must point to a directory."},
      {ws + "/missing",
       "io_error: Unable to resolve workspace path: No such file or directory (os error 2)"},
      {ws + std::string("\0x", 2),
       "io_error: Unable to resolve workspace path: file name contained an unexpected NUL byte"},
      {home.home().string(), overlap},
      {home.app_data_dir().string(), overlap},
      {(home.app_data_dir() / "project-index").string(), overlap},
      {home.app_data_dir().string() + "/project-index/../", overlap},
  };
  for (const auto& c : cases) {
    // The label is cut to 60 bytes, since one of the requests is over 32000 bytes long.
    EXPECT_EQ(code_and_message(open(c.requested)), c.expected) << c.requested.substr(0, 60);
  }
  auto missing = open(ws + "/missing");
  EXPECT_EQ(missing.error().details, (Json{{"kind", "NotFound"}}));
  // The explicit length 2 keeps the zero byte in the string; built from the literal alone, it
  // would be empty and the path would be the plain workspace.
  auto nul = open(ws + std::string("\0x", 2));
  EXPECT_EQ(nul.error().details, (Json{{"kind", "InvalidInput"}}));
}

TEST_F(OpenWorkspaceRootTest, OpensTrimmedPathsLinksAndNeighboursOfTheDataDirectory) {
  auto opened = open("  " + tree.workspace().string() + " \n");
  ASSERT_TRUE(opened.ok()) << code_and_message(opened);
  EXPECT_EQ(opened->canonical_root, tree.workspace());
  ASSERT_TRUE(opened->handle && opened->handle->valid());
  // Compares against a handle opened separately by the tree, so it proves that the right folder
  // was opened and not merely that its path text is right.
  EXPECT_EQ(file_identity_of_handle(opened->handle->get()).value(),
            file_identity_of_handle(tree.open_workspace_fd().get()).value());

  // A link to a directory opens the directory it points to.
  tree.dir("real");
  // The link lies outside the workspace directory, and the canonical root expected below is its
  // target, not the link's own path.
  std::filesystem::create_directory_symlink(tree.workspace() / "real", tree.base() / "link");
  auto linked = open((tree.base() / "link").string());
  ASSERT_TRUE(linked.ok()) << code_and_message(linked);
  EXPECT_EQ(linked->canonical_root, tree.workspace() / "real");

  // Components are compared whole: a sibling whose name only begins like the
  // data directory does not overlap it.
  auto sibling = home.app_data_dir().parent_path() / "ai.zarim.code-other";
  std::filesystem::create_directory(sibling);
  EXPECT_EQ(code_and_message(open(sibling.string())), "ok");
  EXPECT_EQ(code_and_message(open("/usr")), "ok");
}

TEST_F(OpenWorkspaceRootTest, DataDirectoryMustExist) {
  // The workspace is a valid one, so the refusal can come only from resolving the data directory.
  auto r = open_workspace_root(tree.workspace().string(), home.home() / "no-such-dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Unable to resolve protected product data path: ", 0), 0u);
  EXPECT_EQ(r.error().details, (Json{{"kind", "NotFound"}}));
}

TEST(OpenRootDirectory, RefusesNonDirectories) {
  HostileTree tree;
  // The FIFO also shows that the open does not hang: O_DIRECTORY makes the system refuse it at
  // once, where a plain read-only open would wait for a writer.
  tree.file("f", "x").fifo("p");
  for (const char* name : {"f", "p"}) {
    auto r = open_root_directory(tree.workspace() / name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "io_error");
    EXPECT_EQ(r.error().details, (Json{{"kind", "NotADirectory"}}));
    EXPECT_EQ(r.error().message.rfind("Unable to open workspace capability: ", 0), 0u);
  }
}

TEST(VerifyRootDirectoryHandle, DetectsARenamedAndReplacedDirectory) {
  HostileTree tree;
  tree.dir("a");
  UniqueFd fd(::open((tree.workspace() / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_TRUE(verify_root_directory_handle(fd.get(), tree.workspace() / "a").ok());
  // The same path through a link still names the same directory.
  tree.symlink("to-a", "a");
  EXPECT_TRUE(verify_root_directory_handle(fd.get(), tree.workspace() / "to-a").ok());

  // The handle follows the directory to its new name "b", while the path "a" now leads to a new,
  // empty one. Both names still resolve, so the error can report them as expected and actual.
  tree.rename("a", "b").dir("a");
  auto changed = verify_root_directory_handle(fd.get(), tree.workspace() / "a");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "workspace_root_changed");
  EXPECT_EQ(changed.error().message,
            "The workspace path changed while its capability handle was opened.");
  EXPECT_EQ(changed.error().details,
            (Json{{"expected", (tree.workspace() / "a").string()},
                  {"actual", (tree.workspace() / "b").string()}}));

  // Gone with nothing in its place: the given path cannot be resolved.
  tree.remove("a");
  // The handle is still good and leads to "b"; the failure comes from resolving the given path,
  // before any comparison.
  auto gone = verify_root_directory_handle(fd.get(), tree.workspace() / "a");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message.rfind("Unable to canonicalize the selected workspace: ", 0), 0u);
}

TEST(VerifyRootDirectoryHandle, SamePathButAnotherObject) {
  // After removal the kernel names the handle "<path> (deleted)"; a directory
  // created under exactly that name resolves to the same path but is another
  // object.
  HostileTree tree;
  tree.dir("gone");
  UniqueFd fd(::open((tree.workspace() / "gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Both paths now resolve to the same text, which leaves the identity comparison to find the
  // difference. The open handle keeps the removed directory's inode in use, so the new directory
  // cannot be given the same number.
  tree.remove("gone").dir("gone (deleted)");
  auto r = verify_root_directory_handle(fd.get(), tree.workspace() / "gone (deleted)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), new_api_error("workspace_root_changed",
                                     "The selected workspace no longer names the opened directory "
                                     "capability."));
}

// Whether a root's name leads to its held folder: looked at now, and for the
// whole of a watch, through which a name exchanged and put back between two
// looks, or a folder above it renamed and back, is still seen.
TEST(RootNameWatch, ANameThatLedElsewhereMeanwhileIsSeen) {
  namespace fs = std::filesystem;
  // Each case names a change made before the watch starts and one made while it runs. The first
  // flag is what a single look at the end finds, the second what the watch reports. They differ
  // where the name was led away and restored: the look says true, the watch false. The untouched
  // case adds a file inside the root, which must not count as a change of its name.
  struct Case {
    const char* name;
    std::function<void(HostileTree&)> before;  // before the watch
    std::function<void(HostileTree&)> during;  // while it watches
    bool named_now;
    bool held_throughout;
  } cases[] = {
      {"untouched", [](HostileTree&) {}, [](HostileTree& t) { t.file("above/root/new.txt", "x"); }, true, true},
      {"a link at its name", [](HostileTree& t) { t.swap_dir_for_symlink("above/root", "../elsewhere"); },
       [](HostileTree&) {}, false, false},
      {"exchanged with a link and back",
       [](HostileTree&) {},
       [](HostileTree& t) {
         t.symlink("above/swap", "../elsewhere");
         const fs::path root = t.workspace() / "above/root";
         const fs::path swap = t.workspace() / "above/swap";
         // The first exchange puts the link at the root's name and the second puts the folder
         // back. Each is one atomic step, so the name exists throughout and only what it leads to
         // changes.
         for (int i = 0; i < 2; ++i) ASSERT_EQ(::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
       },
       true, false},
      {"a folder above renamed and back", [](HostileTree&) {},
       [](HostileTree& t) { t.rename("above", "moved").rename("moved", "above"); }, true, false},
      {"removed", [](HostileTree&) {}, [](HostileTree& t) { t.remove("above/root"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, since the changes would otherwise carry over into the next one.
    HostileTree tree;
    tree.dir("above/root").dir("elsewhere");
    const fs::path root = tree.workspace() / "above/root";
    // Opened before any change is made, so the handle always holds the original folder, whatever
    // its name leads to later.
    auto held = open_root_directory(root);
    ASSERT_TRUE(held.ok());
    const OpenedRoot opened = *held;
    c.before(tree);
    // Has to stand between the two changes: what happened earlier can be seen only in the state
    // the watch starts from, what happens later as a move it notices.
    const RootNameWatch watch(opened);
    c.during(tree);
    EXPECT_EQ(root_name_leads_to_handle(opened), c.named_now);
    EXPECT_EQ(watch.held_throughout(), c.held_throughout);
    // Asked again, once the moves were read: the same answer.
    EXPECT_EQ(watch.held_throughout(), c.held_throughout);
  }
  // No folder held: never named.
  EXPECT_FALSE(root_name_leads_to_handle(OpenedRoot{"/tmp", nullptr, {}}));
  // The watch too must accept a root without a handle and answer false.
  EXPECT_FALSE(RootNameWatch(OpenedRoot{"/tmp", nullptr, {}}).held_throughout());
  EXPECT_EQ(root_name_changed_error(),
            new_api_error("workspace_root_changed",
                          "The selected workspace no longer names the opened directory capability."));
}

TEST(VerifyRootDirectoryHandle, KernelPathBeyondItsBufferIsAnError) {
  HostileTree tree;
  // Longer than the 4096 bytes of PATH_MAX on Linux, so no single call can take this path or
  // return it.
  const std::string deep = tree.deep_dirs("", 5000);
  // Walk down by handle: the path is too long to open at once.
  UniqueFd fd = tree.open_workspace_fd();
  std::size_t pos = 0;
  while (pos < deep.size()) {
    std::size_t slash = deep.find('/', pos);
    // The last name has no slash after it. Using the full length ends the loop, while npos plus
    // one would wrap to 0 and start again. For "aa/bb" the position goes 0, 3, 6, and 6 is past
    // the 5 bytes.
    if (slash == std::string::npos) slash = deep.size();
    const std::string name = deep.substr(pos, slash - pos);
    // The next directory is opened relative to the current handle before the assignment replaces
    // that handle, so each step passes one short name to the system.
    fd = UniqueFd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd);
    pos = slash + 1;
  }
  // The overlong path given here is not what fails: the handle's own path is asked for first, and
  // that error is returned before the argument is resolved.
  auto r = verify_root_directory_handle(fd.get(), tree.workspace() / deep);
  ASSERT_FALSE(r.ok());
  // The kernel cannot name it within a page: the lookup itself fails.
  EXPECT_EQ(r.error().code, "io_error") << r.error().message;
  EXPECT_EQ(r.error().message.rfind("Unable to resolve the workspace directory capability: ", 0),
            0u)
      << r.error().message;
  EXPECT_EQ(r.error().details, (Json{{"kind", "InvalidFilename"}}));
}

}  // namespace
}  // namespace zarim
