// The private desktop session leaves nothing behind: its folder (the cookie,
// the bus's socket) goes with the object, with the process when the session
// is kept until exit, and after a killed process with the next sweep.

#include "platform/gtk_shell/testing/desktop_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/test_machine/suite_folder.h"

namespace zarim::testing {
namespace {

namespace fs = std::filesystem;

// The folder of a session a child starts (or "" when it could not), the
// child then ended as `end` says: 0 to exit, or a signal to be killed by.
fs::path folder_of_session_in_child(int end) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Kept as a test program keeps its own: never destroyed, still reachable.
    static DesktopSession* session = DesktopSession::start(320, 240).release();
    const std::string folder =
        session == nullptr ? std::string() : fs::path(session->authority()).parent_path().string();
    if (session != nullptr) session->keep_until_exit();
    (void)!::write(report[1], folder.data(), folder.size());
    ::close(report[1]);
    if (end != 0) ::raise(end);
    std::exit(0);
  }
  ::close(report[1]);
  std::string folder(4096, '\0');
  const ssize_t n = ::read(report[0], folder.data(), folder.size());
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  folder.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return folder;
}

TEST(DesktopSession, ItsFolderGoesWithTheObject) {
  fs::path folder;
  {
    auto session = DesktopSession::start(320, 240);
    ASSERT_NE(session, nullptr) << "Xvfb or dbus-daemon could not be started";
    folder = fs::path(session->authority()).parent_path();
    EXPECT_TRUE(is_suite_folder_name(folder.filename().string())) << folder;
    EXPECT_TRUE(fs::exists(session->authority()));
    EXPECT_EQ(session->bus_address().find("unix:path=" + folder.string() + "/"), 0u)
        << "the bus's socket is not in the session's folder: " << session->bus_address();
  }
  EXPECT_FALSE(fs::exists(folder));
}

// A session kept until exit (the object never destroyed) removes its folder
// when the process exits; a killed process's goes with the next sweep.
TEST(DesktopSession, AKeptSessionsFolderGoesWithItsProcess) {
  const fs::path exited = folder_of_session_in_child(0);
  ASSERT_FALSE(exited.empty()) << "Xvfb or dbus-daemon could not be started";
  EXPECT_FALSE(fs::exists(exited)) << "the session's folder outlived its process";

  const fs::path killed = folder_of_session_in_child(SIGKILL);
  ASSERT_FALSE(killed.empty()) << "Xvfb or dbus-daemon could not be started";
  ASSERT_TRUE(fs::exists(killed));
  remove_left_suite_folders(killed.parent_path());
  EXPECT_FALSE(fs::exists(killed)) << "the killed process's folder outlived the sweep";
}

}  // namespace
}  // namespace zarim::testing
