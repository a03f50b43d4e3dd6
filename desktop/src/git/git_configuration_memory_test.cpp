// What a repository's configuration makes of the workspace, through the IPC
// driver: includes of files outside the workspace however they are written,
// a configuration naming more drivers than a run can be given, the memory of
// configurations git could not read (per workspace, whatever the cause), and
// an include on a mount that stops answering.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/git/git_repository_location.h"
#include "desktop/src/git/testing/git_test_repository.h"
#include "platform/fs/testing/stalling_mount.h"
#include "desktop/src/workspaces/testing/command_fixture.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::GitTestRepository;
using testing::Reply;

// What a loaded machine adds to a reply (see the hostile repository tests).
constexpr auto kLoadMargin = std::chrono::seconds(3);
// A command answered from the memory runs no git: well within the listing's
// own bound, which any listing takes when it waits.
constexpr auto kAtOnce = std::chrono::milliseconds(kGitConfigListingTimeoutMs);
constexpr auto kCommandBound = std::chrono::milliseconds(kGitCommandTimeoutMs);

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void append_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A refusal's code; empty for anything else.
std::string code(const Reply& reply) {
  return !reply.ok && reply.value.is_object() ? reply.value.value("code", "") : std::string();
}

class GitConfigurationMemory : public testing::WorkspaceCommandsTest {
 protected:
  struct Timed {
    Reply reply;
    Clock::duration took{};
  };
  Timed timed(const std::string& command, const Json& request) {
    const auto started = Clock::now();
    Reply reply = call(command, request);
    return {std::move(reply), Clock::now() - started};
  }
  Reply status(const std::string& id) { return call("git_status", Json{{"workspaceId", id}}); }
  bool is_repository(const std::string& id) {
    Reply r = call("inspect_workspace", Json{{"workspaceId", id}});
    EXPECT_TRUE(r.ok) << r.line;
    return r.value["data"]["workspace"]["isGitRepository"] == true;
  }
  // Whether the application's memory holds `root`'s configuration as
  // unreadable.
  bool remembered(const fs::path& root) {
    auto opened = open_root_directory(root);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return false;
    auto location = locate_git_repository(*opened);
    EXPECT_TRUE(location.ok());
    if (!location.ok()) return false;
    GitRunner runner = system_git_runner(ContainedRunContext(), nullptr, driver_->app().platform->git_unreadable_configs);
    return git_config_known_unreadable(GitScope{&runner, *location, git_deadline_in(kGitCommandTimeoutMs)});
  }
};

// Folder X's `.git` names the repository of X/inner, whose configuration
// includes a file of X: outside X/inner, so X/inner is no repository root,
// while X, where the file lies within, is one.
TEST_F(GitConfigurationMemory, ARefusalOfOneWorkspaceRefusesNoOther) {
  const fs::path x = repo_.parent() / "x";
  const fs::path inner = x / "inner";
  fs::create_directories(inner);
  repo_.git({"-C", inner.string(), "init", "--quiet", "--initial-branch=main"});
  write_text(inner / "a.txt", "a\n");
  repo_.git({"-C", inner.string(), "add", "a.txt"});
  repo_.git({"-C", inner.string(), "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit",
             "--quiet", "-m", "first"});
  write_text(x / "shared.cfg", "[core]\n\tabbrev = 12\n");
  repo_.git({"-C", inner.string(), "config", "include.path", "../../shared.cfg"});
  write_text(x / ".git", "gitdir: inner/.git\n");

  const std::string outer_id = pick(x)["id"];
  ASSERT_TRUE(status(outer_id).ok);
  Json inner_ws = pick(inner);
  EXPECT_EQ(inner_ws["isGitRepository"], false);
  const std::string inner_id = inner_ws["id"];
  EXPECT_EQ(code(status(inner_id)), "git_repository_required");
  EXPECT_TRUE(remembered(inner));

  EXPECT_FALSE(remembered(x));
  Reply outer = status(outer_id);
  EXPECT_TRUE(outer.ok) << outer.line;
  EXPECT_TRUE(is_repository(outer_id));
  EXPECT_FALSE(is_repository(inner_id));
}

// One rule for every way an include can name a file outside the workspace:
// an existing file makes the folder no repository root, a missing one is
// skipped as git skips it.
TEST_F(GitConfigurationMemory, AnIncludeOutsideTheWorkspaceHoweverItIsWritten) {
  repo_.commit("first");
  const fs::path config = repo_.path() / ".git/config";
  std::ifstream in(config, std::ios::binary);
  const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path outside = repo_.parent() / "team.cfg";
  const fs::path in_home = home_.home() / "team.cfg";
  const std::string id = pick(repo_.path())["id"];
  const Reply before = status(id);
  ASSERT_TRUE(before.ok) << before.line;

  const struct {
    std::string name;
    std::string include;
    fs::path file;
  } rows[] = {
      {"absolute", outside.string(), outside},
      {"relative to .git/config", "../../team.cfg", outside},
      {"the home", "~/team.cfg", in_home},
      {"git's prefix", "%(prefix)/.." + outside.string(), outside},
  };
  for (const auto& row : rows) {
    for (const bool exists : {true, false}) {
      SCOPED_TRACE(row.name + (exists ? ", existing" : ", missing"));
      std::error_code ignored;
      fs::remove(outside, ignored);
      fs::remove(in_home, ignored);
      if (exists) write_text(row.file, "[core]\n\tabbrev = 12\n");
      write_text(config, plain + "[include]\n\tpath = " + row.include + "\n");
      Reply r = status(id);
      if (exists) {
        EXPECT_EQ(code(r), "git_repository_required") << r.line;
        EXPECT_FALSE(is_repository(id));
      } else {
        EXPECT_TRUE(r.ok) << r.line;
        if (r.ok) {
          EXPECT_EQ(r.value["data"], before.value["data"]);
        }
        EXPECT_TRUE(is_repository(id));
      }
    }
  }
}

// More named keys than a run can be given: every command and the
// workspace's description answer alike.
TEST_F(GitConfigurationMemory, TooManyNamedKeysRefuseEveryCommandAlike) {
  repo_.commit("first");
  const fs::path config = repo_.path() / ".git/config";
  std::string filters;
  for (std::size_t i = 0; i <= kGitMaxNamedKeys; ++i) filters += "[filter \"f" + std::to_string(i) + "\"]\n\tclean = x\n";
  append_text(config, filters);
  Json ws = pick(repo_.path());
  EXPECT_EQ(ws["isGitRepository"], false);
  const std::string id = ws["id"];
  const std::pair<const char*, Json> commands[] = {
      {"git_status", Json{{"workspaceId", id}}},
      {"git_diff", Json{{"workspaceId", id}}},
      {"git_log", Json{{"workspaceId", id}}},
      {"git_inspect", Json{{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}}},
      {"git_inspect", Json{{"workspaceId", id}, {"operation", "blame"}, {"path", "first.txt"}, {"startLine", 1},
                           {"endLine", 1}}},
      {"git_inspect", Json{{"workspaceId", id}, {"operation", "branches"}}},
  };
  for (const auto& [name, request] : commands) {
    Reply r = call(name, request);
    EXPECT_EQ(code(r), "git_repository_required") << name << ": " << r.line;
  }
  EXPECT_FALSE(is_repository(id));
  EXPECT_TRUE(remembered(repo_.path()));
}

// A failure is remembered whatever its cause: here a configuration git
// cannot parse, whose includes therefore cannot be told.
TEST_F(GitConfigurationMemory, AFailureIsRememberedWhenTheIncludesCannotBeTold) {
  repo_.commit("first");
  append_text(repo_.path() / ".git/config", "[core\n");
  const std::string id = pick(repo_.path())["id"];
  EXPECT_EQ(code(status(id)), "git_repository_required");
  EXPECT_TRUE(remembered(repo_.path()));
}

// A listing that the workspace's close ended (here while it waits on an
// included FIFO) says nothing of the configuration: nothing is remembered,
// and the folder opened again is asked afresh.
TEST_F(GitConfigurationMemory, AListingTheCloseEndedIsNotRemembered) {
  repo_.commit("first");
  ASSERT_EQ(::mkfifo((repo_.path() / ".git/hold").c_str(), 0644), 0);
  append_text(repo_.path() / ".git/config", "[include]\n\tpath = hold\n");
  // Opening lists it too: that listing fails, and is remembered.
  const std::string first = pick(repo_.path())["id"];
  ASSERT_TRUE(remembered(repo_.path()));
  // The memory lasts while the files stay; a fresh one for this case.
  driver_->app().platform->git_unreadable_configs = std::make_shared<GitUnreadableConfigs>();
  ASSERT_FALSE(remembered(repo_.path()));
  auto session = require_open_workspace(*state().open_workspaces, first);
  ASSERT_TRUE(session.ok());
  auto status = std::async(std::launch::async, [&] { return timed("git_status", Json{{"workspaceId", first}}); });
  ASSERT_TRUE(testing::eventually([&] {
    if (!session->root_lock->try_lock()) return true;
    session->root_lock->unlock();
    return false;
  })) << "the command never held the workspace";
  EXPECT_EQ(call("close_workspace", Json{{"workspaceId", first}}).value["data"]["closed"], true);
  const Timed answered = status.get();
  EXPECT_EQ(code(answered.reply), "workspace_not_open") << answered.reply.line;
  EXPECT_LT(answered.took, kAtOnce + kLoadMargin);
  EXPECT_FALSE(remembered(repo_.path())) << "a listing the close ended was remembered";
}

// An include names a file on a mount that stops answering. Workspace
// `remembered` failed before the mount stalled (its FIFO), with the file on
// the mount missing; `fresh` lists its configuration only once the mount
// has stalled; `other` is an ordinary repository. While the mount is
// stalled, each answers within its bound, `other` at once.
TEST_F(GitConfigurationMemory, AnIncludeOnAStalledMount) {
  testing::StallingMount mount(repo_.parent() / "mount");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount.unavailable();
  const std::string on_mount = (mount.path() / "team.cfg").string();

  repo_.commit("first");
  ASSERT_EQ(::mkfifo((repo_.path() / ".git/hold").c_str(), 0644), 0);
  append_text(repo_.path() / ".git/config", "[include]\n\tpath = hold\n\tpath = " + on_mount + "\n");
  GitTestRepository fresh;
  fresh.commit("first");
  append_text(fresh.path() / ".git/config", "[include]\n\tpath = " + on_mount + "\n");
  GitTestRepository other;
  other.commit("first");

  const std::string remembered_id = pick(repo_.path())["id"];
  EXPECT_TRUE(remembered(repo_.path()));
  const Json fresh_ws = pick(fresh.path());
  EXPECT_EQ(fresh_ws["isGitRepository"], true) << "a missing include is skipped";
  const std::string fresh_id = fresh_ws["id"];
  const std::string other_id = pick(other.path())["id"];
  auto fresh_session = require_open_workspace(*state().open_workspaces, fresh_id);
  ASSERT_TRUE(fresh_session.ok());
  const std::shared_ptr<RootLock> fresh_lock = fresh_session->root_lock;

  mount.stall();
  auto first = std::async(std::launch::async, [&] { return timed("git_status", Json{{"workspaceId", remembered_id}}); });
  auto second = std::async(std::launch::async, [&] { return timed("git_status", Json{{"workspaceId", fresh_id}}); });
  const bool held = testing::eventually([&] {
    if (!fresh_lock->try_lock()) return true;
    fresh_lock->unlock();
    return false;
  });
  EXPECT_TRUE(held) << "the command never held the workspace";
  auto third = std::async(std::launch::async, [&] { return timed("git_status", Json{{"workspaceId", other_id}}); });

  const bool answered = third.wait_for(kAtOnce + kLoadMargin) == std::future_status::ready &&
                        first.wait_for(kAtOnce + kLoadMargin) == std::future_status::ready &&
                        second.wait_for(kCommandBound + kLoadMargin) == std::future_status::ready;
  // Whatever still waits returns once the mount answers.
  if (!answered) mount.release();
  const Timed other_status = third.get();
  const Timed remembered_status = first.get();
  const Timed fresh_status = second.get();
  EXPECT_TRUE(answered) << "a command waited on the stalled mount";
  for (const auto& [name, t] : {std::pair<const char*, const Timed*>{"other", &other_status},
                                {"remembered", &remembered_status},
                                {"fresh", &fresh_status}}) {
    std::cout << "[ stalled  ] git_status of " << name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(t->took).count() << " ms" << std::endl;
  }
  EXPECT_TRUE(other_status.reply.ok) << other_status.reply.line;
  EXPECT_LT(other_status.took, kAtOnce + kLoadMargin);
  EXPECT_EQ(code(remembered_status.reply), "git_repository_required") << remembered_status.reply.line;
  EXPECT_LT(remembered_status.took, kAtOnce + kLoadMargin);
  EXPECT_EQ(code(fresh_status.reply), "git_repository_required") << fresh_status.reply.line;
  EXPECT_LT(fresh_status.took, kCommandBound + kLoadMargin);

  if (answered) {
    // The stalled listing is remembered too: the next command runs no git.
    const Timed again = timed("git_status", Json{{"workspaceId", fresh_id}});
    EXPECT_EQ(code(again.reply), "git_repository_required") << again.reply.line;
    EXPECT_LT(again.took, kAtOnce);
    EXPECT_FALSE(is_repository(fresh_id));
  }
  mount.release();
}

}  // namespace
}  // namespace zarim
