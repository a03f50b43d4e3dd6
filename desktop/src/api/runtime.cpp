#include "desktop/src/api/runtime.h"

#include <chrono>

namespace zarim {

ElasticPool::ElasticPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

ElasticPool::~ElasticPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: dropping a job may break its promise
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool ElasticPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker_loop(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void ElasticPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

AsyncRuntime::AsyncRuntime() : blocking_("zarim-blocking", 512), tasks_("zarim-task", 512) {}

void AsyncRuntime::spawn(std::function<void()> task) { tasks_.submit(std::move(task)); }

ApiError AsyncRuntime::worker_join_failed(std::string text) {
  return api_error_from_message("worker_join_failed", std::move(text));
}

}  // namespace zarim
