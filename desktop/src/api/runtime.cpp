#include "desktop/src/api/runtime.h"

#include <chrono>

namespace zarim {

ElasticPool::ElasticPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads), state_(std::make_shared<State>()) {}

ElasticPool::~ElasticPool() { shutdown(); }

std::vector<std::thread> ElasticPool::stop_taking_jobs(std::set<std::thread::id>* left_behind) {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    if (left_behind) {
      // In one step with the stop: a worker idle now takes no job after it.
      state_->abandoned = true;
      *left_behind = state_->busy;
    }
    dropped.swap(state_->queue);
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  dropped.clear();  // outside the lock: dropping a job may break its promise
  return threads;
}

void ElasticPool::shutdown() {
  for (auto& t : stop_taking_jobs()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from one of our own jobs: that worker ends by itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void ElasticPool::abandon() {
  // A worker that runs no job now takes none again: it ends at once and is
  // joined. One whose job may wait in the kernel for ever is left behind; it
  // holds the state.
  std::set<std::thread::id> busy;
  for (auto& t : stop_taking_jobs(&busy)) {
    if (busy.contains(t.get_id()) || t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool ElasticPool::submit(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(job));
  // A worker woken for a job counts as idle until it takes one: each queued
  // job needs an idle worker of its own, or it waits behind a job that may
  // run long (a command held by a mount that never answers, say).
  if (state_->idle < state_->queue.size() && state_->threads.size() < max_threads_) {
    state_->threads.emplace_back([s = state_] { worker_loop(s); });
  } else {
    state_->cv.notify_one();
  }
  return true;
}

std::size_t ElasticPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

void ElasticPool::worker_loop(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mutex);
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping && s->abandoned && s->busy.contains(self)) {
        // Left behind at the program's end, and its job has returned since:
        // it waits for the process's exit, which ends it, rather than end
        // while the exit handlers run.
        s->cv.wait(lock, [] { return false; });
      }
      if (s->stopping) return;
      ++s->idle;
      s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
      --s->idle;
      continue;
    }
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    s->busy.insert(self);
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    // Left behind, it stays counted so: see above.
    if (!s->abandoned) s->busy.erase(self);
  }
}

AsyncRuntime::AsyncRuntime()
    : readers_("zarim-reader", 512), blocking_("zarim-blocking", 512), tasks_("zarim-task", 512) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::give_up_waiting_work() {
  {
    std::lock_guard lock(ending_->mutex);
    ending_->ended = true;
  }
  ending_->changed.notify_all();
}

void AsyncRuntime::shutdown() {
  give_up_waiting_work();
  tasks_.shutdown();
  blocking_.shutdown();
  readers_.abandon();
  readers_fence_->close();
}

bool AsyncRuntime::work_left_behind() const {
  std::lock_guard lock(ending_->mutex);
  return ending_->running > 0;
}

thread_local AsyncRuntime::CurrentWrite AsyncRuntime::current_write_;

AsyncRuntime::StoreStep::StoreStep() : pass_(pass_exit_fence()) {
  const CurrentWrite& write = current_write_;
  if (write.ending == nullptr) return;
  {
    std::lock_guard lock(write.ending->mutex);
    ++write.entry->store_steps;
  }
  write.ending->changed.notify_all();
}

AsyncRuntime::StoreStep::~StoreStep() {
  const CurrentWrite& write = current_write_;
  if (write.ending == nullptr) return;
  {
    std::lock_guard lock(write.ending->mutex);
    if (--write.entry->store_steps == 0) write.entry->unmarked_since = std::chrono::steady_clock::now();
  }
  write.ending->changed.notify_all();
}

void AsyncRuntime::let_writes_finish(std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(ending_->mutex);
  while (!ending_->writes.empty()) {
    // A write in a store step is waited for: it waits on nothing a silent
    // mount holds. Any other, until it has been out of its store steps for
    // `bound`, whatever it does meanwhile.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (const Ending::Write& write : ending_->writes) {
      if (write.store_steps > 0) {
        deadline.reset();
        break;
      }
      deadline = std::max(deadline.value_or(write.unmarked_since + bound), write.unmarked_since + bound);
    }
    if (!deadline) {
      ending_->changed.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() >= *deadline) return;
    ending_->changed.wait_until(lock, *deadline);
  }
}

ApiError AsyncRuntime::panicked(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return worker_join_failed(std::string("task panicked: ") + e.what());
  } catch (...) {
    return worker_join_failed("task panicked");
  }
}

bool AsyncRuntime::spawn(std::function<void()> task) { return tasks_.submit(std::move(task)); }

ApiError AsyncRuntime::worker_join_failed(std::string text) {
  return api_error_from_message("worker_join_failed", std::move(text));
}

}  // namespace zarim
