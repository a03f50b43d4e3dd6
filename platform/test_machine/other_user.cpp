#include "platform/test_machine/other_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/fs/locked_folder.h"

namespace zarim::testing {

namespace {

constexpr std::string_view kSuiteAccountPrefix = "zarim-place-";
// Where a suite user's lock lies: root's alone, and no temporary folder.
constexpr char kLockFolder[] = "/run";
// The folders in which a suite user's leftovers are looked for.
constexpr const char* kUserFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};
// How long the user's processes, the password database's lock or the
// account's removal are waited for.
constexpr auto kBound = std::chrono::seconds(30);

std::optional<std::string> account_name_of(uid_t uid) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<uid_t> account_uid_of(const std::string& name) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

bool group_named(const std::string& name) {
  group entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  return ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

bool has_account(uid_t uid) {
  return std::find(std::begin(kSuiteUidsWithoutAccount), std::end(kSuiteUidsWithoutAccount), uid) ==
         std::end(kSuiteUidsWithoutAccount);
}

bool is_suite_uid(uid_t uid) {
  return std::find(std::begin(kSuiteUids), std::end(kSuiteUids), uid) != std::end(kSuiteUids);
}

// Why the suite may not take `uid` as its own: an account not the suite's
// holds the uid or the name. Empty when it may.
std::string foreign_holder(uid_t uid, bool with_account) {
  const std::string name = suite_account_name(uid);
  if (auto holder = account_name_of(uid); holder && (!with_account || *holder != name)) {
    return "uid " + std::to_string(uid) + " is the account " + *holder + "'s, not the test suite's";
  }
  if (with_account) {
    if (auto other = account_uid_of(name); other && *other != uid) {
      return "the account " + name + " has uid " + std::to_string(*other) + ", not the test suite's " +
             std::to_string(uid);
    }
  }
  return {};
}

// Runs `argv` (an absolute program) with no shell; its exit status, -1 when
// it did not run.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Until `done`, or the bound; `step` is tried again each time it is not.
bool retry_until(const std::function<bool()>& done, const std::function<void()>& step = [] {}) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string lock_path(uid_t uid) {
  return std::string(kLockFolder) + "/zarim-test-user-" + std::to_string(uid) + ".lock";
}

// The user's lock, held: waits for it, or with `wait` false gives up at
// once when another process holds it. Invalid when not held.
UniqueFd lock_user(uid_t uid, bool wait) {
  const std::string path = lock_path(uid);
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {};
    if (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      if (errno == EINTR) continue;
      return {};
    }
    // Its last holder removes the file before letting go: a lock taken on
    // a file no longer at the name guards nothing.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
  }
}

void unlock_user(uid_t uid, UniqueFd& lock) {
  if (!lock) return;
  ::unlink(lock_path(uid).c_str());
  lock.reset();
}

// The ids of the process `pid` (real, effective) and whether it has ended
// but for its parent's wait; nullopt when it is gone.
struct ProcessIds {
  uid_t real = 0, effective = 0, saved = 0;
  bool ended = false;
  bool of(uid_t uid) const { return real == uid || effective == uid || saved == uid; }
};
std::optional<ProcessIds> ids_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessIds ids;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    // "State:\tZ (zombie)": only its parent's wait is left of it.
    if (line.starts_with("State:\t") && line.size() > 7) ids.ended = line[7] == 'Z' || line[7] == 'X';
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      fields >> ids.real >> ids.effective >> ids.saved;
      found = static_cast<bool>(fields);
    }
  }
  if (!found) return std::nullopt;
  return ids;
}

std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), [](DIR* d) { return ::closedir(d); });
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const auto ids = ids_of(static_cast<pid_t>(pid));
    if (ids && !ids->ended && ids->of(uid)) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

// SIGKILL to `pid` if it is still a process of `uid`: the check and the
// signal bound to one process through its pidfd. Whether it was sent.
bool kill_if_theirs(pid_t pid, uid_t uid) {
  UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) return false;
  const auto ids = ids_of(pid);
  if (!ids || ids->ended || !ids->of(uid)) return false;
  return ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0;
}

bool kill_processes(uid_t uid, std::vector<std::string>& done) {
  return retry_until([&] { return processes_of(uid).empty(); },
                     [&] {
                       for (pid_t pid : processes_of(uid)) {
                         if (kill_if_theirs(pid, uid)) {
                           done.push_back("killed process " + std::to_string(pid) + " of uid " +
                                          std::to_string(uid));
                         }
                       }
                     });
}

// Removes `name` in the folder open at `parent`, whatever it is, never
// following a link: whether nothing stands there now.
bool remove_entry(int parent, const std::string& name) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(status.st_mode)) {
    remove_folder_tree(parent, name);
  } else {
    ::unlinkat(parent, name.c_str(), 0);
  }
  return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// What `uid` owns at the top of the temporary folders, and its private
// place whoever made what stands there: false when some of it stays.
bool remove_files(uid_t uid, std::vector<std::string>& done) {
  bool removed = true;
  const std::string place = "zarim-" + std::to_string(uid);
  for (const char* folder : kUserFolders) {
    UniqueFd root(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) continue;
    std::vector<std::string> names;
    {
      const int listing_fd = ::dup(root.get());
      std::unique_ptr<DIR, int (*)(DIR*)> listing(listing_fd < 0 ? nullptr : ::fdopendir(listing_fd),
                                                  [](DIR* d) { return ::closedir(d); });
      if (!listing) {
        if (listing_fd >= 0) ::close(listing_fd);
        continue;
      }
      while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(root.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (status.st_uid == uid || (std::string_view(folder) == "/tmp" && name == place)) names.push_back(name);
      }
    }
    for (const auto& name : names) {
      if (remove_entry(root.get(), name)) {
        done.push_back("removed " + std::string(folder) + "/" + name);
      } else {
        removed = false;
      }
    }
  }
  return removed;
}

bool add_account(uid_t uid, const std::string& name) {
  return retry_until([&] { return account_uid_of(name) == uid; },
                     [&] {
                       run({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                            "/usr/sbin/nologin", "--uid", std::to_string(uid), "--user-group", name});
                     });
}

bool remove_account(const std::string& name, std::vector<std::string>& done) {
  if (account_uid_of(name)) done.push_back("removed the account " + name);
  const bool user_gone = retry_until([&] { return !account_uid_of(name); },
                                     [&] { run({"/usr/sbin/userdel", name}); });
  // A group of its name that outlived it (an account made without one
  // removed later, say).
  const bool group_gone = !user_gone || retry_until([&] { return !group_named(name); },
                                                    [&] { run({"/usr/sbin/groupdel", name}); });
  return user_gone && group_gone;
}

// Everything a stopped run can have left of a suite user, the account too
// when `account`; false when some of it could not be removed.
bool remove_leftovers(uid_t uid, bool account, std::vector<std::string>& done) {
  bool removed = kill_processes(uid, done);
  removed = remove_files(uid, done) && removed;
  if (account) removed = remove_account(suite_account_name(uid), done) && removed;
  return removed;
}

}  // namespace

std::string suite_account_name(uid_t uid) { return std::string(kSuiteAccountPrefix) + std::to_string(uid); }

OtherUser OtherUser::existing(uid_t uid) {
  OtherUser user(uid);
  user.has_account_ = true;
  if (auto name = account_name_of(uid)) {
    user.name_ = *name;
  } else {
    user.name_ = "uid " + std::to_string(uid);
    user.problem_ = "the machine has no account of uid " + std::to_string(uid);
  }
  return user;
}

OtherUser OtherUser::suite(uid_t uid) {
  OtherUser user(uid);
  user.has_account_ = has_account(uid);
  user.name_ = user.has_account_ ? suite_account_name(uid) : "uid " + std::to_string(uid);
  if (!is_suite_uid(uid)) {
    user.problem_ = "uid " + std::to_string(uid) + " is not one of the test suite's users";
    return user;
  }
  if (::geteuid() != 0) {
    user.problem_ = "needs root to make the user " + user.name_;
    return user;
  }
  if (user.problem_ = foreign_holder(uid, user.has_account_); !user.problem_.empty()) return user;
  user.lock_ = lock_user(uid, true);
  if (!user.lock_) {
    user.problem_ = "the lock " + lock_path(uid) + " could not be taken";
    return user;
  }
  user.owned_ = true;
  std::vector<std::string> done;
  if (!remove_leftovers(uid, false, done)) {
    user.problem_ = "what an earlier run left of " + user.name_ + " could not be removed";
  } else if (user.has_account_ && !add_account(uid, user.name_)) {
    user.problem_ = "useradd did not make " + user.name_;
  }
  return user;
}

OtherUser::OtherUser(OtherUser&& other) noexcept
    : uid_(other.uid_),
      name_(std::move(other.name_)),
      problem_(std::move(other.problem_)),
      owned_(std::exchange(other.owned_, false)),
      has_account_(other.has_account_),
      lock_(std::move(other.lock_)) {}

OtherUser::~OtherUser() {
  if (!owned_) return;
  std::vector<std::string> done;
  remove_leftovers(uid_, has_account_, done);
  unlock_user(uid_, lock_);
}

std::vector<pid_t> OtherUser::processes() const { return processes_of(uid_); }

std::vector<std::string> remove_left_suite_users() {
  std::vector<std::string> done;
  if (::geteuid() != 0) return done;
  for (uid_t uid : kSuiteUids) {
    const bool account = has_account(uid);
    if (!foreign_holder(uid, account).empty()) continue;
    UniqueFd lock = lock_user(uid, false);
    if (!lock) continue;  // a running test's
    if (!remove_leftovers(uid, account, done)) {
      done.push_back("could not remove all that is left of uid " + std::to_string(uid));
    }
    unlock_user(uid, lock);
  }
  return done;
}

}  // namespace zarim::testing
