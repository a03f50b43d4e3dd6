#pragma once
// A private desktop session for tests that open windows: an X server (Xvfb)
// on a free display and a session bus of its own, so that nothing reaches or
// starts services of any other session. Both end with the object, and with
// the test process should it end first. The session's folder (the bus's
// socket and the server's cookie; a suite folder, platform/test_machine/
// suite_folder.h) goes with the object too, or with the next sweep after a
// stopped test.
//
// The X server has access control, as a desktop's has: its one cookie is in
// an authority file of the session's own (in that folder, which lists
// nothing to others), which its clients are given as XAUTHORITY. A test may instead ask for a server that
// also admits the user's own processes by host (as desktops commonly add
// with `xhost +SI:localuser:<user>`), or one without access control (-ac).

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/test_machine/suite_folder.h"

namespace zarim::testing {

enum class XAccess {
  kCookie,             // only clients holding the cookie
  kCookieOrLocalUser,  // and, without a cookie, every process of `local_user`
  kNone,               // every client (-ac)
};

class DesktopSession {
 public:
  // nullptr when either server cannot be started.
  static std::unique_ptr<DesktopSession> start(int width = 1600, int height = 1000, XAccess access = XAccess::kCookie,
                                               uid_t local_user = 0);
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession();

  const std::string& display() const { return display_; }          // ":N"
  const std::string& bus_address() const { return bus_address_; }  // "unix:path=..."
  // The authority file with the server's cookie (there with every access).
  const std::string& authority() const { return authority_; }

  // Sets DISPLAY, XAUTHORITY and DBUS_SESSION_BUS_ADDRESS for this process.
  void enter() const;

  // Lets `uid` read the authority file (a client started as another user).
  bool share_authority(uid_t uid) const;

  // For a process that is itself a client of the session: its connections
  // must not see the servers go while it runs (a session-bus connection that
  // closes ends the process), so they are left to end with the process;
  // the folder of the cookie goes when the process exits.
  void keep_until_exit();

 private:
  DesktopSession() = default;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::unique_ptr<SuiteFolder> folder_;
  std::string authority_;
  std::string display_;
  std::string bus_address_;
};

}  // namespace zarim::testing
