#pragma once
// Jobs worked on a bounded pool of threads, their results handed back on the
// submitting thread strictly in submission order. Jobs travel in batches of
// consecutive jobs (one lock and one wake-up a batch, not a job), each batch
// worked by one worker. The submitter merges as it goes: once two batches a
// thread are outstanding it waits for the oldest (each job may hold its
// directory's handle open, so the bound is also one on open handles). A merge that answers
// "stop" ends the pipeline: later results are dropped unseen, the rest of the
// batch included. With one thread no worker is started and each job is
// worked and merged inside submit(), which is the sequential walk exactly.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zarim {

// The machine's cores for 0, else the request; at least 1, at most 64.
inline std::size_t effective_walk_threads(std::size_t requested) {
  std::size_t n = requested != 0 ? requested : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return n > 64 ? 64 : n;
}

template <class Job, class Output>
class OrderedPipeline {
 public:
  // work(worker index, job) runs on a worker; merge(job, output) on the
  // submitter, in order, and answers whether to stop.
  using Work = std::function<Output(std::size_t, Job&)>;
  using Merge = std::function<bool(Job&, Output&)>;

  // Jobs a batch holds before it is handed to the workers.
  static constexpr std::size_t kBatchJobs = 16;

  OrderedPipeline(std::size_t threads, Work work, Merge merge)
      : work_(std::move(work)), merge_(std::move(merge)), window_(threads * 2) {
    if (threads <= 1) return;
    pending_.reserve(kBatchJobs);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { run(i); });
  }
  ~OrderedPipeline() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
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

  bool stopped() const { return stopped_; }

 private:
  struct Slot {
    std::vector<Job> jobs;
    std::vector<Output> outputs;
    bool done = false;
  };

  void hand_over_pending() {
    {
      std::unique_lock lock(mutex_);
      slots_.push_back(Slot{std::move(pending_), {}, false});
    }
    pending_ = std::vector<Job>();
    pending_.reserve(kBatchJobs);
    work_ready_.notify_one();
  }

  // Merges finished batches from the front; waits for the front while more
  // than `keep` are outstanding.
  bool merge_ready(std::size_t keep) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (slots_.empty()) return true;
      if (!slots_.front().done) {
        if (slots_.size() <= keep) return true;
        front_done_.wait(lock, [this] { return slots_.front().done; });
      }
      Slot slot = std::move(slots_.front());
      slots_.pop_front();
      ++first_sequence_;
      lock.unlock();
      for (std::size_t i = 0; i < slot.jobs.size(); ++i) {
        if (merge_(slot.jobs[i], slot.outputs[i])) {
          lock.lock();
          stopped_ = true;
          closing_ = true;
          stopping_.store(true, std::memory_order_relaxed);
          work_ready_.notify_all();
          return false;
        }
      }
      lock.lock();
    }
  }

  void run(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] {
        return closing_ || next_sequence_ < first_sequence_ + slots_.size();
      });
      if (closing_) return;
      const std::size_t sequence = next_sequence_++;
      // Slots behind the front stay where they are while the front is popped.
      Slot& slot = slots_[sequence - first_sequence_];
      lock.unlock();
      std::vector<Output> outputs;
      outputs.reserve(slot.jobs.size());
      for (Job& job : slot.jobs) {
        // A stop makes the rest of the batch useless: its jobs are never merged.
        if (stopping_.load(std::memory_order_relaxed)) break;
        outputs.push_back(work_(index, job));
      }
      lock.lock();
      slot.outputs = std::move(outputs);
      slot.done = true;
      if (sequence == first_sequence_) front_done_.notify_one();
    }
  }

  Work work_;
  Merge merge_;
  const std::size_t window_;
  std::vector<std::thread> workers_;
  std::vector<Job> pending_;  // submitter's own: the batch being filled
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable front_done_;
  std::deque<Slot> slots_;
  std::size_t first_sequence_ = 0;  // sequence number of slots_.front()
  std::size_t next_sequence_ = 0;   // the next batch a worker takes
  bool closing_ = false;
  std::atomic<bool> stopping_{false};  // closing_, read without the lock
  bool stopped_ = false;  // submitter's own
};

}  // namespace zarim
