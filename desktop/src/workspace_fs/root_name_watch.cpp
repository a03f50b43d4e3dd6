#include "desktop/src/workspace_fs/root_name_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

namespace {

// Deeper than any path a workspace lies at.
constexpr int kMaxWatchedFolders = 256;

// What each folder is watched for: its own move (a rename or an exchange of
// its name) or removal. Nothing done inside it is seen.
constexpr std::uint32_t kMoves = IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

RootNameWatch::RootNameWatch(OpenedRoot root) : root_(std::move(root)) {
  notifications_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (notifications_ && root_.handle && *root_.handle) {
    // The folder and each one above it, from the held folder up (never by
    // name), to "/".
    UniqueFd folder(::fcntl(root_.handle->get(), F_DUPFD_CLOEXEC, 3));
    for (int depth = 0; folder && depth < kMaxWatchedFolders; ++depth) {
      const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
      const int watch = ::inotify_add_watch(notifications_.get(), self.c_str(), kMoves);
      // The held folder itself must be watched; one above it that cannot be
      // is left to the looks.
      if (watch < 0 && depth == 0) {
        notifications_.reset();
        break;
      }
      UniqueFd above(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!above || same_object(folder.get(), above.get())) break;  // "/"
      folder = std::move(above);
    }
  }
  named_at_start_ = root_name_leads_to_handle(root_);
}

bool RootNameWatch::held_throughout() const {
  if (!named_at_start_ || moved_.load(std::memory_order_acquire)) return false;
  if (notifications_) {
    // Any event at all: a move, a removal, a watch the kernel dropped (its
    // folder's file system unmounted) or events lost to an overflow. Read
    // once, it is remembered.
    alignas(struct inotify_event) char events[4096];
    ssize_t n;
    do {
      n = ::read(notifications_.get(), events, sizeof events);
    } while (n < 0 && errno == EINTR);
    if (n > 0 || (n < 0 && errno != EAGAIN)) {
      moved_.store(true, std::memory_order_release);
      return false;
    }
  }
  return root_name_leads_to_handle(root_);
}

}  // namespace zarim
