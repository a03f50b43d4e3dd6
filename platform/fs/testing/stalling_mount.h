#pragma once
// Test support: an empty FUSE file system served by a thread of the test (its
// root, an empty folder, can be opened and listed, and files can be created in
// it, which stay empty), which stops answering when asked, as a network or
// FUSE mount whose server hangs. Stalled, the server either goes on taking
// requests and answers none (kTaken: a process whose request it took waits in
// the kernel beyond every signal, SIGKILL included, until the mount is
// released), or answers every request but the writes to a file, which it
// takes and leaves so (kWrites: a disk that still reads but no longer
// writes), or reads no more (kUnread: a waiting process can still be killed,
// its request never reached the server). Resumed, it answers again, the
// requests it took meanwhile first (a write fails: nothing is ever written
// there), and the mount stays. Release ends the connection (every waiting
// request fails) and detaches the mount; nothing is left mounted. Needs the
// right to mount (root); header-only, for tests.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim::testing {

class StallingMount {
 public:
  // Mounts at `where` (made when missing); see unavailable().
  explicit StallingMount(std::filesystem::path where) : where_(std::move(where)) {
    std::error_code ignored;
    std::filesystem::create_directories(where_, ignored);
    device_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device_) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    const std::string options = "fd=" + std::to_string(device_.get()) +
                                ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (!wake_ || ::mount("zarim-stalling", where_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = "mounting FUSE at " + where_.string() + ": " + std::strerror(errno);
      device_.reset();
      return;
    }
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
  }
  ~StallingMount() { release(); }
  StallingMount(const StallingMount&) = delete;
  StallingMount& operator=(const StallingMount&) = delete;

  // Why nothing is mounted (empty when it is).
  const std::string& unavailable() const { return why_; }
  const std::filesystem::path& path() const { return where_; }

  enum class Stall { kTaken, kWrites, kUnread };

  // From now on no request is answered (kWrites: no write).
  void stall(Stall how = Stall::kTaken) {
    state_.store(how == Stall::kTaken ? kTaking : how == Stall::kWrites ? kTakingWrites : kStalled);
    wake();
  }

  // From now on every request is answered again; those taken and left
  // unanswered are answered first (their senders go on; a write fails).
  void resume() {
    state_.store(kResuming);
    wake();
  }

  // How many requests the server has taken and left unanswered.
  std::size_t held() const { return held_.load(); }

  // Every waiting request fails, the mount is detached and its folder
  // removed. Nothing below the mount is looked at.
  void release() {
    if (!mounted_) return;
    mounted_ = false;
    state_.store(kReleased);
    wake();
    if (server_.joinable()) server_.join();
    device_.reset();  // ends the connection: every request taken fails
    ::umount2(where_.c_str(), MNT_DETACH);
    ::rmdir(where_.c_str());
  }

 private:
  enum State { kServing, kTaking, kTakingWrites, kStalled, kResuming, kReleased };
  static constexpr std::uint64_t kRootNode = 1;

  // The root is a folder; every other node, a file this server created.
  static void describe(std::uint64_t node, fuse_attr& attr) {
    attr.ino = node;
    attr.mode = node == kRootNode ? S_IFDIR | 0755 : S_IFREG | 0644;
    attr.nlink = node == kRootNode ? 2 : 1;
  }

  void wake() {
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  void reply(std::uint64_t unique, int error, const void* body, std::size_t size) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{static_cast<std::uint32_t>(out.size()), error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size > 0) std::memcpy(out.data() + sizeof header, body, size);
    (void)!::write(device_.get(), out.data(), out.size());
  }

  void serve() {
    std::vector<char> buffer(1 << 20);
    while (state_.load() != kReleased) {
      int state = state_.load();
      if (state == kResuming) {
        for (const std::vector<char>& request : taken_) answer(request.data(), request.size());
        taken_.clear();
        held_.store(0);
        // Unless asked for something else meanwhile.
        state_.compare_exchange_strong(state, kServing);
        continue;
      }
      const bool reading = state != kStalled;
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {device_.get(), POLLIN, 0}};
      if (::poll(fds, reading ? 2 : 1, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (!reading || !(fds[1].revents & POLLIN)) continue;
      const ssize_t n = ::read(device_.get(), buffer.data(), buffer.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      if (state == kTaking || (state == kTakingWrites && in.opcode == FUSE_WRITE)) {
        // Taken, unanswered: its sender now waits for the release or the
        // resumption.
        if (in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET && in.opcode != FUSE_INTERRUPT) {
          ++held_;
          taken_.emplace_back(buffer.data(), buffer.data() + n);
        }
        continue;
      }
      answer(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  // Answers one request of `n` bytes.
  void answer(const char* request, std::size_t n) {
    fuse_in_header in{};
    std::memcpy(&in, request, sizeof in);
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in asked{};
        std::memcpy(&asked, request + sizeof in, std::min(sizeof asked, n - sizeof in));
        fuse_init_out init{};
        init.major = FUSE_KERNEL_VERSION;
        init.minor = FUSE_KERNEL_MINOR_VERSION;
        init.max_readahead = asked.max_readahead;
        init.max_background = 16;
        init.congestion_threshold = 12;
        init.max_write = 4096;
        reply(in.unique, 0, &init, sizeof init);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out attr{};
        describe(in.nodeid, attr.attr);
        reply(in.unique, 0, &attr, sizeof attr);
        break;
      }
      case FUSE_CREATE: {
        // A new, empty file, never found again by its name.
        struct {
          fuse_entry_out entry;
          fuse_open_out opened;
        } created{};
        created.entry.nodeid = ++last_node_;
        created.entry.generation = 1;
        describe(created.entry.nodeid, created.entry.attr);
        reply(in.unique, 0, &created, sizeof created);
        break;
      }
      case FUSE_OPEN:
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_FSYNC: {
        fuse_open_out opened{};
        reply(in.unique, 0, &opened, in.opcode == FUSE_OPEN ? sizeof opened : 0);
        break;
      }
      case FUSE_LOOKUP:
        reply(in.unique, -ENOENT, nullptr, 0);
        break;
      case FUSE_OPENDIR: {
        // Its root can be opened and listed (it is empty): a folder a
        // workspace can be opened on.
        fuse_open_out opened{};
        reply(in.unique, 0, &opened, sizeof opened);
        break;
      }
      case FUSE_READDIR:
      case FUSE_READDIRPLUS:
        reply(in.unique, 0, nullptr, 0);  // nothing (more) in it
        break;
      case FUSE_RELEASEDIR:
        reply(in.unique, 0, nullptr, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // never answered
      default:
        reply(in.unique, -ENOSYS, nullptr, 0);
    }
  }

  std::filesystem::path where_;
  std::string why_;
  UniqueFd device_;
  UniqueFd wake_;
  bool mounted_ = false;
  std::atomic<int> state_{kServing};
  std::atomic<std::size_t> held_{0};
  std::vector<std::vector<char>> taken_;  // the server thread's
  std::uint64_t last_node_ = kRootNode;
  std::thread server_;
};

}  // namespace zarim::testing
