// The IPC driver as a separate process, line by line: scripted dialogs
// accepted, cancelled and left without an answer, and the "dialogs" member of
// each reply line exactly as the line format gives it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/workspaces/full_access.h"
#include "desktop/tools/ipc_driver/testing/driver_process.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;

// The driver started with its own HOME, talked to through two pipes.
class DriverChild {
 public:
  DriverChild(const fs::path& program, const fs::path& home) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    UniqueFd in_read(in[0]);
    UniqueFd out_write(out[1]);
    to_child_ = UniqueFd(in[1]);
    from_child_ = UniqueFd(out[0]);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program_text = program.string();
    char* argv[] = {program_text.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    int rc = posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) std::abort();
  }

  ~DriverChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    ASSERT_TRUE(testing::write_request_line(to_child_.get(), line));
  }

  // The next reply line; empty when none came within a generous bound.
  std::string receive() { return testing::read_reply_line(from_child_.get(), buffer_); }

  // Closes the driver's input; returns its exit status and what it wrote after.
  std::pair<int, std::string> finish() {
    to_child_.reset();
    std::string rest = buffer_;
    char chunk[4096];
    for (ssize_t n; (n = ::read(from_child_.get(), chunk, sizeof chunk)) > 0;) rest.append(chunk, n);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

 private:
  pid_t pid_ = -1;
  UniqueFd to_child_;
  UniqueFd from_child_;
  std::string buffer_;
};

class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-ws-driver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = fs::canonical(pattern);
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "proj");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
};

// The reply line's member after "ok" or "error", as written.
std::string dialogs_text(const MessageDialogSpec& spec) {
  Json shown = Json::array({Json{{"title", spec.title},
                                 {"body", spec.body},
                                 {"kind", spec.kind == MessageDialogKind::kWarning ? "warning" : "info"},
                                 {"buttons", Json::array({spec.accept_label, spec.cancel_label})}}});
  return ",\"dialogs\":" + json_dump(shown) + "}";
}

TEST_F(DriverProcessTest, DialogsAcceptedCancelledAndUnansweredAppearInTheReplyLines) {
  DriverChild driver(ZARIM_IPC_DRIVER_PATH, base_ / "home");
  const std::string project = (base_ / "proj").string();

  // A folder picker, answered from the script.
  driver.send(json_dump(Json{{"script", Json{{"picker", Json::array({project})}}}}));
  driver.send(R"({"cmd":"pick_and_open_workspace","args":{"request":{}}})");
  std::string opened = driver.receive();
  ASSERT_EQ(opened.rfind(R"({"ok":{"data":{"workspace":{"id":")", 0), 0u) << opened;
  EXPECT_TRUE(opened.ends_with(R"(,"dialogs":[{"title":"Choose a project folder for zarim Code","kind":"folder"}]})"))
      << opened;
  const std::string id = Json::parse(opened)["ok"]["data"]["workspace"]["id"];
  const std::string enable =
      json_dump(Json{{"cmd", "enable_workspace_full_access"}, {"args", Json{{"request", Json{{"workspaceId", id}}}}}});
  const std::string dialog = dialogs_text(full_access_dialog("proj"));
  const std::string denied = R"({"error":{"code":"full_access_denied","message":"Full access was not enabled."})";

  // Cancelled from the script.
  driver.send(R"({"script":{"dialogs":["cancel"]}})");
  driver.send(enable);
  EXPECT_EQ(driver.receive(), denied + dialog);

  // Shown with no answer queued: answered "cancel".
  driver.send(enable);
  EXPECT_EQ(driver.receive(), denied + dialog);

  // Accepted from the script.
  driver.send(R"({"script":{"dialogs":["accept"]}})");
  driver.send(enable);
  std::string accepted = driver.receive();
  ASSERT_EQ(accepted.rfind(R"({"ok":{"data":{"workspaceId":")" + id + R"(","enabled":true},"audit":{)", 0), 0u)
      << accepted;
  EXPECT_TRUE(accepted.ends_with(dialog)) << accepted;

  // Nothing shown: no "dialogs" member at all.
  driver.send(enable);
  std::string reused = driver.receive();
  EXPECT_EQ(reused.find("\"dialogs\""), std::string::npos) << reused;
  EXPECT_TRUE(Json::parse(reused)["ok"]["audit"]["details"]["reused"].get<bool>());

  // Several dialogs queued at once are used one per dialog, in order.
  driver.send(R"({"script":{"dialogs":["accept","cancel"]}})");
  const std::string reopen =
      json_dump(Json{{"cmd", "reopen_workspace"}, {"args", Json{{"request", Json{{"path", project}}}}}});
  driver.send(reopen);
  std::string first = driver.receive();
  EXPECT_EQ(first.rfind(R"({"ok":)", 0), 0u) << first;
  driver.send(reopen);
  std::string second = driver.receive();
  EXPECT_EQ(second.rfind(R"({"error":{"code":"native_workspace_consent_denied")", 0), 0u) << second;
  const std::string consent = R"(,"dialogs":[{"title":"Открытие проекта","body":"Открыть сохранённый проект в zarim Code?\n\n)" +
                              project + R"(","kind":"info","buttons":["Открыть проект","Отмена"]}]})";
  EXPECT_TRUE(first.ends_with(consent)) << first;
  EXPECT_TRUE(second.ends_with(consent)) << second;

  auto [status, rest] = driver.finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace zarim
