#pragma once
// The asynchronous runtime: a pool that runs command tasks and separate
// pools for their blocking work, so tasks never hold the threads that start
// other tasks. The pools grow on demand up to a cap and shrink when idle.
// Reads and writes of workspace folders have a pool of their own, which the
// runtime's end leaves behind instead of joining: such work may wait in the
// kernel for as long as a mount that never answers likes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "desktop/src/lib/exit_fence.h"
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

  // Stops accepting jobs and drops queued ones, as shutdown(), and joins the
  // workers that run no job, but leaves running jobs to end by themselves,
  // whenever they do. For the program's end: a worker so left behind never
  // ends once its job has returned (the process's exit ends it), so that no
  // thread-exit handler of a library it used (OpenSSL's per-thread state)
  // runs while the exit handlers tear that library down.
  void abandon();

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
    // Workers running a job now; at abandon(), those left behind.
    std::set<std::thread::id> busy;
    bool abandoned = false;
  };
  // Refuses new jobs, drops the queued ones and hands over the workers;
  // given `left_behind`, marks the pool abandoned and fills it with the
  // workers running a job.
  std::vector<std::thread> stop_taking_jobs(std::set<std::thread::id>* left_behind = nullptr);
  static void worker_loop(std::shared_ptr<State> state);

  std::string name_;
  std::size_t max_threads_;
  std::shared_ptr<State> state_;
};

class AsyncRuntime {
 public:
  AsyncRuntime();
  ~AsyncRuntime();  // shutdown()
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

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
    } catch (...) {
      return panicked(std::current_exception());
    }
  }

  // As run_blocking, for work that only reads a workspace's folder (and
  // touches no child, no receipt store and no secret): on the pool the
  // runtime's end leaves behind. That end does not wait for it: the task
  // waiting gives up at once with "worker_join_failed" ("task was
  // cancelled"), and the work, when the kernel lets it go, ends unseen; from
  // then on its thread stops for good at the first OpenSSL call it would
  // make (ExitFence).
  template <class F>
  auto run_reading(F work) -> std::invoke_result_t<F> {
    bool left_running = false;
    return run_left_behind(std::move(work), /*writes=*/false, left_running);
  }

  // The same, for a write to a workspace's folder, which may wait in the
  // kernel on a mount that never answers at any step that touches the folder
  // (its checks and its approval included): whatever it does with the
  // receipt store or a secret it does in a StoreStep, so that once the
  // runtime has ended it stops for good before it would. Given up at the
  // end, `left_running` says whether the work had begun: its outcome is then
  // unknown here (it may yet take place), and it is not to be recorded as a
  // failure.
  template <class F>
  auto run_writing(F work, bool& left_running) -> std::invoke_result_t<F> {
    return run_left_behind(std::move(work), /*writes=*/true, left_running);
  }

  static ApiError worker_join_failed(std::string text);
  // What a job that threw answers: "task panicked", with the exception's
  // text when it has one.
  static ApiError panicked(std::exception_ptr failure);

  // Every task waiting for a read or a write, now or later, gives it up at
  // once, as at the runtime's end: the first step of that end, taken earlier
  // by an owner that must have every answer now (asked to end, it waits for
  // the answer of the command under way).
  void give_up_waiting_work();

  // Gives up every read and write under way (its task goes on at once),
  // waits for running tasks, then for their blocking work, refuses new work
  // and leaves the readers and writers behind, fenced. The owner calls it
  // before letting go, so that no worker but a fenced one outlives the
  // process's orderly exit (a task may hold the last reference).
  void shutdown();

  // Whether a read or a write is still under way: after shutdown(), one the
  // end left behind, waiting in the kernel.
  bool work_left_behind() const;

  // Held by a write run under run_writing while it works with the receipt
  // store, a secret or OpenSSL and nothing else (never the workspace's folder
  // or its mount): a pass of the thread's exit fence, and the one part of a
  // write the program's end waits for whatever it takes, so that a record is
  // written whole. Everything else a write does may wait on the folder's
  // mount and is given up at the end (let_writes_finish). Outside
  // run_writing, the pass alone.
  class StoreStep {
   public:
    StoreStep();
    ~StoreStep();
    StoreStep(const StoreStep&) = delete;
    StoreStep& operator=(const StoreStep&) = delete;

   private:
    ExitFence::Pass pass_;
  };

  // Until no write is under way, or each is outside its store steps and has
  // been for `bound`: the program's end lets a write a healthy disk completes
  // record its outcome before the fence closes, and leaves one that waits in
  // the kernel behind, whichever step it waits at.
  void let_writes_finish(std::chrono::steady_clock::duration bound) const;

 private:
  struct Ending {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::size_t running = 0;  // reads and writes under way
    // Each write under way: how deep in store steps it is, and since when it
    // has been out of them.
    struct Write {
      int store_steps = 0;
      std::chrono::steady_clock::time_point unmarked_since = std::chrono::steady_clock::now();
    };
    std::list<Write> writes;
  };
  // The write this thread runs, for StoreStep.
  struct CurrentWrite {
    Ending* ending = nullptr;
    std::list<Ending::Write>::iterator entry;
  };
  static thread_local CurrentWrite current_write_;

  template <class F>
  auto run_left_behind(F work, bool writes, bool& left_running) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    struct Slot {
      std::optional<R> value;
      std::exception_ptr failure;
      bool started = false;
      bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    const std::shared_ptr<Ending> ending = ending_;
    bool queued = readers_.submit([slot, ending, writes, fence = readers_fence_, work = std::move(work)]() mutable {
      const ThreadExitFence fenced(fence);
      {
        std::lock_guard lock(ending->mutex);
        // Its task has given it up already: it never begins.
        if (ending->ended) return;
        slot->started = true;
        ++ending->running;
        if (writes) current_write_ = {ending.get(), ending->writes.emplace(ending->writes.end())};
      }
      std::optional<R> value;
      std::exception_ptr failure;
      try {
        value.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(ending->mutex);
        slot->value = std::move(value);
        slot->failure = failure;
        slot->done = true;
        --ending->running;
        if (writes) {
          ending->writes.erase(current_write_.entry);
          current_write_ = {};
        }
      }
      ending->changed.notify_all();
    });
    left_running = false;
    if (!queued) return worker_join_failed("task was cancelled");
    std::unique_lock lock(ending->mutex);
    ending->changed.wait(lock, [&] { return slot->done || ending->ended; });
    if (!slot->done) {
      left_running = slot->started;
      return worker_join_failed("task was cancelled");
    }
    if (slot->failure) return panicked(slot->failure);
    return std::move(*slot->value);
  }

  std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
  std::shared_ptr<ExitFence> readers_fence_ = std::make_shared<ExitFence>();
  // Declared in this order so the task pool stops (and its tasks finish
  // waiting) before the blocking pools go away.
  ElasticPool readers_;
  ElasticPool blocking_;
  ElasticPool tasks_;
};

}  // namespace zarim
