// The repository commands on the kinds of work tree a user opens: an
// ordinary repository (history, a submodule, attributes without drivers), a
// linked worktree and an absorbed submodule. Each command answers as plain
// git does in that folder with the command's own arguments.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/git/git_log.h"
#include "desktop/src/git/git_status.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::GitTestRepository;
using testing::Reply;

// Plain git in `folder`: no configuration of the machine, nothing else.
std::string plain_git(const fs::path& folder, std::vector<std::string> args) {
  ContainedProcessRequest request;
  request.program = "/usr/bin/git";
  request.argv = std::move(args);
  request.cwd = folder;
  request.timeout_ms = 30000;
  // 8 MiB, so that the diffs and blames compared below fit in full.
  request.max_output_bytes = 8 << 20;
  request.git_mode = true;
  request.full_access = true;
  auto ran = run_contained_process(std::move(request), ContainedRunContext());
  // An EXPECT and not an ASSERT, as gtest's fatal checks need a function that returns void. A
  // failed run is recorded here and the caller goes on with what came back, an empty text when
  // there is no run result.
  EXPECT_TRUE(ran.ok() && ran->exit_code() == 0) << (ran.ok() ? ran->stderr_text : ran.error().message);
  return ran.ok() ? ran->stdout_text : std::string();
}

// Makes missing parent folders first, so src/main.c needs no preparation, and replaces old
// content. Binary mode writes the bytes as given, a CRLF or a NUL included.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// SetUp leaves repo_ with uncommitted changes. Each test then picks a root, adds changes of its
// own and ends with expect_plain_answers, which needs a tracked change in that root.
class GitWorkspaceKinds : public testing::WorkspaceCommandsTest {
 protected:
  // The ordinary repository: three commits, a submodule "lib" whose git
  // directory is absorbed into .git/modules, attributes that name no driver,
  // and changes staged, unstaged and untracked.
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    // A submodule needs a commit to check out. This one also makes library.txt, which the
    // submodule test edits and blames.
    library_.commit("library");
    write(repo_.path() / ".gitattributes", "*.txt text eol=lf\n*.bin binary\n*.c diff=cpp\n");
    write(repo_.path() / "src" / "main.c", "int main(void) {\n  return 0;\n}\n");
    // The length is given because the text starts with a NUL; without it the string would be
    // empty.
    write(repo_.path() / "data.bin", std::string("\0\1\2", 3));
    repo_.git({"add", "--all"});
    repo_.git({"commit", "--quiet", "-m", "sources"});
    // Git by default refuses the file transport for submodule clones, so it is allowed for this
    // one command.
    repo_.git({"-c", "protocol.file.allow=always", "submodule", "add", "--quiet", library_.path().string(), "lib"});
    repo_.git({"commit", "--quiet", "-m", "library"});
    // Adds third.txt, which the linked worktree test changes. It must come before the edits below:
    // commit() stages everything and would take them into the commit.
    repo_.commit("third");
    write(repo_.path() / "src" / "main.c", "int main(void) {\n  return 1;\n}\n");
    // The *.txt rule makes git add store this text with LF, while the work tree keeps the CRLF.
    write(repo_.path() / "notes.txt", "new\r\n");
    repo_.git({"add", "notes.txt"});
    write(repo_.path() / "untracked.txt", "u\n");
  }

  // What the commands answer in `root` beside plain git with their own
  // arguments there.
  void expect_plain_answers(const fs::path& root, const std::string& blamed) {
    const std::string id = pick(root)["id"];
    SCOPED_TRACE(root.string());

    Reply status = call("git_status", Json{{"workspaceId", id}});
    // A failed ASSERT leaves just this function, so the tests call it as their last step.
    ASSERT_TRUE(status.ok) << status.line;
    const std::string plain_status = plain_git(
        root, {"status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal", "--ignore-submodules=dirty"});
    const std::string head = plain_git(root, {"rev-parse", "HEAD"});
    // Plain git's text is parsed and written as JSON first, since the reply carries JSON. The
    // substr cuts the newline that rev-parse prints after the commit name.
    EXPECT_EQ(status.value["data"],
              git_status_json(parse_git_status_porcelain(plain_status, head.substr(0, head.size() - 1), false)));
    // Two empty answers would be equal too, so there must be something to compare.
    EXPECT_FALSE(status.value["data"]["entries"].empty());

    Reply diff = call("git_diff", Json{{"workspaceId", id}});
    ASSERT_TRUE(diff.ok) << diff.line;
    EXPECT_EQ(diff.value["data"]["diff"],
              plain_git(root, {"diff", "--no-renames", "--unified=3", "--ignore-submodules=dirty"}));
    // Likewise for the diff: at least one tracked file must show an old side.
    EXPECT_NE(diff.value["data"]["diff"].get<std::string>().find("--- a/"), std::string::npos);

    Reply show = call("git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}});
    ASSERT_TRUE(show.ok) << show.line;
    EXPECT_EQ(show.value["data"]["output"],
              plain_git(root, {"show", "--no-renames", "--no-diff-merges", "--date=iso-strict",
                               "--format=commit %H%nshort %h%nauthor %an%nauthored_at %aI%nsubject %s",
                               "--max-count=1", "HEAD"}));

    Reply blame = call("git_inspect", Json{{"workspaceId", id},
                                           {"operation", "blame"},
                                           {"path", blamed},
                                           {"startLine", 1},
                                           {"endLine", 1}});
    ASSERT_TRUE(blame.ok) << blame.line;
    EXPECT_EQ(blame.value["data"]["output"],
              plain_git(root, {"blame", "--line-porcelain", "-L", "1,1", "HEAD", "--", blamed}));

    Reply log = call("git_log", Json{{"workspaceId", id}});
    ASSERT_TRUE(log.ok) << log.line;
    // The call names no limit, so the 30 here has to match what the command asks by itself. %x1f
    // separates the fields and %x1e ends each commit's record.
    EXPECT_EQ(log.value["data"],
              git_log_json(parse_git_log(plain_git(root, {"log", "--max-count=30", "--date=iso-strict",
                                                          "--pretty=format:%H%x1f%h%x1f%an%x1f%ae%x1f%ad%x1f%s%x1e"}))));
    EXPECT_FALSE(log.value["data"]["commits"].empty());
  }

  // The submodule's origin; it must outlive the pull in lib, which fetches from it.
  GitTestRepository library_;
};

TEST_F(GitWorkspaceKinds, AnOrdinaryRepositoryWithASubmoduleAndAttributes) {
  // The submodule's commit moves; its own files are unchanged.
  library_.commit("later");
  // A fast-forward creates no commit, so it needs no user identity, which plain_git does not set.
  // Afterwards lib stands on a newer commit than repo_ records, and --ignore-submodules=dirty
  // still reports that.
  plain_git(repo_.path() / "lib", {"-c", "protocol.file.allow=always", "pull", "--quiet", "--ff-only"});
  expect_plain_answers(repo_.path(), "src/main.c");
}

TEST_F(GitWorkspaceKinds, ALinkedWorktree) {
  const fs::path tree = repo_.parent() / "linked";
  // main is already checked out in repo_, so the worktree needs its own branch. It starts from
  // HEAD, without repo_'s uncommitted edits.
  repo_.git({"worktree", "add", "--quiet", "-b", "side", tree.string()});
  // third.txt is tracked and gives the diff its content; extra.txt is untracked and shows in the
  // status alone.
  write(tree / "third.txt", "changed in the linked worktree\n");
  write(tree / "extra.txt", "x\n");
  expect_plain_answers(tree, "src/main.c");
}

TEST_F(GitWorkspaceKinds, AnAbsorbedSubmodule) {
  const fs::path lib = repo_.path() / "lib";
  // A .git file in place of a folder shows that the git directory lies elsewhere; without that the
  // test would cover an ordinary repository.
  ASSERT_TRUE(fs::is_regular_file(lib / ".git"));
  write(lib / "library.txt", "changed in the submodule\n");
  write(lib / "new.txt", "n\n");
  expect_plain_answers(lib, "library.txt");
}

}  // namespace
}  // namespace zarim
