#pragma once
// Runs a job on the main thread and waits for its result, from any thread.
// A job that can no longer run (the loop stopped taking jobs, or dropped it
// unrun) gives `lost`, never a hang. On the main thread itself the job runs
// at once.

#include <functional>
#include <future>
#include <memory>

#include "desktop/src/lib/result.h"
#include "platform/gtk_shell/main_thread.h"

namespace zarim {

template <class T>
Result<T> run_on_main_thread(MainThread& main_thread, std::function<Result<T>()> job, const ApiError& lost) {
  if (main_thread.is_current()) return job();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> future = promise->get_future();
  // Dropped unrun, the job takes the only promise with it: the wait below
  // then ends with a broken promise.
  bool queued = main_thread.post([promise = std::move(promise), job = std::move(job)]() mutable {
    promise->set_value(job());
  });
  if (!queued) return lost;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return lost;
  }
}

}  // namespace zarim
