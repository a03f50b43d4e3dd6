// The repository commands as the page calls them, through the IPC driver, on
// small repositories made with the system git; git itself runs under the
// build tree's sandbox launcher.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/git/git_config_identity.h"
#include "desktop/src/git/git_executable.h"
#include "desktop/src/git/git_invocation.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// Sends git_status, git_diff, git_log and git_inspect requests through the IPC driver and checks
// the reply together with the audit record it leaves. A test shapes the repository with plain git
// and write(), opens it with open_repository() to get a workspace id, then puts that id in its
// requests. The fixture adds no state of its own: repo_, driver_ and the audit records come from
// its base. last_audit() and audit_details() speak of the newest record, so they must be read
// before the next audited call. Some tests also replace a part of the platform, or run a writer
// thread beside the commands, and first let plain git show the effect they guard against.
class GitCommandsThroughDriver : public testing::WorkspaceCommandsTest {
 protected:
  // Makes the parent folders first, because an ofstream creates a file but no folder. The text
  // replaces the whole file, byte for byte, and the temporary stream is closed at the end of the
  // statement, so a git run that follows reads all of it.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((repo_.path() / relative).parent_path());
    std::ofstream(repo_.path() / relative, std::ios::binary) << text;
  }
  // Works on a repository without commits too; some tests open first and commit afterwards.
  std::string open_repository() { return pick(repo_.path())["id"]; }
  Reply status(const std::string& id) { return call("git_status", Json{{"workspaceId", id}}); }
  Reply diff(Json request) { return call("git_diff", std::move(request)); }
  Json audit_details() { return last_audit().details; }
  // Writes the tracking configuration by hand, so nothing is fetched and origin.git need not
  // exist. The fetch refspec is what maps the merge ref refs/heads/main to
  // refs/remotes/origin/main; without it git has no local name for the upstream. A test that wants
  // ahead and behind counts sets that ref itself.
  void track_origin() {
    repo_.git({"config", "remote.origin.url", (repo_.parent() / "origin.git").string()});
    repo_.git({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    repo_.git({"config", "branch.main.remote", "origin"});
    repo_.git({"config", "branch.main.merge", "refs/heads/main"});
  }
};

TEST_F(GitCommandsThroughDriver, StatusOfACleanRepositoryWithAnUpstream) {
  repo_.commit("first");
  // The remote-tracking ref is put on HEAD itself, so both counts below are 0.
  repo_.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  track_origin();
  const std::string id = open_repository();
  Reply r = status(id);
  ASSERT_TRUE(r.ok) << r.line;
  // The whole object is compared, so a field too many fails the test as much as a missing or wrong
  // one.
  EXPECT_EQ(r.value["data"], (Json{{"branch", "main"},
                                   {"head", repo_.head()},
                                   {"upstream", "origin/main"},
                                   {"ahead", 0},
                                   {"behind", 0},
                                   {"clean", true},
                                   {"entries", Json::array()},
                                   {"sensitivePathsOmitted", 0}}));
  EXPECT_EQ(last_audit().action, "git_status");
  EXPECT_EQ(last_audit().outcome, "success");
  EXPECT_EQ(last_audit().workspace_id, id);
  // The resource of a record is the path a request named; status names none.
  EXPECT_FALSE(last_audit().resource.has_value());
  EXPECT_EQ(audit_details(), (Json{{"clean", true}, {"entries", 0}}));
  EXPECT_EQ(r.value["audit"]["action"], "git_status");
}

TEST_F(GitCommandsThroughDriver, StatusCountsAheadBehindAndGone) {
  repo_.commit("first");
  repo_.commit("second");
  repo_.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  // Going back one commit after the upstream ref was set to "second" makes the histories part. The
  // branch then holds "third" and "fourth", which the upstream lacks (ahead 2), and lacks "second"
  // (behind 1).
  repo_.git({"reset", "--quiet", "--hard", "HEAD~1"});
  repo_.commit("third");
  repo_.commit("fourth");
  track_origin();
  const std::string id = open_repository();
  Reply r = status(id);
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(r.value["data"]["ahead"], 2);
  EXPECT_EQ(r.value["data"]["behind"], 1);

  // The merge ref now maps to origin/vanished, which does not exist. The upstream keeps its
  // configured name and both counts are 0, since there is no commit to count against.
  repo_.git({"config", "branch.main.merge", "refs/heads/vanished"});
  r = status(id);
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(r.value["data"]["upstream"], "origin/vanished");
  EXPECT_EQ(r.value["data"]["ahead"], 0);
  EXPECT_EQ(r.value["data"]["behind"], 0);
}

TEST_F(GitCommandsThroughDriver, StatusOfDetachedAndUnbornHeads) {
  // Opened before the first commit: HEAD names the branch main, but there is no commit yet, so the
  // branch is reported and the "head" key is left out.
  const std::string id = open_repository();
  Reply unborn = status(id);
  ASSERT_TRUE(unborn.ok) << unborn.line;
  EXPECT_EQ(unborn.value["data"]["branch"], "main");
  EXPECT_FALSE(unborn.value["data"].contains("head"));

  repo_.commit("first");
  repo_.git({"checkout", "--quiet", "--detach"});
  Reply detached = status(id);
  ASSERT_TRUE(detached.ok) << detached.line;
  // A detached HEAD is on no branch, and an upstream belongs to a branch, so both read as null
  // while the commit is still told.
  EXPECT_EQ(detached.value["data"]["branch"], Json());
  EXPECT_EQ(detached.value["data"]["upstream"], Json());
  EXPECT_EQ(detached.value["data"]["head"], repo_.head());
}

TEST_F(GitCommandsThroughDriver, StatusReportsARenameAndOnlyCountsSensitivePaths) {
  repo_.commit("first");
  write("home/.ssh/config", "Host x\n");
  // With --force the file is added even where an ignore rule would match it.
  repo_.git({"add", "--force", "home/.ssh/config"});
  repo_.git({"commit", "--quiet", "-m", "ssh"});
  // Changes a sensitive file that is tracked; the .env below is a sensitive one that is untracked.
  // Both kinds have to be counted.
  write("home/.ssh/config", "Host y\n");
  repo_.git({"mv", "first.txt", "moved.txt"});
  write(".env", "TOKEN=1\n");
  const std::string id = open_repository();
  Reply r = status(id);
  ASSERT_TRUE(r.ok) << r.line;
  const Json& data = r.value["data"];
  // git mv stages the rename, so the R stands in the index column and the work tree column is
  // blank. This is the only entry, though three things changed.
  EXPECT_EQ(data["entries"], Json::array({Json{{"indexStatus", "R"},
                                               {"worktreeStatus", " "},
                                               {"path", "moved.txt"},
                                               {"originalPath", "first.txt"}}}));
  // The two are home/.ssh/config, modified, and .env, untracked. They still make the repository
  // unclean.
  EXPECT_EQ(data["sensitivePathsOmitted"], 2);
  EXPECT_EQ(data["clean"], false);
  // The search covers the raw reply line, so a name hidden from the entries but told in another
  // part of the reply would be found as well.
  EXPECT_EQ(r.line.find(".env"), std::string::npos);
  EXPECT_EQ(r.line.find(".ssh"), std::string::npos);
}

TEST_F(GitCommandsThroughDriver, ASubfolderWorkspaceIsNotARepositoryRoot) {
  repo_.commit("first");
  fs::create_directories(repo_.path() / "src");
  // The folder lies inside a repository, where git would find the root by walking up; the commands
  // accept only a workspace that is itself the root.
  const std::string id = pick(repo_.path() / "src")["id"];
  const std::size_t before = audit_count();
  for (const char* command : {"git_status", "git_diff"}) {
    Reply r = call(command, Json{{"workspaceId", id}});
    ASSERT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value["code"], "git_repository_required");
    EXPECT_EQ(r.value["message"], "The opened workspace is not a Git repository root.");
    EXPECT_EQ(last_audit().outcome, "error");
    EXPECT_EQ(audit_details(), (Json{{"code", "git_repository_required"}}));
  }
  // The two refused commands left a record each. The request for an unknown workspace that follows
  // adds none, so the count must stay the same after it.
  EXPECT_EQ(audit_count(), before + 2);
  Reply unknown = status("no-such-workspace");
  EXPECT_EQ(unknown.value["code"], "workspace_not_open");
  EXPECT_EQ(audit_count(), before + 2);
}

TEST_F(GitCommandsThroughDriver, ARefusedGitExecutableLeavesTheSlotEmpty) {
  repo_.commit("first");
  const std::string id = open_repository();
  // A real git, but with mode 0775: the group may write to it. It stands for a path that is well
  // formed and is refused for the file's permissions alone.
  const fs::path group_writable = repo_.parent() / "git";
  fs::copy_file("/usr/bin/git", group_writable);
  fs::permissions(group_writable, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                      fs::perms::others_exec);
  // Three answers of the locator that must be refused: two lines instead of one, a path that is
  // not absolute, and an absolute path to the group-writable copy.
  const std::string answers[] = {"/usr/bin/git\n/usr/bin/git\n", "usr/bin/git\n", group_writable.string() + "\n"};
  for (const auto& answer : answers) {
    // Each answer gets a new slot, so nothing kept from an earlier round can decide this one. The
    // lambda copies the answer because the platform still holds the last slot after this array is
    // gone.
    auto slot = std::make_shared<GitExecutable>(
        [answer] { return Result<GitLocatorAnswer>(GitLocatorAnswer{0, answer}); });
    driver_->app().platform->git_executable = slot;
    Reply r = status(id);
    EXPECT_EQ(r.value["code"], "git_repository_required") << answer;
    // A refused path must not be stored, or later commands would find it there as if it had been
    // accepted.
    EXPECT_FALSE(slot->stored().has_value()) << answer;
  }
}

// A run the contained runner could not start says nothing of the folder: no
// launcher at all, or one that refuses every run (passing its probe), is
// what each command answers, never "not a Git repository root"; the
// workspace's description still shows no git facts.
TEST_F(GitCommandsThroughDriver, ARunTheLauncherRefusesIsAnsweredAsSuch) {
  repo_.commit("first");
  const std::string id = open_repository();
  const fs::path refusing = repo_.parent() / "refusing-launcher";
  // The script walks its arguments: with "--status-fd 5" the first word sets next=fd, and the
  // following round stores 5 in fd. It then writes "1 applying the rules" to that descriptor and
  // exits with 125. The 1 is the errno whose text, "Operation not permitted", ends the message
  // expected below.
  std::ofstream(refusing) << "#!/bin/sh\n"
                             "# Passes the probe; refuses every run before it starts, as a rule that cannot\n"
                             "# be applied does.\n"
                             "fd=\n"
                             "for a in \"$@\"; do\n"
                             "  [ \"$a\" = --probe ] && exit 0\n"
                             "  [ \"$next\" = fd ] && fd=$a\n"
                             "  next=\n"
                             "  [ \"$a\" = --status-fd ] && next=fd\n"
                             "done\n"
                             "eval \"printf '1 applying the rules' >&$fd\"\n"
                             "exit 125\n";
  // The stream creates the file without execute permission, so it has to be given before the
  // script can be run.
  fs::permissions(refusing, fs::perms(0755));
  const struct {
    const char* name;
    std::shared_ptr<const SandboxLauncher> launcher;
    std::string code;
    std::string message;
  } cases[] = {
      {"no launcher", nullptr, "macos_execution_boundary_unavailable",
       "The required macOS Seatbelt launcher is unavailable."},
      {"a launcher refusing the run",
       std::make_shared<const SandboxLauncher>(SandboxLauncher::for_testing(refusing, ::geteuid())),
       "process_start_failed", "Unable to start process: applying the rules: Operation not permitted"},
  };
  // The smallest request each command accepts, so that a failure can come only from the launcher
  // and not from the arguments.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"git_status", Json{{"workspaceId", id}}},
      {"git_diff", Json{{"workspaceId", id}}},
      {"git_log", Json{{"workspaceId", id}}},
      {"git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}}},
  };
  for (const auto& c : cases) {
    // The launcher is replaced while the workspace is already open, so the commands have to look
    // at the platform's present launcher.
    driver_->app().platform->sandbox_launcher = c.launcher;
    for (const auto& [name, request] : commands) {
      Reply r = call(name, request);
      ASSERT_FALSE(r.ok) << c.name << ", " << name;
      EXPECT_EQ(r.value["code"], c.code) << c.name << ", " << name << ": " << r.line;
      // rfind with position 0 compares only the start of the message: the expected text must open
      // it, and more may follow.
      EXPECT_EQ(r.value["message"].get<std::string>().rfind(c.message, 0), 0u) << c.name << ", " << name << ": " << r.line;
      EXPECT_EQ(audit_details(), (Json{{"code", c.code}})) << c.name << ", " << name;
    }
    // Describing the workspace succeeds under the same launcher, where the git commands answer
    // with an error.
    Reply inspected = call("inspect_workspace", Json{{"workspaceId", id}});
    ASSERT_TRUE(inspected.ok) << inspected.line;
    EXPECT_EQ(inspected.value["data"]["workspace"]["isGitRepository"], false) << c.name;
  }
}

// The repository's own filters are switched off; were one to run, the
// launcher would still keep it from writing outside and from connecting.
TEST_F(GitCommandsThroughDriver, ACleanFilterOfTheRepositoryDoesNotRun) {
  repo_.commit("first");
  // A loopback listener of the test: a connection would wait in its backlog.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname
  // below reads back which it was, for the filter's command line.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const fs::path marker = repo_.parent() / "leaked";
  const fs::path ran = repo_.path() / "filter-ran";
  // The filter would leave up to three traces: a file inside the repository, a file outside it and
  // a connection to the listener. Its last command, cat, passes the content on, as git expects of
  // a clean filter.
  repo_.git({"config", "filter.probe.clean",
             "touch '" + ran.string() + "'; echo leak > '" + marker.string() +
                 "'; bash -c 'echo leak > /dev/tcp/127.0.0.1/" + std::to_string(ntohs(address.sin_port)) +
                 "'; cat"});
  // Binds the filter to the text files; the configuration entry alone names a command that git
  // would use for no file.
  write(".gitattributes", "*.txt filter=probe\n");
  // Same size, new time: git must hash the file again, through the filter.
  write("first.txt", "FIRST\n");

  const std::string id = open_repository();
  Reply r = status(id);
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_FALSE(fs::exists(ran)) << "git status ran the repository's clean filter";
  EXPECT_FALSE(fs::exists(marker));
  // The socket is non-blocking, so accept fails at once when no connection waits. A connection
  // made by the filter would give a descriptor, which is 0 or more.
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);
}

// The index is never written back: files whose times moved since it was
// written (same content) are compared by content, every time, and the
// answers are those of a fresh index.
TEST_F(GitCommandsThroughDriver, AStaleIndexIsReadNotRefreshed) {
  repo_.commit("first");
  write("second.txt", "second\n");
  repo_.git({"add", "second.txt"});
  repo_.git({"commit", "--quiet", "-m", "second"});
  const fs::path index = repo_.path() / ".git/index";
  // Reads the file anew at each call, so two results can be compared to tell whether the index was
  // written in between.
  auto bytes = [&] {
    std::ifstream in(index, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string kept = bytes();
  // New times, same content and size: stat data no longer matches.
  for (const char* name : {"first.txt", "second.txt"}) {
    const fs::path file = repo_.path() / name;
    // A whole hour is far beyond the resolution of file times, so the times kept in the index
    // cannot match by chance.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  }
  const std::string id = open_repository();
  // The second round starts from the index the first one left. It has to compare by content again
  // and must come to the same answers.
  for (int round = 0; round < 2; ++round) {
    Reply s = status(id);
    ASSERT_TRUE(s.ok) << s.line;
    EXPECT_EQ(s.value["data"]["clean"], true) << s.line;
    Reply d = diff(Json{{"workspaceId", id}});
    ASSERT_TRUE(d.ok) << d.line;
    EXPECT_EQ(d.value["data"]["diff"], "") << d.line;
  }
  EXPECT_EQ(bytes(), kept) << "the index was written";
  // It was stale: a refresh changes it.
  repo_.git({"update-index", "-q", "--refresh"});
  // Without this the equality above would prove little: it would hold just as well for an index
  // that had nothing to refresh.
  EXPECT_NE(bytes(), kept);
}

// git waits on a FIFO its configuration includes (through an included file)
// for as long as it is let: the first command gives up after the listing's
// bound, well before its own, holding the workspace no longer; the next
// ones, on the same files, start no git; a change of the included file is
// seen, and the configuration listed again.
TEST_F(GitCommandsThroughDriver, AnIncludedFifoCostsOneShortWait) {
  using Clock = std::chrono::steady_clock;
  // Without the listing's bound the first command, and the read waiting on
  // it, took the command's own bound.
  const auto command_bound = std::chrono::milliseconds(kGitCommandTimeoutMs);
  // The included file is told within the walk's bound only on a machine
  // that is not too busy; past it the file would count by itself and its
  // change go unseen until the memory's recheck. The walk still ends well
  // before the command's own bound.
  driver_->app().platform->git_unreadable_configs =
      std::make_shared<GitUnreadableConfigs>(std::chrono::milliseconds(kGitCommandTimeoutMs / 2));
  repo_.commit("first");
  write("a.txt", "readable\n");
  const std::string id = open_repository();
  // The test takes the workspace's own root lock from the session, to see from outside when a
  // command holds it. The shared pointer keeps the lock alive for the polling below.
  auto session = require_open_workspace(*state().open_workspaces, id);
  ASSERT_TRUE(session.ok());
  const std::shared_ptr<RootLock> root_lock = session->root_lock;
  const fs::path fifo = repo_.path() / ".git/hold";
  // Opening a FIFO for reading blocks until some process opens it for writing. Nothing does so
  // here, so a git that follows the include hangs in open().
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // git resolves an include path against the folder of the file that holds it: ../hold seen from
  // .git/includes is .git/hold, the FIFO.
  write(".git/includes/held.inc", "[include]\n\tpath = ../hold\n");
  // Appended, so the settings of the repository stay. This comes after open_repository(), so
  // opening the workspace does not meet the FIFO.
  std::ofstream(repo_.path() / ".git/config", std::ios::binary | std::ios::app)
      << "[include]\n\tpath = includes/held.inc\n";

  Reply first;
  Clock::duration first_took{};
  // The command runs on its own thread so that this one can watch the lock and ask for a read
  // meanwhile. first and first_took belong to that thread until the join below; they must not be
  // read earlier.
  std::thread command([&] {
    const auto started = Clock::now();
    first = status(id);
    first_took = Clock::now() - started;
  });
  // A try_lock that fails means the command has the workspace. One that succeeds must be undone at
  // once, or the test itself would keep the command out.
  const bool held = testing::eventually([&] {
    if (!root_lock->try_lock()) return true;
    root_lock->unlock();
    return false;
  });
  const auto read_started = Clock::now();
  // Sent while the command holds the workspace, so its time includes the rest of that hold. If the
  // lock were kept for the command's full bound, this read would take about as long.
  Reply read = call("read_workspace_file", Json{{"workspaceId", id}, {"path", "a.txt"}});
  const auto read_took = Clock::now() - read_started;
  command.join();
  EXPECT_TRUE(held) << "the command never held the workspace";
  EXPECT_TRUE(read.ok) << read.line;
  EXPECT_LT(read_took, command_bound);
  // The listing that ran out of time is answered with the same code as a folder that is no
  // repository root.
  EXPECT_EQ(first.value["code"], "git_repository_required") << first.line;
  EXPECT_LT(first_took, command_bound);

  // A git run that reads the configuration again opens the FIFO and waits
  // there: opening its other end then succeeds. Every run of the first
  // command has been reaped by its reply.
  std::atomic<int> readers{0};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody has it open for
      // reading, so a valid descriptor proves a reader. Without the flag the open would block and
      // the thread could not see its stop request.
      const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (writer) ++readers;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::pair<const char*, Json> next[] = {
      {"git_status", Json{{"workspaceId", id}}},
      {"git_diff", Json{{"workspaceId", id}}},
      {"git_log", Json{{"workspaceId", id}}},
      {"git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}}},
  };
  for (const auto& [name, request] : next) {
    Reply r = call(name, request);
    EXPECT_EQ(r.value["code"], "git_repository_required") << name << ": " << r.line;
  }
  // The watcher is stopped and joined before the counter is read, so its last increment is counted
  // and it no longer touches the FIFO during the steps below.
  watcher.request_stop();
  watcher.join();
  EXPECT_EQ(readers.load(), 0) << "a command read the configuration again";

  // The included file no longer leads to the FIFO. Success now shows that the remembered refusal
  // was tied to the content of the files and not to the workspace for good.
  write(".git/includes/held.inc", "[core]\n");
  Reply again = status(id);
  EXPECT_TRUE(again.ok) << again.line;
}

TEST_F(GitCommandsThroughDriver, DiffOfOnePathOfAllAndRefusedByOneSensitivePath) {
  write("src/a.rs", "fn a() {}\n");
  write("b.txt", "b\n");
  repo_.git({"add", "--all"});
  repo_.git({"commit", "--quiet", "-m", "base"});
  const std::string id = open_repository();

  // With nothing changed the answer is an empty diff and not an error.
  Reply none = diff(Json{{"workspaceId", id}});
  ASSERT_TRUE(none.ok) << none.line;
  EXPECT_EQ(none.value["data"], (Json{{"diff", ""}, {"staged", false}, {"truncated", false}}));
  // git_diff passes over a key it does not know, here "extra"; git_inspect refuses such a request.
  Reply none_staged = diff(Json{{"workspaceId", id}, {"staged", true}, {"extra", 1}});
  ASSERT_TRUE(none_staged.ok) << none_staged.line;
  EXPECT_EQ(none_staged.value["data"], (Json{{"diff", ""}, {"staged", true}, {"truncated", false}}));

  write("src/a.rs", "fn a() { changed() }\n");
  write("b.txt", "b changed\n");
  write("untracked.txt", "new\n");
  Reply all = diff(Json{{"workspaceId", id}});
  ASSERT_TRUE(all.ok) << all.line;
  const std::string text = all.value["data"]["diff"];
  EXPECT_NE(text.find("+fn a() { changed() }"), std::string::npos);
  EXPECT_NE(text.find("+b changed"), std::string::npos);
  // The diff compares the index with the work tree, and a file never added is not in the index.
  EXPECT_EQ(text.find("untracked"), std::string::npos);
  EXPECT_EQ(audit_details(), (Json{{"bytes", text.size()}, {"truncated", false}}));
  EXPECT_FALSE(last_audit().resource.has_value());

  // The leading "./" is accepted, and the audit record keeps the path as it was sent, not a tidied
  // form.
  Reply one = diff(Json{{"workspaceId", id}, {"path", "./src/a.rs"}});
  ASSERT_TRUE(one.ok) << one.line;
  const std::string one_text = one.value["data"]["diff"];
  EXPECT_NE(one_text.find("src/a.rs"), std::string::npos);
  EXPECT_EQ(one_text.find("b.txt"), std::string::npos);
  EXPECT_EQ(last_audit().resource, "./src/a.rs");

  // Only b.txt goes into the index. The staged diff compares HEAD with the index, so the change of
  // src/a.rs, still in the work tree alone, must not show.
  repo_.git({"add", "b.txt"});
  Reply staged = diff(Json{{"workspaceId", id}, {"staged", true}});
  ASSERT_TRUE(staged.ok) << staged.line;
  const std::string staged_text = staged.value["data"]["diff"];
  EXPECT_NE(staged_text.find("+b changed"), std::string::npos);
  EXPECT_EQ(staged_text.find("src/a.rs"), std::string::npos);

  // A tracked .env that changed refuses the diff of everything.
  repo_.git({"add", "-f", "--all"});
  write(".env", "TOKEN=1\n");
  repo_.git({"add", "-f", ".env"});
  repo_.git({"commit", "--quiet", "-m", "with env"});
  write(".env", "TOKEN=2\n");
  write("src/a.rs", "fn a() { again() }\n");
  // Where status leaves sensitive paths out and counts them, the diff of everything is refused as
  // a whole, even though src/a.rs changed too.
  Reply refused = diff(Json{{"workspaceId", id}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "sensitive_path_rejected");
  EXPECT_EQ(audit_details(), (Json{{"code", "sensitive_path_rejected"}}));
  // A request that names an ordinary path is judged by that path, so the changed .env does not
  // stand in its way.
  Reply named = diff(Json{{"workspaceId", id}, {"path", "src/a.rs"}});
  ASSERT_TRUE(named.ok) << named.line;
  EXPECT_EQ(std::string(named.value["data"]["diff"]).find("TOKEN"), std::string::npos);
}

TEST_F(GitCommandsThroughDriver, DiffRefusesBadPathsAndClampsItsOptions) {
  repo_.commit("first");
  const std::string id = open_repository();
  // One path and the error code it must give; the codes tell apart an empty, an absolute, a
  // climbing, a sensitive and a pattern path.
  struct Case {
    Json path;
    const char* code;
  } cases[] = {
      {"", "invalid_relative_path"},
      {"/etc/passwd", "absolute_path_rejected"},
      {"../outside", "path_traversal_rejected"},
      {".git/config", "sensitive_path_rejected"},
      {"config/.env", "sensitive_path_rejected"},
      {":(glob)*", "git_pathspec_rejected"},
  };
  for (const auto& c : cases) {
    Reply r = diff(Json{{"workspaceId", id}, {"path", c.path}});
    ASSERT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value["code"], c.code) << c.path;
    EXPECT_EQ(audit_details(), (Json{{"code", c.code}}));
  }
  // 300 is not clamped as 50 is below. The error is a plain string and not an object with a code,
  // the form that requests the dispatcher cannot decode get.
  Reply too_many_lines = diff(Json{{"workspaceId", id}, {"contextLines", 300}});
  EXPECT_FALSE(too_many_lines.ok);
  EXPECT_TRUE(too_many_lines.value.is_string()) << too_many_lines.line;

  // Twenty lines apart: 0 shows neither neighbour, 50 (20) shows both.
  std::string lines;
  for (int i = 0; i < 41; ++i) lines += "line " + std::to_string(i) + "\n";
  write("first.txt", lines);
  repo_.git({"commit", "--quiet", "-am", "lines"});
  std::string changed = lines;
  changed.replace(changed.find("line 20\n"), 8, "LINE 20\n");
  write("first.txt", changed);
  Reply zero = diff(Json{{"workspaceId", id}, {"contextLines", 0}});
  ASSERT_TRUE(zero.ok) << zero.line;
  EXPECT_EQ(std::string(zero.value["data"]["diff"]).find("\n line 19\n"), std::string::npos);
  Reply wide = diff(Json{{"workspaceId", id}, {"contextLines", 50}});
  ASSERT_TRUE(wide.ok) << wide.line;
  const std::string wide_text = wide.value["data"]["diff"];
  EXPECT_NE(wide_text.find(" line 0\n"), std::string::npos);
  EXPECT_NE(wide_text.find(" line 40\n"), std::string::npos);
  EXPECT_NE(wide_text.find("@@ -1,41 +1,41 @@"), std::string::npos);

  // maxBytes below the floor is the floor.
  std::string big;
  // Each line has at least 24 bytes, so the 2000 lines make more than 48,000, far above the 4096
  // the reply is cut to.
  for (int i = 0; i < 2000; ++i) big += "a longer line of text " + std::to_string(i) + "\n";
  write("first.txt", big);
  Reply capped = diff(Json{{"workspaceId", id}, {"maxBytes", 10}});
  ASSERT_TRUE(capped.ok) << capped.line;
  EXPECT_EQ(std::string(capped.value["data"]["diff"]).size(), 4096u);
  EXPECT_EQ(capped.value["data"]["truncated"], true);
  EXPECT_EQ(audit_details(), (Json{{"bytes", 4096}, {"truncated", true}}));
}

TEST_F(GitCommandsThroughDriver, DiffOfMoreThan4096ChangedPathsIsRefused) {
  // 4097 files are one more than the limit of 4096, and all of them are changed after the commit.
  for (int i = 0; i < 4097; ++i) write("many/f" + std::to_string(i), "x\n");
  repo_.git({"add", "--all"});
  repo_.git({"commit", "--quiet", "-m", "many"});
  for (int i = 0; i < 4097; ++i) write("many/f" + std::to_string(i), "y\n");
  const std::string id = open_repository();
  Reply r = diff(Json{{"workspaceId", id}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "git_path_preflight_too_large");
  EXPECT_EQ(r.value["message"], "Git affected too many paths to inspect safely.");
  // Naming one path narrows the listing that is counted, so the same repository can still be asked
  // about a single file.
  Reply one = diff(Json{{"workspaceId", id}, {"path", "many/f7"}});
  EXPECT_TRUE(one.ok) << one.line;
}

TEST_F(GitCommandsThroughDriver, LogLimitsOrderAndRecordsWithSeparators) {
  const std::string id = open_repository();
  // No commit exists yet, so git log itself fails. The reply has a fixed message and carries git's
  // own words under details.stderr.
  Reply empty = call("git_log", Json{{"workspaceId", id}});
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.value["code"], "git_failed");
  EXPECT_EQ(empty.value["message"], "git log failed.");
  EXPECT_NE(std::string(empty.value["details"]["stderr"]).find("does not have any commits"), std::string::npos)
      << empty.line;

  for (int i = 0; i < 3; ++i) repo_.commit("c" + std::to_string(i));
  write("odd.txt", "x\n");
  repo_.git({"add", "odd.txt"});
  // U+001F also separates the fields of a listing's record, so this subject looks like one field
  // too many. The escape ends after "1f" because the next letter, s, is no hexadecimal digit.
  repo_.git({"commit", "--quiet", "-m", "split\x1fsubject"});
  repo_.commit("newest");

  Reply all = call("git_log", Json{{"workspaceId", id}, {"extra", true}});
  ASSERT_TRUE(all.ok) << all.line;
  const Json& commits = all.value["data"]["commits"];
  // Five commits were made: c0, c1, c2, the one with the separator, and newest. Four remain,
  // newest first, which puts c0 at index 3.
  ASSERT_EQ(commits.size(), 4u);  // the subject holding U+001F is left out
  EXPECT_EQ(commits[0]["subject"], "newest");
  EXPECT_EQ(commits[0]["hash"], repo_.head());
  EXPECT_EQ(commits[0]["authorName"], "Test");
  EXPECT_EQ(commits[0]["authorEmail"], "test@example.invalid");
  EXPECT_EQ(commits[3]["subject"], "c0");
  EXPECT_EQ(audit_details(), (Json{{"commits", 4}}));
  EXPECT_EQ(last_audit().action, "git_log");

  // A limit of 0 is raised to 1.
  Reply zero = call("git_log", Json{{"workspaceId", id}, {"limit", 0}});
  ASSERT_TRUE(zero.ok) << zero.line;
  EXPECT_EQ(zero.value["data"]["commits"].size(), 1u);
  // The limit counts what git prints, before records are dropped: newest and the split subject are
  // read, and only the first is kept. The reply may hold fewer commits than the limit though older
  // ones exist.
  Reply two = call("git_log", Json{{"workspaceId", id}, {"limit", 2}});
  ASSERT_TRUE(two.ok) << two.line;
  EXPECT_EQ(two.value["data"]["commits"].size(), 1u);  // the second of two is the dropped record
}

TEST_F(GitCommandsThroughDriver, LogOfAtMostOneHundredCommits) {
  repo_.commit("base");
  // Commits without files are cheap: one commit-tree each.
  std::string parent = repo_.head();
  // Keeps the 40 digits of the hash and drops the newline that ends git's output.
  const std::string tree = repo_.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  for (int i = 0; i < 105; ++i) {
    parent = repo_.git({"commit-tree", tree, "-p", parent, "-m", "n" + std::to_string(i)}).substr(0, 40);
  }
  // commit-tree writes commit objects but moves no ref, so the chain becomes the branch's history
  // only here: 105 commits on top of "base", 106 in all.
  repo_.git({"update-ref", "refs/heads/main", parent});
  const std::string id = open_repository();
  // Without a limit 30 commits are given, and 500 is cut to 100 below. Both are under the 106
  // present, so it is the limit and not the history that ends the list.
  Reply fallback = call("git_log", Json{{"workspaceId", id}});
  ASSERT_TRUE(fallback.ok) << fallback.line;
  EXPECT_EQ(fallback.value["data"]["commits"].size(), 30u);
  Reply many = call("git_log", Json{{"workspaceId", id}, {"limit", 500}});
  ASSERT_TRUE(many.ok) << many.line;
  EXPECT_EQ(many.value["data"]["commits"].size(), 100u);
  EXPECT_EQ(many.value["data"]["commits"][0]["subject"], "n104");
}

TEST_F(GitCommandsThroughDriver, InspectShowListsAndValidatesTheCommitsPaths) {
  write("a.txt", "a\n");
  write("src/b.rs", "b\n");
  repo_.git({"add", "--all"});
  repo_.git({"commit", "--quiet", "-m", "root"});
  const std::string root = repo_.head();
  write("a.txt", "a changed\n");
  write("src/c.rs", "c\n");
  repo_.git({"add", "--all"});
  repo_.git({"commit", "--quiet", "-m", "second"});
  repo_.commit("third");
  const std::string id = open_repository();
  // Fills in the two fields all these requests share. The request is taken by value, so the
  // caller's object is not changed.
  auto show = [&](Json request) {
    request["workspaceId"] = id;
    request["operation"] = "show";
    return call("git_inspect", std::move(request));
  };

  Reply parent = show(Json{{"revision", "HEAD~1"}});
  ASSERT_TRUE(parent.ok) << parent.line;
  const std::string second = repo_.git({"rev-parse", "HEAD~1"}).substr(0, 40);
  const std::string text = parent.value["data"]["output"];
  // The header must open the output at its first byte: the full hash, then the short one made of
  // its first seven digits. This also shows that HEAD~1 was resolved to "second" and not to the
  // newest commit.
  EXPECT_EQ(text.rfind("commit " + second + "\nshort " + second.substr(0, 7), 0), 0u) << text;
  EXPECT_NE(text.find("\nauthor Test\nauthored_at 20"), std::string::npos) << text;
  EXPECT_NE(text.find("\nsubject second\n"), std::string::npos) << text;
  EXPECT_NE(text.find("+a changed"), std::string::npos);
  EXPECT_NE(text.find("+++ b/src/c.rs"), std::string::npos);
  EXPECT_EQ(text.find("third"), std::string::npos);
  EXPECT_EQ(parent.value["data"]["operation"], "show");
  EXPECT_EQ(parent.value["data"]["truncated"], false);
  EXPECT_EQ(last_audit().action, "git_inspect");
  EXPECT_FALSE(last_audit().resource.has_value());
  EXPECT_EQ(audit_details(), (Json{{"operation", "show"}, {"bytes", text.size()}, {"truncated", false}}));

  // The root commit lists every file it added; an empty path is no path.
  Reply first = show(Json{{"revision", root}, {"path", ""}});
  ASSERT_TRUE(first.ok) << first.line;
  const std::string first_text = first.value["data"]["output"];
  EXPECT_NE(first_text.find("+++ b/a.txt"), std::string::npos);
  EXPECT_NE(first_text.find("+++ b/src/b.rs"), std::string::npos);
  EXPECT_FALSE(last_audit().resource.has_value());

  // The path narrows the show to src/c.rs, so the change the same commit made to a.txt is missing.
  // The record again keeps the path as sent.
  Reply one = show(Json{{"revision", "HEAD~1"}, {"path", "./src/c.rs"}});
  ASSERT_TRUE(one.ok) << one.line;
  EXPECT_EQ(std::string(one.value["data"]["output"]).find("a changed"), std::string::npos);
  EXPECT_EQ(last_audit().resource, "./src/c.rs");

  // A merge shows its header only.
  repo_.git({"checkout", "--quiet", "-b", "side", "HEAD~1"});
  repo_.commit("side");
  repo_.git({"checkout", "--quiet", "main"});
  repo_.git({"merge", "--quiet", "--no-ff", "-m", "merge side", "side"});
  Reply merge = show(Json{{"revision", "HEAD"}});
  ASSERT_TRUE(merge.ok) << merge.line;
  const std::string merge_text = merge.value["data"]["output"];
  EXPECT_NE(merge_text.find("subject merge side"), std::string::npos);
  EXPECT_EQ(merge_text.find("diff --git"), std::string::npos) << merge_text;

  // "maxBytes" below the floor is the floor.
  std::string big;
  for (int i = 0; i < 600; ++i) big += "a longer line of text " + std::to_string(i) + "\n";
  write("big.txt", big);
  repo_.git({"add", "big.txt"});
  repo_.git({"commit", "--quiet", "-m", "big"});
  // The 600 lines come to more than 14,000 bytes, so the output is cut at 4096 and not at the 100
  // asked for.
  Reply capped = show(Json{{"revision", "HEAD"}, {"maxBytes", 100}});
  ASSERT_TRUE(capped.ok) << capped.line;
  EXPECT_EQ(std::string(capped.value["data"]["output"]).size(), 4096u);
  EXPECT_EQ(capped.value["data"]["truncated"], true);
  EXPECT_EQ(audit_details(), (Json{{"operation", "show"}, {"bytes", 4096}, {"truncated", true}}));
}

TEST_F(GitCommandsThroughDriver, InspectShowRefusesRevisionsAndSensitivePaths) {
  repo_.commit("first");
  write("app.txt", "app\n");
  write(".env", "TOKEN=1\n");
  repo_.git({"add", "-f", "app.txt", ".env"});
  repo_.git({"commit", "--quiet", "-m", "with env"});
  const std::string id = open_repository();
  // A null message means that only the code is compared.
  struct Case {
    Json request;
    const char* code;
    const char* message;
  } cases[] = {
      {Json::object(), "git_revision_rejected", "Git revision is not a bounded literal revision name."},
      {Json{{"revision", "--output=/tmp/x"}}, "git_revision_rejected", nullptr},
      {Json{{"revision", "HEAD:app.txt"}}, "git_revision_rejected", nullptr},
      {Json{{"revision", "HEAD:.env"}}, "git_revision_rejected", nullptr},
      {Json{{"revision", "no-such-branch"}}, "git_path_preflight_failed", "Git paths could not be inspected safely."},
      {Json{{"revision", "HEAD^{tree}"}}, "git_path_preflight_failed", nullptr},
      {Json{{"revision", "HEAD"}}, "sensitive_path_rejected", nullptr},
      {Json{{"revision", "HEAD"}, {"path", ".env"}}, "sensitive_path_rejected", nullptr},
      {Json{{"revision", "HEAD"}, {"path", ":(top)app.txt"}}, "git_pathspec_rejected", nullptr},
      {Json{{"revision", "HEAD"}, {"path", "../x"}}, "path_traversal_rejected", nullptr},
      {Json{{"revision", "HEAD"}, {"startLine", 1}}, "git_inspect_arguments_invalid",
       "Git inspection arguments do not match the selected fixed operation."},
  };
  // The first four cases fail on the form of the revision: missing, shaped like an option, or
  // naming a file inside a commit. "no-such-branch" and "HEAD^{tree}" pass that check and fail
  // once the commit's paths are listed. HEAD without a path is refused because the commit itself
  // touches .env, and startLine has no place in a show.
  for (auto& c : cases) {
    Json request = c.request;
    request["workspaceId"] = id;
    request["operation"] = "show";
    Reply r = call("git_inspect", request);
    ASSERT_FALSE(r.ok) << request.dump();
    EXPECT_EQ(r.value["code"], c.code) << request.dump();
    if (c.message) {
      EXPECT_EQ(r.value["message"], c.message);
    }
    EXPECT_EQ(last_audit().outcome, "error");
    EXPECT_EQ(audit_details(), (Json{{"code", c.code}}));
  }
  // The same commit can be shown when the request names its ordinary file, and the reply then
  // holds nothing of .env.
  Reply named = call("git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"},
                                         {"path", "app.txt"}});
  ASSERT_TRUE(named.ok) << named.line;
  EXPECT_EQ(named.line.find("TOKEN"), std::string::npos);
  EXPECT_NE(named.line.find("+app"), std::string::npos);

  // Undecodable requests are the dispatcher's and never audited.
  const std::size_t before = audit_count();
  // Three ways to be undecodable: a key git_inspect does not know, an operation that does not
  // exist, and a negative line number. They are answered with a plain string, and the audit count
  // stays as it was.
  for (Json request : {Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}, {"extra", 1}},
                       Json{{"workspaceId", id}, {"operation", "grep"}},
                       Json{{"workspaceId", id}, {"operation", "blame"}, {"startLine", -1}}}) {
    Reply r = call("git_inspect", request);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.is_string()) << r.line;
  }
  EXPECT_EQ(audit_count(), before);
}

// A writer of the repository that gives the shown commit another parent,
// one whose side holds a protected file, now and then: between the show's
// listing of the paths it checks and the show itself, say. No reply carries a
// line of the protected file, and every show is the commit's own; so are log
// and blame while the other parent is in place.
TEST_F(GitCommandsThroughDriver, AShowPrintsOnlyWhatItsListingChecked) {
  write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});
  repo_.git({"commit", "--quiet", "-m", "base"});
  repo_.git({"checkout", "--quiet", "-b", "secret"});
  write(".env", "PROTECTED line\n");
  // The secret commit gets the same a.txt that main commits below. Seen against the secret parent,
  // the shown commit removes .env and leaves a.txt alone; against its own parent it adds the line
  // "b". The two outputs can thus be told apart.
  write("a.txt", "a\nb\n");
  repo_.git({"add", "--force", ".env", "a.txt"});
  repo_.git({"commit", "--quiet", "-m", "secret"});
  const std::string secret = repo_.head();
  repo_.git({"checkout", "--quiet", "main"});
  write("a.txt", "a\nb\n");
  repo_.git({"commit", "--quiet", "-am", "shown"});
  const std::string shown = repo_.head();
  // The shown commit again, with the secret as its parent.
  repo_.git({"replace", "--graft", shown, secret});
  const fs::path replace_ref = repo_.path() / ".git/refs/replace" / shown;
  std::ostringstream replacement;
  // The ref's content is kept and the file removed. The replacement object stays in the
  // repository, so putting this small file back is enough to switch the other parent on.
  replacement << std::ifstream(replace_ref).rdbuf();
  fs::remove(replace_ref);
  const std::string id = open_repository();

  // Two ways for git to see other parents without the commit changing: a replace ref, and the
  // grafts file, whose line names the commit and then its parents.
  struct Writer {
    const char* name;
    fs::path file;
    std::string text;
  } writers[] = {
      {"refs/replace", replace_ref, replacement.str()},
      {"info/grafts", repo_.path() / ".git/info/grafts", shown + " " + secret + "\n"},
  };
  for (const Writer& w : writers) {
    const fs::path staged = repo_.path() / ".git/staged-by-the-writer";
    // The text is written to a side file and renamed into place. A rename within one file system
    // is atomic, so git meets either the whole file or none, never a half-written one.
    auto put = [&] {
      std::ofstream(staged, std::ios::binary) << w.text;
      fs::rename(staged, w.file);
    };
    // Plain git shows the protected file while the writer's file is there.
    put();
    // Shows that the file does change what git prints; otherwise a count of no leaks would mean
    // nothing. The option keeps git's notice about graft files quiet.
    EXPECT_NE(repo_.git({"-c", "advice.graftFileDeprecated=false", "show", shown}).find("PROTECTED"),
              std::string::npos)
        << w.name;
    fs::remove(w.file);

    int shown_ok = 0;
    int leaked = 0;
    std::string other;  // the first reply that was not the commit's show
    {
      // The thread lives in this inner block: at its closing brace the jthread asks for a stop and
      // joins. The removal after the block is therefore the last change to the file.
      std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          put();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          fs::remove(w.file);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      for (int i = 0; i < 60; ++i) {
        Reply r = call("git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", shown}});
        if (r.line.find("PROTECTED") != std::string::npos) ++leaked;
        // The added line "b" appears only when the commit is compared with its own parent, so this
        // recognises the right show and not merely one without protected text.
        if (r.ok && std::string(r.value["data"]["output"]).find("\n+b\n") != std::string::npos) {
          ++shown_ok;
        } else if (other.empty()) {
          other = r.line;
        }
      }
    }
    fs::remove(w.file);
    EXPECT_EQ(leaked, 0) << w.name;
    // All 60 must be the commit's own show. A refusal would not leak either, but here it counts as
    // a failure, and the first such reply is printed.
    EXPECT_EQ(shown_ok, 60) << w.name << ": " << other;

    // Plain git takes the other parent for the line "b"; the commands keep
    // the commit's own.
    put();
    const std::string plain_blame = repo_.git({"-c", "advice.graftFileDeprecated=false", "blame", "--porcelain",
                                               "-L", "2,2", "HEAD", "--", "a.txt"});
    EXPECT_EQ(plain_blame.rfind(secret, 0), 0u) << w.name << ": " << plain_blame;
    Reply log = call("git_log", Json{{"workspaceId", id}});
    ASSERT_TRUE(log.ok) << log.line;
    std::vector<std::string> subjects;
    for (const Json& commit : log.value["data"]["commits"]) subjects.push_back(commit["subject"]);
    // Had log followed the other parent, "secret" would stand between these two.
    EXPECT_EQ(subjects, (std::vector<std::string>{"shown", "base"})) << w.name;
    Reply blame = call("git_inspect", Json{{"workspaceId", id}, {"operation", "blame"}, {"path", "a.txt"},
                                           {"startLine", 2}, {"endLine", 2}});
    ASSERT_TRUE(blame.ok) << blame.line;
    EXPECT_EQ(std::string(blame.value["data"]["output"]).rfind(shown, 0), 0u) << w.name << ": " << blame.line;
    fs::remove(w.file);
  }
}

// A writer that swaps the index between the diff's listing and the diff: in
// one, the listed file "sub" is staged; in the other a folder "sub" holds a
// protected file, which the listed name would match.
TEST_F(GitCommandsThroughDriver, ADiffPrintsOnlyWhatItsListingChecked) {
  write("sub", "old\n");
  repo_.git({"add", "sub"});
  repo_.git({"commit", "--quiet", "-m", "file"});
  write("sub", "new\n");
  repo_.git({"add", "sub"});
  const fs::path index = repo_.path() / ".git/index";
  const fs::path listed_index = repo_.parent() / "listed-index";
  // First of the two indexes to swap: the file "sub" with its new content staged.
  fs::copy_file(index, listed_index);
  const fs::path secret = repo_.parent() / "secret";
  std::ofstream(secret) << "PROTECTED line\n";
  // Stores the protected text as an object in the repository without a file in the work tree, and
  // keeps the 40 digits of its hash.
  const std::string blob = repo_.git({"hash-object", "-w", secret.string()}).substr(0, 40);
  // The file entry has to go first, since an index cannot hold "sub" as a file and "sub/.env"
  // below it at once. --cached leaves the work tree alone.
  repo_.git({"rm", "--quiet", "--cached", "sub"});
  // Enters mode, object and path directly, so the folder exists in the index only.
  repo_.git({"update-index", "--add", "--cacheinfo", "100644," + blob + ",sub/.env"});
  const fs::path folder_index = repo_.parent() / "folder-index";
  fs::copy_file(index, folder_index);
  fs::copy_file(listed_index, index, fs::copy_options::overwrite_existing);
  // Plain git, given the listed name, shows the protected file of the folder.
  fs::copy_file(folder_index, index, fs::copy_options::overwrite_existing);
  // To git a path also matches what lies below it, so "sub", checked as a file, selects sub/.env
  // once the index holds the folder.
  EXPECT_NE(repo_.git({"diff", "--cached", "--", "sub"}).find("PROTECTED"), std::string::npos);
  fs::copy_file(listed_index, index, fs::copy_options::overwrite_existing);
  const std::string id = open_repository();

  int leaked = 0;
  int answered = 0;
  std::string other;  // the first reply that was neither the diff nor a refusal
  {
    const fs::path staged = repo_.path() / ".git/index.staged-by-the-writer";
    std::jthread writer([&](std::stop_token stop) {
      // Alternates the two indexes about every 2 ms, the folder first. Copying to a side file and
      // renaming keeps git from reading a partly copied index.
      for (bool folder = true; !stop.stop_requested(); folder = !folder) {
        fs::copy_file(folder ? folder_index : listed_index, staged, fs::copy_options::overwrite_existing);
        fs::rename(staged, index);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (int i = 0; i < 60; ++i) {
      Reply r = diff(Json{{"workspaceId", id}, {"staged", true}});
      if (r.line.find("PROTECTED") != std::string::npos) ++leaked;
      // Two kinds of reply are right: the diff of the listed file, with its line "+new", or a
      // refusal because the listing met sub/.env or could not be completed. Which one comes
      // depends on when the swap falls.
      if (r.ok && std::string(r.value["data"]["diff"]).find("\n+new\n") != std::string::npos) {
        ++answered;
      } else if (!r.ok && (r.value["code"] == "git_path_preflight_failed" ||
                           r.value["code"] == "sensitive_path_rejected")) {
        ++answered;
      } else if (other.empty()) {
        other = r.line;
      }
    }
  }
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(answered, 60) << other;
}

// Protected and ordinary files that differ between every two of the root
// commit, HEAD~1, HEAD, the index and the work tree; a path is only ever the
// file or folder it names, never a pattern.
TEST_F(GitCommandsThroughDriver, APathNamesOneFileOrFolderAndNeverAProtectedFile) {
  // "sub" holds a protected and an ordinary file, while "plain" holds ordinary ones only. Naming
  // the first folder must be refused and naming the second answered.
  const char* protected_files[] = {".env", "id_rsa", "sub/.env", "key.pem"};
  const char* ordinary_files[] = {"a.txt", "plain/one.txt", "plain/deeper/two.txt", "sub/open.txt"};
  // Each file's one line tells its name and state, so a line of a diff says which file and which
  // version it came from.
  auto write_all = [&](const std::string& state) {
    for (const char* file : protected_files) write(file, std::string("PROTECTED ") + file + " " + state + "\n");
    for (const char* file : ordinary_files) write(file, std::string("plain ") + file + " " + state + "\n");
  };
  for (const char* state : {"root", "second", "third"}) {
    write_all(state);
    repo_.git({"add", "--force", "--all"});
    repo_.git({"commit", "--quiet", "-m", state});
  }
  // After the three commits the index holds "staged" and the work tree "worktree", which gives
  // five distinct states to compare.
  write_all("staged");
  repo_.git({"add", "--force", "--all"});
  write_all("worktree");
  const std::string id = open_repository();

  // old_state and new_state are the two versions the request compares: index and work tree, HEAD
  // and index, or a commit's parent and the commit.
  struct Request {
    const char* name;
    Json request;
    const char* old_state;
    const char* new_state;
  } requests[] = {
      {"diff", Json{{"workspaceId", id}}, "staged", "worktree"},
      {"diff staged", Json{{"workspaceId", id}, {"staged", true}}, "third", "staged"},
      {"show HEAD", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}}, "second", "third"},
      {"show HEAD~1", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD~1"}}, "root", "second"},
  };
  auto send = [&](const Request& r, const std::string& path) {
    Json request = r.request;
    request["path"] = path;
    return call(request.contains("operation") ? "git_inspect" : "git_diff", request);
  };
  // git_diff puts its text under "diff" and git_inspect under "output".
  auto text_of = [](const Reply& reply) -> std::string {
    const Json& data = reply.value["data"];
    return data.contains("diff") ? data["diff"] : data["output"];
  };

  struct Hostile {
    const char* path;
    const char* code;  // nullptr: answered, with no file in it
  } hostile[] = {
      {".en[v]", nullptr},  {"[.]env", nullptr}, {".en?", nullptr},  {"\\.env", nullptr},
      {"id_rs?", nullptr},  {"*", nullptr},      {"*/.env", "sensitive_path_rejected"},
      {"**/.env", "sensitive_path_rejected"},    {".env*", nullptr}, {"sub/*", nullptr},
      {"sub", "sensitive_path_rejected"},        {"sub/", "sensitive_path_rejected"},
      {":(glob)*", "git_pathspec_rejected"},     {":!a.txt", "git_pathspec_rejected"},
  };
  for (const auto& r : requests) {
    for (const auto& h : hostile) {
      Reply reply = send(r, h.path);
      const std::string label = std::string(r.name) + " of " + h.path;
      EXPECT_EQ(reply.line.find("PROTECTED"), std::string::npos) << label << ": " << reply.line;
      if (h.code) {
        EXPECT_FALSE(reply.ok) << label << ": " << reply.line;
        EXPECT_EQ(reply.value["code"], h.code) << label;
      } else {
        ASSERT_TRUE(reply.ok) << label << ": " << reply.line;
        EXPECT_EQ(text_of(reply).find("diff --git"), std::string::npos) << label << ": " << reply.line;
      }
    }

    // A plain file and a folder of ordinary files, named as themselves.
    struct Plain {
      const char* path;
      std::vector<const char*> files;
    } plain[] = {{"a.txt", {"a.txt"}},
                 {"plain", {"plain/one.txt", "plain/deeper/two.txt"}}};
    for (const auto& p : plain) {
      Reply reply = send(r, p.path);
      const std::string label = std::string(r.name) + " of " + p.path;
      ASSERT_TRUE(reply.ok) << label << ": " << reply.line;
      const std::string text = text_of(reply);
      for (const char* file : p.files) {
        // For a.txt in the plain diff this looks for "-plain a.txt staged" followed by "+plain
        // a.txt worktree", which fixes the file, both versions and their direction.
        EXPECT_NE(text.find(std::string("\n-plain ") + file + " " + r.old_state + "\n+plain " + file + " " +
                            r.new_state + "\n"),
                  std::string::npos)
            << label << ": " << text;
      }
      std::size_t files_shown = 0;
      // Counts the file headers, so that a file shown beyond the expected ones fails the test even
      // though the searches above passed.
      for (std::size_t at = text.find("diff --git"); at != std::string::npos; at = text.find("diff --git", at + 1)) {
        ++files_shown;
      }
      EXPECT_EQ(files_shown, p.files.size()) << label << ": " << text;
    }
  }
}

TEST_F(GitCommandsThroughDriver, InspectBlameOfABoundedRange) {
  std::string lines;
  // 520 lines are more than the widest range allowed, so the requests refused below fail on the
  // width and not on the end of the file.
  for (int i = 1; i <= 520; ++i) lines += "line " + std::to_string(i) + "\n";
  write("long.txt", lines);
  repo_.git({"add", "long.txt"});
  repo_.git({"commit", "--quiet", "-m", "long"});
  const std::string id = open_repository();
  auto blame = [&](Json request) {
    request["workspaceId"] = id;
    request["operation"] = "blame";
    return call("git_inspect", std::move(request));
  };

  // Both ends belong to the range: 10 to 510 is 501 lines, which is accepted, while 10 to 511
  // below is 502 and is refused.
  Reply widest = blame(Json{{"path", "long.txt"}, {"startLine", 10}, {"endLine", 510}});
  ASSERT_TRUE(widest.ok) << widest.line.substr(0, 300);
  const std::string text = widest.value["data"]["output"];
  // The first porcelain line holds the commit, the line number in that commit, the number in the
  // present file and the length of the group: 10, 10 and 501.
  EXPECT_EQ(text.rfind(repo_.head() + " 10 10 501\n", 0), 0u) << text.substr(0, 200);
  // In this format the content lines begin with a tab, which keeps the search from matching a
  // header.
  EXPECT_NE(text.find("\n\tline 510\n"), std::string::npos);
  EXPECT_EQ(text.find("\n\tline 511\n"), std::string::npos);
  EXPECT_NE(text.find("\nsummary long\n"), std::string::npos);
  EXPECT_EQ(last_audit().resource, "long.txt");

  // The order of the checks shows in the two .env cases: without a range the range is what is
  // reported, and only with a valid one is the path found sensitive.
  struct Case {
    Json request;
    const char* code;
  } cases[] = {
      {Json{{"startLine", 1}, {"endLine", 2}}, "git_path_required"},
      {Json{{"path", "long.txt"}, {"startLine", 10}, {"endLine", 511}}, "git_line_range_invalid"},
      {Json{{"path", "long.txt"}, {"startLine", 0}, {"endLine", 5}}, "git_line_range_invalid"},
      {Json{{"path", "long.txt"}, {"endLine", 5}}, "git_line_range_invalid"},
      {Json{{"path", "long.txt"}, {"startLine", 6}, {"endLine", 5}}, "git_line_range_invalid"},
      {Json{{"path", ".env"}}, "git_line_range_invalid"},
      {Json{{"path", ".env"}, {"startLine", 1}, {"endLine", 1}}, "sensitive_path_rejected"},
      {Json{{"path", "long.txt"}, {"startLine", 1}, {"endLine", 1}, {"revision", "HEAD"}},
       "git_inspect_arguments_invalid"},
      {Json{{"path", "not-committed.txt"}, {"startLine", 1}, {"endLine", 1}}, "git_failed"},
  };
  for (auto& c : cases) {
    Reply r = blame(c.request);
    ASSERT_FALSE(r.ok) << c.request.dump();
    EXPECT_EQ(r.value["code"], c.code) << c.request.dump();
  }
  Reply missing = blame(Json{{"path", "not-committed.txt"}, {"startLine", 1}, {"endLine", 1}});
  EXPECT_EQ(missing.value["message"], "git inspect failed.");
  // git's own message is passed on under details, and the record names the path even though the
  // command failed.
  EXPECT_NE(std::string(missing.value["details"]["stderr"]).find("not-committed.txt"), std::string::npos)
      << missing.line;
  EXPECT_EQ(last_audit().resource, "not-committed.txt");
}

TEST_F(GitCommandsThroughDriver, InspectBranchesAndWorktrees) {
  repo_.commit("first");
  repo_.git({"branch", "feature"});
  repo_.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  const std::string head = repo_.head();
  const std::string id = open_repository();
  auto inspect = [&](const char* operation, Json request) {
    request["workspaceId"] = id;
    request["operation"] = operation;
    return call("git_inspect", std::move(request));
  };

  Reply local = inspect("branches", Json::object());
  ASSERT_TRUE(local.ok) << local.line;
  const std::string branches = local.value["data"]["output"];
  // The fields of a record are separated by U+001F. Nothing stands between the last two separators
  // because the branch has no upstream.
  EXPECT_NE(branches.find("refs/heads/feature\x1f" + head + "\x1f\x1f"), std::string::npos) << branches;
  EXPECT_NE(branches.find("refs/heads/main\x1f" + head), std::string::npos);
  // The literal is split because "first" begins with f, a hexadecimal digit, which the escape
  // would otherwise take in. U+001E ends each record, which is what the count below relies on.
  EXPECT_NE(branches.find("\x1f" "first\x1e\n"), std::string::npos);
  EXPECT_EQ(branches.find("refs/remotes/"), std::string::npos);
  // A limit of 0 is raised to 1 here too: one record although three refs would match.
  Reply one = inspect("branches", Json{{"includeRemote", true}, {"limit", 0}});
  ASSERT_TRUE(one.ok) << one.line;
  const std::string one_text = one.value["data"]["output"];
  EXPECT_EQ(std::count(one_text.begin(), one_text.end(), '\x1e'), 1);
  Reply remote = inspect("branches", Json{{"includeRemote", true}});
  ASSERT_TRUE(remote.ok) << remote.line;
  EXPECT_NE(std::string(remote.value["data"]["output"]).find("refs/remotes/origin/main\x1f"), std::string::npos);
  EXPECT_EQ(inspect("branches", Json{{"path", "a"}}).value["code"], "git_inspect_arguments_invalid");

  repo_.git({"worktree", "add", "--quiet", (repo_.parent() / "linked").string(), "feature"});
  // --detach makes a work tree that is on no branch, so the output below has a "detached" line
  // where the others name their branch.
  repo_.git({"worktree", "add", "--quiet", "--detach", (repo_.parent() / "locked").string()});
  repo_.git({"worktree", "lock", "--reason", "on the secret drive", (repo_.parent() / "locked").string()});
  Reply worktrees = inspect("worktrees", Json::object());
  ASSERT_TRUE(worktrees.ok) << worktrees.line;
  const std::string h = "HEAD " + head + "\n";
  // The paths are replaced by "current" and "linked", and the locked tree says only "locked",
  // without its reason. An empty line ends each tree, the last one included.
  EXPECT_EQ(worktrees.value["data"]["output"],
            "worktree current\n" + h + "branch refs/heads/main\n\nworktree linked\n" + h +
                "branch refs/heads/feature\n\nworktree linked\n" + h + "detached\nlocked\n\n");
  // Neither the folder the trees lie in nor the text of the lock may appear in any part of the
  // reply.
  EXPECT_EQ(worktrees.line.find(repo_.parent().string()), std::string::npos);
  EXPECT_EQ(worktrees.line.find("secret drive"), std::string::npos);
  Reply first = inspect("worktrees", Json{{"limit", 1}});
  ASSERT_TRUE(first.ok) << first.line;
  EXPECT_EQ(first.value["data"]["output"], "worktree current\n" + h + "branch refs/heads/main\n\n");
  // It is the presence of the key that is refused, since false would change nothing.
  EXPECT_EQ(inspect("worktrees", Json{{"includeRemote", false}}).value["code"], "git_inspect_arguments_invalid");
  EXPECT_EQ(audit_details(), (Json{{"code", "git_inspect_arguments_invalid"}}));
}

}  // namespace
}  // namespace zarim
