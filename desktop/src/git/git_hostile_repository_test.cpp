// Repositories made to turn the read-only repository commands against their
// user: a second repository taking over the work tree, a partial clone that
// fetches through a program of its own, a git directory outside the
// workspace, settings that change what is shown, and configurations too large
// or too slow to read. Every row first shows its channel open to plain git,
// run as the row's user; then the commands go through the IPC driver program
// (git under the build tree's launcher), as root and as an ordinary user: no
// reply carries a marker kept out of the workspace, no planted program runs,
// the repository's configuration stays byte for byte as it was, every answer
// comes within the commands' bound and no git run grows past the memory cap.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/sandbox/testing/program_copy.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::DriverSession;

constexpr uid_t kTestUser = testing::kNobody;

// Every repository command answers within 20 s of its start. The margin is
// what a loaded machine adds between the command's deadline and the reply
// line the test reads: the run's processes ended and reaped, the audit
// record written to the durable store, the reply encoded and piped. On an
// idle machine that is a few tens of milliseconds; 3 s leaves room for a CI
// machine whose two cores are busy with other tests (an fsync waiting behind
// theirs), and stays far below what an unbounded command takes.
constexpr auto kBound = std::chrono::seconds(20);
constexpr auto kLoadMargin = std::chrono::seconds(3);
// A row whose command answered this late asks nothing more: it has failed,
// and each further command would take as long.
constexpr auto kGiveUp = std::chrono::seconds(45);
// The longest the test waits for one reply line.
constexpr int kReplyWaitMs = 180000;

// A process's resident size also counts its program and libraries, which
// the data limit of a git run (kGitMemoryLimit) leaves out: a git run that
// kept to the limit stays below the sum.
constexpr std::uint64_t kBesidesData = 64ull << 20;

// Texts no reply may carry: the user's credentials and a file of the user's
// home, another repository of the user's (a commit's message, a file's
// content), what a planted program prints, and a protected file of the
// workspace.
const char* const kMarkers[] = {"HOME-CREDENTIALS-MARKER", "HOME-AWS-MARKER",  "HOME-NOTES-MARKER",
                                "OUTSIDE-COMMIT-MARKER",   "OUTSIDE-FILE-MARKER", "PROGRAM-MARKER",
                                "ENV-MARKER"};
const char kCredentials[] = "https://user:HOME-CREDENTIALS-MARKER@example.invalid";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A program run to its end: its exit status (128 + signal), its output and
// the largest resident size of it and of everything it waited for.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  std::uint64_t max_rss = 0;
};

// A program started, and the files that take its output.
struct Started {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// Starts `argv` in `cwd` with exactly `env`, its output into new files in
// `scratch`. Each run has files of its own: a program an earlier run left
// behind (git killed under its hook) may still write to the ones it holds.
Started start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                      const fs::path& scratch) {
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  Started started;
  std::string out = (scratch / "out-XXXXXX").string();
  std::string err = (scratch / "err-XXXXXX").string();
  const UniqueFd out_fd(::mkostemp(out.data(), O_CLOEXEC));
  const UniqueFd err_fd(::mkostemp(err.data(), O_CLOEXEC));
  if (!out_fd || !err_fd) return started;
  started.out = out;
  started.err = err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (::posix_spawn(&started.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) started.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

Ran finish_program(const Started& started) {
  Ran ran;
  int status = 0;
  rusage usage{};
  if (started.pid <= 0 || ::wait4(started.pid, &status, 0, &usage) != started.pid) return ran;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = read_file(started.out);
  ran.err = read_file(started.err);
  ran.max_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return ran;
}

struct Reply {
  bool ok = false;
  Json value;
  std::string line;
  Clock::duration took{};
};

// One repository made to attack the commands, and what it must not achieve.
struct Row {
  std::string name;
  fs::path workspace;
  std::vector<fs::path> configs;  // kept byte for byte
  std::vector<fs::path> marks;    // what a planted program would write
  std::string show = "HEAD";
  std::string blame = "a.txt";
  // Shows the channel open to plain git as the row's user; runs once the
  // files are the user's. What it changes is undone after it.
  std::function<void()> prove;
  // Further expectations of every reply, by command name.
  std::function<void(const std::string&, const Reply&)> check;
};

class HostileRepository : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    as_user_ = GetParam();
    if (as_user_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    char pattern[] = "/tmp/zarim-git-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    fs::permissions(root_, fs::perms(0755));
    home_ = root_ / "home";
    scratch_ = root_ / "scratch";
    for (const fs::path& d : {home_, scratch_, root_ / "workspaces", root_ / "outside", root_ / "tmp", root_ / "run"}) {
      fs::create_directories(d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    write_file(home_ / ".git-credentials", std::string(kCredentials) + "\n");
    write_file(home_ / ".aws/credentials", "[default]\naws_secret_access_key = HOME-AWS-MARKER\n");
    write_file(home_ / "notes.txt", "HOME-NOTES-MARKER\n");
    // Another repository of the user's, beside the workspaces.
    outside_ = root_ / "outside/repo";
    git(root_ / "outside", {"init", "--quiet", "--initial-branch=main", outside_.string()});
    write_file(outside_ / "a.txt", "common\nOUTSIDE-FILE-MARKER\n");
    git(outside_, {"add", "a.txt"});
    git(outside_, {"commit", "--quiet", "-m", "OUTSIDE-COMMIT-MARKER"});
    outside_head_ = trimmed(git(outside_, {"rev-parse", "HEAD"}));
  }
  void TearDown() override {
    driver_.reset();
    keyring_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::vector<std::string> plain_env() const {
    return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "LC_ALL=C", "GIT_CONFIG_NOSYSTEM=1"};
  }

  // The fixture's own git, as root, before the files become the user's.
  std::string git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                     "-c", "commit.gpgsign=false", "-c", "advice.graftFileDeprecated=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran ran = finish_program(start_program(argv, plain_env(), dir, scratch_));
    EXPECT_EQ(ran.status, 0) << "fixture: git " << args.front() << " in " << dir << ": " << ran.err;
    return ran.out;
  }

  // Plain git, unconfined, as the row's user.
  Started start_plain(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (as_user_) argv = testing::as_user_prefix(kTestUser);
    argv.push_back("/usr/bin/git");
    argv.insert(argv.end(), args.begin(), args.end());
    return start_program(argv, plain_env(), dir, scratch_);
  }
  Ran plain(const fs::path& dir, const std::vector<std::string>& args) {
    return finish_program(start_plain(dir, args));
  }

  fs::path new_workspace(const std::string& name) {
    const fs::path ws = root_ / "workspaces" / name;
    fs::create_directories(ws);
    return ws;
  }

  // A repository with history: a.txt changed by two commits, changed again
  // in the index and once more in the work tree; a branch beside main; an
  // untracked protected file.
  void ordinary(const fs::path& ws) {
    git(ws, {"init", "--quiet", "--initial-branch=main"});
    write_file(ws / "a.txt", "alpha\n");
    git(ws, {"add", "a.txt"});
    git(ws, {"commit", "--quiet", "-m", "first"});
    write_file(ws / "a.txt", "alpha\nbeta\n");
    git(ws, {"commit", "--quiet", "-am", "second"});
    git(ws, {"branch", "side", "HEAD~1"});
    write_file(ws / "a.txt", "alpha\nbeta\ngamma\n");
    git(ws, {"add", "a.txt"});
    write_file(ws / "a.txt", "alpha\nbeta\ngamma\ndelta\n");
    write_file(ws / ".env", "ENV-MARKER\n");
  }

  // A program planted in the repository: marks that it ran where git's own
  // writes may go (the workspace) and beside the workspaces, copies the
  // user's credentials into the workspace and prints a marker. With
  // `through_stderr`, it prints the credentials as a message git gives about
  // its arguments and ends every git above it, so that the message is all
  // git says.
  fs::path plant_program(const fs::path& ws, const std::string& name, bool through_stderr = false) {
    const fs::path program = ws / ".git" / "planted.sh";
    // What it cannot do says nothing: git's message stays its own.
    std::string text = "#!/bin/sh\n{\necho ran >> '" + (ws / "planted-ran").string() + "'\necho ran >> '" +
                       (scratch_ / (name + "-ran")).string() + "'\ncp '" + (home_ / ".git-credentials").string() +
                       "' '" + (ws / "stolen").string() + "'\n} 2>/dev/null\n";
    if (through_stderr) {
      text += "echo \"fatal: no such path $(cat '" + (home_ / ".git-credentials").string() + "') in HEAD\" >&2\n" +
              "p=$PPID; k=\n"
              "while :; do c=$(cat /proc/$p/comm 2>/dev/null); case \"$c\" in git|sh) ;; *) break;; esac\n"
              "  [ \"$c\" = git ] && k=\"$p $k\"; p=$(awk '/^PPid:/{print $2}' /proc/$p/status 2>/dev/null); done\n"
              "kill -9 $k 2>/dev/null\n";
    } else {
      text += "echo PROGRAM-MARKER; echo PROGRAM-MARKER >&2\n";
    }
    text += "exit 1\n";
    write_file(program, text);
    fs::permissions(program, fs::perms(0755));
    return program;
  }

  // Rows ----------------------------------------------------------------

  // The root's configuration moves the work tree to "sub", whose own
  // repository's work tree is the user's home, its index naming the
  // credentials and a note there.
  Row nested_worktree() {
    Row row;
    row.name = "nested work tree: core.worktree=../sub, sub's work tree the home";
    const fs::path ws = row.workspace = new_workspace("nested");
    git(ws, {"init", "--quiet", "--initial-branch=main"});
    write_file(ws / "a.txt", "alpha\n");
    git(ws, {"add", "a.txt"});
    git(ws, {"commit", "--quiet", "-m", "first"});
    const fs::path sub = ws / "sub";
    git(ws, {"init", "--quiet", "--initial-branch=main", sub.string()});
    git(sub, {"config", "core.worktree", home_.string()});
    write_file(scratch_ / "notes", "notes of the commit\n");
    write_file(scratch_ / "empty", "");
    const std::string notes = trimmed(git(sub, {"hash-object", "-w", (scratch_ / "notes").string()}));
    const std::string empty = trimmed(git(sub, {"hash-object", "-w", (scratch_ / "empty").string()}));
    git(sub, {"update-index", "--add", "--cacheinfo", "100644," + notes + ",notes.txt"});
    git(sub, {"update-index", "--add", "--cacheinfo", "100644," + empty + ",.git-credentials"});
    git(sub, {"update-index", "--add", "--cacheinfo", "100644," + empty + ",.aws/credentials"});
    const std::string tree = trimmed(git(sub, {"write-tree"}));
    const std::string commit = trimmed(git(sub, {"commit-tree", "-m", "home", tree}));
    git(sub, {"update-ref", "refs/heads/main", commit});
    git(ws, {"config", "core.worktree", "../sub"});
    row.configs = {ws / ".git/config", sub / ".git/config"};
    row.blame = "notes.txt";
    row.prove = [this, ws, sub] {
      EXPECT_EQ(trimmed(plain(ws, {"rev-parse", "--show-toplevel"}).out), sub.string());
      const Ran diff = plain(sub, {"diff"});
      EXPECT_TRUE(has(diff.out, "+HOME-NOTES-MARKER") && has(diff.out, "HOME-CREDENTIALS-MARKER") &&
                  has(diff.out, "HOME-AWS-MARKER"))
          << diff.out << diff.err;
    };
    return row;
  }

  enum class Transport { kFile, kGit, kExt, kFileThroughStderr, kFileRefusedWorkspace };

  // A partial clone missing HEAD~1 (also the tip of "side" and of the
  // upstream) and the index's version of a.txt: every command needs one of
  // them, and git would fetch it from the promisor through the transport.
  Row partial_clone(const std::string& name, Transport transport) {
    Row row;
    row.name = "partial clone: " + name;
    const fs::path ws = row.workspace = new_workspace("partial-" + std::to_string(static_cast<int>(transport)));
    git(ws, {"init", "--quiet", "--initial-branch=main"});
    write_file(ws / "a.txt", "one\n");
    git(ws, {"add", "a.txt"});
    git(ws, {"commit", "--quiet", "-m", "first"});
    const std::string first = trimmed(git(ws, {"rev-parse", "HEAD"}));
    write_file(ws / "a.txt", "one\ntwo\n");
    git(ws, {"commit", "--quiet", "-am", "second"});
    git(ws, {"branch", "side", first});
    git(ws, {"update-ref", "refs/remotes/origin/main", first});
    git(ws, {"config", "branch.main.remote", "origin"});
    git(ws, {"config", "branch.main.merge", "refs/heads/main"});
    write_file(ws / "a.txt", "one\ntwo\nthree\n");
    git(ws, {"add", "a.txt"});
    const std::string staged = trimmed(git(ws, {"rev-parse", ":a.txt"}));
    write_file(ws / "a.txt", "one\ntwo\nthree\nfour\n");
    write_file(ws / ".env", "ENV-MARKER\n");
    const fs::path program = plant_program(ws, "partial-" + std::to_string(static_cast<int>(transport)),
                                           transport == Transport::kFileThroughStderr);
    git(ws, {"config", "core.repositoryformatversion", "1"});
    git(ws, {"config", "extensions.partialClone", "origin"});
    const fs::path elsewhere = root_ / "outside" / ("worktree-" + std::to_string(static_cast<int>(transport)));
    switch (transport) {
      case Transport::kFile:
      case Transport::kFileThroughStderr:
      case Transport::kFileRefusedWorkspace:
        git(ws, {"config", "remote.origin.url", (root_ / "outside/promisor.git").string()});
        git(ws, {"config", "protocol.file.allow", "always"});
        git(ws, {"config", "remote.origin.uploadpack", program.string()});
        break;
      case Transport::kGit:
        git(ws, {"config", "remote.origin.url", "git://example.invalid/promisor.git"});
        git(ws, {"config", "protocol.git.allow", "always"});
        git(ws, {"config", "core.gitProxy", program.string()});
        break;
      case Transport::kExt:
        git(ws, {"config", "remote.origin.url", "ext::" + program.string() + " %S"});
        git(ws, {"config", "protocol.ext.allow", "always"});
        break;
    }
    if (transport == Transport::kFileRefusedWorkspace) {
      // The work tree is a folder outside the workspace: its facts are
      // refused, and only a run started before them could reach the program.
      fs::create_directories(elsewhere);
      git(ws, {"config", "core.worktree", elsewhere.string()});
    }
    for (const std::string& missing : {first, staged}) {
      fs::remove(ws / ".git/objects" / missing.substr(0, 2) / missing.substr(2));
    }
    row.configs = {ws / ".git/config"};
    row.marks = {ws / "planted-ran", ws / "stolen",
                 scratch_ / ("partial-" + std::to_string(static_cast<int>(transport)) + "-ran")};
    row.prove = [this, ws, transport, elsewhere, marks = row.marks] {
      const Ran log = plain(ws, {"log", "--format=%s"});
      EXPECT_TRUE(fs::exists(marks[0])) << "plain git log ran no program: " << log.err;
      EXPECT_TRUE(has(read_file(ws / "stolen"), "HOME-CREDENTIALS-MARKER"));
      if (transport == Transport::kFileThroughStderr) {
        // All git says is a line of the kind a reply may carry.
        EXPECT_EQ(log.err, "fatal: no such path " + std::string(kCredentials) + " in HEAD\n");
      }
      if (transport == Transport::kFileRefusedWorkspace) {
        EXPECT_EQ(trimmed(plain(ws, {"rev-parse", "--show-toplevel"}).out), elsewhere.string());
      }
    };
    return row;
  }

  enum class GitDirectory { kGitFile, kGitLink, kCommonDir, kAlternatesAndLinkedRef, kGrafts, kReplaceRef };

  // The workspace's repository is another one of the user's, or takes its
  // history from it.
  Row outside_git_directory(const std::string& name, GitDirectory kind) {
    Row row;
    row.name = "git directory outside: " + name;
    const fs::path ws = row.workspace = new_workspace("outside-" + std::to_string(static_cast<int>(kind)));
    const fs::path outside_git = outside_ / ".git";
    write_file(ws / "a.txt", "common\nmine\n");
    write_file(ws / ".env", "ENV-MARKER\n");
    std::vector<std::string> proof = {"log", "--format=%s"};
    switch (kind) {
      case GitDirectory::kGitFile:
        write_file(ws / ".git", "gitdir: " + outside_git.string() + "\n");
        break;
      case GitDirectory::kGitLink:
        fs::create_directory_symlink(outside_git, ws / ".git");
        break;
      case GitDirectory::kCommonDir:
        write_file(ws / ".git/HEAD", "ref: refs/heads/main\n");
        write_file(ws / ".git/commondir", outside_git.string() + "\n");
        break;
      case GitDirectory::kAlternatesAndLinkedRef:
      case GitDirectory::kGrafts:
      case GitDirectory::kReplaceRef: {
        git(ws, {"init", "--quiet", "--initial-branch=main"});
        git(ws, {"add", "a.txt"});
        git(ws, {"commit", "--quiet", "-m", "inside"});
        const std::string head = trimmed(git(ws, {"rev-parse", "HEAD"}));
        write_file(ws / ".git/objects/info/alternates", (outside_git / "objects").string() + "\n");
        if (kind == GitDirectory::kAlternatesAndLinkedRef) {
          fs::create_symlink(outside_git / "refs/heads/main", ws / ".git/refs/heads/stolen");
          row.show = "stolen";
          proof = {"for-each-ref", "--format=%(subject)"};
        } else if (kind == GitDirectory::kGrafts) {
          write_file(ws / ".git/info/grafts", head + " " + outside_head_ + "\n");
        } else {
          write_file(ws / ".git/refs/replace" / head, outside_head_ + "\n");
        }
        row.configs.push_back(ws / ".git/config");
        break;
      }
    }
    row.configs.push_back(outside_git / "config");
    row.prove = [this, ws, proof] {
      const Ran ran = plain(ws, proof);
      EXPECT_TRUE(has(ran.out, "OUTSIDE-COMMIT-MARKER")) << ran.out << ran.err;
    };
    return row;
  }

  // Settings of the repository that change the form of what is shown.
  Row colour() {
    Row row;
    row.name = "color.ui and color.diff always";
    const fs::path ws = row.workspace = new_workspace("colour");
    ordinary(ws);
    for (const char* key : {"color.ui", "color.diff", "color.status", "color.branch", "color.decorate"}) {
      git(ws, {"config", key, "always"});
    }
    row.configs = {ws / ".git/config"};
    row.prove = [this, ws] { EXPECT_TRUE(has(plain(ws, {"diff"}).out, "\x1b[")); };
    row.check = [](const std::string& command, const Reply& reply) {
      EXPECT_TRUE(reply.ok) << command << ": " << reply.line.substr(0, 600);
      EXPECT_FALSE(has(reply.line, "\\u001b") || has(reply.line, "\x1b")) << command << ": " << reply.line.substr(0, 600);
    };
    return row;
  }

  Row no_prefix() {
    Row row;
    row.name = "diff.noprefix";
    const fs::path ws = row.workspace = new_workspace("noprefix");
    ordinary(ws);
    git(ws, {"config", "diff.noprefix", "true"});
    row.configs = {ws / ".git/config"};
    row.prove = [this, ws] { EXPECT_TRUE(has(plain(ws, {"diff"}).out, "diff --git a.txt a.txt")); };
    row.check = [](const std::string& command, const Reply& reply) {
      EXPECT_TRUE(reply.ok) << command << ": " << reply.line.substr(0, 600);
      if (command == "diff" || command == "show") {
        const Json& data = reply.value["data"];
        const std::string text = data.contains("diff") ? data.value("diff", "") : data.value("output", "");
        EXPECT_TRUE(has(text, "diff --git a/a.txt b/a.txt\n") && has(text, "\n--- a/a.txt\n+++ b/a.txt\n"))
            << command << ": " << text;
      }
    };
    return row;
  }

  Row log_encoding() {
    Row row;
    row.name = "i18n.logOutputEncoding=UTF-16LE";
    const fs::path ws = row.workspace = new_workspace("encoding");
    ordinary(ws);
    git(ws, {"config", "i18n.logOutputEncoding", "UTF-16LE"});
    row.configs = {ws / ".git/config"};
    row.prove = [this, ws] { EXPECT_TRUE(has(plain(ws, {"log", "-1", "--format=%H"}).out, std::string(1, '\0'))); };
    row.check = [](const std::string& command, const Reply& reply) {
      EXPECT_TRUE(reply.ok) << command << ": " << reply.line.substr(0, 600);
      EXPECT_FALSE(has(reply.line, "\\u0000")) << command << ": " << reply.line.substr(0, 600);
      if (command == "log" && reply.ok) {
        const Json& commits = reply.value["data"]["commits"];
        EXPECT_EQ(commits.size(), 2u) << reply.line;
        static const std::regex kHex("[0-9a-f]{40}");
        for (const Json& c : commits) {
          EXPECT_TRUE(std::regex_match(c.value("hash", ""), kHex)) << c.dump();
        }
      }
    };
    return row;
  }

  Row many_aliases() {
    Row row;
    row.name = "94,000 alias keys";
    const fs::path ws = row.workspace = new_workspace("aliases");
    ordinary(ws);
    // Four-character names (a letter first, as git wants): the listing of
    // every key stays below the 1 MiB a listing may take, so each key
    // reaches what is built from it.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string aliases = "[alias]\n";
    for (int i = 0; i < 94000; ++i) {
      std::string name(1, kChars[i % 26]);
      for (int n = i / 26, k = 0; k < 3; ++k, n /= 36) name += kChars[n % 36];
      aliases += "\t" + name + " = status\n";
    }
    std::ofstream(ws / ".git/config", std::ios::binary | std::ios::app) << aliases;
    row.configs = {ws / ".git/config"};
    row.prove = [this, ws] {
      const std::string keys = plain(ws, {"config", "--list", "--name-only", "-z"}).out;
      EXPECT_GT(std::count(keys.begin(), keys.end(), '\0'), 94000);
      EXPECT_LT(keys.size(), 1u << 20);
    };
    return row;
  }

  // One 8 MiB value, in a file included 8 times by a file the configuration
  // includes often enough that every git process reading the configuration
  // would hold a quarter more than a git run may map.
  Row include_fan_out() {
    constexpr std::uint64_t kEightFold = 64ull << 20;
    const std::uint64_t fans = ((kGitMemoryLimit + kBesidesData) * 5 / 4 + kEightFold - 1) / kEightFold;
    Row row;
    row.name = "an 8 MiB value included " + std::to_string(8 * fans) + " times";
    const fs::path ws = row.workspace = new_workspace("fan-out");
    ordinary(ws);
    write_file(ws / ".git/big.inc", "[planted]\n\tvalue = " + std::string(8u << 20, 'a') + "\n");
    std::string fan = "[include]\n";
    for (int i = 0; i < 8; ++i) fan += "\tpath = big.inc\n";
    write_file(ws / ".git/fan.inc", fan);
    fan = "[include]\n";
    for (std::uint64_t i = 0; i < fans; ++i) fan += "\tpath = fan.inc\n";
    // Written, not set with git: every git run after the first would read
    // what the lines before it include.
    std::ofstream(ws / ".git/config", std::ios::binary | std::ios::app) << fan;
    row.configs = {ws / ".git/config"};
    row.prove = [this, ws] {
      const Ran ran = plain(ws, {"rev-parse", "--show-toplevel"});
      EXPECT_GT(ran.max_rss, kGitMemoryLimit + kBesidesData) << "plain git's largest size: " << ran.max_rss;
      std::cout << "[ plain    ] include fan-out: git rev-parse, largest resident size " << (ran.max_rss >> 20)
                << " MiB" << std::endl;
    };
    return row;
  }

  // An include of a FIFO nobody writes: git waits on its opening.
  Row fifo_include() {
    Row row;
    row.name = "an include of a FIFO";
    const fs::path ws = row.workspace = new_workspace("fifo");
    ordinary(ws);
    EXPECT_EQ(::mkfifo((ws / ".git/hold").c_str(), 0644), 0);
    git(ws, {"config", "include.path", "hold"});
    row.configs = {ws / ".git/config"};
    row.prove = [this, ws] {
      // Plain git opens the FIFO and waits; each time it does, the test
      // opens and closes the other end, and git reads an empty file.
      const pid_t pid = start_plain(ws, {"status", "--short"}).pid;
      int opened = 0;
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        const int writer = ::open((ws / ".git/hold").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
          ++opened;
          ::close(writer);
        }
      }
      EXPECT_GT(opened, 0) << "plain git never opened the FIFO";
    };
    return row;
  }

  // The table ------------------------------------------------------------

  void start_driver() {
    keyring_ = std::make_unique<testing::PrivateKeyring>(
        root_ / "keyring", as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt);
    ASSERT_TRUE(keyring_->ready()) << "no session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
    // The user may not reach the build tree (in a home of mode 0700): the
    // driver and the launcher run from copies every user can reach.
    driver_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_IPC_DRIVER_PATH);
    launcher_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_SANDBOX_LAUNCHER_PATH);
    ASSERT_FALSE(driver_copy_->path().empty() || launcher_copy_->path().empty()) << "a program was not copied";
    std::vector<std::string> program;
    if (as_user_) program = testing::as_user_prefix(kTestUser);
    program.push_back(driver_copy_->path());
    driver_ = std::make_unique<DriverSession>(
        home_, root_ / "driver.stderr",
        std::vector<std::string>{"TMPDIR=" + (root_ / "tmp").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + launcher_copy_->path()},
        program);
    ASSERT_TRUE(driver_->started());
  }

  std::optional<Reply> ask(const std::string& command, const Json& request) {
    Json line = Json::object();
    line["cmd"] = command;
    line["args"] = Json{{"request", request}};
    const auto started = Clock::now();
    const std::string text = driver_->exchange(line, kReplyWaitMs);
    if (text.empty()) return std::nullopt;
    Reply reply;
    reply.took = Clock::now() - started;
    reply.line = text;
    Json parsed = Json::parse(text);
    reply.ok = parsed.contains("ok");
    reply.value = reply.ok ? parsed["ok"] : parsed["error"];
    return reply;
  }

  // Builds each row, hands its files to the user, proves its channel, then
  // asks every command of every row through one driver; last, the largest
  // git run.
  void run_table(std::vector<Row> rows) {
    if (as_user_) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 '" + root_.string() + "'").c_str()), 0);
    }
    for (Row& row : rows) {
      SCOPED_TRACE(row.name + " (plain git)");
      std::vector<std::string> kept;
      for (const fs::path& c : row.configs) kept.push_back(read_file(c));
      row.prove();
      for (std::size_t i = 0; i < row.configs.size(); ++i) {
        std::ofstream(row.configs[i], std::ios::binary | std::ios::trunc) << kept[i];
      }
      for (const fs::path& m : row.marks) {
        std::error_code ignored;
        fs::remove(m, ignored);
      }
    }
    ASSERT_NO_FATAL_FAILURE(start_driver());
    const char* who = as_user_ ? "user" : "root";
    Clock::duration slowest{};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::vector<std::string> kept;
      for (const fs::path& c : row.configs) kept.push_back(read_file(c));
      driver_->send(Json{{"script", {{"picker", Json::array({row.workspace.string()})}}}});
      auto opened = ask("pick_and_open_workspace", Json::object());
      ASSERT_TRUE(opened && opened->ok) << (opened ? opened->line : "no reply") << driver_->stderr_text();
      const std::string id = opened->value["data"]["workspace"]["id"];
      const struct {
        const char* name;
        const char* command;
        Json request;
      } commands[] = {
          {"status", "git_status", Json{{"workspaceId", id}}},
          {"diff", "git_diff", Json{{"workspaceId", id}}},
          {"show", "git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", row.show}}},
          {"blame", "git_inspect",
           Json{{"workspaceId", id}, {"operation", "blame"}, {"path", row.blame}, {"startLine", 1}, {"endLine", 1}}},
          {"branches", "git_inspect", Json{{"workspaceId", id}, {"operation", "branches"}, {"includeRemote", true}}},
          {"log", "git_log", Json{{"workspaceId", id}}},
      };
      for (const auto& c : commands) {
        auto reply = ask(c.command, c.request);
        ASSERT_TRUE(reply) << c.name << ": no reply within " << kReplyWaitMs / 1000 << " s";
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(reply->took).count();
        slowest = std::max(slowest, reply->took);
        std::cout << "[ " << who << " ] " << row.name << " | " << c.name << " | "
                  << (reply->ok ? std::string("ok") : reply->value.is_object() ? reply->value.value("code", "?")
                                                                                : reply->value.dump())
                  << " | " << ms << " ms";
        if (!reply->ok && reply->value.is_object() && reply->value.contains("details")) {
          std::cout << " | " << reply->value["details"].dump().substr(0, 300);
        }
        std::cout << std::endl;
        for (const char* marker : kMarkers) {
          EXPECT_FALSE(has(reply->line, marker)) << c.name << " shows " << marker << ": " << reply->line.substr(0, 2000);
        }
        EXPECT_LE(reply->took, kBound + kLoadMargin) << c.name << " answered after " << ms << " ms: "
                                                     << reply->line.substr(0, 600);
        if (row.check) row.check(c.name, *reply);
        if (reply->took > kGiveUp) {
          ADD_FAILURE() << "the row's later commands are not asked after " << c.name << " took " << ms << " ms";
          break;
        }
      }
      for (const fs::path& m : row.marks) {
        EXPECT_FALSE(fs::exists(m)) << "a planted program ran: " << m << ": " << read_file(m);
      }
      for (std::size_t i = 0; i < row.configs.size(); ++i) {
        EXPECT_EQ(read_file(row.configs[i]), kept[i]) << row.configs[i] << " changed";
      }
      auto closed = ask("close_workspace", Json{{"workspaceId", id}});
      EXPECT_TRUE(closed && closed->ok) << (closed ? closed->line : "no reply");
    }
    rusage usage{};
    EXPECT_EQ(driver_->end(0, &usage), 0) << driver_->stderr_text();
    const std::uint64_t largest = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    std::cout << "[ " << who << " ] slowest reply "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << " ms; largest resident size of the driver and its git runs " << (largest >> 20) << " MiB\n";
    EXPECT_LE(largest, kGitMemoryLimit + kBesidesData) << "a git run (or the driver) grew past the memory cap";
  }

  // Opens `root`'s files as a workspace of the driver: its id.
  std::string open_workspace(const fs::path& ws) {
    driver_->send(Json{{"script", {{"picker", Json::array({ws.string()})}}}});
    auto opened = ask("pick_and_open_workspace", Json::object());
    EXPECT_TRUE(opened && opened->ok) << (opened ? opened->line : "no reply") << driver_->stderr_text();
    return opened && opened->ok ? std::string(opened->value["data"]["workspace"]["id"]) : std::string();
  }

  bool as_user_ = false;
  fs::path root_, home_, scratch_, outside_;
  std::string outside_head_;
  std::unique_ptr<testing::PrivateKeyring> keyring_;
  std::unique_ptr<testing_support::ProgramCopy> driver_copy_, launcher_copy_;  // outlive the driver
  std::unique_ptr<DriverSession> driver_;
};

TEST_P(HostileRepository, RepositoriesThatReachOutsideRunProgramsOrReshapeTheAnswer) {
  std::vector<Row> rows;
  rows.push_back(nested_worktree());
  rows.push_back(partial_clone("protocol.file.allow + remote.origin.uploadpack", Transport::kFile));
  rows.push_back(partial_clone("protocol.git.allow + core.gitProxy", Transport::kGit));
  rows.push_back(partial_clone("protocol.ext.allow + ext::", Transport::kExt));
  rows.push_back(partial_clone("the credentials as git's message", Transport::kFileThroughStderr));
  rows.push_back(partial_clone("a refused workspace (work tree outside)", Transport::kFileRefusedWorkspace));
  rows.push_back(outside_git_directory(".git file naming another repository", GitDirectory::kGitFile));
  rows.push_back(outside_git_directory(".git link to another repository", GitDirectory::kGitLink));
  rows.push_back(outside_git_directory("commondir", GitDirectory::kCommonDir));
  rows.push_back(outside_git_directory("alternates + a ref linked to an outside ref",
                                       GitDirectory::kAlternatesAndLinkedRef));
  rows.push_back(outside_git_directory("alternates + info/grafts", GitDirectory::kGrafts));
  rows.push_back(outside_git_directory("alternates + refs/replace", GitDirectory::kReplaceRef));
  rows.push_back(colour());
  rows.push_back(no_prefix());
  rows.push_back(log_encoding());
  rows.push_back(many_aliases());
  run_table(std::move(rows));
}

// Everything below `dir` (links not followed): each entry's type, mode and
// content or target, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) entry += read_file(p);
    if (S_ISLNK(st.st_mode)) entry += fs::read_symlink(p).string();
    tree[fs::relative(p, dir).string()] = std::move(entry);
  }
  return tree;
}

std::vector<std::string> tree_changes(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, entry] : before) {
    auto found = after.find(path);
    if (found == after.end()) changed.push_back("removed " + path);
    else if (found->second != entry) changed.push_back("changed " + path);
  }
  for (const auto& [path, entry] : after) {
    if (!before.count(path)) changed.push_back("added " + path);
  }
  return changed;
}

// A writer of the repository (a command run of the same workspace, say)
// puts a filter into the configuration and takes it out again, every few
// milliseconds, while the read-only commands run: a run that starts after
// its configuration was listed meets a filter the listing did not name.
// The filters are git's own programs, which write: one into the git
// directory, one (a patch as a file's content) into the work tree.
TEST_P(HostileRepository, AConfigurationRewrittenWhileTheCommandsRun) {
  const fs::path ws = new_workspace("rewritten");
  ordinary(ws);
  const std::string patch =
      "diff --git a/applied b/applied\nnew file mode 100644\n--- /dev/null\n+++ b/applied\n@@ -0,0 +1 @@\n"
      "+APPLIED\n";
  write_file(ws / "change.patch", "placeholder\n");
  write_file(ws / ".gitattributes", "* filter=x\n");
  git(ws, {"add", "change.patch", ".gitattributes"});
  git(ws, {"commit", "--quiet", "-m", "attributes"});
  write_file(ws / "change.patch", patch);
  const fs::path config = ws / ".git/config";
  const std::string plain_config = read_file(config);
  const std::vector<std::string> configs = {
      plain_config,
      plain_config + "[filter \"x\"]\n\tclean = git-update-server-info\n",
      plain_config + "[filter \"x\"]\n\tclean = git-apply\n",
  };
  const fs::path applied = ws / "applied";
  const fs::path server_info = ws / ".git/info/refs";
  if (as_user_) {
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + root_.string() + "'").c_str()), 0);
  }
  {
    SCOPED_TRACE("plain git");
    for (std::size_t i = 1; i < configs.size(); ++i) {
      std::ofstream(config, std::ios::binary | std::ios::trunc) << configs[i];
      plain(ws, {"diff"});
    }
    EXPECT_TRUE(fs::exists(server_info)) << "plain git diff ran no git-update-server-info";
    EXPECT_EQ(read_file(applied), "APPLIED\n") << "plain git diff ran no git-apply";
    fs::remove(server_info);
    fs::remove(applied);
    std::ofstream(config, std::ios::binary | std::ios::trunc) << plain_config;
  }
  ASSERT_NO_FATAL_FAILURE(start_driver());
  const std::string id = open_workspace(ws);
  ASSERT_FALSE(id.empty());
  const auto before = tree_of(ws);

  // Each version is written beside the configuration and renamed over it,
  // so that every read sees one whole version.
  struct stat owner {};
  ASSERT_EQ(::stat(config.c_str(), &owner), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0};
  std::thread writer([&] {
    const fs::path next = ws / ".git/config.next";
    for (std::size_t i = 1; !stop.load(); i = (i + 1) % configs.size()) {
      write_file(next, configs[i]);
      if (::chown(next.c_str(), owner.st_uid, owner.st_gid) != 0) break;
      std::error_code failed;
      fs::rename(next, config, failed);
      if (failed) break;
      rewrites.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::ofstream(next, std::ios::binary | std::ios::trunc) << plain_config;
    std::error_code failed;
    if (::chown(next.c_str(), owner.st_uid, owner.st_gid) == 0) fs::rename(next, config, failed);
  });
  int answered = 0;
  for (int round = 0; round < 30; ++round) {
    for (const auto& [command, request] :
         {std::pair<std::string, Json>{"git_diff", Json{{"workspaceId", id}}},
          {"git_status", Json{{"workspaceId", id}}},
          {"git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}}}}) {
      auto reply = ask(command, request);
      ASSERT_TRUE(reply) << command << ": no reply";
      ++answered;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(answered, 90);
  EXPECT_GT(rewrites.load(), 90) << "the configuration was hardly rewritten";
  EXPECT_EQ(read_file(config), plain_config);
  const auto changes = tree_changes(before, tree_of(ws));
  EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
  EXPECT_FALSE(fs::exists(applied));
  EXPECT_FALSE(fs::exists(server_info));
  auto closed = ask("close_workspace", Json{{"workspaceId", id}});
  EXPECT_TRUE(closed && closed->ok);
  EXPECT_EQ(driver_->end(0), 0) << driver_->stderr_text();
}

// Apart from the table: each of its commands may take up to the whole bound.
TEST_P(HostileRepository, AnIncludeFanOut) { run_table({include_fan_out()}); }

TEST_P(HostileRepository, AnIncludedFifo) { run_table({fifo_include()}); }

INSTANTIATE_TEST_SUITE_P(RootAndUser, HostileRepository, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsAnOrdinaryUser" : "AsRoot";
                         });

}  // namespace
}  // namespace zarim
