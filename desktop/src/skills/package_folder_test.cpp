/*
 * Runs the path opening, the folder walk and the single-file read against real trees on disk. The
 * hostile folder cases start from one small valid package, add something to it and compare the
 * exact message, because the refusals share one error code. Several limits are tested in pairs,
 * with one case at the limit and one just past it.
 */
#include "desktop/src/skills/package_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

using testing::HostileTree;

// Repeated here because the constant in the implementation sits in an unnamed namespace; the two
// texts must change together.
const char* kNotRegular = "Only bounded regular single-link files can be imported.";

// Passes on a failure to open as well as one from the walk. The handle stays open until the walk
// has returned.
Result<PackageFiles> walk(const HostileTree& tree) {
  ZARIM_ASSIGN_OR_RETURN(UniqueFd dir, open_package_folder(tree.workspace().native(), false));
  return walk_package_folder(dir.get());
}

// Adds three files of 2 + 8 + 2 = 12 bytes and six entries in all, counting skills, notes and
// references. The limit cases below rely on these numbers.
void basic_package(HostileTree& t) {
  t.file("plugin.json", "{}").file("skills/notes/SKILL.md", "# Notes\n").file("skills/notes/references/a.md", "A\n");
}

TEST(WalkPackageFolder, ReadsEveryFileByRelativePath) {
  HostileTree t;
  basic_package(t);
  // An empty directory is walked but leaves no key in the result.
  t.dir("skills/empty");
  auto files = walk(t);
  ASSERT_TRUE(files.ok()) << files.error().message;
  EXPECT_EQ(*files, (PackageFiles{{"plugin.json", "{}"},
                                  {"skills/notes/SKILL.md", "# Notes\n"},
                                  {"skills/notes/references/a.md", "A\n"}}));
}

// One variant: build adds to the basic package, and message is the full text expected back.
struct FolderCase {
  const char* name;
  std::function<void(HostileTree&)> build;
  const char* message;  // nullptr: walks fine
};

// The linked file has an accepted .md path and fails on its type, while skills/link already fails
// the path rule, which is checked first. That is why the two link cases expect different messages.
TEST(WalkPackageFolder, HostileFolders) {
  // With the basic package, 46 more files make 49 and 47 make 50; 122 more directories make 128
  // entries. The byte case adds 16 * 16384 = 262144 to the 12 bytes already there, with only 19
  // files, so the size is what trips it. Depth counts directories below the root: a is 1, f is 6,
  // g is 7.
  const FolderCase cases[] = {
      {"symbolic link file", [](HostileTree& t) { t.outside_file("secret.md", "s"); t.symlink("skills/notes/x.md", "../../../outside/secret.md"); }, kNotRegular},
      {"symbolic link dir", [](HostileTree& t) { t.outside_dir("d"); t.symlink("skills/link", "../../outside/d"); },
       "Packages may contain only their manifest and declared Markdown/text instructions."},
      {"hard link", [](HostileTree& t) {
         t.file("skills/notes/x.md", "x");
         // Both names now share one inode with a link count of 2, so the walk refuses whichever it
         // lists first.
         ASSERT_EQ(link((t.workspace() / "skills/notes/x.md").c_str(), (t.workspace() / "y.md").c_str()), 0);
       }, kNotRegular},
      {"fifo", [](HostileTree& t) { t.fifo("skills/notes/pipe.md"); }, kNotRegular},
      {"socket", [](HostileTree& t) { t.socket("s.md"); }, kNotRegular},
      {"16384 bytes", [](HostileTree& t) { t.file("skills/notes/big.md", std::string(16384, 'a')); }, nullptr},
      {"16385 bytes", [](HostileTree& t) { t.file("skills/notes/big.md", std::string(16385, 'a')); }, kNotRegular},
      {"49 files", [](HostileTree& t) { for (int i = 0; i < 46; ++i) t.file("f" + std::to_string(i) + ".md", "x"); }, nullptr},
      {"50th file", [](HostileTree& t) { for (int i = 0; i < 47; ++i) t.file("f" + std::to_string(i) + ".md", "x"); },
       "The package size or file count limit was exceeded."},
      {"bytes over 262144", [](HostileTree& t) { for (int i = 0; i < 16; ++i) t.file("f" + std::to_string(i) + ".md", std::string(16384, 'a')); },
       "The package size or file count limit was exceeded."},
      {"128 entries", [](HostileTree& t) { for (int i = 0; i < 122; ++i) t.dir("d" + std::to_string(i)); }, nullptr},
      {"129 entries", [](HostileTree& t) { for (int i = 0; i < 123; ++i) t.dir("d" + std::to_string(i)); },
       "Too many package directory entries."},
      {"depth 6", [](HostileTree& t) { t.dir("a/b/c/d/e/f"); }, nullptr},
      {"depth 7", [](HostileTree& t) { t.dir("a/b/c/d/e/f/g"); }, "The package directory nesting limit was exceeded."},
      {"not UTF-8 name", [](HostileTree& t) { t.file("\xff.md", "x"); }, "Package paths must be portable UTF-8 names."},
      {"upper-case dir", [](HostileTree& t) { t.file("Skills/a.md", "x"); }, "Package directory names must be portable lowercase slugs."},
      {"underscore dir", [](HostileTree& t) { t.file("my_dir/a.md", "x"); }, "Package directory names must be portable lowercase slugs."},
      {"reserved dir", [](HostileTree& t) { t.dir("com1"); }, "Package directory names must be portable lowercase slugs."},
      {"reserved file", [](HostileTree& t) { t.file("con.md", "x"); }, "Packages may contain only their manifest and declared Markdown/text instructions."},
      {"upper-case extension", [](HostileTree& t) { t.file("notes.MD", "x"); }, "Packages may contain only their manifest and declared Markdown/text instructions."},
      {"script", [](HostileTree& t) { t.file("skills/notes/run.sh", "x"); }, "Packages may contain only their manifest and declared Markdown/text instructions."},
      {"hidden", [](HostileTree& t) { t.file(".hooks.md", "x"); }, "Packages may contain only their manifest and declared Markdown/text instructions."},
      {"nested plugin.json", [](HostileTree& t) { t.file("skills/plugin.json", "{}"); }, "Packages may contain only their manifest and declared Markdown/text instructions."},
      {"not UTF-8 text", [](HostileTree& t) { t.file("skills/notes/bad.md", "a\xc3"); }, "Instruction files must use UTF-8 text."},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps entries from adding up across cases.
    HostileTree t;
    basic_package(t);
    c.build(t);
    auto files = walk(t);
    if (c.message == nullptr) {
      EXPECT_TRUE(files.ok()) << c.name << ": " << files.error().message;
    } else {
      // ASSERT ends the test here, so error() below is not asked of a successful result.
      ASSERT_FALSE(files.ok()) << c.name;
      EXPECT_EQ(files.error().code, "skill_package_invalid") << c.name;
      EXPECT_EQ(files.error().message, c.message) << c.name;
    }
  }
}

TEST(OpenPackageFolder, RefusesRelativeDeepAndLinkedPaths) {
  HostileTree t;
  t.dir("real");
  t.symlink("link", "real");
  struct Case {
    std::string path;
    const char* message;
  };
  // Makes 64 components, 65 with the root. None has to exist, because the count is checked before
  // anything is opened.
  std::string deep = "/";
  for (int i = 0; i < 64; ++i) deep += "d/";
  // The ".." path names an existing directory and is refused by its text alone. The trailing slash
  // after link is dropped in the split, so both link forms fail in the same way.
  const Case cases[] = {
      {"", "Choose an absolute local folder."},
      {"relative/dir", "Choose an absolute local folder."},
      {deep, "Choose an absolute local folder."},
      {t.workspace().native() + "/real/../real", "Relative navigation is not allowed in a package folder."},
      {t.workspace().native() + "/link", "Symlink or reparse-point folders are not supported."},
      {t.workspace().native() + "/link/", "Symlink or reparse-point folders are not supported."},
  };
  for (const auto& c : cases) {
    auto opened = open_package_folder(c.path, false);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().message, c.message) << c.path;
  }
  // The doubled slash and both dots vanish in the split, leaving the path of real.
  EXPECT_TRUE(open_package_folder(t.workspace().native() + "//./real/.", false).ok());
  // A missing folder is a store error and not an invalid package, since openat fails with neither
  // ELOOP nor ENOTDIR.
  auto missing = open_package_folder(t.workspace().native() + "/missing", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "skill_store_io");
  EXPECT_EQ(missing.error().message, "The local instruction package could not be read or saved safely.");
  EXPECT_FALSE(missing.error().details.has_value());
  // Two levels are missing, so each is made and opened in turn.
  EXPECT_TRUE(open_package_folder(t.workspace().native() + "/made/here", true).ok());
  EXPECT_TRUE(t.exists("made/here"));
}

TEST(ReadBoundedPackageFile, RefusesDevicesWithoutReadingThem) {
  UniqueFd dev(open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"zero", "null", "tty"}) {
    auto text = read_bounded_package_file(dev.get(), name, 16384);
    ASSERT_FALSE(text.ok()) << name;
    // Opening tty can itself fail when the process has no controlling terminal, which gives the
    // store error, so only the refusal is checked.
    if (std::string_view(name) == "tty") continue;
    EXPECT_EQ(text.error().message, kNotRegular) << name;
  }
}

}  // namespace
}  // namespace zarim
