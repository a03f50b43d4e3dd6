/*
 * Answers a call at once when no folders are held; otherwise waits for them first, in a runtime
 * task or, if none can start, on the calling thread.
 */
#include "desktop/src/workspaces/answer_after_release.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "desktop/src/api/runtime.h"

namespace zarim {

namespace {

// Turns an exception thrown by the answer inside the task into a rejection of the call.
void answer_guarded(const std::function<void(Call&)>& answer, Call& call) {
  try {
    answer(call);
  } catch (const std::exception& e) {
    call.resolver.reject(AsyncRuntime::worker_join_failed(std::string("task panicked: ") + e.what()));
  } catch (...) {
    call.resolver.reject(AsyncRuntime::worker_join_failed("task panicked"));
  }
}

}  // namespace

void answer_after_release(Call& call, HeldRoots held, std::function<void(Call&)> answer) {
  if (held.empty()) return answer(call);
  // The caller's Call is emptied here and must not be used afterwards; the task and the fallback
  // below share this one.
  auto waiting = std::make_shared<Call>(std::move(call));
  const std::shared_ptr<AsyncRuntime> runtime = waiting->app.runtime;
  if (runtime && runtime->spawn([waiting, held, answer] {
        held.wait();
        answer_guarded(answer, *waiting);
      })) {
    return;
  }
  // No task can start (the runtime is ending): waited for here.
  held.wait();
  answer(*waiting);
}

}  // namespace zarim
