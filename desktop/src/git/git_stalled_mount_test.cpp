// Workspaces whose repositories lead onto a mount whose server takes requests
// and never answers (a FUSE mount here, as a network mount whose server went
// away), beside a sound one, through the IPC driver: each command answers
// within its bound whatever the mount holds, the other workspaces at once,
// and a close of the held folder is answered and ends what it holds.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/git/testing/git_test_repository.h"
#include "desktop/src/workspaces/testing/command_fixture.h"
#include "platform/fs/testing/stalling_mount.h"

namespace zarim {
namespace {
// Apart from the names of the other sources built with this one.
namespace stalled_mount {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Delivered;
using testing::GitTestRepository;
using testing::Reply;

// What a loaded machine adds to an answer (see the hostile repository tests).
constexpr auto kLoadMargin = std::chrono::seconds(3);
// A command of a sound workspace, or one refused before git runs.
constexpr auto kAtOnce = std::chrono::milliseconds(kGitConfigListingTimeoutMs);
// A killed run whose process waits in the kernel is given up after 2 s.
constexpr auto kKilledGrace = std::chrono::seconds(2);
constexpr auto kCommandBound = std::chrono::milliseconds(kGitCommandTimeoutMs) + kKilledGrace;

std::string code(const Reply& reply) {
  return !reply.ok && reply.value.is_object() ? reply.value.value("code", "") : std::string();
}

class StalledMountCommands : public testing::WorkspaceCommandsTest {
 protected:
  struct Timed {
    Reply reply;
    Clock::duration took{};
  };

  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    if (const std::string why = mount().unavailable(); !why.empty()) GTEST_SKIP() << "no FUSE mount here: " << why;
  }

  // A mount of its own for each command held: a process that waits in the
  // kernel on a name there holds the folder that name is looked up in.
  testing::StallingMount& mount() {
    mounts_.push_back(std::make_unique<testing::StallingMount>(repo_.parent() / ("mount-" + std::to_string(mounts_.size()))));
    return *mounts_.back();
  }
  std::size_t requests_held() const {
    std::size_t n = 0;
    for (const auto& m : mounts_) n += m->held();
    return n;
  }
  void release_mounts() {
    for (auto& m : mounts_) m->release();
  }

  Timed timed(const std::string& command, const Json& request) {
    const auto started = Clock::now();
    Reply reply = call(command, request);
    return {std::move(reply), Clock::now() - started};
  }
  std::future<Timed> later(const std::string& command, const Json& request) {
    return std::async(std::launch::async, [this, command, request] { return timed(command, request); });
  }
  // Whether `answer` comes within `bound`; when not, the mounts are
  // released, so that what waits on them ends and the test can go on failing.
  bool within(std::future<Timed>& answer, Clock::duration bound) {
    if (answer.wait_for(bound) == std::future_status::ready) return true;
    release_mounts();
    return false;
  }
  static void report(const std::string& what, const Timed& t) {
    std::cout << "[ stalled  ] " << what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count() << " ms" << std::endl;
  }

  // The repository's HEAD commit object lies on `on` (a link there): opening
  // it reads no object, its status and log read that one.
  static void object_on_mount(GitTestRepository& repo, const testing::StallingMount& on) {
    const std::string head = repo.head();
    const fs::path object = repo.path() / ".git/objects" / head.substr(0, 2) / head.substr(2);
    fs::remove(object);
    fs::create_symlink(on.path() / "object", object);
  }
  // A folder whose `.git` file names a git directory on `on`.
  fs::path pointing_onto(const testing::StallingMount& on) {
    const fs::path pointing = folder("pointing");
    std::ofstream(pointing / ".git") << "gitdir: " << (on.path() / "repo.git").string() << "\n";
    return pointing;
  }
  // Until git of a command waits on `on` (its request taken) and the command
  // holds its folder.
  bool waiting_on(const testing::StallingMount& on, const std::string& workspace) {
    auto session = require_open_workspace(*state().open_workspaces, workspace);
    if (!session.ok()) return false;
    return testing::eventually([&] {
      if (on.held() == 0) return false;
      if (!session->root_lock->try_lock()) return true;
      session->root_lock->unlock();
      return false;
    });
  }

  // Released first: every process that waits on them ends.
  std::vector<std::unique_ptr<testing::StallingMount>> mounts_;
};

// Workspaces `held` and `logged` read their HEAD commits from two stalled
// mounts; `pointing` names its git directory on a third; `sound` is an
// ordinary repository. While git of the held ones waits in the kernel,
// `sound` answers every command at once, `pointing` is refused at once
// without its mount being asked anything, and the held ones answer the
// commands' time-out within their bound.
TEST_F(StalledMountCommands, EachCommandAnswersWithinItsBoundBesideAHeldFolder) {
  testing::StallingMount& status_mount = mount();
  testing::StallingMount& log_mount = mount();
  testing::StallingMount& pointed_mount = mount();
  repo_.commit("first");
  object_on_mount(repo_, status_mount);
  GitTestRepository logged_repo;
  logged_repo.commit("first");
  object_on_mount(logged_repo, log_mount);
  GitTestRepository sound;
  sound.commit("first");
  const std::string held = pick(repo_.path())["id"];
  const std::string logged = pick(logged_repo.path())["id"];
  const Json pointing_ws = pick(pointing_onto(pointed_mount));
  EXPECT_EQ(pointing_ws["isGitRepository"], false);
  const std::string pointing = pointing_ws["id"];
  const Json sound_ws = pick(sound.path());
  ASSERT_EQ(sound_ws["isGitRepository"], true);
  const std::string other = sound_ws["id"];

  for (auto& m : mounts_) m->stall();
  const std::size_t audited = audit_count();
  auto status = later("git_status", Json{{"workspaceId", held}});
  auto log = later("git_log", Json{{"workspaceId", logged}});
  ASSERT_TRUE(waiting_on(status_mount, held)) << "git status never waited on the mount";
  ASSERT_TRUE(waiting_on(log_mount, logged)) << "git log never waited on the mount";

  const std::vector<std::pair<std::string, Json>> sound_commands = {
      {"git_status", Json{{"workspaceId", other}}},
      {"git_diff", Json{{"workspaceId", other}}},
      {"git_log", Json{{"workspaceId", other}}},
      {"git_inspect", Json{{"workspaceId", other}, {"operation", "show"}, {"revision", "HEAD"}}},
      {"git_inspect", Json{{"workspaceId", other}, {"operation", "branches"}}},
      {"inspect_workspace", Json{{"workspaceId", other}}},
      {"describe_workspace_path", Json{{"workspaceId", held}, {"path", "a.txt"}}},
  };
  for (const auto& [name, request] : sound_commands) {
    const Timed t = timed(name, request);
    report(name + " beside the held folders", t);
    EXPECT_TRUE(t.reply.ok) << name << ": " << t.reply.line;
    EXPECT_LT(t.took, kAtOnce + kLoadMargin) << name;
  }
  for (const char* name : {"git_status", "git_log"}) {
    const Timed t = timed(name, Json{{"workspaceId", pointing}});
    report(std::string(name) + " of a git directory on a stalled mount", t);
    EXPECT_EQ(code(t.reply), "git_repository_required") << t.reply.line;
    EXPECT_LT(t.took, kAtOnce + kLoadMargin);
  }
  const Timed inspected = timed("inspect_workspace", Json{{"workspaceId", pointing}});
  EXPECT_TRUE(inspected.reply.ok) << inspected.reply.line;
  EXPECT_EQ(inspected.reply.value["data"]["workspace"]["isGitRepository"], false);
  EXPECT_EQ(pointed_mount.held(), 0u) << "the application asked the stalled mount";

  const bool answered = within(status, kCommandBound + kLoadMargin) && within(log, kCommandBound + kLoadMargin);
  EXPECT_TRUE(answered) << "a command of a held folder waited for the mount";
  const Timed status_answer = status.get();
  const Timed log_answer = log.get();
  report("git_status of the held folder", status_answer);
  report("git_log of the held folder", log_answer);
  if (answered) {
    EXPECT_EQ(json_dump(status_answer.reply.value),
              R"({"code":"git_timeout","message":"git status exceeded its time limit."})");
    EXPECT_EQ(json_dump(log_answer.reply.value), R"({"code":"git_timeout","message":"git log exceeded its time limit."})");
  }
  // Every command was audited, the held ones included.
  EXPECT_EQ(audit_count(), audited + sound_commands.size() + 2 + 1 + 2);

  // Once the mount answers, the folder is a repository as before.
  release_mounts();
  const Reply again = call("inspect_workspace", Json{{"workspaceId", held}});
  EXPECT_TRUE(again.ok) << again.line;
  EXPECT_EQ(again.value["data"]["workspace"]["isGitRepository"], true);
}

// A close of the folder a stalled git command holds is taken at once on the
// delivering thread, ends the command's runs and is answered once the
// command has let the folder go: within the grace a killed process is given,
// not the command's bound. The command answers as closed. So does a
// revocation of every authority.
TEST_F(StalledMountCommands, AHeldFolderIsClosedAndRevokedWithinTheKillGrace) {
  repo_.commit("first");
  GitTestRepository sound;
  sound.commit("first");
  const std::string sound_id = pick(sound.path())["id"];
  for (const std::string ending : {"close_workspace", "revoke_local_authorities"}) {
    SCOPED_TRACE(ending);
    testing::StallingMount& stalled = mount();
    object_on_mount(repo_, stalled);
    const std::string held = pick(repo_.path())["id"];
    stalled.stall();
    auto status = later("git_status", Json{{"workspaceId", held}});
    ASSERT_TRUE(waiting_on(stalled, held)) << "git status never waited on the mount";

    const auto asked = Clock::now();
    Delivered closing(driver_->app(), ending,
                      ending == "close_workspace" ? std::optional<Json>(Json{{"workspaceId", held}}) : std::nullopt);
    const bool dispatched = closing.dispatched();
    EXPECT_TRUE(dispatched) << "the delivering thread waited on the held folder";
    // Meanwhile the sound folder answers, while it is still open.
    if (ending == "close_workspace") {
      const Timed t = timed("git_status", Json{{"workspaceId", sound_id}});
      EXPECT_TRUE(t.reply.ok) << t.reply.line;
      EXPECT_LT(t.took, kAtOnce + kLoadMargin);
    }
    const bool answered = closing.answered_within(kKilledGrace + kLoadMargin + kLoadMargin);
    if (!answered || !dispatched) release_mounts();
    ASSERT_TRUE(answered) << "the close waited for the mount";
    std::cout << "[ stalled  ] " << ending << " of the held folder answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count() << " ms"
              << std::endl;
    EXPECT_TRUE(closing.answer()["ok"].get<bool>());
    ASSERT_TRUE(within(status, kAtOnce + kLoadMargin));
    EXPECT_EQ(json_dump(status.get().reply.value),
              R"({"code":"workspace_not_open","message":"The workspace is no longer active in this application session."})");
  }
}

}  // namespace stalled_mount
}  // namespace
}  // namespace zarim
