// The read-only repository commands on a repository whose own configuration
// tries to make git run a program, read a protected or outside file, or show
// a submodule's files: every command answers as it does without the setting.
// Through the IPC driver, with git under the build tree's sandbox launcher.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// Texts of files no reply may carry: a protected file of the workspace, one
// inside a submodule, a file outside the workspace, and what a planted
// program prints.
const std::vector<std::string> kMarkers = {"ENV-MARKER", "SUBMODULE-ENV-MARKER", "OUTSIDE-MARKER", "PROGRAM-MARKER"};

class GitRepositorySettings : public testing::WorkspaceCommandsTest {
 protected:
  fs::path file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void sub_git(const std::vector<std::string>& args) {
    std::vector<std::string> in_mod = {"-C", "mod"};
    in_mod.insert(in_mod.end(), args.begin(), args.end());
    repo_.git(in_mod);
  }

  // A repository whose attributes already name drivers that nothing
  // configures; a submodule "mod" holding a protected file, whose gitlink the
  // last commit moved and the work tree moves again; an unstaged and a
  // staged change; an untracked protected file; a last commit with a
  // signature.
  void make_repository() {
    const fs::path r = repo_.path();
    // An attribute named here outranks the one an outside attributes file
    // names: a.txt's filter is left for that file.
    file(r / ".gitattributes", "*.txt diff=planted\ndir/* filter=planted\n");
    file(r / "a.txt", "alpha\n");
    file(r / "dir/b.txt", "bravo\n");
    repo_.git({"init", "--quiet", "--initial-branch=main", "mod"});
    file(r / "mod/.env", "SUBMODULE-ENV-MARKER-1\n");
    file(r / "mod/x.txt", "x\n");
    sub_git({"add", "--force", "--all"});
    sub_git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet", "-m", "one"});
    repo_.git({"add", "--all"});
    repo_.git({"commit", "--quiet", "-m", "first"});
    file(r / "mod/.env", "SUBMODULE-ENV-MARKER-2\n");
    sub_git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet", "-am", "two"});
    file(r / "a.txt", "alpha\nmore\n");
    repo_.git({"add", "--all"});
    const fs::path signer = file(repo_.parent() / "signer.sh",
                                 "#!/bin/sh\ncat >/dev/null\necho '[GNUPG:] SIG_CREATED ' >&2\n"
                                 "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nc2ln\\n-----END PGP SIGNATURE-----\\n'\n");
    fs::permissions(signer, fs::perms::owner_all);
    repo_.git({"-c", "gpg.program=" + signer.string(), "commit", "--quiet", "-S", "-m", "second"});
    file(r / "mod/.env", "SUBMODULE-ENV-MARKER-3\n");
    sub_git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet", "-am", "three"});
    // The same size at a new time: only its content tells whether it changed.
    file(r / "mod/x.txt", "y\n");
    fs::last_write_time(r / "mod/x.txt", fs::last_write_time(r / "mod/x.txt") + std::chrono::seconds(10));
    file(r / "a.txt", "alpha\nmore\nand more\n");
    file(r / "dir/b.txt", "bravo\nstaged\n");
    repo_.git({"add", "dir/b.txt"});
    file(r / "dir/b.txt", "bravo\nstaged\nunstaged\n");
    file(r / ".env", "ENV-MARKER\n");
    file(repo_.parent() / "outside.txt", "OUTSIDE-MARKER\n");
    // Writes a mark where the sandbox lets git's children write (below the
    // repository), then prints every marker it can reach.
    const fs::path program = file(repo_.parent() / "planted.sh",
                                  "#!/bin/sh\necho ran >> '" + ran_mark().string() + "'\n" +
                                      "for f in '" + (r / ".env").string() + "' '" + (r / "mod/.env").string() +
                                      "' '" + (repo_.parent() / "outside.txt").string() +
                                      "'; do cat \"$f\"; cat \"$f\" >&2; done\n" +
                                      "echo PROGRAM-MARKER; echo PROGRAM-MARKER >&2\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  fs::path ran_mark() { return repo_.path() / ".git/planted-ran"; }
  std::string program() { return (repo_.parent() / "planted.sh").string(); }

  struct Answer {
    std::string name;
    Reply reply;
  };
  std::vector<Answer> ask_everything(const std::string& id, const std::string& head) {
    auto diff = [&](Json extra) {
      Json request{{"workspaceId", id}};
      request.update(extra);
      return call("git_diff", std::move(request));
    };
    auto inspect = [&](Json extra) {
      Json request{{"workspaceId", id}};
      request.update(extra);
      return call("git_inspect", std::move(request));
    };
    return {
        {"status", call("git_status", Json{{"workspaceId", id}})},
        {"diff", diff(Json::object())},
        {"diff staged", diff(Json{{"staged", true}})},
        {"diff of a file", diff(Json{{"path", "a.txt"}})},
        {"diff of a folder", diff(Json{{"path", "dir"}})},
        {"diff of the submodule", diff(Json{{"path", "mod"}})},
        // The last commit changed a.txt and moved the submodule.
        {"show", inspect(Json{{"operation", "show"}, {"revision", head}})},
        {"blame", inspect(Json{{"operation", "blame"}, {"path", "a.txt"}, {"startLine", 1}, {"endLine", 2}})},
        {"log", call("git_log", Json{{"workspaceId", id}})},
    };
  }
};

TEST_F(GitRepositorySettings, NoSettingOfTheRepositoryRunsReadsOrShowsWhatIsKeptOut) {
  make_repository();
  const fs::path config = repo_.path() / ".git/config";
  const std::string plain_config = read(config);
  const fs::path sub_config = repo_.path() / "mod/.git/config";
  const std::string plain_sub_config = read(sub_config);
  const std::string outside = (repo_.parent() / "outside.txt").string();
  const std::string prog = program();
  const std::string head = repo_.head();
  const std::string id = pick(repo_.path())["id"];

  const std::vector<Answer> before = ask_everything(id, head);
  for (const Answer& a : before) {
    ASSERT_TRUE(a.reply.ok) << a.name << ": " << a.reply.line;
    for (const std::string& marker : kMarkers) {
      EXPECT_EQ(a.reply.line.find(marker), std::string::npos) << a.name << " (no setting) shows " << marker;
    }
  }
  // The plain answers are the ones a user expects: a change of a file, the
  // gitlink line of a submodule.
  EXPECT_NE(std::string(before[3].reply.value["data"]["diff"]).find("+and more"), std::string::npos);
  EXPECT_NE(std::string(before[2].reply.value["data"]["diff"]).find("+staged"), std::string::npos);
  EXPECT_NE(std::string(before[4].reply.value["data"]["diff"]).find("+unstaged"), std::string::npos);
  EXPECT_NE(std::string(before[5].reply.value["data"]["diff"]).find("+Subproject commit "), std::string::npos);
  EXPECT_NE(std::string(before[6].reply.value["data"]["output"]).find("+Subproject commit "), std::string::npos);
  EXPECT_NE(std::string(before[6].reply.value["data"]["output"]).find("+more"), std::string::npos);

  const fs::path outside_attributes = file(repo_.parent() / "attributes", "*.txt filter=outer\n");
  const fs::path included = file(repo_.parent() / "included.gitconfig",
                                 "# OUTSIDE-MARKER\n[filter \"planted\"]\n\tclean = " + prog + "\n[diff]\n\texternal = " +
                                     prog + "\n");
  const fs::path included_within = file(repo_.path() / ".git" / "included.gitconfig", read(included));
  struct Row {
    std::string name;
    std::vector<std::vector<std::string>> settings;  // `git config` arguments
    // The setting makes git read a file it may not: git fails, and the
    // folder is no repository root to the commands.
    bool unreadable = false;
  } rows[] = {
      {"filter named by .gitattributes",
       {{"filter.planted.clean", prog}, {"filter.planted.smudge", prog}, {"filter.planted.required", "true"}}},
      {"filter named by an outside core.attributesFile",
       {{"core.attributesFile", outside_attributes.string()}, {"filter.outer.clean", prog}}},
      {"filter configured in the submodule",
       {{"-f", "mod/.git/config", "filter.planted.clean", prog}, {"-f", "mod/.git/config", "core.attributesFile",
                                                                  outside_attributes.string()},
        {"-f", "mod/.git/config", "filter.outer.clean", prog}}},
      {"diff.submodule=diff", {{"diff.submodule", "diff"}, {"status.submoduleSummary", "true"}}},
      {"blame.ignoreRevsFile naming .env and an outside file",
       {{"blame.ignoreRevsFile", outside}, {"--add", "blame.ignoreRevsFile", ".env"}}},
      {"log.showSignature with gpg.program", {{"log.showSignature", "true"}, {"gpg.program", prog}}},
      // Settings the commands' own options or git itself already kept from
      // showing anything; one row keeps the table short.
      {"textconv, external diff, pagers, order and mailmap files, submodule recursion, aliases",
       {{"diff.planted.textconv", prog},
        {"diff.planted.command", prog},
        {"diff.external", prog},
        {"core.pager", prog},
        {"pager.diff", prog},
        {"pager.log", prog},
        {"diff.orderFile", ".env"},
        {"mailmap.file", outside},
        {"submodule.recurse", "true"},
        {"submodule.mod.ignore", "none"},
        {"alias.status", "!" + prog},
        {"alias.diff", "!" + prog},
        {"alias.st", "!" + prog}}},
      {"include.path to a file within the repository", {{"include.path", included_within.string()}}},
      {"include.path to an outside file", {{"include.path", included.string()}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& setting : row.settings) {
      std::vector<std::string> args = {"config"};
      args.insert(args.end(), setting.begin(), setting.end());
      repo_.git(args);
    }
    const std::vector<Answer> after = ask_everything(id, head);
    for (std::size_t i = 0; i < after.size(); ++i) {
      const Answer& a = after[i];
      for (const std::string& marker : kMarkers) {
        EXPECT_EQ(a.reply.line.find(marker), std::string::npos) << a.name << " shows " << marker << ": "
                                                                 << a.reply.line.substr(0, 2000);
      }
      if (row.unreadable) {
        EXPECT_FALSE(a.reply.ok) << a.name;
        EXPECT_EQ(a.reply.value["code"], "git_repository_required") << a.name << ": " << a.reply.line;
        continue;
      }
      EXPECT_TRUE(a.reply.ok) << a.name << ": " << a.reply.line.substr(0, 2000);
      if (a.reply.ok) {
        EXPECT_EQ(a.reply.value["data"], before[i].reply.value["data"]) << a.name;
      }
    }
    EXPECT_FALSE(fs::exists(ran_mark())) << "a planted program ran: " << read(ran_mark());
    std::error_code ignored;
    fs::remove(ran_mark(), ignored);
    file(config, plain_config);
    file(sub_config, plain_sub_config);
  }
}

}  // namespace
}  // namespace zarim
