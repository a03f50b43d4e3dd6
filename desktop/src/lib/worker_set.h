#pragma once
// Threads that must not outlive the process's orderly exit: run, session and
// terminal workers that hold a child, a runner, a receipt or an audit event.
// Each is joined, never detached while the process can still tear down what
// it uses (OpenSSL, the receipt store, static tables): finish() refuses new
// workers, waits for the running ones within a bound and joins them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarim {

class WorkerSet {
 public:
  WorkerSet();
  // finish() with a short bound: a set owned by a test or a registry never
  // leaves a thread running on freed state unnoticed.
  ~WorkerSet();
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Runs `body` on a new thread named `name` (Linux keeps its first 15
  // bytes). 0 when it started; ECANCELED once finish() has begun (the body is
  // dropped unrun); otherwise the error the thread's creation failed with.
  int start(std::string name, std::function<void()> body);

  // Refuses new workers, waits until every running one has ended or `bound`
  // has passed, and joins those that ended. Those still running are named on
  // standard error and left detached; their names are returned. Idempotent.
  std::vector<std::string> finish(std::chrono::milliseconds bound);

  // Workers started and not yet joined.
  std::size_t running() const;

 private:
  struct Worker {
    std::string name;
    std::thread thread;
    bool ended = false;  // the body has returned
  };
  // Shared with the workers, so one that drops the set's last owner from
  // inside its body still finds its bookkeeping.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::list<Worker> workers;
    bool closed = false;
  };
  // Joins the workers whose body has returned; called under no lock.
  static void reap_ended(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace zarim
