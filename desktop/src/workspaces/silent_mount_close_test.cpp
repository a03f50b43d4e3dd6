// A workspace whose own folder is a mount whose server took its requests and
// never answers (a FUSE mount here, as a network mount whose server went
// away), at the dispatcher, where calls overlap as the window delivers them:
// while a read of it waits in the kernel and a search waits behind that read,
// its close or the revocation of every workspace is answered within a few
// seconds, the search answers "workspace_not_open" at once, another folder
// opens, reads and searches, and the read, once the mount lets it go,
// answers "workspace_not_open" too. The same with a save of it whose write
// waits on a mount that still reads: the close waits for the write within its
// bound only, and the write, once the mount lets it go, records its outcome.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/receipts/testing/store_in_app.h"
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

  // A fresh mount, none stacked on another, opened as a workspace: its id.
  std::string open_a_fresh_mount() {
    mount_.reset();
    mount_ = std::make_unique<testing::StallingMount>(repo_.parent() / "silent");
    EXPECT_EQ(mount_->unavailable(), "");
    return pick(mount_->path())["id"];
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
    const std::string silent = open_a_fresh_mount();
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

// The stored receipt's state name, or "" when there is none.
std::string receipt_state(ReceiptStore& store, const std::string& operation_id) {
  std::lock_guard lock(store.receipt_mutex);
  auto it = store.receipts.receipts.find(operation_id);
  if (it == store.receipts.receipts.end()) return "";
  return std::string(receipt_state_wire_name(it->second.state));
}

TEST_F(SilentMountClose, TheCloseAndTheRevocationAnswerWhileASaveWaitsInTheKernel) {
  AppState shared = state();  // every member shared
  std::shared_ptr<ReceiptStore> store = testing::open_receipt_store_in_app(shared, folder("app-data"));
  ASSERT_TRUE(store);
  // Well below the answer's own bound, so that a close that waited for the
  // write to its end would show.
  state().root_locks->stuck_write_bound = std::chrono::milliseconds(300);
  const struct {
    const char* command;
    std::optional<Json> request;
  } enders[] = {{"close_workspace", Json::object()}, {"revoke_local_authorities", std::nullopt}};

  int round = 0;
  for (const auto& ender : enders) {
    SCOPED_TRACE(ender.command);
    ++round;
    const std::string silent = open_a_fresh_mount();
    ASSERT_FALSE(silent.empty());
    mount_->stall(testing::StallingMount::Stall::kWrites);

    const std::string operation = "op-silent-save-" + std::to_string(round);
    Delivered save(driver_->app(), "write_workspace_file",
                   Json{{"operationId", operation}, {"workspaceId", silent}, {"path", "notes.txt"},
                        {"content", "saved\n"}, {"permissionMode", "trusted"}});
    ASSERT_TRUE(save.dispatched());
    ASSERT_TRUE(testing::eventually([&] { return mount_->held() > 0; })) << "the write never reached the mount";

    std::optional<Json> request = ender.request;
    if (request) (*request)["workspaceId"] = silent;
    Delivered ending(driver_->app(), ender.command, request);
    ASSERT_TRUE(ending.dispatched()) << "the window's thread waited on the silent folder";
    ASSERT_TRUE(ending.answered_within(kAnswered)) << "not answered while the write waits in the kernel";
    EXPECT_EQ(ending.value()["audit"]["action"], ender.command);
    EXPECT_FALSE(save.answered_within(0ms)) << "the mount took the write and answered nothing, yet the save did";
    EXPECT_EQ(receipt_state(*store, operation), "approved");

    // Another folder opens and saves meanwhile.
    const fs::path other = folder(std::string("saved-") + ender.command);
    const std::string sound = pick(other)["id"];
    testing::Reply saved_there =
        call("write_workspace_file", Json{{"operationId", operation + "-sound"}, {"workspaceId", sound},
                                          {"path", "notes.txt"}, {"content", "kept\n"}, {"permissionMode", "trusted"}});
    ASSERT_TRUE(saved_there.ok) << saved_there.line;
    EXPECT_EQ(receipt_state(*store, operation + "-sound"), "committed");
    EXPECT_EQ(call("close_workspace", Json{{"workspaceId", sound}}).value["data"]["closed"], true);

    // The mount lets the write go, failed: the save answers so and its
    // receipt records it (a write cut off by its disk is in doubt: whether
    // the disk kept any of it is not known).
    mount_->release();
    ASSERT_TRUE(save.answered_within(kAnswered));
    const Json was_saved = save.answer();
    EXPECT_FALSE(was_saved["ok"].get<bool>()) << was_saved.dump();
    const std::string recorded = receipt_state(*store, operation);
    EXPECT_TRUE(recorded == "failed" || recorded == "ambiguous") << recorded << " " << was_saved.dump();

    // The entry kept for the write goes with the next close.
    EXPECT_EQ(call("close_workspace", Json{{"workspaceId", pick(other)["id"]}}).value["data"]["closed"], true);
    std::lock_guard lock(state().root_locks->mutex);
    EXPECT_TRUE(state().root_locks->by_identity.empty());
    EXPECT_TRUE(state().root_locks->identity_by_workspace.empty());
  }
}

// A save of the folder waits on its mount (one that takes writes and answers
// none, or one that answers nothing at all); the folder is closed and opened
// again from its path, and its listing waits behind the save; meanwhile, in
// some rounds, another folder is opened, read, saved to and closed. Once the
// mount answers again, the save returns, and the folder opened again answers
// its listing, and opens and lists once more, whatever came in between.
TEST_F(SilentMountClose, AFolderOpenedAgainBehindAStuckSaveAnswersOnceTheSaveReturns) {
  AppState shared = state();  // every member shared
  std::shared_ptr<ReceiptStore> store = testing::open_receipt_store_in_app(shared, folder("app-data"));
  ASSERT_TRUE(store);
  state().root_locks->stuck_write_bound = std::chrono::milliseconds(300);
  using Stall = testing::StallingMount::Stall;
  const struct {
    const char* name;
    Stall stall;
    bool another_folder;
  } cases[] = {{"writes silent", Stall::kWrites, false},
               {"writes silent, another folder meanwhile", Stall::kWrites, true},
               {"every request silent", Stall::kTaken, false},
               {"every request silent, another folder meanwhile", Stall::kTaken, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string silent = open_a_fresh_mount();
    ASSERT_FALSE(silent.empty());
    mount_->stall(c.stall);
    const std::string operation = "op-reopened-behind-" + std::to_string(round);
    Delivered save(driver_->app(), "write_workspace_file",
                   Json{{"operationId", operation}, {"workspaceId", silent}, {"path", "notes.txt"},
                        {"content", "saved\n"}, {"permissionMode", "trusted"}});
    ASSERT_TRUE(save.dispatched());
    ASSERT_TRUE(testing::eventually([&] { return mount_->held() > 0; })) << "the save never reached the mount";
    EXPECT_EQ(call("close_workspace", Json{{"workspaceId", silent}}).value["data"]["closed"], true);

    // Opened again: on a mount that answers nothing, the opening itself waits.
    script(Json{{"dialogs", Json::array({"accept", "accept"})}});
    Delivered reopened(driver_->app(), "reopen_workspace", Json{{"path", mount_->path().string()}});
    ASSERT_TRUE(reopened.dispatched());
    std::optional<Json> opened;
    std::optional<Delivered> listed;
    if (c.stall == Stall::kWrites) {
      ASSERT_TRUE(reopened.answered_within(kAnswered));
      opened = reopened.value();
      listed.emplace(driver_->app(), "list_workspace_files", Json{{"workspaceId", (*opened)["data"]["workspace"]["id"]}});
      EXPECT_FALSE(listed->answered_within(std::chrono::milliseconds(200))) << "the listing did not wait for the save";
    }
    if (c.another_folder) {
      const fs::path other = folder("beside-" + std::to_string(round));
      std::ofstream(other / "notes.txt") << "found here\n";
      const std::string sound = pick(other)["id"];
      testing::Reply read = call("read_workspace_file", Json{{"workspaceId", sound}, {"path", "notes.txt"}});
      ASSERT_TRUE(read.ok) << read.line;
      testing::Reply saved = call("write_workspace_file", Json{{"operationId", operation + "-beside"},
                                                               {"workspaceId", sound}, {"path", "saved.txt"},
                                                               {"content", "kept\n"}, {"permissionMode", "trusted"}});
      ASSERT_TRUE(saved.ok) << saved.line;
      EXPECT_EQ(call("close_workspace", Json{{"workspaceId", sound}}).value["data"]["closed"], true);
    }

    // The mount answers again: the save returns (its write fails here), and
    // the folder opened again answers.
    mount_->resume();
    ASSERT_TRUE(save.answered_within(kAnswered));
    if (!opened) {
      ASSERT_TRUE(reopened.answered_within(kAnswered)) << "the opening never answered once the save returned";
      opened = reopened.value();
    }
    const std::string again = (*opened)["data"]["workspace"]["id"];
    ASSERT_FALSE(again.empty()) << opened->dump();
    if (!listed) listed.emplace(driver_->app(), "list_workspace_files", Json{{"workspaceId", again}});
    ASSERT_TRUE(listed->answered_within(kAnswered)) << "the listing never answered once the save returned";
    EXPECT_EQ(json_dump(listed->value()["data"]["entries"]), "[]");
    EXPECT_EQ(call("close_workspace", Json{{"workspaceId", again}}).value["data"]["closed"], true);
    script(Json{{"dialogs", Json::array({"accept"})}});
    testing::Reply third = call("reopen_workspace", Json{{"path", mount_->path().string()}});
    ASSERT_TRUE(third.ok) << third.line;
    EXPECT_TRUE(call("list_workspace_files", Json{{"workspaceId", third.value["data"]["workspace"]["id"]}}).ok);
    EXPECT_EQ(call("close_workspace", Json{{"workspaceId", third.value["data"]["workspace"]["id"]}})
                  .value["data"]["closed"],
              true);
    std::lock_guard lock(state().root_locks->mutex);
    EXPECT_TRUE(state().root_locks->by_identity.empty());
    EXPECT_TRUE(state().root_locks->identity_by_workspace.empty());
  }
}

}  // namespace silent_mount
}  // namespace
}  // namespace zarim

