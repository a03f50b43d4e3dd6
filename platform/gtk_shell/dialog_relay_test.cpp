/*
 * Checks the relay with a hand-driven main thread and scripted dialogs. Typically a worker calls
 * the relay and blocks while the test thread runs or drops the queued job, then the worker's
 * result is compared. The queue's condition variable makes the test wait for the worker's post, so
 * the order is fixed without sleeps. The last case plays the main thread itself.
 */
#include "platform/gtk_shell/dialog_relay.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

namespace zarim {
namespace {

// A main thread driven by the test: jobs wait in a queue until run.
class FakeMainThread : public MainThread {
 public:
  bool post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }
  bool is_current() const override { return current_; }
  // Returns only once done() holds; if the queue runs dry before that, run_one() waits for another
  // post.
  void pump_until(const std::function<bool()>& done) override {
    while (!done()) run_one();
  }

  // Waits for a job, so the test may call it before the worker has posted. The job runs after the
  // lock is released, which lets it post again without deadlock.
  void run_one() {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  void drop_all_when_queued() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !jobs_.empty(); });
    jobs_.clear();  // destroyed unrun
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool current_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

// Native dialogs that either answer at once or keep / drop the completion.
class FakeDialogs : public NativeDialogs {
 public:
  enum class Mode { kAnswer, kDrop, kKeep };
  Mode mode = Mode::kAnswer;
  bool message_answer = true;
  std::optional<std::string> folder_answer;
  std::vector<MessageDialogSpec> shown;
  // Holding the completion keeps its sender alive, so the answer stays open until something else
  // settles it.
  std::function<void(bool)> kept;

  void show_message(const MessageDialogSpec& spec, std::function<void(bool)> done) override {
    shown.push_back(spec);
    if (mode == Mode::kAnswer) done(message_answer);
    if (mode == Mode::kKeep) kept = std::move(done);
    // kDrop: `done` goes out of scope uncalled
  }
  void pick_folder(const FolderPickerSpec&, std::function<void(std::optional<std::string>)> done) override {
    if (mode == Mode::kAnswer) done(folder_answer);
  }
};

MessageDialogSpec spec() { return {"zarim Code - native filesystem approval", "body", MessageDialogKind::kWarning, "Move exact workspace path", "Cancel"}; }

void expect_lost(const Result<bool>& r) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "native_dialog_failed");
  EXPECT_EQ(r.error().message, "receiving on a closed channel");
  EXPECT_FALSE(r.error().details.has_value());
}

// The relay is declared last because it is built from the two members above it.
struct DialogRelayFixture {
  std::shared_ptr<FakeMainThread> main = std::make_shared<FakeMainThread>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  DialogRelay relay{main, dialogs};
};

TEST(DialogRelay, WorkerGetsTheAnswerGivenOnTheMainThread) {
  for (bool answer : {true, false}) {
    DialogRelayFixture f;
    f.dialogs->message_answer = answer;
    auto worker = std::async(std::launch::async, [&] { return f.relay.show_message(spec()); });
    f.main->run_one();
    Result<bool> r = worker.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, answer);
    ASSERT_EQ(f.dialogs->shown.size(), 1u);
    EXPECT_EQ(f.dialogs->shown[0].accept_label, "Move exact workspace path");
  }
}

TEST(DialogRelay, FolderPickerAnswersPathOrCancel) {
  // An empty optional is a successful answer meaning cancel, distinct from a lost one.
  for (std::optional<std::string> answer : {std::optional<std::string>("/home/u/project"), std::optional<std::string>()}) {
    DialogRelayFixture f;
    f.dialogs->folder_answer = answer;
    auto worker = std::async(std::launch::async, [&] { return f.relay.pick_folder({"Выберите папку"}); });
    f.main->run_one();
    auto r = worker.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, answer);
  }
}

TEST(DialogRelay, AnAnswerThatCannotArriveIsAnErrorNotAHang) {
  {  // the dialog went away without calling its completion
    DialogRelayFixture f;
    f.dialogs->mode = FakeDialogs::Mode::kDrop;
    auto worker = std::async(std::launch::async, [&] { return f.relay.show_message(spec()); });
    // The completion dies with the job here, and its sender's destructor marks the answer lost,
    // which wakes the worker.
    f.main->run_one();
    expect_lost(worker.get());
  }
  {  // the job was dropped before the loop ran it
    DialogRelayFixture f;
    auto worker = std::async(std::launch::async, [&] { return f.relay.show_message(spec()); });
    f.main->drop_all_when_queued();
    expect_lost(worker.get());
    EXPECT_TRUE(f.dialogs->shown.empty());
  }
  {  // the loop no longer takes jobs
    DialogRelayFixture f;
    f.main->close();
    // Needs no worker: the refused post settles the answer before the wait begins.
    expect_lost(f.relay.show_message(spec()));
  }
  {  // the loop ended while the dialog was up; later dialogs fail at once
    DialogRelayFixture f;
    f.dialogs->mode = FakeDialogs::Mode::kKeep;
    auto worker = std::async(std::launch::async, [&] { return f.relay.show_message(spec()); });
    f.main->run_one();
    // With current_ false this skips declining, so the kept dialog gives the lost error instead of
    // a cancel.
    f.relay.shut_down();
    expect_lost(worker.get());
    expect_lost(f.relay.show_message(spec()));
    f.dialogs->kept(true);  // a late answer changes nothing
  }
}

TEST(DialogRelay, OnTheMainThreadItselfTheLoopIsPumpedInsteadOfBlocked) {
  DialogRelayFixture f;
  f.main->current_ = true;
  f.dialogs->message_answer = true;
  // The post only queues the job; pump_until() then runs it on this thread, and the fake answers
  // at once, so one job is enough.
  Result<bool> r = f.relay.show_message(spec());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace zarim
