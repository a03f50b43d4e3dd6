#include "desktop/src/lib/worker_set.h"

#include <errno.h>
#include <pthread.h>

#include <cstdio>
#include <system_error>

namespace zarim {

namespace {
constexpr std::chrono::milliseconds kDestructionBound{2000};
}  // namespace

WorkerSet::WorkerSet() : state_(std::make_shared<State>()) {}

WorkerSet::~WorkerSet() { finish(kDestructionBound); }

void WorkerSet::reap_ended(State& state) {
  std::list<Worker> ended;
  {
    std::lock_guard lock(state.mutex);
    for (auto it = state.workers.begin(); it != state.workers.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), state.workers, it);
      it = next;
    }
  }
  for (auto& w : ended) {
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();  // reaped from its own last step: nothing of it runs on
    } else if (w.thread.joinable()) {
      w.thread.join();  // its body has returned: only the thread's own end is left
    }
  }
}

int WorkerSet::start(std::string name, std::function<void()> body) {
  // Workers that ended since the last start are joined here, so a long session
  // keeps no finished threads around.
  reap_ended(*state_);
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return ECANCELED;
  auto it = state_->workers.emplace(state_->workers.end(), Worker{std::move(name), {}, false});
  try {
    it->thread = std::thread([state = state_, it, body = std::move(body)]() mutable {
      {
        char shortened[16] = {};
        it->name.copy(shortened, sizeof shortened - 1);
        ::pthread_setname_np(::pthread_self(), shortened);
      }
      body();
      body = nullptr;  // what it holds is released before the set is told
      std::lock_guard done(state->mutex);
      it->ended = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    state_->workers.erase(it);
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return 0;
}

std::vector<std::string> WorkerSet::finish(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    const auto all_ended = [this] {
      for (const auto& w : state_->workers) {
        // A worker that drops the set from inside its body is not waited for.
        if (!w.ended && w.thread.get_id() != std::this_thread::get_id()) return false;
      }
      return true;
    };
    state_->cv.wait_for(lock, bound, all_ended);
  }
  reap_ended(*state_);
  std::vector<std::string> left;
  std::lock_guard lock(state_->mutex);
  for (auto& w : state_->workers) {
    if (!w.thread.joinable()) continue;  // left behind by an earlier call
    const bool self = w.thread.get_id() == std::this_thread::get_id();
    w.thread.detach();
    if (self) continue;
    left.push_back(w.name);
    std::fprintf(stderr, "zarim: worker \"%s\" still running %lld ms after exit began; left behind\n",
                 w.name.c_str(), static_cast<long long>(bound.count()));
  }
  return left;
}

std::size_t WorkerSet::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers.size();
}

}  // namespace zarim
