#pragma once
// Directories of a walk read ahead of it on a few threads. The walk stays
// sequential in what it decides and counts: it only finds, on reaching a
// subdirectory, the reading that entering it takes (the no-follow re-open,
// the directory's own ignore files, its entries) already done, or does it
// there and then when no thread has started it. A reading thread that has
// read a directory asks at once for the subdirectories the walk will enter
// below it, so the reads run ahead of the walk by whole levels, not just
// one. The reads come in the order the walk will want them: the
// subdirectories of the directory read last first, the first of them first.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/search/ignore_rules.h"
#include "desktop/src/search/wake_signal.h"
#include "desktop/src/workspace_fs/directory_entries.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

struct DirectoryPrefetchTicket;

// What entering one subdirectory reads. `own_rules` and `entries` are read
// only when the re-open gave a directory.
struct DirectoryRead {
  EntryInspection inspection;  // its handle moves to `handle` on a reading thread
  // The directory's handle when a reading thread read it: shared with the
  // reads of its own subdirectories, which `children` holds by entry index
  // (empty when none were asked for).
  std::shared_ptr<UniqueFd> handle;
  IgnoreRuleList own_rules;  // the directory's own ignore files
  std::size_t unusable_ignore_files = 0;
  Result<std::vector<DirectoryEntry>> entries = std::vector<DirectoryEntry>();
  std::vector<std::shared_ptr<DirectoryPrefetchTicket>> children;
};

// The reading itself, as the walk does it in place.
DirectoryRead read_subdirectory(int parent_fd, const std::string& name,
                                const std::filesystem::path& root_path,
                                const RelativePath& relative);

// Reading threads beside a walk of `walk_threads` workers: as many. A read
// that no thread has started is done by the walk itself, which then hands
// no work to the workers; the readers sleep once they are ahead.
inline std::size_t prefetch_threads(std::size_t walk_threads) {
  return walk_threads > 0 ? walk_threads : 1;
}

// Whether a walk enters the listed subdirectory (before it re-opens it): a
// directory that is neither sensitive, nor a noise directory, nor ignored.
bool walk_enters_listed_directory(const DirectoryEntry& entry, std::string_view relative_path,
                                  const IgnoreRuleList& rules);

class DirectoryPrefetch {
 public:
  using Ticket = DirectoryPrefetchTicket;

  // At most this many reads asked for and not yet taken; past it the walk
  // reads for itself (each read holds a directory handle).
  static constexpr std::size_t kMaxOutstanding = 48;

  DirectoryPrefetch(std::size_t threads, std::filesystem::path root_path);
  ~DirectoryPrefetch();
  DirectoryPrefetch(const DirectoryPrefetch&) = delete;
  DirectoryPrefetch& operator=(const DirectoryPrefetch&) = delete;

  // Asks for every subdirectory among `entries` (of the directory `parent`,
  // at `parent_relative`, whose rule list is `rules`) that the walk will
  // enter; by entry index, null where none was made (not entered, or past
  // the bound). `keep_alive` owns `parent_fd` and is held until the reads
  // are done. `levels_below` is how many levels below the subdirectories
  // the walk may still enter: the reading threads ask for those in turn.
  // Requests of one call are read first to last, before any earlier one.
  std::vector<std::shared_ptr<Ticket>> request_subdirectories(
      std::shared_ptr<const void> keep_alive, int parent_fd, const RelativePath& parent_relative,
      std::shared_ptr<const IgnoreRuleList> rules, const std::vector<DirectoryEntry>& entries,
      std::size_t levels_below);

  // The read of a ticket: waits for a thread that has started it, or reads
  // here when none has.
  DirectoryRead take(const std::shared_ptr<Ticket>& ticket);

 private:
  void run();
  DirectoryRead read_ahead(Ticket& ticket);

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
