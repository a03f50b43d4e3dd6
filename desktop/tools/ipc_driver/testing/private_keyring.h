#pragma once
// Test support: a session bus and an unlocked keyring of a test's own, so
// that every driver the test starts shares its receipt keys and no other
// test's store moves their rollback anchor; optionally run as another user
// (the test must be root), for drivers started as that user. Sets
// DBUS_SESSION_BUS_ADDRESS in this process, which the drivers it starts
// inherit. The daemons end with the object, and are killed with the thread
// that made it should the test be stopped first. Header-only; for tests.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "platform/test_machine/other_user.h"

namespace zarim::testing {

class PrivateKeyring {
 public:
  // The daemons keep their files under `dir` (their HOME; `dir`/run their
  // runtime directory), which `user` then owns.
  explicit PrivateKeyring(const std::filesystem::path& dir, std::optional<uid_t> user = std::nullopt) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    prefix_ = {"/usr/bin/setpriv", "--pdeathsig=KILL"};
    if (user) {
      prefix_ = as_user_prefix(*user);
      for (const auto& d : {dir, dir / "run"}) {
        if (::chown(d.c_str(), *user, *user) != 0) return;
      }
    }
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) return;
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Its socket in `dir`, not /tmp: a daemon killed (as the object ends it,
    // or with a stopped test) leaves its socket where the test's folder goes.
    bus_ = spawn(command({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                          "--address=unix:dir=" + dir.string()}),
                 {}, null_in, address[1], dir / "bus.log");
    ::close(address[1]);
    std::FILE* read = ::fdopen(address[0], "r");
    char* line = nullptr;
    std::size_t size = 0;
    if (::getline(&line, &size, read) > 0) bus_address_ = std::string(line, std::strcspn(line, "\n"));
    std::free(line);
    std::fclose(read);
    if (bus_address_.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    keyring_ = spawn(command({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}),
                     {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string()}, password[0], null_in,
                     dir / "keyring.log");
    ::close(null_in);
    ::close(password[0]);
    (void)!::write(password[1], "test-keyring", 12);
    ::close(password[1]);
    // Ready once the daemon owns its name and its default collection exists.
    for (;;) {
      if (keyring_ <= 0 || ::waitpid(keyring_, nullptr, WNOHANG) != 0) return;
      if (answers("--dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                  "string:org.freedesktop.secrets", "boolean true") &&
          answers("--dest=org.freedesktop.secrets /org/freedesktop/secrets "
                  "org.freedesktop.Secret.Service.ReadAlias string:default", "/collection/")) {
        ready_ = true;
        return;
      }
    }
  }
  ~PrivateKeyring() {
    stop(keyring_);
    stop(bus_);
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool ready() const { return ready_; }

 private:
  std::vector<std::string> command(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), prefix_.begin(), prefix_.end());
    return argv;
  }
  bool answers(const std::string& call, const std::string& expected) const {
    std::string line;
    for (const auto& word : prefix_) line += word + " ";
    line += "dbus-send --session --print-reply " + call + " 2>/dev/null";
    std::FILE* out = ::popen(line.c_str(), "r");
    if (!out) return false;
    std::string text;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    ::pclose(out);
    return text.find(expected) != std::string::npos;
  }
  std::vector<std::string> prefix_;
  pid_t bus_ = -1, keyring_ = -1;
  std::string bus_address_;
  bool ready_ = false;
};

}  // namespace zarim::testing
