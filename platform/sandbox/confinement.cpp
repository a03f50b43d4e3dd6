#include "platform/sandbox/confinement.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/securebits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/src/lib/unique_fd.h"
#include "platform/fs/private_place.h"
#include "platform/origin_listener/origin_broker.h"
#include "platform/sandbox/compiled_filters.h"
#include "platform/sandbox/finished_view.h"
#include "platform/sandbox/hidden_places.h"
#include "platform/sandbox/mask_names.h"
#include "platform/sandbox/mount_table.h"
#include "platform/sandbox/owner_witness.h"
#include "platform/sandbox/open_without_links.h"
#include "platform/sandbox/run_views.h"
#include "platform/sandbox/system_read_paths.h"
#include "platform/sandbox/working_directory.h"

namespace zarim {

namespace {

// The Landlock interface as the kernel defines it; the system headers of the
// build machine may predate the newer rights.
struct LandlockRulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct LandlockPathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr std::uint32_t kLandlockCreateRulesetVersion = 1U << 0;
constexpr int kLandlockRulePathBeneath = 1;
constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeChar = 1ULL << 6;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
constexpr std::uint64_t kFsMakeSock = 1ULL << 9;
constexpr std::uint64_t kFsMakeFifo = 1ULL << 10;
constexpr std::uint64_t kFsMakeBlock = 1ULL << 11;
constexpr std::uint64_t kFsMakeSym = 1ULL << 12;
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

using Step = std::optional<ConfinementFailure>;

Step failed(std::string step, int error_number = errno) {
  return ConfinementFailure{error_number == 0 ? EPERM : error_number, std::move(step)};
}

// `what` no longer is what was checked: a name changed while the view was
// made (a run of another workspace exchanging a folder on the way).
Step moved_while_made(const std::string& what) {
  return failed(what + " was moved or replaced while the run's view was made; nothing was started", EBUSY);
}

#define ZARIM_STEP(expr)          \
  do {                            \
    if (Step step_ = (expr)) return step_; \
  } while (0)

// Opens a canonical path as a handle without following any link on the way;
// any other path is refused (EINVAL), never resolved.
UniqueFd open_no_links(const std::string& path, std::uint64_t flags) {
  if (!is_plain_absolute_path(path)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return open_without_links(path, flags);
}

std::size_t depth(std::string_view path) {
  return path == "/" ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

constexpr const char* kSharedMemory = "/dev/shm";

// The folders a run in a PID namespace sees as empty views of its own
// (run_views.h): /tmp, where every user of the machine makes names (a link
// planted before the run starts, a folder a cleaner removes and another start
// of the program makes again, the user's own terminal multiplexer and agent
// sockets), /run, where services keep the sockets that act for whoever may
// connect, and the machine's shared memory and message queues. Masks at the
// names of the things there would be names in a shared folder: they cover
// what stood there when the run began, never what is made there later. A
// view covers the whole folder for the run's whole life instead; what the run
// was given beneath it (its writable, readable and exposed paths, its working
// directory and the program it was started for) is put back at its path, and
// a run given such a folder itself, or one that holds it, is refused: the
// view never gives way. A profile that writes /dev/shm has a writable one of
// its own there, a view too. A nested display's /tmp is its own folder, and
// the browser runner, executed in place, is given its /tmp by its caller.

// What a run still needs of the viewed folders: the resolver's configuration,
// which /etc/resolv.conf may lead to (a local resolver's stub file in /run).
constexpr std::array<const char*, 1> kSystemFilesShownInViews = {"/etc/resolv.conf"};

bool has_views(const LauncherOptions& options) {
  return options.pid_namespace() && !options.nested_display_tmp.has_value();
}

// A detached tmpfs; `size` null leaves the kernel's default bounds.
UniqueFd new_tmpfs(const char* mode, const char* size, unsigned attributes) {
  UniqueFd fs(::fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!fs) return UniqueFd();
  if (::fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", mode, 0) != 0) return UniqueFd();
  if (size != nullptr && (::fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", size, 0) != 0 ||
                          ::fsconfig(fs.get(), FSCONFIG_SET_STRING, "nr_inodes", "256", 0) != 0)) {
    return UniqueFd();
  }
  if (::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return UniqueFd();
  return UniqueFd(::fsmount(fs.get(), FSMOUNT_CLOEXEC, attributes));
}

struct Writable {
  std::string path;
  bool directory = true;
  UniqueFd handle;  // O_PATH, for Landlock
  UniqueFd copy;    // detached copy of the mount tree at the path, or a fresh tmpfs
  bool read_only = false;  // an exposed path: put back, but never written
  bool skipped_when_missing = false;  // a readable path: not shown where a mask hides it
  bool own_view = false;  // the run's own /dev/shm: what it was given beneath is put back there
  bool working_directory = false;  // copied from the held working directory itself
  bool attached = false;
};

// One step of the way execve takes from the program's name to its file: a
// link met on the way (with its text), or, last, the file itself.
struct ProgramHop {
  std::string path;
  std::optional<std::string> link;
};

struct Mask {
  std::string path;
  bool directory = true;
  // An empty view of its own of a folder the run shares with the machine
  // (run_views below), rather than a secret to hide.
  bool view = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool applied = false;
  bool read_only = false;  // made so when it was mounted
  UniqueFd mount;  // the covering mount, made read-only at the end
};

struct Confinement {
  const LauncherOptions& options;
  ConfinedRun& result;
  std::vector<Writable> writables;
  std::vector<Mask> masks;
  std::vector<dev_t> mask_devices;  // tmpfs masks, where missing directories may be made
  std::vector<std::string> writable_views;  // views the run writes (its own /dev/shm)
  std::vector<std::pair<dev_t, ino_t>> writable_view_ids;  // what each of them covers
  std::vector<std::string> masks_in_views;  // masks left out where a view hides them
  std::unordered_set<std::string> view_paths;  // every folder a view covers, at its own name or another
  // What the view hides, each found on its mount before the view was made,
  // then as the run's table gives it once made; the overlays' layers.
  struct Located {
    std::string path;
    bool view = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mount_id = 0;
  };
  std::vector<Located> located;
  std::vector<HiddenSource> sources;
  LayerPaths layers;
  // The cover of the first place of the finished view nothing is put back
  // beneath: an empty read-only tmpfs, mounted again over every other such
  // place, so that thousands of places cost a mount each, not a file system.
  UniqueFd shared_cover;
  std::string cwd;
  std::vector<std::string> made;  // the folders the caller made for the run, checked
  std::vector<ProgramHop> program_chain;
  std::vector<ProgramHop> program_links;  // made again in the views that hide them
  WorkingDirectory working;
  // Says who owns a folder where the run's user namespace cannot (a user
  // whose id is the overflow id): started before it is entered.
  OwnerWitness owners;

  Step read_cwd();
  Step hold_made_folders();
  Step enter_working_directory();
  // A handle of `path`, opened without following links; the held working
  // directory itself when `path` is its path.
  UniqueFd open_given(const std::string& path, std::uint64_t flags, bool& is_working_directory) const;
  Step read_program_chain();
  Step make_program_links();
  Step enter_namespaces();
  Step open_writables();
  Step open_exposed();
  Step open_masks();
  Step open_limits();
  Step attach_writable(Writable& w);
  Step apply_mask(Mask& m);
  Step walk_to(const std::string& path, bool directory, bool create, UniqueFd& out, bool& missing);
  Step finish_masks();
  void add_mask(Mask m);
  Step cover_target(Mask& m, UniqueFd target);
  Step locate_sources();
  Step refuse_given_paths_in_masks() const;
  // The working directory or a path given to the run at or beneath `hidden`.
  Step refuse_paths_beneath(const std::string& hidden, const std::vector<std::string>& copied) const;
  Step cover_what_the_view_still_shows();
  Step cover_place(const HiddenPlace& found, const MountTree& tree, const std::vector<std::string>& copied,
                   const std::vector<std::string>& put_back);
  Step hold_place(const HiddenPlace& found, dev_t dev, ino_t ino, UniqueFd& out, bool& unreachable) const;
  Step cover_removed(const HiddenPlace& found, UniqueFd at, const MountTree& tree, const std::vector<std::string>& copied,
                     const std::vector<std::string>& put_back);
  Step run();

  std::vector<std::string> put_back_paths() const;
  // The paths given by option: writable, exposed (where they are shown, and
  // with `with_exposed_sources` where they are taken from), readable and
  // executable.
  std::vector<std::string> given_paths(bool with_exposed_sources) const;
  // The paths whose trees are copied and put back (a view's own folder among
  // them would show the machine's).
  std::vector<std::string> copied_paths() const;
  bool hidden_by_a_view(const std::string& path, const std::vector<std::string>& put_back) const;
  bool beneath_a_view(const std::string& path) const;
  bool beneath_a_secret(const std::string& path) const;
  bool shown_in_a_view(const std::string& path) const;
  // `path` lies at or beneath a folder the caller made for the run, which
  // lies beneath `hidden` (a mask, or a place of one).
  bool made_beneath(const std::string& path, const std::string& hidden) const;
  // `path` lies in a folder the caller made, and no mask but those above
  // that folder lies over it.
  bool shown_as_made(const std::string& path) const;
};

Step write_file(const char* path, std::string_view text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return failed(std::string("opening ") + path);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return failed(std::string("writing ") + path);
  }
  return std::nullopt;
}

Step Confinement::read_cwd() {
  ZARIM_STEP(working.hold(options.cwd));
  cwd = working.path();
  return std::nullopt;
}

// What the caller made for the run (its execution folder, a computer task's
// scratch folder) is given to it over the masks above it. Each must be a
// folder of the caller's own, reached without a link, checked before a user
// namespace hides who owns what; the working directory at that name must be
// the very folder held.
Step Confinement::hold_made_folders() {
  const uid_t user = ::geteuid();
  for (const auto& path : options.made) {
    UniqueFd folder(open_no_links(path, O_DIRECTORY));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0) return failed("opening the run's own folder " + path);
    if (st.st_uid != user) return failed("the run's own folder " + path + " is not the user's own", EPERM);
    if (path == cwd && !working.is(folder.get())) return moved_while_made("the run's own folder " + path);
    made.push_back(path);
  }
  return std::nullopt;
}

bool Confinement::made_beneath(const std::string& path, const std::string& hidden) const {
  return std::any_of(made.begin(), made.end(), [&](const std::string& folder) {
    return folder != hidden && at_or_beneath(path, folder) && at_or_beneath(folder, hidden);
  });
}

bool Confinement::shown_as_made(const std::string& path) const {
  return std::any_of(made.begin(), made.end(), [&](const std::string& folder) { return at_or_beneath(path, folder); }) &&
         std::none_of(masks.begin(), masks.end(), [&](const Mask& m) {
           return !m.view && at_or_beneath(path, m.path) && !made_beneath(path, m.path);
         });
}

UniqueFd Confinement::open_given(const std::string& path, std::uint64_t flags, bool& is_working_directory) const {
  // The working directory's name is the one a run of the workspace may
  // change under us: its copy is made from the folder itself.
  is_working_directory = path == cwd;
  if (is_working_directory) return UniqueFd(working.duplicate());
  return open_no_links(path, flags);
}

// Through the copy of it put back last at its path (its mount moves with the
// folder, whatever is renamed meanwhile), else where its path leads in the
// run's view, which must be the folder itself.
Step Confinement::enter_working_directory() {
  const Writable* top = nullptr;
  for (const auto& w : writables) {
    if (w.attached && w.path == cwd) top = &w;
  }
  return working.enter(top != nullptr && top->working_directory && top->directory ? top->copy.get() : -1);
}

// As the kernel's execve walks it, in the caller's tree: every link met on
// the way and the file it ends at. A name that leads nowhere is left to the
// run, which finds it missing as its caller would.
Step Confinement::read_program_chain() {
  if (!has_views(options) || options.program.empty() || options.program.front() != '/') return std::nullopt;
  // The components still to walk, the next one last.
  std::vector<std::string> todo;
  const auto push_components = [&](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      const std::size_t next = std::min(text.find('/', pos), text.size());
      if (next > pos) parts.emplace_back(text.substr(pos, next - pos));
      pos = next + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_components(options.program);
  std::string at = "/";
  std::vector<ProgramHop> chain;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = at.substr(0, std::max<std::size_t>(1, at.rfind('/')));
      continue;
    }
    std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    // The kernel gives up after 40 links; so does the run.
    if (++links > 40) return std::nullopt;
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    if (text.front() == '/') at = "/";
    push_components(text);
    chain.push_back({std::move(next), std::move(text)});
  }
  chain.push_back({at, std::nullopt});
  program_chain = std::move(chain);
  return std::nullopt;
}

// The id every user not mapped into a user namespace reads as there.
uid_t overflow_uid() {
  UniqueFd fd(::open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC));
  char text[16] = {};
  const ssize_t n = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
  uid_t id = 65534;
  if (n > 0) std::from_chars(text, text + n, id);
  return id;
}

Step Confinement::enter_namespaces() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWNS | CLONE_NEWIPC;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (options.no_network || options.nested_display_tmp) flags |= CLONE_NEWNET;
  if (options.pid_namespace()) flags |= CLONE_NEWPID;
  if (uid != 0 && has_views(options) && uid == overflow_uid()) {
    if (int e = owners.start()) return failed("starting the process that tells owners apart", e);
  }
  if (::unshare(flags) != 0) return failed("entering new namespaces");
  if (uid != 0) {
    ZARIM_STEP(write_file("/proc/self/setgroups", "deny"));
    ZARIM_STEP(write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"));
    ZARIM_STEP(write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"));
  }
  // The caller's session keyring (and, through it, the user keyring it
  // links) stays out of reach; a kernel without keys has none to hide.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    return failed("joining a session keyring of its own");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("making the mounts private");
  }
  return std::nullopt;
}

// Handles and detached copies are taken inside the new namespace: a copy can
// only be made of a mount of the caller's own namespace.
Step Confinement::open_writables() {
  auto add = [&](const std::string& path, bool directory) -> Step {
    Writable w;
    w.path = path;
    w.directory = directory;
    w.handle = open_given(path, directory ? O_DIRECTORY : 0, w.working_directory);
    if (!w.handle) return failed("opening the writable path " + path);
    struct stat st {};
    if (::fstat(w.handle.get(), &st) != 0) return failed("inspecting the writable path " + path);
    if (!directory && S_ISDIR(st.st_mode)) return failed("the writable file " + path + " is a directory", EISDIR);
    unsigned clone_flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | (directory ? AT_RECURSIVE : 0);
    w.copy.reset(::open_tree(w.handle.get(), "", clone_flags));
    if (!w.copy) return failed("copying the mounts of " + path);
    if (options.limits_reading()) {
      struct mount_attr no_exec {};
      no_exec.attr_set = MOUNT_ATTR_NOEXEC;
      if (::mount_setattr(w.copy.get(), "", AT_EMPTY_PATH | (directory ? AT_RECURSIVE : 0), &no_exec,
                          sizeof no_exec) != 0) {
        return failed("making the writable path " + path + " run nothing");
      }
    }
    // Landlock's rule stays on the directory itself, which is what a walk up
    // from beneath the new place meets.
    if (directory && options.nested_display_tmp == path) w.path = "/tmp";
    writables.push_back(std::move(w));
    return std::nullopt;
  };
  for (const auto& p : options.rules.writable_subpaths) ZARIM_STEP(add(p, true));
  for (const auto& p : options.rules.writable_files) ZARIM_STEP(add(p, false));
  if (options.rules.posix_shm) {
    // Shared memory of the run's own: the caller's objects stay outside.
    Writable w;
    w.path = kSharedMemory;
    w.copy = new_tmpfs("1777", nullptr,
                       MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (options.limits_reading() ? MOUNT_ATTR_NOEXEC : 0));
    if (!w.copy) return failed("making a private /dev/shm");
    w.handle.reset(::fcntl(w.copy.get(), F_DUPFD_CLOEXEC, 3));
    if (!w.handle) return failed("making a private /dev/shm");
    w.own_view = has_views(options);
    writables.push_back(std::move(w));
  }
  return std::nullopt;
}

// Taken, like the writable copies, while the tree is still as it was; made
// read-only, and put back over the masks that would hide them.
Step Confinement::open_exposed() {
  struct mount_attr read_only {};
  read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  const auto add = [&](const std::string& path, const std::string& shown_at, UniqueFd handle) -> Step {
    Writable w;
    w.path = shown_at;
    w.read_only = true;
    w.working_directory = path == cwd && shown_at == cwd && working.is(handle.get());
    w.handle = std::move(handle);
    struct stat st {};
    if (::fstat(w.handle.get(), &st) != 0) return failed("opening the exposed path " + path);
    w.directory = S_ISDIR(st.st_mode);
    const unsigned recursive = w.directory ? AT_RECURSIVE : 0;
    w.copy.reset(::open_tree(w.handle.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | recursive));
    if (!w.copy) return failed("copying the mounts of " + path);
    if (::mount_setattr(w.copy.get(), "", AT_EMPTY_PATH | recursive, &read_only, sizeof read_only) != 0) {
      return failed("making the exposed path " + path + " read-only");
    }
    writables.push_back(std::move(w));
    return std::nullopt;
  };
  for (const auto& exposed : options.exposed) {
    UniqueFd handle(open_no_links(exposed.path, 0));
    if (!handle && errno == ENOENT) continue;  // nothing there to show
    if (!handle) return failed("opening the exposed path " + exposed.path);
    ZARIM_STEP(add(exposed.path, exposed.shown_at, std::move(handle)));
  }
  if (!has_views(options)) return std::nullopt;
  for (const char* file : kSystemFilesShownInViews) {
    char* resolved = ::realpath(file, nullptr);
    if (resolved == nullptr) continue;  // the run finds it missing, as everyone does
    const std::string path = resolved;
    ::free(resolved);
    if (!shown_in_a_view(path)) continue;
    UniqueFd handle(open_no_links(path, 0));
    if (!handle) continue;
    ZARIM_STEP(add(path, path, std::move(handle)));
  }
  // Writable and exposed paths are in `writables` by now; readable ones get
  // their copies later (open_limits).
  const auto shown_otherwise = [&](const std::string& path) {
    return std::any_of(writables.begin(), writables.end(), [&](const Writable& w) { return at_or_beneath(path, w.path); }) ||
           std::any_of(options.readable.begin(), options.readable.end(),
                       [&](const std::string& r) { return at_or_beneath(path, r); });
  };
  // A working directory in a view that nothing else puts back (a read-only
  // run's workspace): shown read-only, as the profile lets every run read it.
  if (!shown_otherwise(cwd) && shown_in_a_view(cwd)) {
    UniqueFd here(working.duplicate());
    if (!here) return failed("opening the working directory " + cwd);
    ZARIM_STEP(add(cwd, cwd, std::move(here)));
  }
  // The program the run was started for, as execve reaches it: each link on
  // the way that a view hides is made again there (a link is only its text),
  // and the file it ends at is the one file of its folder shown.
  for (const auto& hop : program_chain) {
    if (shown_otherwise(hop.path) || !shown_in_a_view(hop.path)) continue;
    if (hop.link) {
      program_links.push_back(hop);
      continue;
    }
    UniqueFd program(open_no_links(hop.path, 0));
    struct stat st {};
    if (!program || ::fstat(program.get(), &st) != 0) return failed("opening the program " + hop.path);
    if (S_ISREG(st.st_mode)) ZARIM_STEP(add(hop.path, hop.path, std::move(program)));
  }
  return std::nullopt;
}

// Made in the views before they turn read-only, each where the caller's
// tree has it; where the folder it lies in is shown as it is, the link there
// is the caller's own.
Step Confinement::make_program_links() {
  for (const auto& hop : program_links) {
    const std::size_t slash = hop.path.rfind('/');
    const std::string parent = slash == 0 ? "/" : hop.path.substr(0, slash);
    const std::string name = hop.path.substr(slash + 1);
    UniqueFd folder;
    bool missing = false;
    ZARIM_STEP(walk_to(parent, true, true, folder, missing));
    if (missing) return failed("the folder of the program's link " + hop.path + " vanished", ENOENT);
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return failed("inspecting the folder of " + hop.path);
    if (std::find(mask_devices.begin(), mask_devices.end(), st.st_dev) == mask_devices.end()) continue;
    if (::symlinkat(hop.link->c_str(), folder.get(), name.c_str()) != 0 && errno != EEXIST) {
      return failed("making the program's link " + hop.path + " in the run's view");
    }
  }
  return std::nullopt;
}

std::vector<std::string> Confinement::given_paths(bool with_exposed_sources) const {
  std::vector<std::string> out = options.rules.writable_subpaths;
  out.insert(out.end(), options.rules.writable_files.begin(), options.rules.writable_files.end());
  for (const auto& exposed : options.exposed) {
    if (with_exposed_sources) out.push_back(exposed.path);
    out.push_back(exposed.shown_at);
  }
  out.insert(out.end(), options.readable.begin(), options.readable.end());
  out.insert(out.end(), options.executable.begin(), options.executable.end());
  return out;
}

std::vector<std::string> Confinement::copied_paths() const { return given_paths(true); }

std::vector<std::string> Confinement::put_back_paths() const {
  std::vector<std::string> out = given_paths(false);
  out.push_back(cwd);
  if (!options.program.empty()) out.push_back(options.program);
  for (const auto& hop : program_chain) out.push_back(hop.path);
  return out;
}

// A mask beneath a view hides nothing the view does not, unless something is
// put back at, above or beneath it: a path put back over the mask shows what
// the mask must hide, and one put back beneath it is shown (or not) as the
// mask decides.
bool Confinement::hidden_by_a_view(const std::string& path, const std::vector<std::string>& put_back) const {
  return beneath_a_view(path) &&
         std::none_of(put_back.begin(), put_back.end(),
                      [&](const std::string& p) { return at_or_beneath(path, p) || at_or_beneath(p, path); });
}

void Confinement::add_mask(Mask m) {
  if (m.view) view_paths.insert(m.path);
  masks.push_back(std::move(m));
}

// By the folders on the path's way, so that a tree with thousands of
// places of a view costs a look-up a folder, not a pass over them all.
bool Confinement::beneath_a_view(const std::string& path) const {
  if (view_paths.empty() && writable_views.empty()) return false;
  std::string_view at = path;
  for (;;) {
    if (view_paths.count(std::string(at)) != 0) return true;
    if (std::find(writable_views.begin(), writable_views.end(), at) != writable_views.end()) return true;
    const std::size_t slash = at.rfind('/');
    if (slash == std::string_view::npos || at == "/") return false;
    at = at.substr(0, slash == 0 ? 1 : slash);
  }
}

bool Confinement::beneath_a_secret(const std::string& path) const {
  return std::any_of(masks.begin(), masks.end(),
                     [&](const Mask& m) { return !m.view && at_or_beneath(path, m.path); });
}

bool Confinement::shown_in_a_view(const std::string& path) const {
  return beneath_a_view(path) && !beneath_a_secret(path);
}

// The readable and executable paths: a handle of each for Landlock, and,
// outside the writable paths (whose copies run nothing already) and the
// system's folders, a read-only copy to put back at its place, noexec unless
// it is one to execute from.
Step Confinement::open_limits() {
  result.limits_reading = true;
  const auto beneath_writable = [&](const std::string& path) {
    return std::any_of(writables.begin(), writables.end(), [&](const Writable& w) {
      return !w.read_only && at_or_beneath(path, w.path);
    });
  };
  const auto add = [&](const std::string& path, bool executable) -> Step {
    bool is_working_directory = false;
    UniqueFd handle = open_given(path, 0, is_working_directory);
    if (!handle) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // nothing there to read
      if (errno == ELOOP) return failed("the path " + path + " is reached through a link");
      return failed("opening the path " + path);
    }
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return failed("inspecting the path " + path);
    const bool directory = S_ISDIR(st.st_mode);
    const bool in_writable = beneath_writable(path);
    if (executable && in_writable) return failed("the executable path " + path + " is writable", EPERM);
    const bool in_readable = std::any_of(options.readable.begin(), options.readable.end(),
                                         [&](const std::string& r) { return at_or_beneath(path, r); });
    // The system's folders keep their mounts: its programs and libraries are
    // mapped from there.
    const auto system = system_read_paths();
    const bool meets_system = std::any_of(system.begin(), system.end(), [&](const SystemReadPath& entry) {
      return !entry.own_proc_only && (at_or_beneath(path, entry.path) || at_or_beneath(entry.path, path));
    });
    if (!in_writable && !meets_system && (!executable || in_readable)) {
      Writable w;
      w.path = path;
      w.directory = directory;
      w.read_only = true;
      w.skipped_when_missing = true;
      w.working_directory = is_working_directory;
      const unsigned recursive = directory ? AT_RECURSIVE : 0;
      w.copy.reset(::open_tree(handle.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | recursive));
      if (!w.copy) return failed("copying the mounts of " + path);
      struct mount_attr attr {};
      attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (executable ? 0 : MOUNT_ATTR_NOEXEC);
      if (::mount_setattr(w.copy.get(), "", AT_EMPTY_PATH | recursive, &attr, sizeof attr) != 0) {
        return failed("making the path " + path + " read-only");
      }
      writables.push_back(std::move(w));
    }
    result.readable.push_back({path, directory, executable, std::move(handle)});
    return std::nullopt;
  };
  for (const auto& p : options.readable) ZARIM_STEP(add(p, false));
  for (const auto& p : options.executable) ZARIM_STEP(add(p, true));
  return std::nullopt;
}

// A mask given by name, resolved as mask_names.h says: `skip` when there is
// nothing to mask.
Step resolve_mask(const std::string& given, uid_t user, std::string& path, UniqueFd& handle, bool& skip) {
  MaskName found = resolve_mask_name(given, user);
  if (found.error != 0) return failed(found.step, found.error);
  skip = found.skip;
  path = std::move(found.path);
  handle = std::move(found.handle);
  return std::nullopt;
}

// The user's private place at `path`: made (0700) when missing, and held only
// when it is the user's own folder, checked as every start checks it. Any
// other thing there (a link, another user's folder, a file) holds nothing of
// the user's: `handle` stays empty and the run goes on.
Step hold_own_place(const std::string& path, uid_t user, UniqueFd& handle) {
  if (!is_plain_absolute_path(path)) return failed("the place " + path + " is not a plain path", EINVAL);
  PrivatePlaceFinding found;
  // Removed again between its making and its opening (a cleaner of /tmp):
  // made anew, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    found = check_private_place(path, handle);
    if (found.fault != PrivatePlaceFault::kUnopenable || found.error != ENOENT) break;
  }
  switch (found.fault) {
    case PrivatePlaceFault::kNone:
      break;
    case PrivatePlaceFault::kWrongMode: {
      // A folder of the user's own whose mode was changed is still the
      // user's: hidden whatever it holds.
      UniqueFd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!folder || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user) return std::nullopt;
      handle = std::move(folder);
      break;
    }
    // Nothing of the user's stands there.
    case PrivatePlaceFault::kLink:
    case PrivatePlaceFault::kNotFolder:
    case PrivatePlaceFault::kOtherOwner:
      return std::nullopt;
    default:
      if (found.error == EACCES || found.error == ELOOP || found.error == ENOTDIR) return std::nullopt;
      return failed("making the place " + path, found.error);
  }
  // The mask is put on by walking to the path again without following any
  // link: it must lead to the folder held.
  UniqueFd walked(open_no_links(path, O_DIRECTORY));
  struct stat held {};
  struct stat again {};
  if (!walked || ::fstat(handle.get(), &held) != 0 || ::fstat(walked.get(), &again) != 0 ||
      held.st_dev != again.st_dev || held.st_ino != again.st_ino) {
    return failed("the place " + path + " is not reached as it was made", ELOOP);
  }
  return std::nullopt;
}

Step Confinement::open_masks() {
  // Owners are compared before a user namespace maps every other user
  // (root included) to the overflow id.
  const uid_t user = ::geteuid();
  const std::vector<std::string> put_back = put_back_paths();
  if (has_views(options)) {
    const std::vector<std::string> copied = copied_paths();
    for (const char* given : kRunViewFolders) {
      std::string path;
      UniqueFd handle;
      bool skip = false;
      ZARIM_STEP(resolve_mask(given, user, path, handle, skip));
      struct stat st {};
      if (skip) continue;
      if (::fstat(handle.get(), &st) != 0) return failed("inspecting the folder " + path);
      if (!S_ISDIR(st.st_mode)) continue;
      // Given the folder whole (a workspace at /tmp), or one that holds it,
      // the run would see all the view hides: it is refused instead, and so
      // is a working directory at or above it, as every path it is given.
      if (at_or_beneath(path, cwd)) return failed(shared_folder_refusal(cwd, path), EPERM);
      for (const auto& p : copied) {
        if (at_or_beneath(path, p)) return failed(shared_folder_refusal(p, path), EPERM);
      }
      if (path == kSharedMemory && options.rules.posix_shm) {
        writable_views.push_back(path);  // the run's own, made writable (open_writables)
        writable_view_ids.emplace_back(st.st_dev, st.st_ino);
        continue;
      }
      Mask m;
      m.path = std::move(path);
      m.view = true;
      m.dev = st.st_dev;
      m.ino = st.st_ino;
      add_mask(std::move(m));
    }
  }
  const auto add = [&](std::string path, UniqueFd handle) -> Step {
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return failed("inspecting the mask " + path);
    // One object named twice (the same path, or a link and its target) is
    // covered once: a second cover would go over the first, not over it.
    if (std::any_of(masks.begin(), masks.end(),
                    [&](const Mask& other) { return other.dev == st.st_dev && other.ino == st.st_ino; })) {
      return std::nullopt;
    }
    Mask m;
    m.path = std::move(path);
    m.directory = S_ISDIR(st.st_mode);
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    masks.push_back(std::move(m));
    return std::nullopt;
  };
  for (const auto& place : options.own_masks) {
    // Neither made nor looked at: the run never sees the folder it is in.
    if (hidden_by_a_view(place, put_back)) {
      masks_in_views.push_back(place);
      continue;
    }
    UniqueFd handle;
    ZARIM_STEP(hold_own_place(place, user, handle));
    if (handle) ZARIM_STEP(add(place, std::move(handle)));
  }
  // The caller's POSIX message queues, and its shared memory unless the
  // profile gives the run a /dev/shm of its own (views of a run that has
  // them, above).
  std::vector<std::string> all = options.masks;
  if (!has_views(options)) {
    all.emplace_back("/dev/mqueue");
    if (!options.rules.posix_shm) all.emplace_back(kSharedMemory);
  }
  for (const auto& given : all) {
    std::string path;
    UniqueFd handle;
    bool skip = false;
    ZARIM_STEP(resolve_mask(given, user, path, handle, skip));
    if (skip) continue;
    if (hidden_by_a_view(path, put_back)) {
      masks_in_views.push_back(std::move(path));
      continue;
    }
    ZARIM_STEP(add(std::move(path), std::move(handle)));
  }
  return std::nullopt;
}

// Opens `path` component by component without following links. With `create`,
// a component missing inside one of our tmpfs masks is made (a directory, or
// an empty file for the last component of a file); any other missing
// component sets `missing` and returns no handle.
Step Confinement::walk_to(const std::string& path, bool directory, bool create, UniqueFd& out,
                              bool& missing) {
  missing = false;
  // At once when nothing is missing: no link is followed on the way either.
  const std::uint64_t type = directory ? O_DIRECTORY : 0;
  if (UniqueFd whole(open_no_links(path, type)); whole) {
    out = std::move(whole);
    return std::nullopt;
  }
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed("opening /");
  if (path == "/") {
    out = std::move(dir);
    return std::nullopt;
  }
  std::size_t pos = 1;
  while (true) {
    std::size_t next = path.find('/', pos);
    const bool last = next == std::string::npos;
    std::string name = path.substr(pos, last ? std::string::npos : next - pos);
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | ((last && !directory) ? 0 : O_DIRECTORY);
    UniqueFd child(::openat(dir.get(), name.c_str(), flags));
    if (!child && errno == ENOENT) {
      struct stat st {};
      if (::fstat(dir.get(), &st) != 0) return failed("inspecting a parent of " + path);
      if (std::find(mask_devices.begin(), mask_devices.end(), st.st_dev) == mask_devices.end()) {
        missing = true;
        return std::nullopt;
      }
      if (!create) {
        missing = true;
        return std::nullopt;
      }
      // Inside an empty mask: make the mount point.
      int made = (last && !directory) ? ::mknodat(dir.get(), name.c_str(), S_IFREG | 0444, 0)
                                      : ::mkdirat(dir.get(), name.c_str(), 0755);
      if (made != 0) return failed("making a mount point for " + path);
      child.reset(::openat(dir.get(), name.c_str(), flags));
    }
    if (!child) return failed("opening " + path);
    if (last) {
      out = std::move(child);
      return std::nullopt;
    }
    dir = std::move(child);
    pos = next + 1;
  }
}

Step Confinement::attach_writable(Writable& w) {
  UniqueFd target;
  bool missing = false;
  // What the run was given is put back wherever it lies, its mount point made
  // in a view or mask that covers it; a readable path stays hidden where a
  // mask (the user's secrets) hides it.
  Step walked = walk_to(w.path, w.directory,
                        !w.skipped_when_missing || shown_in_a_view(w.path) || shown_as_made(w.path), target, missing);
  // The working directory's name is the one a run of the workspace may have
  // changed since it was checked.
  if (w.working_directory && (walked || missing)) {
    return failed("the working directory " + w.path +
                      " was moved, or a link stands at its name, while the run was made; nothing was started",
                  walked ? walked->error_number : ENOENT);
  }
  ZARIM_STEP(walked);
  if (missing && w.skipped_when_missing) return std::nullopt;
  if (missing) return failed("the writable path " + w.path + " vanished", ENOENT);
  if (::move_mount(w.copy.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    return failed("mounting the writable path " + w.path);
  }
  w.attached = true;
  if (w.own_view) {
    struct stat st {};
    if (::fstat(w.copy.get(), &st) != 0) return failed("inspecting the writable path " + w.path);
    mask_devices.push_back(st.st_dev);
  }
  return std::nullopt;
}


Step Confinement::apply_mask(Mask& m) {
  UniqueFd target;
  bool missing = false;
  ZARIM_STEP(walk_to(m.path, m.directory, false, target, missing));
  if (missing) {
    const bool hidden = std::any_of(masks.begin(), masks.end(), [&](const Mask& outer) {
      return outer.applied && outer.directory && &outer != &m && at_or_beneath(m.path, outer.path);
    });
    if (hidden) return std::nullopt;  // already hidden by an outer mask
    // Removed or renamed since it was opened: what it held may be elsewhere
    // now, unmasked.
    return failed("the mask " + m.path + " vanished", ENOENT);
  }
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return failed("inspecting the mask " + m.path);
  // The mount goes over what was opened and inspected, never over what a
  // name leads to now.
  if (S_ISDIR(st.st_mode) != m.directory || st.st_dev != m.dev || st.st_ino != m.ino) {
    return moved_while_made("the mask " + m.path);
  }
  return cover_target(m, std::move(target));
}

// The mount goes over `target`, the very object the mask was made for.
Step Confinement::cover_target(Mask& m, UniqueFd target) {
  UniqueFd fs = new_tmpfs("0755", "64k", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  if (!fs) return failed("making an empty tmpfs for " + m.path);
  struct stat fs_st {};
  if (::fstat(fs.get(), &fs_st) != 0) return failed("inspecting the tmpfs for " + m.path);
  if (m.directory) {
    if (::move_mount(fs.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return failed("covering the mask " + m.path);
    }
    m.mount = std::move(fs);
    mask_devices.push_back(fs_st.st_dev);
  } else {
    // An empty file to put over it: made in the tmpfs, which is attached over
    // the mask's own parent for the moment it takes to copy the file out.
    UniqueFd parent;
    std::string parent_path = m.path.substr(0, std::max<std::size_t>(1, m.path.rfind('/')));
    bool missing = false;
    ZARIM_STEP(walk_to(parent_path, true, false, parent, missing));
    if (missing) return failed("the parent of the mask " + m.path + " vanished", ENOENT);
    UniqueFd empty(::openat(fs.get(), "empty", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444));
    if (!empty) return failed("making an empty file for " + m.path);
    empty.reset();
    if (::move_mount(fs.get(), "", parent.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return failed("staging an empty file for " + m.path);
    }
    UniqueFd file(::open_tree(fs.get(), "empty", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    int copy_error = errno;
    std::string staged = "/proc/self/fd/" + std::to_string(fs.get());
    if (::umount2(staged.c_str(), MNT_DETACH) != 0) return failed("removing the staged file for " + m.path);
    if (!file) return failed("copying an empty file for " + m.path, copy_error);
    if (::move_mount(file.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return failed("covering the mask " + m.path);
    }
    m.mount = std::move(file);
  }
  m.applied = true;
  return std::nullopt;
}

// A view covers the folder, not one name of it, and a mask the thing it
// hides: each is found on its mount (by mount id) while the tree is still
// the caller's, before anything is mounted over it.
Step Confinement::locate_sources() {
  if (!has_views(options)) return std::nullopt;
  const auto locate = [&](const std::string& path, bool view, const ino_t* ino, dev_t dev) -> Step {
    UniqueFd here(open_no_links(path, 0));
    if (!here && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;  // gone: applying it says so
    struct stat st {};
    if (!here || ::fstat(here.get(), &st) != 0) {
      // A mask a view hides at its own name need not be reached there.
      if (ino == nullptr && (errno == ELOOP || errno == EACCES)) return std::nullopt;
      return failed("opening " + path + " in the run's tree");
    }
    if (ino != nullptr && (st.st_dev != dev || st.st_ino != *ino)) {
      return moved_while_made("the mask " + path);
    }
    Located found{path, view, st.st_dev, st.st_ino, 0};
    if (int e = mount_id_of(here.get(), found.mount_id)) return failed("finding the mount of " + path, e);
    located.push_back(std::move(found));
    return std::nullopt;
  };
  // Views first: a mask's place inside a view's is hidden by it.
  for (const auto& m : masks) {
    if (m.view) ZARIM_STEP(locate(m.path, true, &m.ino, m.dev));
  }
  for (std::size_t i = 0; i < writable_views.size(); ++i) {
    ZARIM_STEP(locate(writable_views[i], true, &writable_view_ids[i].second, writable_view_ids[i].first));
  }
  for (const auto& m : masks) {
    if (!m.view) ZARIM_STEP(locate(m.path, false, &m.ino, m.dev));
  }
  for (const auto& hidden : masks_in_views) ZARIM_STEP(locate(hidden, false, nullptr, 0));
  return std::nullopt;
}

// A working directory or given path that a mask lies over (the display's
// socket folder given as a workspace, a folder in the session's runtime
// folder, wherever the mask lies, inside the workspace too) would be entered
// as an empty folder, or show what the mask hides: refused with words
// instead. What holds a mask keeps the mask over its copy.
Step Confinement::refuse_given_paths_in_masks() const {
  if (!has_views(options)) return std::nullopt;
  const std::vector<std::string> copied = copied_paths();
  for (const auto& m : masks) {
    if (!m.view) ZARIM_STEP(refuse_paths_beneath(m.path, copied));
  }
  for (const auto& hidden : masks_in_views) ZARIM_STEP(refuse_paths_beneath(hidden, copied));
  return std::nullopt;
}

Step Confinement::refuse_paths_beneath(const std::string& hidden, const std::vector<std::string>& copied) const {
  // What lies in a folder the caller made beneath it is put back over it.
  if (at_or_beneath(cwd, hidden) && !made_beneath(cwd, hidden)) return failed(hidden_place_refusal(cwd, hidden), EPERM);
  for (const auto& p : copied) {
    if (at_or_beneath(p, hidden) && !made_beneath(p, hidden)) return failed(hidden_given_path_refusal(p, hidden), EPERM);
  }
  return std::nullopt;
}

// Once the view is built (its views, masks and the copies of what the run was
// given, which bring back the mounts inside them): the run's mount table,
// read once, says by mount id, device and root where the tree the run will
// see still shows a viewed folder or a masked thing, or part of one
// (finished_view.h): a bind of /tmp elsewhere, of a folder in it, of / where
// /tmp is no mount of its own, one inside a folder the run is given, an
// overlay layered on it. A path the run is given (or its working directory)
// that is or holds such a place of a view is refused as the folder itself
// is, and so is one at or beneath a place of a mask; every other place is
// covered as the thing itself is, what the run was given beneath it put back
// over the cover. Each place is opened by its name and must be the mount the
// table says shows it there, and the cover goes over that very object: a
// name that a run of another workspace renamed meanwhile refuses the run,
// never skips the place. Nothing but these covers and the copies moved onto
// them is mounted after the table was read.
Step Confinement::cover_what_the_view_still_shows() {
  if (!has_views(options)) return std::nullopt;
  MountTable read;
  std::string bad;
  if (int e = read_mount_table(read, &bad)) {
    if (bad.empty()) return failed("reading the run's mount table", e);
    return failed("reading the run's mount table: its line \"" + bad + "\" is not of the form the kernel writes", e);
  }
  const std::vector<MountEntry>& table = read.entries;
  const MountTree tree(table);
  sources.reserve(located.size());
  for (const auto& l : located) {
    const MountEntry* mount = tree.find(l.mount_id);
    if (mount == nullptr || !at_or_beneath(l.path, mount->mount_point)) {
      return failed("finding the mount of " + l.path + " in the run's mount table", ESTALE);
    }
    sources.push_back({l.path, mount->major, mount->minor, path_in_device(*mount, l.path), l.view});
  }
  follow_layers(table, layers);
  FinishedView view;
  view.table = &table;
  view.tree = &tree;
  view.sources = &sources;
  view.layers = &layers;
  std::vector<std::pair<const Writable*, const MountEntry*>> copies;
  for (const auto& w : writables) {
    if (!w.attached) continue;
    std::uint64_t id = 0;
    if (int e = mount_id_of(w.copy.get(), id)) return failed("finding the mount put back at " + w.path, e);
    const MountEntry* copy = tree.find(id);
    if (copy == nullptr) return failed("finding the mount put back at " + w.path + " in the run's mount table", ESTALE);
    view.put_back.insert(id);
    copies.emplace_back(&w, copy);
  }
  // A copy put back over a mount that was itself a place (a bind of a
  // folder of /tmp given as the workspace) hides it: what the run was given
  // is that place, refused as one.
  for (const auto& [w, copy] : copies) {
    const MountEntry* under = tree.find(copy->parent);
    if (under == nullptr || under->mount_point != copy->mount_point || view.put_back.count(under->id) != 0) continue;
    for (const auto& source : sources) {
      const auto found = place_shown_by(*under, source, tree, sources, layers, false);
      if (!found || found->place != w->path) continue;
      if (source.view) return failed(shared_place_refusal(w->path, {source.path, found->shown, found->place}), EPERM);
      return failed(hidden_given_path_refusal(w->path, found->place), EPERM);
    }
  }
  // Every mount made for the view so far, with what stands on it, is the
  // run's own: never hidden.
  for (const auto& m : masks) {
    if (!m.applied || !m.mount) continue;
    std::uint64_t id = 0;
    if (int e = mount_id_of(m.mount.get(), id)) return failed("finding the mount of the cover of " + m.path, e);
    view.covers.insert(id);
  }
  view.given = copied_paths();
  view.given.push_back(cwd);
  std::deque<HiddenSource> found_through;
  std::vector<HiddenPlace> places;
  places_still_shown(view, found_through, places);
  // The copy of what the run was given in a folder the caller made shows
  // that very folder at its own name, over a mask above it: given, not a
  // place. Whatever else shows the mask, inside the copy too, still is one.
  std::unordered_set<std::uint64_t> made_copies;
  for (const auto& [w, copy] : copies) {
    if (std::any_of(made.begin(), made.end(), [&](const std::string& f) { return at_or_beneath(w->path, f); })) {
      made_copies.insert(copy->id);
    }
  }
  places.erase(std::remove_if(places.begin(), places.end(),
                              [&](const HiddenPlace& p) {
                                return p.source != nullptr && !p.source->view && p.whole && !p.overlay &&
                                       p.place == p.shown && made_copies.count(p.mount->id) != 0 &&
                                       made_beneath(p.place, p.source->path);
                              }),
               places.end());
  // Views' places before masks', each outermost first: a place inside one
  // already covered is hidden with it.
  std::stable_sort(places.begin(), places.end(), [](const HiddenPlace& a, const HiddenPlace& b) {
    const bool a_view = a.source == nullptr || a.source->view;
    const bool b_view = b.source == nullptr || b.source->view;
    return a_view != b_view ? a_view : depth(a.place) < depth(b.place);
  });
  const std::vector<std::string> copied = copied_paths();
  const std::vector<std::string> put_back = put_back_paths();
  for (const auto& found : places) ZARIM_STEP(cover_place(found, tree, copied, put_back));
  return std::nullopt;
}

Step Confinement::cover_place(const HiddenPlace& found, const MountTree& tree, const std::vector<std::string>& copied,
                              const std::vector<std::string>& put_back) {
  const bool view = found.source == nullptr || found.source->view;
  if (found.source != nullptr && at_or_beneath(found.source->hidden_thing(), found.place)) {
    return failed(found.place + " shows " + found.shown + " over " + found.source->hidden_thing() + " itself", ELOOP);
  }
  if (view) {
    // A copy of a folder in an overlay would still be the overlay: a path in
    // one is refused as one that holds it.
    const auto meets = [&](const std::string& p) {
      return at_or_beneath(found.place, p) || (found.overlay && at_or_beneath(p, found.place));
    };
    const SharedPlace shared{found.source != nullptr ? found.source->hidden_thing() : std::string(), found.shown,
                             found.place};
    if (meets(cwd)) return failed(shared_place_refusal(cwd, shared), EPERM);
    for (const auto& p : copied) {
      if (!meets(p)) continue;
      const bool own = std::find(made.begin(), made.end(), p) != made.end();
      return failed(own ? own_folder_place_refusal(p, shared) : shared_place_refusal(p, shared), EPERM);
    }
    if (beneath_a_view(found.place)) return std::nullopt;
  } else {
    ZARIM_STEP(refuse_paths_beneath(found.place, copied));
    if (hidden_by_a_view(found.place, put_back) || beneath_a_secret(found.place)) return std::nullopt;
  }
  // The source as it was opened, for a place within a mount that shows it.
  dev_t dev = found.dev;
  ino_t ino = found.ino;
  for (const auto& l : located) {
    if (dev == 0 && found.source != nullptr && l.path == found.source->path) {
      dev = l.dev;
      ino = l.ino;
    }
  }
  UniqueFd at;
  bool unreachable = false;
  ZARIM_STEP(hold_place(found, dev, ino, at, unreachable));
  if (unreachable) return std::nullopt;
  if (found.whole && found.mount->removed) return cover_removed(found, std::move(at), tree, copied, put_back);
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return failed("inspecting " + found.place);
  Mask m;
  m.path = found.place;
  m.directory = S_ISDIR(st.st_mode);
  m.view = view;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  std::vector<Writable*> beneath;
  for (auto& w : writables) {
    if (w.attached && w.path != found.place && at_or_beneath(w.path, found.place)) beneath.push_back(&w);
  }
  if (m.directory && beneath.empty() && shared_cover) {
    UniqueFd again(::open_tree(shared_cover.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!again || ::move_mount(again.get(), "", at.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return failed("covering " + found.place);
    }
    m.mount = std::move(again);
    m.applied = true;
    m.read_only = true;
  } else {
    ZARIM_STEP(cover_target(m, std::move(at)));
    if (m.directory && beneath.empty()) {
      struct mount_attr read_only {};
      read_only.attr_set = MOUNT_ATTR_RDONLY;
      if (::mount_setattr(m.mount.get(), "", AT_EMPTY_PATH, &read_only, sizeof read_only) != 0) {
        return failed("making the cover of " + found.place + " read-only");
      }
      m.read_only = true;
      shared_cover.reset(::fcntl(m.mount.get(), F_DUPFD_CLOEXEC, 3));
      if (!shared_cover) return failed("holding the cover of " + found.place);
    }
  }
  add_mask(std::move(m));
  // What the run was given beneath the place goes back over the cover, each
  // copy moved whole (with what was put back or masked inside it).
  std::vector<Writable*> moved;
  std::stable_sort(beneath.begin(), beneath.end(),
                   [](const Writable* a, const Writable* b) { return depth(a->path) < depth(b->path); });
  for (Writable* w : beneath) {
    if (std::any_of(moved.begin(), moved.end(), [&](const Writable* o) { return at_or_beneath(w->path, o->path); })) {
      continue;
    }
    UniqueFd target;
    bool missing = false;
    ZARIM_STEP(walk_to(w->path, w->directory, true, target, missing));
    if (missing) return failed("putting " + w->path + " back over " + found.place, ENOENT);
    if (::move_mount(w->copy.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return failed("putting " + w->path + " back over " + found.place);
    }
    moved.push_back(w);
  }
  // Anything else the run was to see there (a link on its program's way)
  // is hidden now: refused rather than started without it.
  for (const auto& p : put_back) {
    if (!at_or_beneath(p, found.place)) continue;
    if (std::any_of(moved.begin(), moved.end(), [&](const Writable* o) { return at_or_beneath(p, o->path); })) {
      continue;
    }
    return failed(p + " lies where " + found.shown + " is shown again (" + found.place +
                      "), which every confined run sees only as an empty folder; nothing was started",
                  EPERM);
  }
  return std::nullopt;
}

// The place must be what the table says stands there: the root of the mount
// that shows it (`whole`), or within that mount the very object hidden
// (`dev`, `ino`). A name that leads elsewhere now was changed while the view
// was made (a run of another workspace exchanging a folder on the way): the
// run is refused rather than the place skipped. A folder on the way that the
// run's user may not search keeps the place out of every run of the user,
// provided it is not the user's own (it could open it) and no folder before
// it is one the user may change (it could have been put on the way).
Step Confinement::hold_place(const HiddenPlace& found, dev_t dev, ino_t ino, UniqueFd& out,
                             bool& unreachable) const {
  unreachable = false;
  const auto moved = [&] { return moved_while_made(found.place + ", where " + found.shown + " is shown again,"); };
  out = open_no_links(found.place, 0);
  if (!out && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return moved();
  if (!out && errno == EACCES) {
    // The same walk a folder at a time, to find the folder that refuses it.
    // The kernel refuses with the user's own rights on the machine; whose a
    // folder is, is asked where owners are still told apart: in the run's
    // user namespace every other owner, root included, reads as the
    // overflow id, which may be the user's own.
    const uid_t user = ::geteuid();
    const auto users_own = [&](int fd, const struct stat& st, bool& own) -> Step {
      uid_t owner = st.st_uid;
      if (owners.started()) {
        if (int e = owners.owner(fd, owner)) return failed("asking who owns a folder on the way to " + found.place, e);
      }
      own = owner == user;
      return std::nullopt;
    };
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    bool own = false;
    if (dir && ::fstat(dir.get(), &st) == 0) {
      ZARIM_STEP(users_own(dir.get(), st, own));
    } else {
      dir.reset();
    }
    // A folder before it the user may change: what follows could have been
    // put on the way. In a folder every user may write to but only owners
    // rename in (/var/tmp), only the user's own entries could.
    bool changeable = false;
    std::size_t pos = 1;
    while (dir && pos < found.place.size()) {
      const std::size_t next = std::min(found.place.find('/', pos), found.place.size());
      const std::string name = found.place.substr(pos, next - pos);
      UniqueFd child(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!child && errno == EACCES) {
        if (changeable || own) break;
        unreachable = true;
        return std::nullopt;
      }
      struct stat child_st {};
      if (!child || ::fstat(child.get(), &child_st) != 0) break;
      bool child_own = false;
      ZARIM_STEP(users_own(child.get(), child_st, child_own));
      const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      changeable = changeable || own || (writable && ((st.st_mode & S_ISVTX) == 0 || child_own));
      dir = std::move(child);
      st = child_st;
      own = child_own;
      pos = next + 1;
    }
    return failed("opening " + found.place + ", where " + found.shown + " is shown again", EACCES);
  }
  if (!out) return failed("opening " + found.place + ", where " + found.shown + " is shown again");
  std::uint64_t mount_id = 0;
  bool root = false;
  if (int e = mount_id_of(out.get(), mount_id, &root)) return failed("finding the mount of " + found.place, e);
  if (mount_id != found.mount->id) return moved();
  if (found.whole) {
    if (!root) return moved();
  } else {
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return failed("inspecting " + found.place);
    // A mount beneath a viewed folder, shown within another mount of its
    // device, is known by its device and root alone.
    const bool device_only = dev == 0 && ino == 0 && found.source != nullptr;
    if (device_only ? st.st_dev != device_number(found.source->major, found.source->minor)
                    : (st.st_dev != dev || st.st_ino != ino)) {
      return moved();
    }
  }
  return std::nullopt;
}

// Nothing can be mounted over a mount whose root's name was removed since it
// was made (a bind of a socket whose name went): the kernel mounts on no
// removed name. Where the run's namespace lets it go (as root), the mount is
// taken out of the run's tree; where the user namespace locked it with the
// rest of the tree, or another mount lies beneath it at its point, the
// folder that holds it is covered as a place instead, what the run was given
// in that folder put back over the cover.
Step Confinement::cover_removed(const HiddenPlace& found, UniqueFd at, const MountTree& tree,
                                const std::vector<std::string>& copied, const std::vector<std::string>& put_back) {
  const MountEntry* under = tree.find(found.mount->parent);
  if (under != nullptr && under != found.mount && under->mount_point != found.place) {
    const std::string held = "/proc/self/fd/" + std::to_string(at.get());
    if (::umount2(held.c_str(), MNT_DETACH) == 0) {
      at.reset();
      // What stands there now is the folder of the mount beneath.
      UniqueFd now(open_no_links(found.place, 0));
      std::uint64_t id = 0;
      if (!now || mount_id_of(now.get(), id) != 0 || id != under->id) {
        return moved_while_made(found.place + ", where " + found.shown + " was shown again,");
      }
      return std::nullopt;
    }
    if (errno != EINVAL && errno != EPERM) return failed("taking " + found.place + " out of the run's tree");
  }
  const std::size_t slash = found.place.rfind('/');
  const std::string holder = found.place.substr(0, std::max<std::size_t>(1, slash));
  if (holder == "/") {
    return failed(found.place + " shows " + found.shown +
                      ", whose name was removed: nothing can be mounted over it, and the folder that holds it is /",
                  EPERM);
  }
  UniqueFd folder(open_no_links(holder, O_DIRECTORY));
  struct stat st {};
  std::uint64_t id = 0;
  bool root = false;
  if (!folder || ::fstat(folder.get(), &st) != 0) return failed("opening " + holder + ", which holds " + found.place);
  if (int e = mount_id_of(folder.get(), id, &root)) return failed("finding the mount of " + holder, e);
  const MountEntry* mount = tree.find(id);
  if (mount == nullptr) return moved_while_made(holder + ", which holds " + found.place + ",");
  HiddenPlace around = found;
  around.place = holder;
  around.mount = mount;
  around.whole = root;
  around.overlay = false;
  around.dev = st.st_dev;
  around.ino = st.st_ino;
  return cover_place(around, tree, copied, put_back);
}

Step Confinement::finish_masks() {
  struct mount_attr read_only {};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  for (auto& m : masks) {
    if (m.applied && !m.read_only &&
        ::mount_setattr(m.mount.get(), "", AT_EMPTY_PATH, &read_only, sizeof read_only) != 0) {
      return failed("making the mask " + m.path + " read-only");
    }
  }
  // Whatever a mask's path shows now must not be what it covered.
  for (const auto& m : masks) {
    struct stat st {};
    if (::lstat(m.path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return failed("checking the mask " + m.path);
    }
    if (st.st_dev == m.dev && st.st_ino == m.ino) return failed("the mask " + m.path + " does not hide it", EPERM);
  }
  return std::nullopt;
}

Step add_landlock_rule(int ruleset, int handle, std::uint64_t rights, const std::string& path) {
  LandlockPathBeneathAttr rule{rights, handle};
  if (::syscall(SYS_landlock_add_rule, ruleset, kLandlockRulePathBeneath, &rule, 0) != 0) {
    return failed("adding the Landlock rule for " + path);
  }
  return std::nullopt;
}

// The system's read-only set and its program loader, as this process sees
// them now (in a PID namespace, its /proc is the run's own by now).
Step add_system_rules(int ruleset, bool own_proc) {
  for (const auto& entry : system_read_paths()) {
    if (entry.own_proc_only && !own_proc) continue;
    UniqueFd handle(::open(entry.path, O_PATH | O_CLOEXEC));
    if (!handle && errno == ENOENT) continue;
    struct stat st {};
    if (!handle || ::fstat(handle.get(), &st) != 0) return failed(std::string("opening ") + entry.path);
    const std::uint64_t rights = S_ISDIR(st.st_mode) ? (kFsReadFile | kFsReadDir) : kFsReadFile;
    ZARIM_STEP(add_landlock_rule(ruleset, handle.get(), rights, entry.path));
  }
  const char* loader = system_program_loader();
  UniqueFd handle(::open(loader, O_PATH | O_CLOEXEC));
  if (!handle && errno == ENOENT) return std::nullopt;  // then only static programs run
  if (!handle) return failed(std::string("opening ") + loader);
  return add_landlock_rule(ruleset, handle.get(), kFsExecute | kFsReadFile, loader);
}

Step landlock(const ConfinedRun& run, const LauncherOptions& options) {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
  if (abi < 1) return failed("Landlock is not available");
  // Without a PID namespace, the scopes are what keeps signals and abstract
  // sockets inside the run.
  if (options.in_place && abi < 6) return failed("Landlock cannot scope signals and abstract sockets here", ENOTSUP);
  std::uint64_t dir_rights = kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeChar | kFsMakeDir |
                             kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  std::uint64_t file_rights = kFsWriteFile;
  if (abi >= 2) dir_rights |= kFsRefer;
  if (abi >= 3) {
    dir_rights |= kFsTruncate;
    file_rights |= kFsTruncate;
  }
  // Handled and granted nowhere: no ioctl on a terminal (or any device) the
  // run opens, whatever session it makes for itself.
  std::uint64_t handled = dir_rights | (abi >= 5 ? kFsIoctlDev : 0);
  if (run.limits_reading) {
    handled |= kFsReadFile | kFsReadDir | kFsExecute;
    // What the run writes it may read back, but never execute.
    dir_rights |= kFsReadFile | kFsReadDir;
    file_rights |= kFsReadFile;
  }
  LandlockRulesetAttr attr{handled, 0, abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return failed("creating the Landlock ruleset");
  for (const auto& w : run.writable) {
    ZARIM_STEP(add_landlock_rule(ruleset.get(), w.handle.get(), w.directory ? dir_rights : file_rights, w.path));
  }
  if (run.limits_reading) {
    for (const auto& r : run.readable) {
      std::uint64_t rights = kFsReadFile | (r.directory ? kFsReadDir : 0) | (r.executable ? kFsExecute : 0);
      ZARIM_STEP(add_landlock_rule(ruleset.get(), r.handle.get(), rights, r.path));
    }
    ZARIM_STEP(add_system_rules(ruleset.get(), options.pid_namespace()));
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return failed("enforcing Landlock");
  return std::nullopt;
}

Step Confinement::run() {
  ZARIM_STEP(read_cwd());
  ZARIM_STEP(hold_made_folders());
  ZARIM_STEP(read_program_chain());
  ZARIM_STEP(open_masks());
  ZARIM_STEP(enter_namespaces());
  ZARIM_STEP(working.reopen());
  ZARIM_STEP(locate_sources());
  ZARIM_STEP(refuse_given_paths_in_masks());
  ZARIM_STEP(open_writables());
  ZARIM_STEP(open_exposed());
  if (options.limits_reading()) ZARIM_STEP(open_limits());

  struct mount_attr read_only {};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) != 0) {
    return failed("making every mount read-only");
  }

  // Outermost first; at one depth the writable copy before the mask, so a
  // mask on the very path of a writable one wins.
  struct Op {
    std::size_t depth;
    int kind;  // 0 writable, 1 mask
    std::size_t index;
  };
  std::vector<Op> ops;
  for (std::size_t i = 0; i < writables.size(); ++i) ops.push_back({depth(writables[i].path), 0, i});
  for (std::size_t i = 0; i < masks.size(); ++i) ops.push_back({depth(masks[i].path), 1, i});
  std::stable_sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.kind < b.kind;
  });
  for (const auto& op : ops) {
    ZARIM_STEP(op.kind == 0 ? attach_writable(writables[op.index]) : apply_mask(masks[op.index]));
  }
  ZARIM_STEP(make_program_links());
  if (Step unmade = cover_what_the_view_still_shows()) {
    // A probe asks whether the launcher can apply its rules on this machine.
    // A view its mounts keep from being made is each run's own failure, told
    // when that run starts; the probe applies the rest and says what it met.
    if (!options.probe) return unmade;
    result.view_failure = std::move(unmade);
  }
  ZARIM_STEP(finish_masks());

  ZARIM_STEP(enter_working_directory());
  bool null_device = false;
  for (auto& w : writables) {
    if (w.read_only) continue;
    null_device = null_device || (!w.directory && w.path == "/dev/null");
    result.writable.push_back({w.path, w.directory, std::move(w.handle)});
  }
  // The null device is writable on a read-only mount: Landlock alone decides,
  // and output thrown away there is everyone's right.
  if (!null_device) {
    UniqueFd handle(open_no_links("/dev/null", 0));
    if (!handle) return failed("opening /dev/null");
    result.writable.push_back({"/dev/null", false, std::move(handle)});
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConfinementFailure> enter_confinement(const LauncherOptions& options, ConfinedRun& out) {
  Confinement c{options, out, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  return c.run();
}

std::optional<ConfinementFailure> mount_own_proc() {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0) {
    return failed("mounting a /proc of the run's own");
  }
  return std::nullopt;
}

std::optional<ConfinementFailure> drop_bounding_set() {
  // Dropping an absent capability succeeds; one past the last fails with
  // EINVAL, which ends the set.
  for (int cap = 0;; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL && cap > 0) break;
    return failed("dropping the capability bounding set");
  }
  return std::nullopt;
}

namespace {

// Ambient, inheritable, permitted and effective sets emptied, and read back.
Step clear_capability_sets() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return failed("clearing ambient capabilities");
  struct __user_cap_header_struct header {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  struct __user_cap_data_struct data[2] {};
  if (::syscall(SYS_capset, &header, data) != 0) return failed("dropping capabilities");
  if (::syscall(SYS_capget, &header, data) != 0) return failed("reading capabilities back");
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return failed("capabilities remain", EPERM);
  }
  return std::nullopt;
}

bool root_in_any_id() {
  uid_t real = 0, effective = 0, saved = 0;
  if (::getresuid(&real, &effective, &saved) != 0) return true;
  const auto filesystem = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  return real == 0 || effective == 0 || saved == 0 || filesystem == 0;
}

// The broker stays in the caller's user namespace, where it must read the
// caller's own processes. There a launcher started by an ordinary user holds
// no CAP_SETPCAP, so it can neither lock the securebits nor empty the
// bounding set; a process that is root in none of its ids, has no_new_privs
// (no execve grants it anything) and cannot become root again once its sets
// are empty needs neither.
Step drop_broker_capabilities() {
  int no_new_privs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
  if (no_new_privs != 1) return failed("checking no_new_privs", no_new_privs < 0 ? errno : EPERM);
  if (root_in_any_id()) return drop_capabilities();
  return clear_capability_sets();
}

}  // namespace

std::optional<ConfinementFailure> drop_capabilities(bool bounding_set_empty) {
  constexpr unsigned long kSecureBits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                        SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                        SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, kSecureBits, 0, 0, 0) != 0) return failed("locking the root securebits");
  if (!bounding_set_empty) ZARIM_STEP(drop_bounding_set());
  return clear_capability_sets();
}

std::optional<ConfinementFailure> restrict_process(const LauncherOptions& options, const ConfinedRun& run) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("setting no_new_privs");
  ZARIM_STEP(landlock(run, options));
  ZARIM_STEP(drop_capabilities(run.bounding_set_empty));
  const bool narrow_surface = options.in_place || options.nested_display_tmp.has_value();
  if (int e = install_filter_program(compiled_syscall_filter(options.no_network, narrow_surface))) {
    return failed("installing the system-call filter", e);
  }
  if (options.in_place) {
    if (int e = install_filter_program(compiled_process_target_filter())) {
      return failed("installing the process-target filter", e);
    }
  }
  return std::nullopt;
}

int limit_program_memory(const LauncherOptions& options) {
  if (!options.memory_limit) return 0;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return errno;
  const rlim_t wanted = static_cast<rlim_t>(*options.memory_limit);
  if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_max = wanted;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_DATA, &limit) == 0 ? 0 : errno;
}

std::optional<ConfinementFailure> start_origin_broker(pid_t process_group, std::optional<int> status_fd) {
  if (status_fd == kOriginBrokerFd) return failed("the status descriptor is the origin broker's", EBADF);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failed("making the origin broker's socket");
  UniqueFd program_end(pair[0]);
  UniqueFd broker_end(pair[1]);
  const pid_t launcher = ::getpid();
  const pid_t broker = ::fork();
  if (broker < 0) return failed("starting the origin broker");
  if (broker == 0) {
    // Ends with the program (the launcher's pid, once executed).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launcher) ::_exit(0);
    // Nothing of the launch but its socket; above all not the status pipe,
    // whose end of file tells the caller that the program runs.
    const int keep = broker_end.get();
    if ((keep > 0 && ::close_range(0, static_cast<unsigned>(keep) - 1, 0) != 0) ||
        ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0) {
      ::_exit(1);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || drop_broker_capabilities()) ::_exit(1);
    serve_origin_broker(keep, process_group);
    ::_exit(0);
  }
  broker_end.reset();
  if (program_end.get() == kOriginBrokerFd) {
    if (::fcntl(kOriginBrokerFd, F_SETFD, 0) != 0) return failed("placing the origin broker's socket");
    program_end.release();
  } else if (::dup2(program_end.get(), kOriginBrokerFd) != kOriginBrokerFd) {
    return failed("placing the origin broker's socket");
  }
  return std::nullopt;
}

#undef ZARIM_STEP

}  // namespace zarim
