#include "native/zarim-browser-runner/src/run_loop/main_run_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace zarim::runner {
namespace {

TEST(MainRunLoop, AnIdleLoopReturnsAfterTheSlice) {
  pump_main_run_loop();  // nothing to do: the slice's own timer ends the turn
  // The turn's timer is gone: nothing of ours is left pending.
  EXPECT_FALSE(g_main_context_pending(g_main_context_default()));
}

TEST(MainRunLoop, AReadySourceIsDispatchedInOneTurn) {
  int calls = 0;
  const guint id = g_idle_add(
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_REMOVE;
      },
      &calls);
  ASSERT_NE(id, 0u);
  pump_main_run_loop(std::chrono::milliseconds{1000});
  EXPECT_EQ(calls, 1);
}

TEST(MainRunLoop, AWaitIsATurnAtATime) {
  bool flag = false;
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &flag);
  int turns = 0;
  while (!flag && turns < 1000) {
    pump_main_run_loop();
    ++turns;
  }
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace zarim::runner
