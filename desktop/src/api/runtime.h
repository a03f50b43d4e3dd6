#pragma once
// The asynchronous runtime: a pool that runs command tasks and a separate
// pool for their blocking work, so tasks never hold the threads that start
// other tasks. Both pools grow on demand up to a cap and shrink when idle.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

class ElasticPool {
 public:
  ElasticPool(std::string name, std::size_t max_threads);
  ~ElasticPool();  // shutdown()
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues a job; returns false when the pool is shutting down (the job is
  // dropped unrun).
  bool submit(std::function<void()> job);

  // Stops accepting jobs, drops queued ones and waits for running ones to
  // end. Idempotent. Called from one of the pool's own jobs, that worker is
  // left to end by itself.
  void shutdown();

  // Workers waiting for a job now.
  std::size_t idle() const;

 private:
  // Workers hold the state, so a pool whose last owner is one of its own jobs
  // can be destroyed from inside that job.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void worker_loop(std::shared_ptr<State> state);

  std::string name_;
  std::size_t max_threads_;
  std::shared_ptr<State> state_;
};

class AsyncRuntime {
 public:
  AsyncRuntime();

  // Starts a detached task; false when the runtime is ending (the task is
  // dropped unrun).
  bool spawn(std::function<void()> task);

  // Runs `work` (returning Result<T>) on the blocking pool and waits for it.
  // A worker that ends by an exception or is dropped unrun gives
  // "worker_join_failed" with the failure's text.
  template <class F>
  auto run_blocking(F work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool queued = blocking_.submit([promise, work = std::move(work)]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!queued) return worker_join_failed("task was cancelled");
    try {
      return future.get();
    } catch (const std::future_error&) {
      return worker_join_failed("task was cancelled");
    } catch (const std::exception& e) {
      return worker_join_failed(std::string("task panicked: ") + e.what());
    } catch (...) {
      return worker_join_failed("task panicked");
    }
  }

  static ApiError worker_join_failed(std::string text);

  // Waits for running tasks, then for their blocking work, and refuses new
  // work. The owner calls it before letting go, so that no worker outlives
  // the process's orderly exit (a task may hold the last reference).
  void shutdown();

 private:
  // Declared in this order so the task pool stops (and its tasks finish
  // waiting) before the blocking pool goes away.
  ElasticPool blocking_;
  ElasticPool tasks_;
};

}  // namespace zarim
