/*
 * Checks how a WorkerSet shuts down, with promises as gates that decide when a worker's body may
 * return. The cases are a finish that waits for its workers, one whose bound runs out first, and a
 * worker that destroys the set it runs in.
 */
#include "desktop/src/lib/worker_set.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zarim {
namespace {

using namespace std::chrono_literals;

TEST(WorkerSet, FinishWaitsForEveryRunningWorkerAndRefusesNewOnes) {
  WorkerSet set;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(set.start("zarim-test-worker", [released, &ended] {
      released.wait();
      ended.fetch_add(1);
    }), 0);
  }
  // finish() blocks until the gate opens below, so it needs its own thread. With a bound of an
  // hour, an early return cannot be mistaken for a timeout.
  auto finished = std::async(std::launch::async, [&set] { return set.finish(std::chrono::hours(1)); });
  // Not before the workers end.
  EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(finished.get().empty());
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(set.running(), 0u);

  bool ran = false;
  EXPECT_EQ(set.start("zarim-late", [&ran] { ran = true; }), ECANCELED);
  EXPECT_FALSE(ran);
}

TEST(WorkerSet, AWorkerPastTheBoundIsNamedAndLeftToEnd) {
  // The worker's closure shares the promise, because it is fulfilled after the set has been
  // destroyed.
  auto done = std::make_shared<std::promise<void>>();
  auto done_future = done->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    WorkerSet set;
    ASSERT_EQ(set.start("zarim-stuck", [released, done] {
      released.wait();
      done->set_value();
    }), 0);
    EXPECT_EQ(set.finish(20ms), std::vector<std::string>{"zarim-stuck"});
    EXPECT_TRUE(set.finish(0ms).empty());  // reported once
  }
  release.set_value();
  done_future.wait();  // ends on its own after the set is gone
}

TEST(WorkerSet, AWorkerMayDropTheLastOwnerOfItsSet) {
  auto set = std::make_shared<WorkerSet>();
  std::promise<void> go;
  auto go_future = go.get_future().share();
  std::promise<void> dropped;
  auto dropped_future = dropped.get_future();
  std::shared_ptr<WorkerSet> held = set;
  ASSERT_EQ(set->start("zarim-owner", [go_future, &held, &dropped] {
    go_future.wait();
    held.reset();  // the set's destructor runs on its own worker
    dropped.set_value();
  }), 0);
  // Dropped before the gate opens, so that held is the last owner and the destructor runs on the
  // worker, which must not wait for or join itself.
  set.reset();
  go.set_value();
  EXPECT_EQ(dropped_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace zarim
