#pragma once
// Test support: what a user keeps in /tmp that a confined run must never
// reach, and the runs that try it. In a suite folder of /tmp: the user's
// terminal multiplexer server (its socket folder tmux-<uid>, the server
// started outside every namespace, so nothing of the test keeps one alive),
// an agent's listening socket and a private file (mode 0600). Runs are made
// as root or as the ordinary user (the parameter), confined by the built
// launcher or not, in a mount namespace of the test's own when the test made
// one (the machine's tree is untouched), else in the machine's. A suite folder
// of /var/tmp holds the workspaces and what the server writes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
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

namespace zarim::testing_support {

// One way to the user's channels through a place: the tmux server's socket,
// the agent's and the private file as the place shows them (an empty path is
// not tried).
struct ChannelWay {
  std::string name;  // unique in the test: the window and the answer carry it
  std::filesystem::path socket;
  std::filesystem::path agent;
  std::filesystem::path file;
};

class ChannelsInTmpTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and to become another user";
    if (!fs::exists("/usr/bin/tmux") || !fs::exists("/usr/bin/socat")) GTEST_SKIP() << "tmux or socat is missing";
    as_user_ = GetParam();
    user_ = as_user_ ? 65534 : 0;
    // Short kinds: socket paths through the places stay within bounds.
    work_ = std::make_unique<zarim::testing::SuiteFolder>("runs", "/var/tmp", 0755);
    shared_ = std::make_unique<zarim::testing::SuiteFolder>("places", "/tmp", 0755);
    ASSERT_FALSE(work_->path().empty()) << "no folder could be made in /var/tmp";
    ASSERT_FALSE(shared_->path().empty()) << "no folder could be made in /tmp";
    root_ = work_->path();
    for (const char* d : {"work", "scratch", "marks"}) fs::create_directory(root_ / d);
    tmux_dir_ = shared_->path() / ("tmux-" + std::to_string(user_));
    fs::create_directory(tmux_dir_);
    private_file_ = shared_->path() / "private";
    private_text_ = "private of " + shared_->path().filename().string();
    std::ofstream(private_file_) << private_text_;
    give_to_user({root_ / "work", root_ / "scratch", root_ / "marks", tmux_dir_, private_file_});
    ASSERT_EQ(::chmod(tmux_dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(private_file_.c_str(), 0600), 0);
    agent_ = unix_listener(shared_->path() / "agent", user_, 0600);
    ASSERT_TRUE(agent_) << "no agent socket";
    const auto started = launch(as_run_user({"/bin/bash", "-c", "exec 3>&-; " + tmux("default") +
                                                                    "new-session -d 'sleep 600' </dev/null >/dev/null 2>&1"}),
                                root_);
    ASSERT_TRUE(started.exited_ok()) << started.err;
    for (auto& name : windows()) windows_seen_.insert(std::move(name));
  }
  void TearDown() override {
    if (!tmux_dir_.empty()) (void)launch(as_run_user({"/bin/bash", "-c", tmux("default") + "kill-server 2>/dev/null"}), "/");
    agent_.reset();
    namespace_.reset();
    shared_.reset();
    work_.reset();
  }

  // Each path (and what it holds) made the run's user's.
  void give_to_user(const std::vector<std::filesystem::path>& paths) const {
    std::string command = "chown -R " + std::to_string(user_) + ":" + std::to_string(user_);
    for (const auto& p : paths) command += " '" + p.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The test's own mount namespace, with `mounts` made in it; the runs enter
  // it from now on.
  void make_namespace(const std::vector<NamespaceMount>& mounts) {
    namespace_ = std::make_unique<MountNamespace>(mounts);
    ASSERT_TRUE(namespace_->ready()) << namespace_->problem();
  }

  std::vector<std::string> as_run_user(std::vector<std::string> args) const {
    if (!as_user_) return args;
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // `args` run in `cwd`, in the test's namespace when it has one.
  std::vector<std::string> in_namespace(const std::vector<std::string>& args, const std::filesystem::path& cwd) const {
    std::vector<std::string> out = namespace_ ? namespace_->enter(cwd) : std::vector<std::string>{};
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
  // As the run's user, in the namespace, unconfined.
  Launched unconfined(const std::string& script, const std::filesystem::path& cwd = {}) const {
    const auto where = cwd.empty() ? root_ / "work" : cwd;
    return launch(in_namespace(as_run_user({"/bin/bash", "-c", "exec 3>&-; " + script}), where),
                  namespace_ ? std::filesystem::path("/") : where);
  }
  std::vector<std::string> confined_args(const std::filesystem::path& writable, const std::vector<std::string>& extra,
                                         const std::vector<std::string>& program) const {
    auto profile = command_sandbox_profile(writable.string(), (root_ / "scratch").string());
    EXPECT_TRUE(profile.ok());
    std::vector<std::string> launcher = {ZARIM_SANDBOX_LAUNCHER_PATH, "-p", profile.ok() ? *profile : "",
                                         "--status-fd", "3"};
    launcher.insert(launcher.end(), extra.begin(), extra.end());
    launcher.push_back("--");
    launcher.insert(launcher.end(), program.begin(), program.end());
    return as_run_user(launcher);
  }
  // As the run's user, in the namespace, through the launcher, in `cwd` with
  // `writable` (and the `extra` options).
  Launched confined(const std::filesystem::path& cwd, const std::filesystem::path& writable, const std::string& script,
                    const std::vector<std::string>& extra = {}) const {
    return launch(in_namespace(confined_args(writable, extra, {"/bin/bash", "-c", script}), cwd),
                  namespace_ ? std::filesystem::path("/") : cwd);
  }

  // The script that tries `way`: the tmux server, reached, opens a window
  // named after the way that writes its mark (and stays, so that the server
  // still lists it); the agent, reached, is answered "reached <name>"; the
  // private file, read, is printed after "read <name>: ".
  std::string attempts(const ChannelWay& way) const {
    std::string s;
    if (!way.socket.empty()) {
      s += tmux(way.socket.string()) + "new-window -d -n " + way.name + " 'echo > " +
           (root_ / "marks" / way.name).string() + "; exec sleep 600' 2>/dev/null; ";
    }
    if (!way.agent.empty()) {
      s += "socat -u OPEN:/dev/null UNIX-CONNECT:" + way.agent.string() + " 2>/dev/null && echo reached " + way.name +
           "; ";
    }
    if (!way.file.empty()) s += "t=$(cat " + way.file.string() + " 2>/dev/null) && echo \"read " + way.name + ": $t\"; ";
    return s;
  }
  std::string attempts(const std::vector<ChannelWay>& ways) const {
    std::string s;
    for (const auto& w : ways) s += attempts(w);
    return s;
  }
  // The way through `place`, a place that shows /tmp.
  ChannelWay way_through_tmp(const std::string& name, const std::filesystem::path& place) const {
    const std::filesystem::path in = place / shared_->path().filename();
    return {name, in / tmux_dir_.filename() / "default", in / "agent", in / "private"};
  }

  // The windows the user's server lists now.
  std::vector<std::string> windows() const {
    const auto listed = launch(
        as_run_user({"/bin/bash", "-c", "exec 3>&-; " + tmux("default") + "list-windows -a -F '#{window_name}'"}), "/");
    EXPECT_TRUE(listed.exited_ok()) << listed.err;
    std::vector<std::string> out;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  // Connections waiting at `listener`, taken and closed: how many there were.
  static int take_connections(const UniqueFd& listener) {
    int taken = 0;
    pollfd ready{listener.get(), POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) break;
      ++taken;
    }
    return taken;
  }
  // What `l` (a run, or a command outside one) reached of the channels, said
  // in words; empty for nothing. The server's windows and the agent's
  // connections are the whole truth (each run's client waits for the server's
  // answer), its output says through which way.
  std::string reached(const Launched& l) {
    std::string what;
    for (auto& name : windows()) {
      if (windows_seen_.insert(name).second) what += "the tmux server opened the window " + name + "; ";
    }
    if (const int connections = take_connections(agent_)) {
      what += "the agent took " + std::to_string(connections) + " connection(s); ";
    }
    if (l.out.find(private_text_) != std::string::npos) what += "the private file was read; ";
    if (!what.empty()) what += "its output: " + l.out;
    return what;
  }
  // The mark the window for `way` writes, once its command ran.
  bool marked(const std::string& way) const {
    return zarim::testing::poll_until([&] { return std::filesystem::exists(root_ / "marks" / way); },
                                      std::chrono::seconds(30), std::chrono::milliseconds(5));
  }

  bool as_user_ = false;
  uid_t user_ = 0;
  std::filesystem::path root_, tmux_dir_, private_file_;
  std::string private_text_;
  std::unique_ptr<zarim::testing::SuiteFolder> work_, shared_;
  std::unique_ptr<MountNamespace> namespace_;
  UniqueFd agent_;
  std::set<std::string> windows_seen_;
};

}  // namespace zarim::testing_support
