#pragma once
// Directories of a walk read ahead of it on a few threads. The walk stays
// sequential in what it decides and counts: it only finds, on reaching a
// subdirectory, the reading that entering it takes (the no-follow re-open,
// the directory's own ignore files, its entries) already done, or does it
// there and then when no thread has started it. The reads come in the
// order the walk will want them: the subdirectories of the directory the
// walk has just entered first, the first of them first.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/search/ignore_rules.h"
#include "desktop/src/search/wake_signal.h"
#include "desktop/src/workspace_fs/directory_entries.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

// What entering one subdirectory reads. `own_rules` and `entries` are read
// only when the re-open gave a directory.
struct DirectoryRead {
  EntryInspection inspection;
  IgnoreRuleList own_rules;  // the directory's own ignore files
  std::size_t unusable_ignore_files = 0;
  Result<std::vector<DirectoryEntry>> entries = std::vector<DirectoryEntry>();
};

// The reading itself, as the walk does it in place.
DirectoryRead read_subdirectory(int parent_fd, const std::string& name,
                                const std::filesystem::path& root_path,
                                const RelativePath& relative);

// Reading threads beside a walk of `walk_threads` workers: half as many (the
// reads are a small share of the work), at least one.
inline std::size_t prefetch_threads(std::size_t walk_threads) {
  return walk_threads / 2 > 0 ? walk_threads / 2 : 1;
}

class DirectoryPrefetch {
 public:
  struct Ticket;

  // At most this many reads requested and not yet taken; past it the walk
  // reads for itself (each read holds a directory handle).
  static constexpr std::size_t kMaxOutstanding = 48;

  DirectoryPrefetch(std::size_t threads, std::filesystem::path root_path);
  ~DirectoryPrefetch();
  DirectoryPrefetch(const DirectoryPrefetch&) = delete;
  DirectoryPrefetch& operator=(const DirectoryPrefetch&) = delete;

  // Asks for the subdirectory `name` of `parent_fd`; `keep_alive` owns that
  // handle and is held until the read is done. Requests of one call are
  // read first to last, before any earlier request. Null where the bound is
  // reached.
  struct Request {
    std::string name;
    RelativePath relative;  // of the subdirectory
  };
  std::vector<std::shared_ptr<Ticket>> request(std::shared_ptr<const void> keep_alive,
                                               int parent_fd, std::vector<Request> requests);

  // The read of a ticket: waits for a thread that has started it, or reads
  // here when none has.
  DirectoryRead take(const std::shared_ptr<Ticket>& ticket);

 private:
  void run();

  const std::filesystem::path root_path_;
  std::mutex mutex_;
  WakeSignal queued_;
  WakeSignal done_;
  std::vector<std::shared_ptr<Ticket>> stack_;  // the next read at the back
  std::size_t outstanding_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zarim
