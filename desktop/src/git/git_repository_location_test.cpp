#include "desktop/src/git/git_repository_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "desktop/src/git/testing/git_test_repository.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::GitTestRepository;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Each case builds on a repository with one commit (`repo`, the root opened)
// and another repository beside it (`other`, never to be read).
struct Fixture {
  GitTestRepository repo;
  GitTestRepository other;
  Fixture() {
    repo.commit("first");
    other.commit("elsewhere");
  }
  fs::path root() const { return repo.path(); }
};

struct Case {
  const char* name;
  std::function<fs::path(Fixture&)> arrange;  // the root to locate
  bool accepted;
  std::function<fs::path(const Fixture&)> git_dir = nullptr;
  std::function<fs::path(const Fixture&)> common_dir = nullptr;
};

fs::path own_git(const Fixture& f) { return f.repo.path() / ".git"; }

TEST(GitRepositoryLocation, OnlyTheRootsOwnRepositoryOrOneLinkedBackToItIsAccepted) {
  const Case cases[] = {
      {"a repository's own .git folder", [](Fixture& f) { return f.root(); }, true, own_git, own_git},
      {"a folder without .git", [](Fixture& f) {
         fs::create_directories(f.root() / "src");
         return f.root() / "src";
       }, false},
      {"a work tree set below the root keeps the root's .git (the facts refuse the commands)",
       [](Fixture& f) {
         f.repo.git({"config", "core.worktree", "../sub"});
         fs::create_directories(f.root() / "sub");
         return f.root();
       }, true, own_git, own_git},
      {".git file naming another repository", [](Fixture& f) {
         fs::remove_all(f.root() / ".git");
         write(f.root() / ".git", "gitdir: " + (f.other.path() / ".git").string() + "\n");
         return f.root();
       }, false},
      {".git file naming another repository relatively", [](Fixture& f) {
         fs::remove_all(f.root() / ".git");
         write(f.root() / ".git", "gitdir: ../../" + f.other.path().parent_path().filename().string() + "/" +
                                      f.other.path().filename().string() + "/.git");
         return f.root();
       }, false},
      {".git link to another repository", [](Fixture& f) {
         fs::remove_all(f.root() / ".git");
         fs::create_directory_symlink(f.other.path() / ".git", f.root() / ".git");
         return f.root();
       }, false},
      {".git link to a folder within the root", [](Fixture& f) {
         fs::rename(f.root() / ".git", f.root() / "store");
         fs::create_directory_symlink("store", f.root() / ".git");
         return f.root();
       }, true, [](const Fixture& f) { return f.repo.path() / "store"; },
       [](const Fixture& f) { return f.repo.path() / "store"; }},
      {".git file naming a folder within the root", [](Fixture& f) {
         fs::rename(f.root() / ".git", f.root() / "store");
         write(f.root() / ".git", "gitdir: store\n");
         return f.root();
       }, true, [](const Fixture& f) { return f.repo.path() / "store"; },
       [](const Fixture& f) { return f.repo.path() / "store"; }},
      {".git file that is no link", [](Fixture& f) {
         fs::remove_all(f.root() / ".git");
         write(f.root() / ".git", "not a link\n");
         return f.root();
       }, false},
      {".git FIFO", [](Fixture& f) {
         fs::remove_all(f.root() / ".git");
         ::mkfifo((f.root() / ".git").c_str(), 0600);
         return f.root();
       }, false},
      {"commondir in the root's own .git", [](Fixture& f) {
         write(f.root() / ".git" / "commondir", (f.other.path() / ".git").string() + "\n");
         return f.root();
       }, false},
      {"alternates outside", [](Fixture& f) {
         write(f.root() / ".git" / "objects" / "info" / "alternates",
               (f.other.path() / ".git" / "objects").string() + "\n");
         return f.root();
       }, false},
      {"alternates relative, outside", [](Fixture& f) {
         write(f.root() / ".git" / "objects" / "info" / "alternates",
               "# comment\n../../../../" + f.other.path().parent_path().filename().string() + "/repo/.git/objects\n");
         return f.root();
       }, false},
      {"alternates within the root, whose own alternates reach outside", [](Fixture& f) {
         fs::create_directories(f.root() / "store" / "objects" / "info");
         write(f.root() / ".git" / "objects" / "info" / "alternates", (f.root() / "store" / "objects").string());
         write(f.root() / "store" / "objects" / "info" / "alternates",
               (f.other.path() / ".git" / "objects").string() + "\n");
         return f.root();
       }, false},
      {"alternates within the root", [](Fixture& f) {
         fs::create_directories(f.root() / "store" / "objects");
         write(f.root() / ".git" / "objects" / "info" / "alternates",
               (f.root() / "store" / "objects").string() + "\n");
         return f.root();
       }, true, own_git, own_git},
      {"a quoted alternate", [](Fixture& f) {
         write(f.root() / ".git" / "objects" / "info" / "alternates", "\"/x\"\n");
         return f.root();
       }, false},
      {"grafts linked outside", [](Fixture& f) {
         write(f.other.path() / "grafts", f.other.head() + "\n");
         fs::create_directories(f.root() / ".git" / "info");
         fs::create_symlink(f.other.path() / "grafts", f.root() / ".git" / "info" / "grafts");
         return f.root();
       }, false},
      {"replace references linked outside", [](Fixture& f) {
         fs::create_directory_symlink(f.other.path() / ".git" / "refs" / "heads", f.root() / ".git" / "refs" / "replace");
         return f.root();
       }, false},
      {"objects linked outside", [](Fixture& f) {
         fs::remove_all(f.root() / ".git" / "objects");
         fs::create_directory_symlink(f.other.path() / ".git" / "objects", f.root() / ".git" / "objects");
         return f.root();
       }, false},
      {"a link of the git directory that resolves nowhere", [](Fixture& f) {
         fs::create_symlink("/nonexistent/zarim-packed-refs", f.root() / ".git" / "packed-refs");
         return f.root();
       }, false},
      {"a linked worktree", [](Fixture& f) {
         f.repo.git({"worktree", "add", "--quiet", (f.repo.parent() / "wt").string()});
         return f.repo.parent() / "wt";
       }, true, [](const Fixture& f) { return f.repo.path() / ".git" / "worktrees" / "wt"; }, own_git},
      {"a copy of a linked worktree's .git file in another folder", [](Fixture& f) {
         f.repo.git({"worktree", "add", "--quiet", (f.repo.parent() / "wt").string()});
         fs::create_directories(f.repo.parent() / "copy");
         fs::copy_file(f.repo.parent() / "wt" / ".git", f.repo.parent() / "copy" / ".git");
         return f.repo.parent() / "copy";
       }, false},
      {"a linked worktree whose commondir names another repository", [](Fixture& f) {
         f.repo.git({"worktree", "add", "--quiet", (f.repo.parent() / "wt").string()});
         write(f.root() / ".git" / "worktrees" / "wt" / "commondir", (f.other.path() / ".git").string() + "\n");
         return f.repo.parent() / "wt";
       }, false},
      {"an absorbed submodule", [](Fixture& f) {
         f.repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "--quiet", f.other.path().string(), "lib"});
         return f.root() / "lib";
       }, true, [](const Fixture& f) { return f.repo.path() / ".git" / "modules" / "lib"; },
       [](const Fixture& f) { return f.repo.path() / ".git" / "modules" / "lib"; }},
      {"another folder naming an absorbed submodule's git directory", [](Fixture& f) {
         f.repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "--quiet", f.other.path().string(), "lib"});
         fs::create_directories(f.repo.parent() / "copy");
         write(f.repo.parent() / "copy" / ".git", "gitdir: " + (f.root() / ".git" / "modules" / "lib").string());
         return f.repo.parent() / "copy";
       }, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    const fs::path root = fs::weakly_canonical(c.arrange(f));
    auto opened = open_root_directory(root);
    ASSERT_TRUE(opened.ok()) << c.name;
    auto located = locate_git_repository(*opened);
    EXPECT_EQ(located.ok(), c.accepted) << c.name;
    if (!located.ok()) {
      EXPECT_EQ(located.error().code, "git_repository_required") << c.name;
      continue;
    }
    if (!c.accepted) continue;
    EXPECT_EQ(located->work_tree, root) << c.name;
    EXPECT_EQ(located->git_dir, c.git_dir(f)) << c.name;
    EXPECT_EQ(located->common_dir, c.common_dir(f)) << c.name;
  }
}

TEST(GitRepositoryLocation, ARunReadsTheRootAndTheDirectoriesOutsideIt) {
  GitRepositoryLocation own{"/w/r", "/w/r/.git", "/w/r/.git", nullptr};
  EXPECT_EQ(git_readable_paths(own), std::vector<std::string>{"/w/r"});
  GitRepositoryLocation linked{"/w/wt", "/w/r/.git/worktrees/wt", "/w/r/.git", nullptr};
  EXPECT_EQ(git_readable_paths(linked), (std::vector<std::string>{"/w/wt", "/w/r/.git/worktrees/wt", "/w/r/.git"}));
}

TEST(GitConfigFile, AValueIsReadAsGitReadsIt) {
  struct Case {
    const char* text;
    std::optional<std::string> worktree;
  } cases[] = {
      {"[core]\n\tworktree = ../../../lib\n", "../../../lib"},
      {"[Core]\nWorkTree=a\n", "a"},
      {"[core]\n\tworktree = a\n\tworktree = b\n", "b"},
      {"[core \"x\"]\n\tworktree = a\n", std::nullopt},
      {"[other]\n\tworktree = a\n[core]\n\tbare = false\n", std::nullopt},
      {"[core] worktree = same-line ; comment\n", "same-line"},
      {"[core]\n\tworktree = \"a b\" # quoted\n", "a b"},
      {"[core]\n\tworktree = a\\\\b\\tc\n", "a\\b\tc"},
      {"[core]\n\tworktree = \"open\n", std::nullopt},
      {"[core]\n\tworktree = bad\\q\n", std::nullopt},
      {"[core]\n\tworktree\n", "true"},
      {"# only\n; comments\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git_config_file_value(c.text, "core", "worktree"), c.worktree) << c.text;
  }
}

}  // namespace
}  // namespace zarim
