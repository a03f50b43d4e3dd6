/*
 * Helper threads read subdirectories ahead of a walk, working from a stack of tickets guarded by
 * one mutex. request_subdirectories() pushes tickets and wakes helpers; run() pops one and reads
 * it unlocked through read_ahead(), which may push tickets for the next level down. take() gives
 * the walk the finished read, or does the read itself if the ticket is still queued. A ticket's
 * state changes only under the mutex and settles which side reads it.
 */
#include "desktop/src/search/directory_prefetch.h"

#include <utility>

#include "desktop/src/lib/exit_fence.h"
#include "desktop/src/search/walk_support.h"

namespace zarim {

struct DirectoryPrefetchTicket {
  enum class State { kQueued, kReading, kDone, kTaken };
  // Goes kQueued, kReading, kDone, kTaken when a helper reads, or straight from kQueued to kTaken
  // when the walk does.
  State state = State::kQueued;
  std::shared_ptr<const void> keep_alive;  // the parent's handle
  // Borrowed: usable only while keep_alive is held.
  int parent_fd = -1;
  std::string name;
  RelativePath relative;
  std::shared_ptr<const IgnoreRuleList> parent_rules;
  std::size_t levels_below = 0;
  std::optional<DirectoryRead> read;
};

DirectoryRead read_subdirectory(int parent_fd, const std::string& name,
                                const std::filesystem::path& root_path,
                                const RelativePath& relative) {
  DirectoryRead read;
  read.inspection = inspect_directory_entry(parent_fd, name, ObjectKind::kDirectory);
  // Entries are then an empty, successful list, so callers must look at inspection.kind first.
  if (read.inspection.kind != EntryInspection::Kind::kDirectory) return read;
  read.entries = enumerate_directory(read.inspection.handle.get());
  read.unusable_ignore_files =
      load_directory_ignore_files(read.own_rules, root_path, read.inspection.handle.get(), relative,
                                  read.entries.ok() ? &*read.entries : nullptr);
  return read;
}

bool walk_enters_listed_directory(const DirectoryEntry& entry, std::string_view relative_path,
                                  const IgnoreRuleList& rules) {
  if (entry.listed_type != ObjectKind::kDirectory) return false;
  EntrySensitivity sensitivity;
  return !sensitivity.is_sensitive(entry.name) && !is_noise_directory(entry.name) &&
         !is_ignored_by_rules(rules, relative_path, true);
}

DirectoryPrefetch::DirectoryPrefetch(std::size_t threads, std::filesystem::path root_path)
    : root_path_(std::move(root_path)) {
  threads_.reserve(threads);
  // A read left behind at the program's end leaves its helpers behind too.
  for (std::size_t i = 0; i < threads; ++i) {
    // The capture is evaluated on the constructing thread. threads_ is the last member, so all
    // that run() uses exists before the first helper starts.
    threads_.emplace_back([this, fence = current_exit_fence()] {
      const ThreadExitFence fenced(fence);
      run();
    });
  }
}

DirectoryPrefetch::~DirectoryPrefetch() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queued_.wake_all();
  // A helper finishes the directory it is reading before it leaves; queued tickets stay unread.
  for (std::thread& thread : threads_) thread.join();
}

std::vector<std::shared_ptr<DirectoryPrefetch::Ticket>> DirectoryPrefetch::request_subdirectories(
    std::shared_ptr<const void> keep_alive, int parent_fd, const RelativePath& parent_relative,
    std::shared_ptr<const IgnoreRuleList> rules, const std::vector<DirectoryEntry>& entries,
    std::size_t levels_below) {
  std::vector<std::shared_ptr<Ticket>> by_entry;
  if (threads_.empty()) return by_entry;
  EntryPathBuilder paths(relative_path_bytes(parent_relative));
  std::vector<std::size_t> indices;
  // Rules are matched before locking, so that this does not hold up helpers or take().
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (walk_enters_listed_directory(entries[i], paths.path_of(entries[i].name), *rules)) {
      indices.push_back(i);
    }
  }
  if (indices.empty()) return by_entry;
  by_entry.resize(entries.size());
  std::size_t made = 0;
  {
    std::lock_guard lock(mutex_);
    // With 45 outstanding and 5 wanted, min(5, 48 - 45) makes 3 tickets, and the last two entries
    // stay null. The inner min keeps the unsigned subtraction from wrapping.
    made = std::min(indices.size(), kMaxOutstanding - std::min(outstanding_, kMaxOutstanding));
    outstanding_ += made;
    // The first request ends on top of the stack.
    for (std::size_t k = made; k-- > 0;) {
      auto ticket = std::make_shared<Ticket>();
      ticket->keep_alive = keep_alive;
      ticket->parent_fd = parent_fd;
      ticket->name = entries[indices[k]].name;
      ticket->relative = parent_relative.join(ticket->name);
      ticket->parent_rules = rules;
      ticket->levels_below = levels_below;
      by_entry[indices[k]] = ticket;
      stack_.push_back(std::move(ticket));
    }
  }
  if (made == 1) queued_.wake_one();
  if (made > 1) queued_.wake_all();
  return by_entry;
}

DirectoryRead DirectoryPrefetch::take(const std::shared_ptr<Ticket>& ticket) {
  std::unique_lock lock(mutex_);
  // Call once per ticket: a second call would lower the count again and wait for a kDone that
  // never comes.
  --outstanding_;
  if (ticket->state == Ticket::State::kQueued) {
    // No thread has it: read here; the stack drops it when it comes up.
    ticket->state = Ticket::State::kTaken;
    lock.unlock();
    DirectoryRead read = read_subdirectory(ticket->parent_fd, ticket->name, root_path_,
                                           ticket->relative);
    // The stack may hold this ticket for long yet; without the reset it would keep the parent's
    // handle open.
    ticket->keep_alive.reset();
    return read;
  }
  // All tickets share done_, so a wake-up may be for another one.
  done_.wait(lock, [&] { return ticket->state == Ticket::State::kDone; });
  ticket->state = Ticket::State::kTaken;
  DirectoryRead read = std::move(*ticket->read);
  ticket->read.reset();
  return read;
}

DirectoryRead DirectoryPrefetch::read_ahead(Ticket& ticket) {
  DirectoryRead read =
      read_subdirectory(ticket.parent_fd, ticket.name, root_path_, ticket.relative);
  if (read.inspection.kind != EntryInspection::Kind::kDirectory) return read;
  read.handle = std::make_shared<UniqueFd>(std::move(read.inspection.handle));
  if (ticket.levels_below == 0 || !read.entries.ok()) return read;
  // The parent's list is shared with other tickets, so it is copied before this directory's rules
  // are added after it.
  auto rules = std::make_shared<IgnoreRuleList>(*ticket.parent_rules);
  rules->insert(rules->end(), read.own_rules.begin(), read.own_rules.end());
  // Must run without mutex_ held, as the call locks it. Zero levels returned above, so the
  // subtraction cannot wrap.
  read.children = request_subdirectories(read.handle, read.handle->get(), ticket.relative,
                                         std::move(rules), *read.entries, ticket.levels_below - 1);
  return read;
}

void DirectoryPrefetch::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return closing_ || !stack_.empty(); });
    if (closing_) return;
    std::shared_ptr<Ticket> ticket = std::move(stack_.back());
    stack_.pop_back();
    if (ticket->state != Ticket::State::kQueued) continue;  // taken by the walk
    ticket->state = Ticket::State::kReading;
    lock.unlock();
    DirectoryRead read = read_ahead(*ticket);
    lock.lock();
    ticket->read = std::move(read);
    // Lets go of the parent's handle now, however late the walk takes the read.
    ticket->keep_alive.reset();
    ticket->state = Ticket::State::kDone;
    done_.wake_all();
  }
}

}  // namespace zarim
