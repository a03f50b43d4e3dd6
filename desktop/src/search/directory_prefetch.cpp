#include "desktop/src/search/directory_prefetch.h"

#include <utility>

namespace zarim {

struct DirectoryPrefetch::Ticket {
  enum class State { kQueued, kReading, kDone, kTaken };
  State state = State::kQueued;
  std::shared_ptr<const void> keep_alive;  // the parent's handle
  int parent_fd = -1;
  std::string name;
  RelativePath relative;
  std::optional<DirectoryRead> read;
};

DirectoryRead read_subdirectory(int parent_fd, const std::string& name,
                                const std::filesystem::path& root_path,
                                const RelativePath& relative) {
  DirectoryRead read;
  read.inspection = inspect_directory_entry(parent_fd, name, ObjectKind::kDirectory);
  if (read.inspection.kind != EntryInspection::Kind::kDirectory) return read;
  read.unusable_ignore_files = load_directory_ignore_files(read.own_rules, root_path,
                                                           read.inspection.handle.get(), relative);
  read.entries = enumerate_directory(read.inspection.handle.get());
  return read;
}

DirectoryPrefetch::DirectoryPrefetch(std::size_t threads, std::filesystem::path root_path)
    : root_path_(std::move(root_path)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

DirectoryPrefetch::~DirectoryPrefetch() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queued_.wake_all();
  for (std::thread& thread : threads_) thread.join();
}

std::vector<std::shared_ptr<DirectoryPrefetch::Ticket>> DirectoryPrefetch::request(
    std::shared_ptr<const void> keep_alive, int parent_fd, std::vector<Request> requests) {
  std::vector<std::shared_ptr<Ticket>> tickets(requests.size());
  if (threads_.empty()) return tickets;
  std::size_t made = 0;
  {
    std::lock_guard lock(mutex_);
    made = std::min(requests.size(), kMaxOutstanding - std::min(outstanding_, kMaxOutstanding));
    outstanding_ += made;
    // The first request ends on top of the stack.
    for (std::size_t i = made; i-- > 0;) {
      auto ticket = std::make_shared<Ticket>();
      ticket->keep_alive = keep_alive;
      ticket->parent_fd = parent_fd;
      ticket->name = std::move(requests[i].name);
      ticket->relative = std::move(requests[i].relative);
      tickets[i] = ticket;
      stack_.push_back(std::move(ticket));
    }
  }
  if (made == 1) queued_.wake_one();
  if (made > 1) queued_.wake_all();
  return tickets;
}

DirectoryRead DirectoryPrefetch::take(const std::shared_ptr<Ticket>& ticket) {
  std::unique_lock lock(mutex_);
  --outstanding_;
  if (ticket->state == Ticket::State::kQueued) {
    // No thread has it: read here; the stack drops it when it comes up.
    ticket->state = Ticket::State::kTaken;
    lock.unlock();
    DirectoryRead read = read_subdirectory(ticket->parent_fd, ticket->name, root_path_,
                                           ticket->relative);
    ticket->keep_alive.reset();
    return read;
  }
  done_.wait(lock, [&] { return ticket->state == Ticket::State::kDone; });
  ticket->state = Ticket::State::kTaken;
  DirectoryRead read = std::move(*ticket->read);
  ticket->read.reset();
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
    DirectoryRead read = read_subdirectory(ticket->parent_fd, ticket->name, root_path_,
                                           ticket->relative);
    lock.lock();
    ticket->read = std::move(read);
    ticket->keep_alive.reset();
    ticket->state = Ticket::State::kDone;
    done_.wake_all();
  }
}

}  // namespace zarim
