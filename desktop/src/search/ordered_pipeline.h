#pragma once
// Jobs worked on a bounded pool of threads, their results handed back on the
// submitting thread strictly in submission order. Jobs travel in batches of
// consecutive jobs (one lock and one wake-up a batch, not a job), which the
// workers share out a few jobs at a time. The submitter merges as it goes: once
// kJobsPerThread jobs a thread are outstanding it waits for the oldest batch.
// The bound is wide on purpose: a batch that is slow to finish (a large
// file) holds up every merge behind it, and the other workers keep busy only
// while there are jobs past it to take. Jobs hold no file handle of their
// own; what else they hold (their directory's handle, results waiting for
// the merge) the caller bounds with merge_while(). A merge that answers "stop"
// ends the pipeline: later results are dropped unseen, the rest of the
// batch included. With one thread no worker is started and each job is
// worked and merged inside submit(), which is the sequential walk exactly.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/src/lib/exit_fence.h"
#include "desktop/src/search/wake_signal.h"
#include "desktop/src/search/walk_threads.h"

namespace zarim {

template <class Job, class Output>
class OrderedPipeline {
 public:
  // work(worker index, job) runs on a worker; merge(job, output) on the
  // submitter, in order, and answers whether to stop.
  using Work = std::function<Output(std::size_t, Job&)>;
  using Merge = std::function<bool(Job&, Output&)>;

  // Jobs a batch holds before it is handed to the workers.
  static constexpr std::size_t kBatchJobs = 16;
  // Jobs handed over and not yet merged, per worker, before submit() waits.
  static constexpr std::size_t kJobsPerThread = 1024;

  OrderedPipeline(std::size_t threads, Work work, Merge merge)
      : work_(std::move(work)), merge_(std::move(merge)), window_(threads * kJobsPerThread) {
    if (threads <= 1) return;
    pending_.reserve(kBatchJobs);
    workers_.reserve(threads);
    // A read left behind at the program's end leaves its helpers behind too.
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this, i, fence = current_exit_fence()] {
        const ThreadExitFence fenced(fence);
        run(i);
      });
    }
  }
  ~OrderedPipeline() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.wake_all();
    for (std::thread& worker : workers_) worker.join();
  }
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // Adds a job; false once a merge has stopped the pipeline (the job is
  // dropped).
  bool submit(Job job) {
    if (stopped_) return false;
    if (workers_.empty()) {
      Output output = work_(0, job);
      stopped_ = merge_(job, output);
      return !stopped_;
    }
    pending_.push_back(std::move(job));
    if (pending_.size() < kBatchJobs) return true;
    hand_over_pending();
    return merge_ready(window_);
  }

  // Merges every outstanding job; false when a merge stopped the pipeline.
  bool finish() {
    if (stopped_) return false;
    if (!pending_.empty()) hand_over_pending();
    return merge_ready(0) && !stopped_;
  }

  // Merges outstanding batches, oldest first and waiting for each, while
  // `more()` holds and any are outstanding (it is asked again after each
  // batch, whose jobs are released by then); false when a merge stopped the
  // pipeline.
  template <class More>
  bool merge_while(More more) {
    if (stopped_) return false;
    if (!pending_.empty()) hand_over_pending();
    while (more() && merge_front()) {
    }
    return !stopped_;
  }

  bool stopped() const { return stopped_; }

 private:
  // Jobs a worker claims at a time: a batch is shared out in these, so that
  // a batch of large files is worked by several workers, not held up on one.
  static constexpr std::size_t kClaimJobs = 4;

  struct Slot {
    std::vector<Job> jobs;
    std::vector<Output> outputs;  // one per job, written by the worker that claimed it
    std::size_t claimed = 0;   // jobs handed to workers
    std::size_t finished = 0;  // of those, worked (or dropped after a stop)
    bool done = false;         // every job finished
  };

  void hand_over_pending() {
    outstanding_jobs_ += pending_.size();
    Slot slot;
    slot.outputs.resize(pending_.size());
    slot.jobs = std::move(pending_);
    {
      std::unique_lock lock(mutex_);
      slots_.push_back(std::move(slot));
    }
    pending_ = std::vector<Job>();
    pending_.reserve(kBatchJobs);
    work_ready_.wake_one();
  }

  // Waits for the front batch and merges it; false when none is outstanding
  // or a merge stopped the pipeline.
  bool merge_front() {
    std::unique_lock lock(mutex_);
    if (slots_.empty()) return false;
    front_done_.wait(lock, [this] { return slots_.front().done; });
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    ++first_sequence_;
    outstanding_jobs_ -= slot.jobs.size();
    lock.unlock();
    for (std::size_t i = 0; i < slot.jobs.size(); ++i) {
      if (merge_(slot.jobs[i], slot.outputs[i])) {
        stop();
        return false;
      }
    }
    return true;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    closing_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    work_ready_.wake_all();
  }

  // Merges finished batches from the front; waits for the front while more
  // than `keep` jobs are outstanding.
  bool merge_ready(std::size_t keep) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (slots_.empty()) return true;
        if (!slots_.front().done && outstanding_jobs_ <= keep) return true;
      }
      if (!merge_front()) return !stopped_;
    }
  }

  void run(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] {
        return closing_ || next_sequence_ < first_sequence_ + slots_.size();
      });
      if (closing_) return;
      // The oldest batch with jobs left; it stays where it is (slots behind
      // the front are not moved when the front is popped) and is not popped
      // before the jobs claimed here are finished.
      const std::size_t sequence = next_sequence_;
      Slot& slot = slots_[sequence - first_sequence_];
      const std::size_t begin = slot.claimed;
      const std::size_t end = std::min(slot.jobs.size(), begin + kClaimJobs);
      slot.claimed = end;
      if (end == slot.jobs.size()) ++next_sequence_;
      const bool more = next_sequence_ < first_sequence_ + slots_.size();
      lock.unlock();
      // What is left goes to another worker now, not after this claim.
      if (more) work_ready_.wake_one();
      for (std::size_t i = begin; i < end; ++i) {
        // A stop makes the rest useless: those jobs are never merged.
        if (stopping_.load(std::memory_order_relaxed)) break;
        slot.outputs[i] = work_(index, slot.jobs[i]);
      }
      lock.lock();
      slot.finished += end - begin;
      if (slot.finished == slot.jobs.size()) {
        slot.done = true;
        if (sequence == first_sequence_) front_done_.wake_one();
      }
    }
  }

  Work work_;
  Merge merge_;
  const std::size_t window_;  // outstanding jobs before submit() waits
  std::vector<std::thread> workers_;
  std::vector<Job> pending_;  // submitter's own: the batch being filled
  std::mutex mutex_;
  WakeSignal work_ready_;
  WakeSignal front_done_;
  std::deque<Slot> slots_;
  std::size_t first_sequence_ = 0;  // sequence number of slots_.front()
  std::size_t next_sequence_ = 0;   // the oldest batch with unclaimed jobs
  bool closing_ = false;
  std::atomic<bool> stopping_{false};  // closing_, read without the lock
  bool stopped_ = false;  // submitter's own
  std::size_t outstanding_jobs_ = 0;  // submitter's own: handed over, not merged
};

}  // namespace zarim
