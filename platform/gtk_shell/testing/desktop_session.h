#pragma once
// A private desktop session for tests that open windows: an X server (Xvfb)
// on a free display and a session bus of its own, so that nothing reaches or
// starts services of any other session. Both end with the object, and with
// the test process should it end first.

#include <sys/types.h>

#include <memory>
#include <string>

namespace zarim::testing {

class DesktopSession {
 public:
  // nullptr when either server cannot be started.
  static std::unique_ptr<DesktopSession> start(int width = 1600, int height = 1000);
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession();

  const std::string& display() const { return display_; }          // ":N"
  const std::string& bus_address() const { return bus_address_; }  // "unix:path=..."

  // Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS for this process.
  void enter() const;

  // For a process that is itself a client of the session: its connections
  // must not see the servers go while it runs (a session-bus connection that
  // closes ends the process), so they are left to end with the process.
  void keep_until_exit();

 private:
  DesktopSession() = default;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string display_;
  std::string bus_address_;
};

}  // namespace zarim::testing
