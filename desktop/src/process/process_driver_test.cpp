// The capability and authority commands as the page calls them, through the
// IPC driver, with copies of the build tree's launcher in every state the
// launcher check must refuse.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/tools/ipc_driver/testing/driver_process.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/sandbox/testing/held_terminal.h"

// Runs the IPC driver as a child process and checks its replies, then checks what the programs it
// starts can reach. The first tests send single commands with a launcher copy named in the
// environment and compare the JSON. The later ones build a real repository, start the driver with
// something that must not pass through it (a controlling terminal, or two open descriptors), and
// look from outside at what arrived. Most need root, because the launcher copies belong to whoever
// runs the test. Each absence check is paired with a proof that the run itself took place.
extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using fs::perms;
using testing_support::HeldTerminal;

class ProcessCommandsThroughDriver : public testing::DriverProcessTest {
 protected:
  // One command in a driver run of its own, so that `env` can differ from call to call. With no
  // reply line the text "null" is parsed instead, and the caller's contains("ok") is then false
  // rather than an index out of range.
  Json call(const std::string& command, const std::string& env) {
    auto lines = run({"{\"cmd\":\"" + command + "\"}"}, env);
    EXPECT_EQ(lines.size(), 1u);
    auto parsed = json_parse_keeping_duplicates(lines.empty() ? "null" : lines[0]);
    return parsed ? *parsed : Json();
  }
  // Each name can be used once per home: copy_file throws when the target exists. The mode is set
  // after the copy, by a call the umask does not affect, so the file has exactly the bits in `p`.
  fs::path copy(const std::string& name, perms p) {
    fs::path dir = home() / "launchers";
    fs::create_directories(dir);
    fs::path path = dir / name;
    fs::copy_file(ZARIM_SANDBOX_LAUNCHER_PATH, path);
    fs::permissions(path, p);
    return path;
  }
  // The single quotes keep a path with spaces one assignment, so the path must hold no single
  // quote itself.
  static std::string with(const fs::path& launcher) { return "ZARIM_DRIVER_SANDBOX_LAUNCHER='" + launcher.string() + "'"; }

  // 0755: the owner writes, everyone reads and executes. The refused cases start from it, for
  // example 0775 once group_write is added.
  static constexpr perms kGood = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                 perms::others_exec;
};

// Each named launcher departs from a good one in one respect, so a refusal can be put down to that
// respect. The replies must still be "ok": an unusable launcher narrows what is offered and does
// not fail the command.
TEST_F(ProcessCommandsThroughDriver, RefusedLaunchersLeaveFullHostExecutionOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  fs::path good = copy("good", kGood);
  fs::path nobody = copy("nobody", kGood);
  // The mode stays 0755, so only the owner is left to refuse.
  ASSERT_EQ(::chown(nobody.c_str(), 65534, 65534), 0);
  // The link's target would pass by itself, so the refusal has to come from the link.
  fs::create_symlink(good, home() / "launchers" / "link");
  struct Case {
    std::string name;
    std::string env;
  };
  // The copies are all made while this array is built, before the first driver starts. The last
  // case sets no variable at all.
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

// The counterpart of the refusals: the same copy, mode and owner unspoiled, gives all three modes.
// The exact shell list means that the host needs both zsh and bash.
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

// Six requests to one driver, in order, so the last two show that a revocation leaves the queries'
// answer as it was. The replies are compared as text, which fixes the order of the members too,
// and an empty "args" must be answered like none.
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
  // All memory is prepared before the fork, so the child makes only system calls up to its exec.
  // The pointers lead into args_copy and env_copy, which must not change once they are collected.
  OnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const HeldTerminal& terminal) {
    int in[2], out[2];
    // The four pipe ends close on exec; dup2 clears that flag on its copies, so from here the
    // program gets just 0 and 1. Its standard error stays the test's.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args_copy = argv, env_copy = env;
    // The inherited variables go after the added ones: a lookup that takes the first match, as
    // getenv does, finds the test's HOME and not the host's.
    for (char** e = environ; *e != nullptr; ++e) env_copy.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : args_copy) args.push_back(a.data());
    for (auto& e : env_copy) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // Only a session leader without a controlling terminal can take one, hence the setsid before
      // it. /dev/tty in the program and its children then means the held terminal.
      if (::ioctl(terminal.slave(), TIOCSCTTY, 0) != 0) ::_exit(100);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(101);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_.reset(in[1]);
    // With the child's ends closed in this process, a read here meets end of file once the program
    // and its children are gone, instead of waiting for good.
    from_.reset(out[0]);
  }
  // finish may have run already; it leaves pid_ at -1 and to_ empty, so a second call does
  // nothing.
  ~OnTerminal() { finish(); }

  // A failed ASSERT returns from this method only; the test body goes on.
  void send(const std::string& line) {
    ASSERT_TRUE(testing::write_request_line(to_.get(), line));
  }
  std::string receive() { return testing::read_reply_line(from_.get(), buffer_); }
  void finish() {
    // The input is closed before the wait: a program that reads until end of file would otherwise
    // never exit, and waitpid would hang.
    to_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd to_, from_;
  // Kept between calls, so that bytes read past one reply's line are there for the next.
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
  // Had this failed, an empty terminal at the end would prove nothing, so the test stops here. The
  // read must also use up the "z", since the last check expects the terminal empty.
  ASSERT_EQ(terminal.pending(), "z") << "TIOCSTI does not work on this host";

  const fs::path filter = home() / "filter.sh";
  // The marker file shows a run even where the push fails, and `exec cat` hands the content on
  // unchanged, as a working filter would.
  std::ofstream(filter) << "touch '" << ran.string() << "'\n" << push << "\nexec cat\n";
  const std::string git = "cd '" + repo.string() + "' && git -c init.defaultBranch=main ";
  // The filter is configured after the commit, so the setup does not run it. "one" and "ONE" with
  // their newlines are both four bytes: the size cannot tell git that the file changed, so it has
  // to read the content, which is where a clean filter would come in.
  const std::string setup = git + "init -q && " + git + "config user.email t@t && " + git + "config user.name t && " +
                            "echo one > a.txt && " + git + "add a.txt && " + git + "commit -qm one && " + git +
                            "config filter.probe.clean 'sh " + filter.string() + "' && " +
                            "echo '*.txt filter=probe' > .gitattributes && echo ONE > a.txt";
  ASSERT_EQ(std::system(setup.c_str()), 0);

  OnTerminal driver({ZARIM_IPC_DRIVER_PATH},
                    {"HOME=" + home().string(), "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + copy("good", kGood).string()},
                    terminal);
  // This line gets no reply of its own: the first one received below is already that of
  // reopen_workspace. It has to go first, so that the answer is ready when the dialog comes.
  driver.send(json_dump(Json{{"script", Json{{"dialogs", Json::array({"accept"})}}}}));
  driver.send(
      json_dump(Json{{"cmd", "reopen_workspace"}, {"args", Json{{"request", Json{{"path", repo.string()}}}}}}));
  const std::string opened = driver.receive();
  ASSERT_EQ(opened.rfind("{\"ok\":", 0), 0u) << opened;
  const std::string id = Json::parse(opened)["ok"]["data"]["workspace"]["id"];
  driver.send(json_dump(Json{{"cmd", "git_status"}, {"args", Json{{"request", Json{{"workspaceId", id}}}}}}));
  const std::string replies = driver.receive();
  // The driver has exited before the marker and the terminal are looked at.
  driver.finish();
  // Shows that git status really read the repository; without it, the two absences below could
  // come from a git that never ran.
  EXPECT_NE(replies.find("\"branch\":\"main\""), std::string::npos) << replies;
  EXPECT_FALSE(fs::exists(ran)) << "git status ran the repository's clean filter";
  EXPECT_EQ(terminal.pending(), "");
}

std::string file_text(const fs::path& path) { return testing::proc_text(path.string()); }

// The "<n> -> <target>" lines of an `ls -l` of a /proc/<pid>/fd folder whose
// descriptor is above 2.
std::vector<std::string> above_standard_streams(const std::string& listing) {
  std::vector<std::string> found;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    // Skips the "total" line. An arrow at 0 is skipped too, since `arrow - 1` would wrap round and
    // search the whole line.
    if (arrow == std::string::npos || arrow == 0) continue;
    const auto space = line.rfind(' ', arrow - 1);
    // In "... 00:00 3 -> /tmp/x" the last space before the arrow precedes "3", which is what is
    // cut out. Without such a space, as in "3 -> x", `space` is npos and the length wraps to 1 -
    // npos - 1 = 1, again "3".
    const std::string fd = line.substr(space == std::string::npos ? 0 : space + 1, arrow - space - 1);
    if (fd != "0" && fd != "1" && fd != "2") found.push_back(fd + " -> " + line.substr(arrow + 4));
  }
  return found;
}

// A running git's descriptors above 2 as "<n> -> <target>", read from
// outside while a git of the driver's, its environment naming `repository`,
// waits; empty when none came.
std::vector<std::string> waiting_git_descriptors(const fs::path& repository, bool& found) {
  // `found` tells a git with nothing above 2 from no git at all; both return an empty list.
  std::vector<std::string> listed;
  found = testing::wait_until([&] {
    for (const pid_t pid : testing::process_ids()) {
      const std::string folder = "/proc/" + std::to_string(pid);
      // The kernel ends comm with a newline, so this matches the name "git" whole and not a longer
      // one.
      if (file_text(folder + "/comm") != "git\n") continue;
      if (file_text(folder + "/environ").find(repository.string()) == std::string::npos) continue;
      // Listed whole or not at all: a git that ended meanwhile (one that has
      // ended holds no descriptor) is not the one.
      const std::vector<std::string> descriptors = testing::directory_names(folder + "/fd");
      // Drops what an earlier candidate left, so the result never mixes two processes.
      listed.clear();
      std::error_code ec;
      for (const std::string& n : descriptors) {
        const fs::path target = fs::read_symlink(folder + "/fd/" + n, ec);
        // Leaves `ec` set, which rejects this process below; a successful read clears it.
        if (ec) break;
        if (n != "0" && n != "1" && n != "2") listed.push_back(n + " -> " + target.string());
      }
      if (!descriptors.empty() && !ec) return true;
    }
    listed.clear();
    return false;
  });
  return listed;
}

// A driver started by something that leaves descriptors open without
// close-on-exec, as terminals and task runners do: one on the user's private
// place (every start's private folder is there) and a connected socket. No
// run gets them: a confined shell run, a managed run and git, and a
// terminal's shell, which runs outside the sandbox.
TEST_F(ProcessCommandsThroughDriver, NoRunGetsADescriptorTheDriverWasStartedWith) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  const fs::path project = home() / "project", tools = home() / "tools", tmp = home() / "tmp";
  for (const auto& d : {project, tools, tmp}) fs::create_directories(d);
  const std::string git = "cd '" + project.string() + "' && git -c init.defaultBranch=main ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "-c user.email=t@t -c user.name=t commit -q --allow-empty -m one")
                            .c_str()),
            0);
  // The managed run's program lists the descriptors of a shell that holds
  // none of its own: the script's shell keeps the script and, around a
  // redirection, the output it replaced (both close-on-exec).
  std::ofstream(tools / "npm") << "#!/bin/sh\n"
                                  "/bin/sh -c 'ls -l /proc/$$/fd; :' > managed-fds.part\n"
                                  "mv managed-fds.part managed-fds\n";
  fs::permissions(tools / "npm", perms(0755));
  testing::PrivateKeyring keyring(home() / "keyring");
  ASSERT_TRUE(keyring.ready()) << "no private session bus and keyring (dbus-daemon, gnome-keyring-daemon)";

  const std::string place_path = "/tmp/zarim-" + std::to_string(::geteuid());
  ::mkdir(place_path.c_str(), 0700);
  // The mkdir may fail because the folder exists, so its result is not looked at: this open
  // decides, and takes neither a link nor a file.
  UniqueFd place(::open(place_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd near_end(pair[0]), far_end(pair[1]);
  struct stat socket_status {};
  ASSERT_TRUE(place && ::fstat(near_end.get(), &socket_status) == 0);
  // The form in which /proc/<pid>/fd shows a socket, with the inode number that fstat gives, so
  // the leak can be recognised by its target whatever its number.
  const std::string socket_target = "socket:[" + std::to_string(socket_status.st_ino) + "]";
  std::unique_ptr<testing::DriverSession> driver;
  {
    // Open without close-on-exec while the driver starts, for it alone.
    UniqueFd leaked_place(::fcntl(place.get(), F_DUPFD, 20));
    // F_DUPFD takes the lowest free number from 20 up and leaves close-on-exec off, unlike the
    // originals. Both copies close at the end of the block, so programs the test itself starts
    // later do not get them.
    UniqueFd leaked_socket(::fcntl(near_end.get(), F_DUPFD, 20));
    ASSERT_TRUE(leaked_place && leaked_socket);
    driver = std::make_unique<testing::DriverSession>(
        home(), home() / "driver.stderr",
        std::vector<std::string>{"PATH=" + tools.string() + ":/usr/bin:/bin", "TMPDIR=" + tmp.string(),
                                 "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + copy("good", kGood).string()});
  }
  ASSERT_TRUE(driver->started());
  // The dialog's answer is scripted once, before the loop. Only the "initializing" error is asked
  // again; any other reply, good or bad, goes to the caller.
  const auto approved = [&](const Json& line) {
    driver->send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json reply;
    do {
      reply = driver->send(line);
    } while (reply.contains("error") && reply["error"].is_object() &&
             reply["error"].value("code", "") == "operation_receipt_initializing");
    return reply;
  };
  driver->send(Json{{"script", {{"picker", Json::array({project.string()})}}}});
  Json opened = driver->send(Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << driver->stderr_text();
  const std::string workspace = opened["ok"]["data"]["workspace"]["id"];

  // `$$` is the shell's own pid, so its descriptors are listed and not those of ls. The listing
  // gets its final name by mv, so a file that exists under that name is complete.
  Json shell = approved(Json{{"cmd", "start_shell_command"},
                             {"args", {{"request", {{"operationId", "operation-000000000001"},
                                                    {"workspaceId", workspace},
                                                    {"runId", "shell-run-descriptors"},
                                                    {"shell", "bash"},
                                                    {"command", "ls -l /proc/$$/fd > shell-fds.part; "
                                                                "mv shell-fds.part shell-fds"}}}}}});
  ASSERT_TRUE(shell.contains("ok")) << shell.dump();
  Json managed = approved(Json{{"cmd", "start_managed_command"},
                               {"args", {{"request", {{"operationId", "operation-000000000002"},
                                                      {"workspaceId", workspace},
                                                      {"runId", "managed-run-descriptors"},
                                                      {"presetId", "npmDev"}}}}}});
  ASSERT_TRUE(managed.contains("ok")) << managed.dump();
  Json terminal = driver->send(Json{{"cmd", "open_terminal_session"},
                                    {"args", {{"request", {{"workspaceId", workspace}, {"sessionId", "terminal-fds"},
                                                           {"shell", "bash"}, {"cols", 80}, {"rows", 24}}}}}});
  ASSERT_TRUE(terminal.contains("ok")) << terminal.dump();
  // The newline at the end of the data is what makes the interactive shell run the line.
  Json typed = driver->send(Json{{"cmd", "write_terminal_session"},
                                 {"args", {{"request", {{"workspaceId", workspace}, {"sessionId", "terminal-fds"},
                                                        {"data", "ls -l /proc/$$/fd > terminal-fds.part; "
                                                                 "mv terminal-fds.part terminal-fds\n"}}}}}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  // Waited for before the FIFO enters the repository's configuration, where it would block any git
  // that reads it.
  for (const char* listing : {"shell-fds", "managed-fds", "terminal-fds"}) {
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(project / listing); })) << listing << " never came";
  }

  // git waits on a FIFO its configuration includes while its descriptors
  // are read; the command gives up after its listing's bound.
  ASSERT_EQ(::mkfifo((project / ".git/hold").c_str(), 0644), 0);
  // An include path is relative to the file that names it, so "hold" is .git/hold. No one writes
  // to the FIFO, so git stays in its open, with its descriptors in place.
  std::ofstream(project / ".git/config", std::ios::app) << "[include]\n\tpath = hold\n";
  Json git_status;
  // The request blocks until git is given up, so it has a thread of its own. Until the join this
  // thread must touch neither the driver nor git_status.
  std::jthread command([&] {
    git_status = driver->send(Json{{"cmd", "git_status"}, {"args", {{"request", {{"workspaceId", workspace}}}}}});
  });
  bool git_found = false;
  const std::vector<std::string> git_descriptors = waiting_git_descriptors(project, git_found);
  command.join();
  EXPECT_TRUE(git_found) << "no git of the driver's waited on the FIFO: " << git_status.dump();
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();

  // A missing file would give an empty list as well; the wait above is what fails in that case.
  EXPECT_EQ(above_standard_streams(file_text(project / "shell-fds")), std::vector<std::string>{})
      << file_text(project / "shell-fds");
  EXPECT_EQ(above_standard_streams(file_text(project / "managed-fds")), std::vector<std::string>{})
      << file_text(project / "managed-fds");
  // An interactive bash keeps a copy of its terminal of its own.
  std::vector<std::string> in_terminal = above_standard_streams(file_text(project / "terminal-fds"));
  // Only 255 on a pseudo-terminal is let through; any other descriptor still fails the comparison.
  std::erase_if(in_terminal, [](const std::string& d) { return d.starts_with("255 -> /dev/pts/"); });
  EXPECT_EQ(in_terminal, std::vector<std::string>{}) << file_text(project / "terminal-fds");
  // git's own: its configuration files.
  for (const auto& d : git_descriptors) {
    // git rightly holds files of its own, so the targets are checked and not the count. The search
    // for part of the text also catches a folder below the private place.
    EXPECT_EQ(d.find(place_path), std::string::npos) << d;
    EXPECT_EQ(d.find(socket_target), std::string::npos) << d;
  }
}

}  // namespace
}  // namespace zarim
