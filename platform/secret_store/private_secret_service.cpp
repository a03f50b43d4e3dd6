/*
 * Runs a throwaway session bus and, on request, a gnome-keyring daemon in a temporary folder, both
 * as child processes. Starting has a fixed order: the folder, then the bus, whose address goes
 * into the keyring's environment, then a wait until the default collection can be found over
 * D-Bus. The keyring can be stopped and started again on the same files because the folder,
 * address and password are kept. A process id of -1 means there is no child to stop, and code that
 * reaps a child puts the id back to -1.
 */
#include "platform/secret_store/private_secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(20);

ApiError failure(std::string text) { return api_error_from_message("test_secret_service", std::move(text)); }

// Spawns `argv` with exactly `env`; `stdin_fd` and `extra_fd` (placed at 3)
// may be -1. Standard output and error go to `log`.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int stdin_fd, int extra_fd, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. Standard error is a copy of
  // descriptor 1, so the log has to be opened there first.
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Appending keeps an earlier daemon's output when the keyring is started again with the same
  // log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  std::vector<char*> args;
  // The arrays only borrow the strings' characters, so both vectors must outlive the spawn call.
  // Each array ends with a null pointer, as the call requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns its error number instead of setting errno, so the text is made from the
  // return value.
  if (rc != 0) return failure("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Asks with SIGTERM, checks every 5 ms for up to 5 seconds, then sends SIGKILL and waits without a
// bound. The loop also ends when the wait fails, for instance because the child was already
// reaped. Resetting the caller's id makes a second call do nothing and keeps a reused id from
// being signalled.
void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
}

// A true answer also reaps the child, so the caller must then forget the id; asking again would
// give false.
bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// A private connection to the test bus, independent of this process's own
// session bus.
class BusConnection {
 public:
  explicit BusConnection(const std::string& address) {
    GError* error = nullptr;
    // The message-bus flag makes GLib register with the bus by its Hello call, which a bus
    // requires before it passes on other messages.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error != nullptr) {
      error_ = error->message;
      g_error_free(error);
    }
  }
  ~BusConnection() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  bool ok() const { return connection_ != nullptr; }
  const std::string& error() const { return error_; }

  // Calls a method; `parameters` is consumed. Returns null with `error_` set.
  GVariant* call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters) {
    GError* error = nullptr;
    // Waits at most 5 seconds for the reply. A reply that is not null belongs to the caller, who
    // must unreference it.
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &error);
    if (error != nullptr) {
      error_ = error->message;
      g_error_free(error);
    }
    return reply;
  }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string error_;
};

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

// The object path of the default collection, or empty while there is none.
std::string default_collection_path(BusConnection& bus) {
  GVariant* reply = bus.call(kSecrets, kSecretsPath, kServiceInterface, "ReadAlias",
                             g_variant_new("(s)", "default"));
  if (reply == nullptr) return {};
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // ReadAlias answers "/" when the alias names no collection. The path is borrowed from the reply,
  // so it is copied before the reply is released.
  std::string out = path != nullptr && std::string_view(path) != "/" ? path : "";
  g_variant_unref(reply);
  return out;
}

}  // namespace

Result<std::unique_ptr<PrivateSecretService>> PrivateSecretService::start(Options options) {
  // Owning the object from the start means that a failure in a later step destroys it, which stops
  // whatever was started and removes the folder.
  std::unique_ptr<PrivateSecretService> s(new PrivateSecretService());
  char tmpl[] = "/tmp/zarim-secret-service-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return failure("mkdtemp failed");
  s->dir_ = tmpl;
  fs::create_directories(s->dir_ / "home");
  fs::create_directories(s->dir_ / "run");
  // The keyring gets this folder as its XDG_RUNTIME_DIR, which must be open to its user alone;
  // plain creation would leave the mode to the umask.
  chmod((s->dir_ / "run").c_str(), 0700);
  if (!options.keyring_preload.empty()) {
    // LD_PRELOAD splits its list at spaces and colons, which the build tree's
    // path may hold: the daemon preloads a copy in this service's folder.
    const fs::path copy = s->dir_ / "keyring-preload.so";
    std::error_code ec;
    if (!fs::copy_file(options.keyring_preload, copy, ec) || ec) return failure("cannot copy the keyring's preload");
    s->keyring_preload_ = copy.string();
  }
  ZARIM_TRY(s->start_bus());
  if (options.start_keyring) {
    ZARIM_TRY(s->start_keyring());
    ZARIM_TRY(s->wait_for_keyring());
  }
  return s;
}

PrivateSecretService::~PrivateSecretService() {
  // The keyring is a client of the bus, so it ends first. The folder goes last, once neither
  // process is using its files.
  stop_process(keyring_pid_);
  stop_process(bus_pid_);
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

Status PrivateSecretService::start_bus() {
  // No <servicedir>: nothing is ever activated on this bus.
  {
    // The inner block closes the stream, so the whole configuration is written out before the
    // daemon reads it.
    std::ofstream conf(dir_ / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n"
            "  <listen>unix:dir=" << dir_.string() << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
            "  </policy>\n</busconfig>\n";
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failure("pipe failed");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Descriptor 3 in the argument matches the place where the spawn helper puts the pipe's write
  // end. The pipe's own descriptors close on exec, so the daemon keeps just that copy.
  ZARIM_ASSIGN_OR_RETURN(bus_pid_,
                         spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                "--nofork", "--print-address=3"},
                               {"PATH=/usr/bin:/bin"}, -1, write_end.get(), dir_ / "bus.log"));
  // With this copy closed the daemon holds the last write end, so its exit shows up below as end
  // of input instead of a wait until the deadline.
  write_end.reset();
  std::string line;
  auto deadline = Clock::now() + kStartTimeout;
  // The address may come in several pieces, so reading goes on until a newline is seen. Each poll
  // lasts at most 100 ms, so the deadline is checked even while nothing arrives.
  while (line.find('\n') == std::string::npos) {
    pollfd p{read_end.get(), POLLIN, 0};
    if (Clock::now() > deadline || poll(&p, 1, 100) < 0) return failure("the bus gave no address");
    if (p.revents == 0) continue;
    char buf[256];
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n <= 0) return failure("the bus exited before giving its address");
    line.append(buf, static_cast<size_t>(n));
  }
  bus_address_ = line.substr(0, line.find('\n'));
  return ok_status();
}

Status PrivateSecretService::start_keyring() {
  // Made once and kept: a restarted daemon has to open the keyring files that the first one
  // created with this password.
  if (password_.empty()) password_ = random_identifier("keyring");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failure("pipe failed");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
  if (!keyring_preload_.empty()) {
    env.push_back("LD_PRELOAD=" + keyring_preload_);
    // The preloaded library looks for this file at each rename of a keyring file. It does not
    // exist until a kill is armed, and renames pass through until then.
    env.push_back("ZARIM_KEYRING_KILL_TRIGGER=" + (dir_ / "kill-at-rename").string());
  }
  ZARIM_ASSIGN_OR_RETURN(
      keyring_pid_,
      spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, read_end.get(),
            -1, dir_ / "keyring.log"));
  read_end.reset();
  // The login password on standard input, then end of input.
  if (write(write_end.get(), password_.data(), password_.size()) !=
      static_cast<ssize_t>(password_.size())) {
    return failure("cannot hand the keyring its password");
  }
  return ok_status();
}

Status PrivateSecretService::wait_for_keyring() {
  BusConnection bus(bus_address_);
  if (!bus.ok()) return failure("cannot connect to the test bus: " + bus.error());
  auto deadline = Clock::now() + kStartTimeout;
  // A started process is not yet a serving one, so readiness is judged by the default alias, asked
  // for every 10 ms. A failed call also counts as not ready.
  while (default_collection_path(bus).empty()) {
    if (exited(keyring_pid_)) {
      // The check above has reaped the child, so the destructor must not signal this id.
      keyring_pid_ = -1;
      return failure("gnome-keyring-daemon exited; see " + (dir_ / "keyring.log").string());
    }
    if (Clock::now() > deadline) return failure("the login keyring never appeared");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok_status();
}

void PrivateSecretService::stop_keyring_daemon() { stop_process(keyring_pid_); }

Status PrivateSecretService::start_keyring_daemon() {
  // Stopping the daemon, or waiting for its end, resets the id and so allows a new start.
  if (keyring_pid_ > 0) return failure("the keyring daemon runs already");
  ZARIM_TRY(start_keyring());
  return wait_for_keyring();
}

Status PrivateSecretService::kill_keyring_at_rename(int nth, bool after_rename) {
  if (keyring_preload_.empty()) return failure("no kill library is preloaded into the keyring daemon");
  std::ofstream trigger(dir_ / "kill-at-rename");
  // For example, "after 2" makes the first keyring rename rewrite the file as "after 1"; the
  // second removes the file, does its rename and then kills the daemon.
  trigger << (after_rename ? "after " : "before ") << nth;
  return trigger ? ok_status() : failure("cannot arm the keyring kill");
}

Status PrivateSecretService::wait_for_keyring_daemon_end() {
  // No daemon counts as already ended.
  if (keyring_pid_ <= 0) return ok_status();
  const auto deadline = Clock::now() + kStartTimeout;
  while (!exited(keyring_pid_)) {
    // An armed kill that never came fails the test instead of hanging it.
    if (Clock::now() > deadline) {
      stop_process(keyring_pid_);
      return failure("the keyring daemon did not end as armed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  keyring_pid_ = -1;
  return ok_status();
}

void PrivateSecretService::use_in_this_process() const {
  // The last argument replaces an address inherited from the desktop session.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

Status PrivateSecretService::lock_login_keyring() {
  BusConnection bus(bus_address_);
  if (!bus.ok()) return failure(bus.error());
  std::string path = default_collection_path(bus);
  if (path.empty()) return failure("no login keyring");
  const char* paths[] = {path.c_str(), nullptr};
  GVariant* reply = bus.call(kSecrets, kSecretsPath, kServiceInterface, "Lock",
                             g_variant_new("(^ao)", paths));
  if (reply == nullptr) return failure("Lock failed: " + bus.error());
  g_variant_unref(reply);
  return ok_status();
}

Status PrivateSecretService::unlock_login_keyring() {
  BusConnection bus(bus_address_);
  if (!bus.ok()) return failure(bus.error());
  std::string path = default_collection_path(bus);
  if (path.empty()) return failure("no login keyring");
  // A plain transfer session on this connection carries the password to the
  // daemon's own unlock call, which needs no prompt.
  GVariant* opened = bus.call(kSecrets, kSecretsPath, kServiceInterface, "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (opened == nullptr) return failure("OpenSession failed: " + bus.error());
  GVariant* output = nullptr;
  const char* session = nullptr;
  // The variant comes with a reference of its own to release, while the session path points into
  // the reply and has to be copied before that is released.
  g_variant_get(opened, "(v&o)", &output, &session);
  std::string session_path = session;
  g_variant_unref(output);
  g_variant_unref(opened);
  // The fields are the session, the parameters, the password bytes and their content type. The
  // parameters have length zero because a plain session does not encrypt.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session_path.c_str(),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password_.data(), password_.size(), 1),
      "text/plain");
  GVariant* reply = bus.call(kSecrets, kSecretsPath,
                             "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", path.c_str(), secret));
  if (reply == nullptr) return failure("UnlockWithMasterPassword failed: " + bus.error());
  g_variant_unref(reply);
  return ok_status();
}

}  // namespace zarim
