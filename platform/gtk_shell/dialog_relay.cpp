/*
 * Turns a dialog that answers through a callback into a call that blocks until it has a result.
 * The caller registers a shared answer slot, posts a job that starts the dialog, then waits on the
 * slot. The completion fills the slot through a sender; shutdown, a refused post or the sender's
 * destruction marks it lost instead. Whichever outcome comes first stands.
 */
#include "platform/gtk_shell/dialog_relay.h"

namespace zarim {

struct DialogRelay::Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool lost = false;

  void lose() {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      lost = true;
    }
    cv.notify_all();
  }
};

namespace {

template <class T, class P>
struct Answer : P {
  std::optional<T> value;
};

// The writing end of a one-shot answer. Shared by every copy of the
// completion; when the last copy goes away unanswered, the answer is lost.
template <class T, class P>
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<Answer<T, P>> answer) : answer_(std::move(answer)) {}
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  // Runs after a successful send() too, where lose() finds done set and changes nothing.
  ~AnswerSender() { answer_->lose(); }

  void send(T value) {
    {
      std::lock_guard lock(answer_->mutex);
      if (answer_->done) return;
      answer_->value = std::move(value);
      answer_->done = true;
    }
    answer_->cv.notify_all();
  }

 private:
  std::shared_ptr<Answer<T, P>> answer_;
};

}  // namespace

DialogRelay::DialogRelay(std::shared_ptr<MainThread> main_thread, std::shared_ptr<NativeDialogs> dialogs)
    : main_thread_(std::move(main_thread)), dialogs_(std::move(dialogs)) {}

DialogRelay::~DialogRelay() { shut_down(); }

void DialogRelay::shut_down() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Dialogs are declined before the waiting requests are marked lost, so one still open can report
  // a cancel; in the other order its answer would come too late.
  if (main_thread_->is_current()) dialogs_->decline_open();
  std::vector<std::weak_ptr<Pending>> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (auto& weak : pending) {
    if (auto p = weak.lock()) p->lose();
  }
}

template <class T>
Result<T> DialogRelay::relay(std::function<void(std::function<void(T)>)> start) {
  auto answer = std::make_shared<Answer<T, Pending>>();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the registration below: a request either sees closed_ or is
    // in the list shut_down() takes afterwards, so none is missed.
    if (closed_) return dialog_answer_lost_error();
    std::erase_if(pending_, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
    pending_.push_back(answer);
  }
  {
    // The scope must end before the wait: a sender still held here would keep a dropped completion
    // from being noticed, and the wait would not end.
    auto sender = std::make_shared<AnswerSender<T, Pending>>(answer);
    std::function<void(T)> completion = [sender](T value) { sender->send(std::move(value)); };
    // Only the job holds the completion now: dropping the job unrun loses it.
    if (!main_thread_->post([start = std::move(start), completion = std::move(completion)]() mutable {
          start(std::move(completion));
        })) {
      answer->lose();
    }
  }
  // The job needs this very thread, so blocking here would stop the dialog from ever starting.
  if (main_thread_->is_current()) {
    main_thread_->pump_until([&] {
      std::lock_guard lock(answer->mutex);
      return answer->done;
    });
  }
  std::unique_lock lock(answer->mutex);
  answer->cv.wait(lock, [&] { return answer->done; });
  if (answer->lost || !answer->value) return dialog_answer_lost_error();
  return std::move(*answer->value);
}

Result<bool> DialogRelay::show_message(const MessageDialogSpec& spec) {
  auto dialogs = dialogs_;
  return relay<bool>([dialogs, spec](std::function<void(bool)> done) {
    dialogs->show_message(spec, std::move(done));
  });
}

Result<std::optional<std::string>> DialogRelay::pick_folder(const FolderPickerSpec& spec) {
  auto dialogs = dialogs_;
  return relay<std::optional<std::string>>(
      [dialogs, spec](std::function<void(std::optional<std::string>)> done) {
        dialogs->pick_folder(spec, std::move(done));
      });
}

}  // namespace zarim
