#pragma once
// Test support: a Secret Service of a test's own. A private session bus with
// no service activation (so no unlock prompt and no second keyring can ever
// start on it) and, optionally, a gnome-keyring daemon on it whose login
// keyring is created and unlocked with a random password under a temporary
// HOME. Both processes end, and the directory is removed, on destruction.
//
// Tests that lock the keyring or that own fixed item names use one of these,
// so they never disturb other tests or the developer's own keyring.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

class PrivateSecretService {
 public:
  struct Options {
    bool start_keyring = true;
    // A library preloaded into every keyring daemon started (testing/
    // keyring_rename_kill.c), or empty.
    std::string keyring_preload{};
  };

  static Result<std::unique_ptr<PrivateSecretService>> start(Options options);
  static Result<std::unique_ptr<PrivateSecretService>> start() { return start(Options{}); }
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& directory() const { return dir_; }

  // Points this process's session bus at this one. Call before the process's
  // first session-bus use: GLib keeps the connection it made first.
  void use_in_this_process() const;

  // Locks the login keyring, as a screen lock would.
  Status lock_login_keyring();
  // Unlocks it with its password, as logging in again would.
  Status unlock_login_keyring();

  // Ends the keyring daemon (the bus stays), as a crash would leave it.
  void stop_keyring_daemon();
  // Starts a new daemon on the same keyring files, unlocked, and waits until
  // it serves.
  Status start_keyring_daemon();

  // With the kill library preloaded: the daemon's nth rename of a keyring
  // file from now on kills it, just before the rename or just after it.
  Status kill_keyring_at_rename(int nth, bool after_rename);
  // Waits until the daemon has ended (killed as armed above); fails, and
  // stops it, when it has not within the start's time-out.
  Status wait_for_keyring_daemon_end();

 private:
  PrivateSecretService() = default;
  Status start_bus();
  Status start_keyring();
  Status wait_for_keyring();

  std::filesystem::path dir_;
  std::string bus_address_;
  std::string password_;
  std::string keyring_preload_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace zarim
