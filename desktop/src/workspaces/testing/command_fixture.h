#pragma once
// Test support for the workspace commands through the IPC driver: a driver
// under a temporary HOME whose dialogs are scripted and recorded, and whose
// main window records the requests made of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/api/dispatcher.h"
#include "desktop/src/api/testing/audit_recorder.h"
#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/git/testing/git_test_repository.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/terminal/terminal_session.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/src/workspaces/revocation.h"
#include "desktop/src/workspaces/workspace_teardown.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "platform/dialogs/main_window_control.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim::testing {

// Wraps the driver's scripted provider: records every spec and can act while
// a dialog is "up" (before its scripted answer is given).
class HookedDialogs : public DialogProvider {
 public:
  explicit HookedDialogs(std::shared_ptr<DialogProvider> inner) : inner_(std::move(inner)) {}

  Result<bool> show_message(const MessageDialogSpec& spec) override {
    {
      std::lock_guard lock(mutex_);
      messages.push_back(spec);
    }
    if (while_shown) while_shown();
    return inner_->show_message(spec);
  }
  Result<std::optional<std::string>> pick_folder(const FolderPickerSpec& spec) override {
    {
      std::lock_guard lock(mutex_);
      pickers.push_back(spec);
    }
    if (while_shown) while_shown();
    return inner_->pick_folder(spec);
  }

  std::function<void()> while_shown;
  std::vector<MessageDialogSpec> messages;
  std::vector<FolderPickerSpec> pickers;

 private:
  std::mutex mutex_;
  std::shared_ptr<DialogProvider> inner_;
};

class RecordingWindow : public MainWindowControl {
 public:
  bool main_window_exists() override { return exists; }
  Status request(MainWindowRequest r) override {
    std::lock_guard lock(mutex_);
    requests.emplace_back(main_window_request_name(r));
    return ok_status();
  }
  std::atomic<bool> exists{true};
  std::vector<std::string> requests;

 private:
  std::mutex mutex_;
};

struct Reply {
  bool ok = false;
  Json value;
  Json dialogs;  // null when the line has none
  std::string line;
};

class WorkspaceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    driver_ = std::move(driver).value();
    audit_.attach(*driver_->app().state.audit_buffer);
    dialogs_ = std::make_shared<HookedDialogs>(driver_->app().platform->dialogs);
    driver_->app().platform->dialogs = dialogs_;
    window_ = std::make_shared<RecordingWindow>();
    driver_->app().platform->main_window = window_;
    // Git facts come through the build tree's sandbox launcher.
    driver_->app().platform->sandbox_launcher =
        std::make_shared<const SandboxLauncher>(std::filesystem::path(ZARIM_SANDBOX_LAUNCHER_PATH));
  }

  const AppState& state() { return driver_->app().state; }

  Reply call(std::string_view command, std::optional<Json> request = Json::object()) {
    Json line = Json::object();
    line["cmd"] = std::string(command);
    if (request) line["args"] = Json{{"request", *request}};
    auto out = driver_->handle_line(json_dump(line));
    Reply reply;
    reply.line = out.value_or("");
    Json parsed = Json::parse(reply.line);
    reply.ok = parsed.contains("ok");
    reply.value = reply.ok ? parsed["ok"] : parsed["error"];
    if (parsed.contains("dialogs")) reply.dialogs = parsed["dialogs"];
    return reply;
  }

  void script(const Json& members) {
    EXPECT_FALSE(driver_->handle_line(json_dump(Json{{"script", members}})).has_value());
  }

  std::filesystem::path folder(const std::string& name) {
    std::filesystem::path p = repo_.parent() / name;
    std::filesystem::create_directories(p);
    return p;
  }

  // Opens a folder through the picker; returns the reply's workspace.
  Json pick(const std::filesystem::path& path) {
    script(Json{{"picker", Json::array({path.string()})}});
    Reply r = call("pick_and_open_workspace");
    EXPECT_TRUE(r.ok) << r.line;
    return r.value["data"]["workspace"];
  }

  std::size_t audit_count() { return audit_.size(); }
  AuditEvent last_audit() { return audit_.last(); }
  std::size_t open_count() {
    std::lock_guard lock(state().open_workspaces->mutex);
    return state().open_workspaces->entries.size();
  }

  TemporaryHome home_;
  GitTestRepository repo_;
  AuditRecorder audit_;  // outlives the driver, whose buffer calls it
  std::unique_ptr<IpcDriver> driver_;
  std::shared_ptr<HookedDialogs> dialogs_;
  std::shared_ptr<RecordingWindow> window_;
};

inline const Json kPickerShown = Json::array({Json{{"title", "Choose a project folder for zarim Code"}, {"kind", "folder"}}});

// A call delivered as the shell delivers it on the window's thread: the
// dispatch, which must give that thread back at once, and then the answer,
// whenever it comes.
class Delivered {
 public:
  Delivered(AppHandle app, std::string command, std::optional<Json> request) {
    auto answered = std::make_shared<std::promise<CallAnswer>>();
    answer_ = answered->get_future();
    dispatch_ = std::async(std::launch::async, [app = std::move(app), command = std::move(command), request,
                                                 answered]() mutable {
      Call call;
      call.name = std::move(command);
      call.args = request ? Json{{"request", *request}} : Json();
      call.app = std::move(app);
      call.resolver = Resolver([answered](CallAnswer a) { answered->set_value(std::move(a)); });
      handle_invoke(application_command_table(), std::move(call));
    });
  }
  // Whether the delivering thread was free again within a second.
  bool dispatched() { return dispatch_.wait_for(std::chrono::seconds(1)) == std::future_status::ready; }
  bool answered_within(std::chrono::milliseconds bound) {
    return answer_.wait_for(bound) == std::future_status::ready;
  }
  // The answer as the page receives it: {"ok": bool, "value": ...}.
  Json answer() {
    CallAnswer a = answer_.get();
    return Json{{"ok", a.ok}, {"value", Json::parse(a.json)}};
  }
  Json value() {
    Json a = answer();
    EXPECT_TRUE(a["ok"].get<bool>()) << a.dump();
    return a["value"];
  }

 private:
  std::future<void> dispatch_;
  std::future<CallAnswer> answer_;
};

// Waits (bounded) for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace zarim::testing
