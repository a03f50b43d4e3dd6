// The capability and authority commands as the page calls them, through the
// IPC driver, with copies of the build tree's launcher in every state the
// launcher check must refuse.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/testing/held_terminal.h"
#include "desktop/tools/ipc_driver/testing/driver_process.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using fs::perms;
using testing_support::HeldTerminal;

class ProcessCommandsThroughDriver : public testing::DriverProcessTest {
 protected:
  Json call(const std::string& command, const std::string& env) {
    auto lines = run({"{\"cmd\":\"" + command + "\"}"}, env);
    EXPECT_EQ(lines.size(), 1u);
    auto parsed = json_parse_keeping_duplicates(lines.empty() ? "null" : lines[0]);
    return parsed ? *parsed : Json();
  }
  fs::path copy(const std::string& name, perms p) {
    fs::path dir = home() / "launchers";
    fs::create_directories(dir);
    fs::path path = dir / name;
    fs::copy_file(ZARIM_SANDBOX_LAUNCHER_PATH, path);
    fs::permissions(path, p);
    return path;
  }
  static std::string with(const fs::path& launcher) { return "ZARIM_DRIVER_SANDBOX_LAUNCHER='" + launcher.string() + "'"; }

  static constexpr perms kGood = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                 perms::others_exec;
};

TEST_F(ProcessCommandsThroughDriver, RefusedLaunchersLeaveFullHostExecutionOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  fs::path good = copy("good", kGood);
  fs::path nobody = copy("nobody", kGood);
  ASSERT_EQ(::chown(nobody.c_str(), 65534, 65534), 0);
  fs::create_symlink(good, home() / "launchers" / "link");
  struct Case {
    std::string name;
    std::string env;
  };
  const Case cases[] = {
      {"group-writable", with(copy("group-writable", kGood | perms::group_write))},
      {"not root's", with(nobody)},
      {"a link", with(home() / "launchers" / "link")},
      {"not executable", with(copy("not-executable", perms::owner_read | perms::owner_write))},
      {"none named", ""},
  };
  for (const auto& c : cases) {
    Json capability = call("get_command_execution_capability", c.env);
    ASSERT_TRUE(capability.contains("ok")) << c.name << capability.dump();
    EXPECT_EQ(capability["ok"]["supportedPermissionModes"], Json({"full"})) << c.name;
    EXPECT_EQ(capability["ok"]["statusCode"], "macos_full_host_execution_only") << c.name;
    EXPECT_EQ(capability["ok"]["workspaceSandboxAvailable"], false) << c.name;
    Json foundation = call("get_windows_sandbox_foundation_status", c.env);
    EXPECT_EQ(foundation["ok"]["statusCode"], "macos_seatbelt_unavailable") << c.name;
    EXPECT_EQ(foundation["ok"]["supportedModes"], Json::array()) << c.name;
    EXPECT_EQ(foundation["ok"]["releaseApproved"], false) << c.name;
  }
}

TEST_F(ProcessCommandsThroughDriver, AGoodLauncherMakesCommandExecutionReady) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  fs::path good = copy("good", kGood);
  Json capability = call("get_command_execution_capability", with(good));
  ASSERT_TRUE(capability.contains("ok")) << capability.dump();
  const Json& r = capability["ok"];
  EXPECT_EQ(r["statusCode"], "macos_command_execution_ready");
  EXPECT_EQ(r["shells"], Json({"zsh", "bash"}));
  EXPECT_EQ(r["supportedPermissionModes"], Json({"ask", "trusted", "full"}));
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["workspaceSandboxAvailable"], true);
  Json foundation = call("get_windows_sandbox_foundation_status", with(good));
  EXPECT_EQ(foundation["ok"]["statusCode"], "macos_seatbelt_ready");
  EXPECT_EQ(foundation["ok"]["runnerExecutionAvailable"], true);
}

TEST_F(ProcessCommandsThroughDriver, AuthorityCommands) {
  const std::string unconfigured =
      R"({"error":{"code":"windows_execution_authority_unconfigured","message":"The reviewed Windows execution authority key is UNCONFIGURED."}})";
  const std::string revoked =
      R"({"ok":{"installed":false,"authorityKind":null,"expiresUnixMs":null,"bindingSha256":null,"payloadSha256":null,"productionCapabilityEnabled":false,"statusCode":"authority_revoked"}})";
  auto lines = run({R"({"cmd":"get_windows_execution_authority_challenge"})",
                    R"({"cmd":"get_windows_execution_authority_status"})",
                    R"({"cmd":"clear_windows_execution_authority"})",
                    R"({"cmd":"clear_windows_execution_authority","args":{}})",
                    R"({"cmd":"get_windows_execution_authority_challenge"})",
                    R"({"cmd":"get_windows_execution_authority_status"})"});
  EXPECT_EQ(lines, (std::vector<std::string>{unconfigured, unconfigured, revoked, revoked, unconfigured, unconfigured}));
}

// A program (with `env` added) as the only child of a session whose
// controlling terminal is the held one, talked to through two pipes.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const HeldTerminal& terminal) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args_copy = argv, env_copy = env;
    for (char** e = environ; *e != nullptr; ++e) env_copy.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : args_copy) args.push_back(a.data());
    for (auto& e : env_copy) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (::ioctl(terminal.slave(), TIOCSCTTY, 0) != 0) ::_exit(100);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(101);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_.reset(in[1]);
    from_.reset(out[0]);
  }
  ~OnTerminal() { finish(); }

  void send(const std::string& line) {
    ASSERT_TRUE(testing::write_request_line(to_.get(), line));
  }
  std::string receive() { return testing::read_reply_line(from_.get(), buffer_); }
  void finish() {
    to_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd to_, from_;
  std::string buffer_;
};

// A repository whose clean filter pushes a key into the terminal of whoever
// runs git: the workspace's git status does not run it (the repository's
// filters are switched off; git itself runs sandboxed), and nothing reaches
// the terminal the driver was started from.
TEST_F(ProcessCommandsThroughDriver, AHostileCleanFilterTypesNothingIntoTheDriversTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  HeldTerminal terminal;
  ASSERT_TRUE(terminal.valid());
  const fs::path repo = home() / "project";
  const fs::path ran = repo / "filter-ran";
  fs::create_directories(repo);
  const std::string push =
      "python3 -c \"import fcntl, termios; fcntl.ioctl(open('/dev/tty'), termios.TIOCSTI, b'z')\"";
  // Outside the sandbox the same command types into the terminal.
  OnTerminal({"/bin/sh", "-c", push}, {}, terminal).finish();
  ASSERT_EQ(terminal.pending(), "z") << "TIOCSTI does not work on this host";

  const fs::path filter = home() / "filter.sh";
  std::ofstream(filter) << "touch '" << ran.string() << "'\n" << push << "\nexec cat\n";
  const std::string git = "cd '" + repo.string() + "' && git -c init.defaultBranch=main ";
  const std::string setup = git + "init -q && " + git + "config user.email t@t && " + git + "config user.name t && " +
                            "echo one > a.txt && " + git + "add a.txt && " + git + "commit -qm one && " + git +
                            "config filter.probe.clean 'sh " + filter.string() + "' && " +
                            "echo '*.txt filter=probe' > .gitattributes && echo ONE > a.txt";
  ASSERT_EQ(std::system(setup.c_str()), 0);

  OnTerminal driver({ZARIM_IPC_DRIVER_PATH},
                    {"HOME=" + home().string(), "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + copy("good", kGood).string()},
                    terminal);
  driver.send(json_dump(Json{{"script", Json{{"dialogs", Json::array({"accept"})}}}}));
  driver.send(
      json_dump(Json{{"cmd", "reopen_workspace"}, {"args", Json{{"request", Json{{"path", repo.string()}}}}}}));
  const std::string opened = driver.receive();
  ASSERT_EQ(opened.rfind("{\"ok\":", 0), 0u) << opened;
  const std::string id = Json::parse(opened)["ok"]["data"]["workspace"]["id"];
  driver.send(json_dump(Json{{"cmd", "git_status"}, {"args", Json{{"request", Json{{"workspaceId", id}}}}}}));
  const std::string replies = driver.receive();
  driver.finish();
  EXPECT_NE(replies.find("\"branch\":\"main\""), std::string::npos) << replies;
  EXPECT_FALSE(fs::exists(ran)) << "git status ran the repository's clean filter";
  EXPECT_EQ(terminal.pending(), "");
}

}  // namespace
}  // namespace zarim
