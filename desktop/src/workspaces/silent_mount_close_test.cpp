// A workspace whose own folder is a mount whose server took its requests and
// never answers (a FUSE mount here, as a network mount whose server went
// away), at the dispatcher, where calls overlap as the window delivers them:
// while a read of it waits in the kernel and a search waits behind that read,
// its close or the revocation of every workspace is answered within a few
// seconds, the search answers "workspace_not_open" at once, another folder
// opens, reads and searches, and the read, once the mount lets it go,
// answers "workspace_not_open" too.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/workspaces/testing/command_fixture.h"
#include "platform/fs/testing/stalling_mount.h"

namespace zarim {
namespace {
// Apart from the names of the other sources built with this one.
namespace silent_mount {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Delivered;

// Far above what a close takes on a loaded machine; the old close never
// answered at all while the mount was silent.
constexpr auto kAnswered = 20s;

class SilentMountClose : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
    mount_ = std::make_unique<testing::StallingMount>(repo_.parent() / "silent");
    if (const std::string why = mount_->unavailable(); !why.empty()) GTEST_SKIP() << "no FUSE mount here: " << why;
  }
  void TearDown() override {
    mount_.reset();  // whatever still waits on it ends
  }

  std::unique_ptr<testing::StallingMount> mount_;
};

TEST_F(SilentMountClose, TheCloseAndTheRevocationAnswerWhileReadsWaitInTheKernel) {
  const struct {
    const char* command;
    std::optional<Json> request;  // with the workspace's id as "workspaceId" when it takes one
  } enders[] = {{"close_workspace", Json::object()}, {"revoke_local_authorities", std::nullopt}};

  for (const auto& ender : enders) {
    SCOPED_TRACE(ender.command);
    mount_.reset();  // a fresh mount, none stacked on another
    mount_ = std::make_unique<testing::StallingMount>(repo_.parent() / "silent");
    ASSERT_EQ(mount_->unavailable(), "");
    const std::string silent = pick(mount_->path())["id"];
    ASSERT_FALSE(silent.empty());
    mount_->stall();

    Delivered read(driver_->app(), "read_workspace_file", Json{{"workspaceId", silent}, {"path", "notes.txt"}});
    ASSERT_TRUE(read.dispatched());
    ASSERT_TRUE(testing::eventually([&] { return mount_->held() > 0; })) << "the read never reached the mount";
    Delivered search(driver_->app(), "search_workspace", Json{{"workspaceId", silent}, {"query", "anything"}});
    ASSERT_TRUE(search.dispatched());

    std::optional<Json> request = ender.request;
    if (request) (*request)["workspaceId"] = silent;
    Delivered ending(driver_->app(), ender.command, request);
    ASSERT_TRUE(ending.dispatched()) << "the window's thread waited on the silent folder";
    ASSERT_TRUE(ending.answered_within(kAnswered)) << "not answered while the read waits in the kernel";
    const Json ended = ending.value();
    if (std::string(ender.command) == "close_workspace") {
      EXPECT_EQ(json_dump(ended["data"]), R"({"workspaceId":")" + silent + R"(","closed":true,"stoppedProcesses":0})");
    } else {
      EXPECT_EQ(ended["data"]["revokedWorkspaces"], 1);
    }
    EXPECT_EQ(ended["audit"]["action"], ender.command);

    // The search that waited behind the read gives up with the close.
    ASSERT_TRUE(search.answered_within(kAnswered));
    const Json searched = search.answer();
    EXPECT_FALSE(searched["ok"].get<bool>());
    EXPECT_EQ(searched["value"]["code"], "workspace_not_open") << searched.dump();
    EXPECT_FALSE(read.answered_within(0ms)) << "the mount answered nothing, yet the read did";

    // Another folder opens, reads and searches meanwhile.
    const fs::path other = folder(std::string("other-") + ender.command);
    std::ofstream(other / "notes.txt") << "found here\n";
    const std::string sound = pick(other)["id"];
    testing::Reply read_there = call("read_workspace_file", Json{{"workspaceId", sound}, {"path", "notes.txt"}});
    ASSERT_TRUE(read_there.ok) << read_there.line;
    EXPECT_EQ(read_there.value["data"]["content"], "found here\n");
    testing::Reply searched_there = call("search_workspace", Json{{"workspaceId", sound}, {"query", "found"}});
    ASSERT_TRUE(searched_there.ok) << searched_there.line;
    EXPECT_EQ(searched_there.value["data"]["matches"].size(), 1u) << searched_there.line;
    EXPECT_EQ(call("close_workspace", Json{{"workspaceId", sound}}).value["data"]["closed"], true);

    // The mount lets the read go: its answer is that of a closed workspace,
    // and it held nothing that outlives it.
    mount_->release();
    ASSERT_TRUE(read.answered_within(kAnswered));
    const Json was_read = read.answer();
    EXPECT_FALSE(was_read["ok"].get<bool>());
    EXPECT_EQ(was_read["value"]["code"], "workspace_not_open") << was_read.dump();
    std::lock_guard lock(state().root_locks->mutex);
    EXPECT_TRUE(state().root_locks->by_identity.empty());
    EXPECT_TRUE(state().root_locks->identity_by_workspace.empty());
  }
}

}  // namespace silent_mount
}  // namespace
}  // namespace zarim
