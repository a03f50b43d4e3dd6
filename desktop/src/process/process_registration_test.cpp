/*
 * Tests registrations against a real table but without starting a process: entering, refusing,
 * releasing, stopping and checking the binding, and then the text form of paths. Several tests
 * copy a shared flag out of the handle first, because a release or move empties the handle's cells
 * while the copy still shows what happened to the flag.
 */
#include "desktop/src/process/process_registration.h"

#include <gtest/gtest.h>

#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

// Fills in just the two fields that register_process reads, the id and the active flag.
WorkspaceSession session(const std::string& id) {
  WorkspaceSession s;
  s.info.id = id;
  s.active = std::make_shared<std::atomic<bool>>(true);
  return s;
}

TEST(ProcessRegistration, EntersReleasesAndRefusesATakenRunId) {
  auto table = std::make_shared<ProcessRegistrationTable>();
  auto ws = session("ws-1");
  // The deadline is already due, yet registering succeeds: register_process stores it without
  // comparing it with the clock.
  auto first = register_process(ws, "run-1", table, RegistrationGrant{"grant-1", std::chrono::system_clock::now()});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->mission_grant_id(), "grant-1");
  EXPECT_TRUE(first->grant_deadline().has_value());
  {
    std::lock_guard lock(table->mutex);
    ASSERT_EQ(table->entries.size(), 1u);
    const auto& entry = table->entries.at("run-1");
    EXPECT_EQ(entry->stop_requested, first->cells().stop_requested) << "the same cells";
    EXPECT_EQ(entry->pid->load(), 0);
    EXPECT_TRUE(entry->running->load());
  }

  auto second = register_process(ws, "run-1", table, std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "run_id_in_use");
  EXPECT_EQ(second.error().message, "A pending or active process already uses this runId.");
  EXPECT_FALSE(second.error().details.has_value());
  EXPECT_EQ(table->entries.size(), 1u) << "the refusal changed nothing";

  // A later registration of the same id, released, leaves another run's
  // entry alone: its stop flag is another object.
  auto running = first->cells().running;
  // Taken before the move empties the cells. Holding it also keeps the old flag alive, so a later
  // flag cannot reuse its address and the comparison with the third registration means something.
  auto first_stop = first->cells().stop_requested;
  auto moved = std::move(*first);
  {
    std::lock_guard lock(table->mutex);
    auto other = std::make_shared<ProcessRegistrationEntry>();
    // Puts a foreign entry under the same run id, with a stop flag that the handle does not share.
    table->entries["run-1"] = other;
  }
  moved.release();
  // The handle's own running flag is cleared even though the table's entry is not its own and
  // stays.
  EXPECT_FALSE(running->load());
  EXPECT_EQ(table->entries.size(), 1u);
  {
    std::lock_guard lock(table->mutex);
    table->entries.clear();
  }
  auto third = register_process(ws, "run-1", table, std::nullopt);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->cells().stop_requested, first_stop);
  third->release();
  // The first release dropped the table pointer, so this one returns at once.
  third->release();
  EXPECT_TRUE(table->entries.empty());
}

// A held running flag outlives the registration's release (whose table entry
// still goes, so the runId is free again) and is cleared once, by its hold.
TEST(ProcessRegistration, AHeldRunningFlagIsClearedByItsHoldNotByTheRelease) {
  auto table = std::make_shared<ProcessRegistrationTable>();
  auto ws = session("ws-1");
  auto r = register_process(ws, "run-1", table, std::nullopt);
  ASSERT_TRUE(r.ok());
  auto running = r->cells().running;
  RunningFlagHold hold = r->hold_running_flag();
  RunningFlagHold second = r->hold_running_flag();
  second.clear();
  EXPECT_TRUE(running->load()) << "a second hold holds nothing";

  // The move must carry the mark that the flag is held, or the release below would clear it.
  ProcessRegistration moved = std::move(*r);
  moved.release();
  EXPECT_TRUE(running->load()) << "the release left a held flag set";
  EXPECT_TRUE(table->entries.empty());
  // The returned registration is a temporary, so its entry goes again at the end of this
  // statement.
  EXPECT_TRUE(register_process(ws, "run-1", table, std::nullopt).ok());

  RunningFlagHold kept = std::move(hold);
  hold.clear();
  EXPECT_TRUE(running->load()) << "a moved-from hold holds nothing";
  kept.clear();
  EXPECT_FALSE(running->load());
  // Set again by hand, so that a second clear reaching the flag would show up as false.
  running->store(true);
  kept.clear();
  EXPECT_TRUE(running->load()) << "cleared once";

  // Released before it was held: nothing to hold.
  auto later = register_process(ws, "run-2", table, std::nullopt);
  ASSERT_TRUE(later.ok());
  auto later_running = later->cells().running;
  later->release();
  EXPECT_FALSE(later_running->load());
  later_running->store(true);
  // With the table pointer gone the hold comes back empty, and clearing it leaves the flag at the
  // true set just above.
  later->hold_running_flag().clear();
  EXPECT_TRUE(later_running->load());

  // A hold that goes unasked clears the flag too.
  auto dropped = register_process(ws, "run-3", table, std::nullopt);
  ASSERT_TRUE(dropped.ok());
  auto dropped_running = dropped->cells().running;
  { RunningFlagHold gone = dropped->hold_running_flag(); }
  // The hold's destructor did this at the closing brace, while the registration itself was still
  // live.
  EXPECT_FALSE(dropped_running->load());
}

TEST(ProcessRegistration, AClosedWorkspaceRegistersNothing) {
  auto table = std::make_shared<ProcessRegistrationTable>();
  auto ws = session("ws-1");
  // The flag is turned off after the session was built, and register_process reads it at the time
  // of the call.
  ws.active->store(false);
  auto r = register_process(ws, "run-1", table, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "workspace_not_open");
  EXPECT_EQ(r.error().message, "The workspace is no longer active in this application session.");
  EXPECT_TRUE(table->entries.empty());
}

TEST(ProcessRegistration, BindingAndStopRequests) {
  auto table = std::make_shared<ProcessRegistrationTable>();
  // The session is a temporary; the registration keeps its own copy of the workspace id, so the
  // checks below can still use it.
  auto r = register_process(session("ws-1"), "run-1", table, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(check_registration_binding(*r, "ws-1", "run-1").ok());
  // One pair has the wrong workspace, one the wrong run and one is empty in both; each gives the
  // same error.
  for (auto [ws, run] : {std::pair{"ws-2", "run-1"}, std::pair{"ws-1", "run-2"}, std::pair{"", ""}}) {
    auto b = check_registration_binding(*r, ws, run);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().code, "process_registration_binding_mismatch");
    EXPECT_EQ(b.error().message, "The process registration does not match this exact workspace run.");
  }
  EXPECT_FALSE(request_process_stop(*table, "run-2"));
  // A request for an unknown run id must not touch the flag of the run that is registered.
  EXPECT_FALSE(r->cells().stop_requested->load());
  EXPECT_TRUE(request_process_stop(*table, "run-1"));
  EXPECT_TRUE(r->cells().stop_requested->load());
}

TEST(PortablePathText, JoinsComponents) {
  EXPECT_EQ(portable_path_text(""), ".");
  EXPECT_EQ(portable_path_text("src/app"), "src/app");
  // The single invalid byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, and the
  // rest of the name is kept.
  EXPECT_EQ(portable_path_text("a/\xff.txt"), "a/\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace zarim
