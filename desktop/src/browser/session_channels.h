#pragma once
// The two channels between the browser-session registry and a session's
// worker thread: a one-slot channel for one answer (readiness, or the reply to
// one request), and the request queue with its many senders and one receiver.
// Either side learns when the other has gone, so no wait outlives its peer.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarim {

template <class T>
class OneShotReceiver;

// Sends at most one value. Dropped without sending, it tells the receiver
// that no value will come.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  explicit operator bool() const { return shared_ != nullptr; }

  // False when the receiver has gone or a value was already sent.
  bool send(T value) {
    if (!shared_) return false;
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    shared->sender_gone = true;
    if (shared->receiver_gone) {
      shared->cv.notify_all();
      return false;
    }
    shared->value.emplace(std::move(value));
    shared->cv.notify_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };
  explicit OneShotSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void close() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    shared->sender_gone = true;
    shared->cv.notify_all();
  }
  std::shared_ptr<Shared> shared_;
  template <class U>
  friend class OneShotReceiver;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
  }

  // The value; nullopt when `wait` ran out or the sender went without
  // sending. A wait of nullopt has no deadline.
  std::optional<T> receive(std::optional<std::chrono::steady_clock::duration> wait) {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    const auto ready = [&] { return shared_->value.has_value() || shared_->sender_gone; };
    if (wait) {
      shared_->cv.wait_for(lock, *wait, ready);
    } else {
      shared_->cv.wait(lock, ready);
    }
    if (!shared_->value) return std::nullopt;
    std::optional<T> out = std::move(shared_->value);
    shared_->value.reset();
    return out;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
  using Shared = typename OneShotSender<T>::Shared;
  explicit OneShotReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto shared = std::make_shared<typename OneShotSender<T>::Shared>();
  return {OneShotSender<T>(shared), OneShotReceiver<T>(shared)};
}

template <class T>
class QueueReceiver;

// One of the queue's senders; copies are further senders. When the last one
// goes, the receiver sees the queue closed once it is empty.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : shared_(other.shared_) { attach(); }
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      detach();
      shared_ = other.shared_;
      attach();
    }
    return *this;
  }
  QueueSender(QueueSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueSender() { detach(); }

  // False when the receiver has gone.
  bool send(T value) {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver_gone) return false;
    shared_->items.push_back(std::move(value));
    shared_->cv.notify_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };
  explicit QueueSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { attach(); }
  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    if (--shared->senders == 0) shared->cv.notify_all();
  }
  std::shared_ptr<Shared> shared_;
  template <class U>
  friend class QueueReceiver;
};

enum class QueueWait { kItem, kTimedOut, kClosed };

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item within `wait`; kClosed once no sender is left and the
  // queue is empty. Items left when the receiver goes are dropped with it.
  QueueWait receive(std::chrono::steady_clock::duration wait, std::optional<T>& out) {
    out.reset();
    if (!shared_) return QueueWait::kClosed;
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait_for(lock, wait, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    if (!shared_->items.empty()) {
      out.emplace(std::move(shared_->items.front()));
      shared_->items.pop_front();
      return QueueWait::kItem;
    }
    return shared_->senders == 0 ? QueueWait::kClosed : QueueWait::kTimedOut;
  }

  void close() { (void)close_taking(); }

  // Closes the queue (every later send fails) and hands back what was still
  // in it.
  std::deque<T> close_taking() {
    std::deque<T> left;
    if (!shared_) return left;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
      left.swap(shared_->items);
    }
    shared_.reset();
    return left;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  using Shared = typename QueueSender<T>::Shared;
  explicit QueueReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto shared = std::make_shared<typename QueueSender<T>::Shared>();
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace zarim
