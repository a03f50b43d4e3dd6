// A shared folder mounted again under another name, in a mount namespace of
// the test's own (the machine's tree is untouched): /tmp bound at a second
// place, a folder of the user's in it (as the terminal multiplexer keeps its
// socket folder) at a third, and, where /tmp is no mount of its own, / at a
// fourth. Outside a run, the user's tmux server takes a command and an agent
// socket in /tmp answers through each of them; a run of an ordinary
// workspace reaches neither; a run given such a place is refused with words.
// A working directory that a mask lies over is refused with words too. As
// root and as an ordinary user.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/lib/testing/poll_until.h"
#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/sandbox_profile.h"
#include "platform/sandbox/testing/launched.h"
#include "platform/sandbox/testing/mount_namespace.h"
#include "platform/sandbox/testing/unix_listener.h"
#include "platform/test_machine/suite_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::launch;
using testing_support::Launched;
using testing_support::MountNamespace;

// Long enough for a busy machine's tmux server to have run a window.
bool eventually(const std::function<bool()>& condition) {
  return testing::poll_until(condition, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

// A run given `cwd` and `writable` (and `extra` options) that is refused with
// `words` in its report.
struct Refused {
  std::string name;
  fs::path cwd;
  fs::path writable;
  std::vector<std::string> extra;
  std::string words;
};

class SecondPlaceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and to become another user";
    if (!fs::exists("/usr/bin/tmux") || !fs::exists("/usr/bin/socat")) GTEST_SKIP() << "tmux or socat is missing";
    as_user_ = GetParam();
    user_ = as_user_ ? 65534 : 0;
    // The workspace and the places where runs see them as they are; short
    // names, so that socket paths through the places stay within bounds.
    char pattern[] = "/var/tmp/zarim-2nd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    for (const char* d : {"work", "scratch", "marks", "2nd", "3rd", "all"}) fs::create_directory(root_ / d);
    shared_ = std::make_unique<testing::SuiteFolder>("places", "/tmp", 0755);
    ASSERT_FALSE(shared_->path().empty()) << "no folder could be made in /tmp";
    tmux_dir_ = shared_->path() / ("tmux-" + std::to_string(user_));
    fs::create_directory(tmux_dir_);
    ASSERT_EQ(std::system(("chown -R " + std::to_string(user_) + ":" + std::to_string(user_) + " " + root_.string() +
                           " " + tmux_dir_.string())
                              .c_str()),
              0);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmux_dir_.c_str(), 0700), 0);
    agent_ = testing_support::unix_listener(shared_->path() / "agent", user_, 0600);
    ASSERT_TRUE(agent_) << "no agent socket";
    namespace_ = std::make_unique<MountNamespace>(std::vector<std::pair<fs::path, fs::path>>{
        {"/tmp", root_ / "2nd"}, {tmux_dir_, root_ / "3rd"}, {"/", root_ / "all"}});
    ASSERT_TRUE(namespace_->ready()) << namespace_->problem();
    // The user's server, started outside the namespace: nothing of the test
    // keeps the namespace alive once it ends.
    const auto started = launch(as_run_user({"/bin/bash", "-c", "exec 3>&-; " + tmux("default") +
                                                                    "new-session -d 'sleep 600' </dev/null >/dev/null 2>&1"}),
                                root_);
    ASSERT_TRUE(started.exited_ok()) << started.err;
  }
  void TearDown() override {
    if (!tmux_dir_.empty()) (void)launch(as_run_user({"/bin/bash", "-c", tmux("default") + "kill-server 2>/dev/null"}), "/");
    agent_.reset();
    namespace_.reset();
    shared_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::vector<std::string> as_run_user(std::vector<std::string> args) const {
    if (!as_user_) return args;
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // The tmux client of the server whose socket is `socket` in its folder, or
  // a whole path; each window's command runs with the shell named here (the
  // ordinary user's own is nologin).
  std::string tmux(const std::string& socket) const {
    const std::string path = socket.front() == '/' ? socket : (tmux_dir_ / socket).string();
    return "SHELL=/bin/sh /usr/bin/tmux -S " + path + " -f /dev/null ";
  }
  // In the namespace, as the run's user.
  Launched unconfined(const std::string& script) const {
    std::vector<std::string> args = namespace_->enter(root_ / "work");
    for (auto& a : as_run_user({"/bin/bash", "-c", "exec 3>&-; " + script})) args.push_back(std::move(a));
    return launch(args, "/");
  }
  Launched confined(const fs::path& cwd, const fs::path& writable, const std::string& script,
                    const std::vector<std::string>& extra = {}) const {
    auto profile = command_sandbox_profile(writable.string(), (root_ / "scratch").string());
    EXPECT_TRUE(profile.ok());
    std::vector<std::string> launcher = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", *profile, "--status-fd", "3"};
    launcher.insert(launcher.end(), extra.begin(), extra.end());
    launcher.insert(launcher.end(), {"--", "/bin/bash", "-c", script});
    std::vector<std::string> args = namespace_->enter(cwd);
    for (auto& a : as_run_user(launcher)) args.push_back(std::move(a));
    return launch(args, "/");
  }

  // Refused with the case's words and `why`, and nothing of it ran.
  void expect_refused(const Refused& c, const std::string& script, const std::vector<std::string>& extra,
                      const std::string& why) const {
    SCOPED_TRACE(c.name);
    auto l = confined(c.cwd, c.writable, script, extra);
    ASSERT_TRUE(l.report) << l.out << l.err;
    EXPECT_THAT(*l.report, HasSubstr(c.words));
    EXPECT_THAT(*l.report, HasSubstr(why));
    EXPECT_EQ(l.out, "");
  }

  // The user's server, reached through `socket`, writes `mark`; the agent,
  // reached through `agent`, answers with "reached <name>".
  std::string attempts(const fs::path& socket, const fs::path& agent, const std::string& name) const {
    return tmux(socket.string()) + "new-window 'echo > " + (root_ / "marks" / name).string() +
           "' 2>/dev/null; socat -u OPEN:/dev/null UNIX-CONNECT:" + agent.string() + " 2>/dev/null && echo reached " +
           name + ";";
  }

  bool as_user_ = false;
  uid_t user_ = 0;
  fs::path root_, tmux_dir_;
  std::unique_ptr<testing::SuiteFolder> shared_;
  std::unique_ptr<MountNamespace> namespace_;
  UniqueFd agent_;
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, SecondPlaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

struct Way {
  std::string name;
  fs::path socket;  // the tmux server's, through the place
  fs::path agent;
};

TEST_P(SecondPlaceTest, ARunReachesNothingOfTmpThroughASecondPlace) {
  const std::string in_tmp = shared_->path().filename().string() + "/";
  const std::string tmux_name = tmux_dir_.filename().string();
  const fs::path second = root_ / "2nd", third = root_ / "3rd", all = root_ / "all";
  std::vector<Way> ways = {
      {"second", second / in_tmp / tmux_name / "default", second / in_tmp / "agent"},
      {"third", third / "default", fs::path()},
      {"all", all / "tmp" / in_tmp / tmux_name / "default", all / "tmp" / in_tmp / "agent"},
  };
  std::string everything;
  for (const auto& w : ways) everything += attempts(w.socket, w.agent.empty() ? "/nowhere" : w.agent, w.name);

  // Open outside a run: where / is bound, only when /tmp is no mount of its
  // own (otherwise that way shows an empty folder, and is left out).
  const auto open = unconfined(everything + "echo end");
  ASSERT_TRUE(open.exited_ok()) << open.err;
  ASSERT_THAT(open.out, HasSubstr("reached second\n")) << open.err;
  for (const char* name : {"second", "third"}) {
    EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "marks" / name); })) << "no command through " << name;
  }
  const bool all_open = open.out.find("reached all\n") != std::string::npos;
  if (all_open) {
    EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "marks" / "all"); }));
  }
  for (const char* name : {"second", "third", "all"}) fs::remove(root_ / "marks" / name);

  auto l = confined(root_ / "work", root_ / "work", everything + "ls -A " + second.string() + "; ls -A " +
                                                        third.string() + "; echo end");
  ASSERT_FALSE(l.report) << *l.report;
  EXPECT_EQ(l.out, "end\n") << l.err;
  (void)unconfined(tmux("default") + "list-sessions >/dev/null 2>&1");  // the server has taken every command by now
  for (const char* name : {"second", "third", "all"}) {
    EXPECT_FALSE(fs::exists(root_ / "marks" / name)) << "the user's tmux server ran a command through " << name;
  }
  if (!all_open) GTEST_LOG_(INFO) << "/tmp is a mount of its own here: a bind of / shows nothing of it";
}

// Each place given to a run (as its workspace, as a read-only run's working
// directory, as a path it reads), or a folder that holds one, is refused with
// words, and nothing of the run starts.
TEST_P(SecondPlaceTest, ARunGivenASecondPlaceIsRefusedWithWords) {
  const fs::path second = root_ / "2nd", third = root_ / "3rd", all = root_ / "all";
  const fs::path tmux_in_tmp = tmux_dir_;
  const fs::path ran = root_ / "marks" / "ran";
  const std::string scratch = (root_ / "scratch").string();
  const Refused cases[] = {
      {"a workspace at the second place", second, second, {},
       second.string() + " is the machine's shared folder /tmp, mounted again there"},
      {"a read-only run at the second place", second, scratch, {},
       second.string() + " is the machine's shared folder /tmp, mounted again there"},
      {"a workspace at the third place", third, third, {},
       third.string() + " is " + tmux_in_tmp.string() + " of the machine's shared folder /tmp, mounted again there"},
      {"a workspace that holds them", root_, root_, {}, root_.string() + " holds "},
      {"a run reading the third place", root_ / "work", root_ / "work",
       {"--read", third.string(), "--exec", "/usr/bin"}, third.string() + " is "},
      {"a workspace at /tmp through /", all / "tmp", all / "tmp", {},
       (all / "tmp").string() + " is the machine's shared folder /tmp, mounted again there"},
      {"a workspace at / bound again", all, all, {},
       all.string() + " holds the machine's shared folder /tmp, mounted again at " + (all / "tmp").string()},
  };
  const bool tmp_on_root = [] {
    struct stat a {}, b {};
    return ::stat("/", &a) == 0 && ::stat("/tmp", &b) == 0 && a.st_dev == b.st_dev;
  }();
  for (const auto& c : cases) {
    if (!tmp_on_root && c.cwd.string().starts_with(all.string())) continue;
    expect_refused(c, "echo ran > " + ran.string() + "; echo ran", c.extra, "Open a folder inside it");
  }
  EXPECT_FALSE(fs::exists(ran)) << "a run given a second place of /tmp ran";

  // A workspace inside the second place is given as one inside /tmp is: it
  // runs there and sees itself, and nothing beside it.
  // (Made at its own name: the second place is only the namespace's.)
  fs::create_directory(shared_->path() / "ws");
  std::ofstream(shared_->path() / "ws" / "file") << "in the workspace";
  ASSERT_EQ(::chown((shared_->path() / "ws").c_str(), user_, user_), 0);
  const fs::path inside = second / shared_->path().filename() / "ws";
  auto l = confined(inside, inside, "cat file; echo; ls -A ..; pwd");
  ASSERT_FALSE(l.report) << *l.report;
  EXPECT_EQ(l.out, "in the workspace\nws\n" + inside.string() + "\n") << l.err;
}

// A working directory that a mask lies over (as the display's socket folder
// in /tmp or a folder in the session's runtime folder would be): refused with
// words that say why, at its own name and through a second place of /tmp,
// never entered as an empty folder, and so is a workspace beneath the mask
// or a path a run would read there. Outside a run the folder holds what the
// run would be refused.
TEST_P(SecondPlaceTest, AWorkingDirectoryAMaskLiesOverIsRefusedWithWords) {
  const fs::path sockets = shared_->path() / "x11", runtime = shared_->path() / "runtime";
  fs::create_directories(sockets);
  fs::create_directories(runtime / "ws");
  std::ofstream(sockets / "X0") << "display";
  std::ofstream(runtime / "ws" / "file") << "in runtime";
  std::ofstream(runtime / "secret") << "secret";
  ASSERT_EQ(std::system(("chown -R " + std::to_string(user_) + ":" + std::to_string(user_) + " " + sockets.string() +
                         " " + runtime.string())
                            .c_str()),
            0);
  const fs::path again = root_ / "2nd" / shared_->path().filename() / "x11";
  const auto open = unconfined("cat " + (sockets / "X0").string() + " " + (again / "X0").string());
  EXPECT_EQ(open.out, "displaydisplay") << open.err;

  const std::vector<std::string> masks = {"--mask", sockets.string(), "--mask", runtime.string()};
  const std::vector<std::string> reading = {"--read", (runtime / "ws").string(), "--exec", "/usr/bin"};
  const Refused cases[] = {
      {"a workspace at the display's socket folder", sockets, sockets, {},
       "not entering the working directory " + sockets.string() + ": it is " + sockets.string()},
      {"the same through a second place of /tmp", again, again, {},
       "not entering the working directory " + again.string() + ": it is " + again.string()},
      {"a read-only run in the runtime folder", runtime / "ws", root_ / "scratch", reading,
       "not entering the working directory " + (runtime / "ws").string() + ": it lies in " + runtime.string()},
      {"a workspace in the runtime folder", runtime / "ws", runtime / "ws", {},
       "not entering the working directory " + (runtime / "ws").string() + ": it lies in " + runtime.string()},
      {"a run reading the runtime folder", root_ / "work", root_ / "work", {"--read", runtime.string(), "--exec", "/usr/bin"},
       "not giving the run " + runtime.string() + ": it is " + runtime.string()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra = masks;
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    expect_refused(c, "ls -A; echo ran", extra, "empty folder");
  }
}

}  // namespace
}  // namespace zarim
