/*
 * Checks that a full audit buffer drops its oldest events, that serialized events list their
 * members in a fixed order without the absent ones, and that a cloned state shares its registries
 * with its source.
 */
#include "desktop/src/state/app_state.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(AuditBuffer, KeepsNewest2000) {
  AuditBuffer buffer;
  // Events a0 to a2004 are pushed, five more than the 2000 kept, so a0 to a4 drop out and a5
  // becomes the oldest.
  for (int i = 0; i < 2005; ++i) {
    buffer.push(new_audit_event("a" + std::to_string(i), std::nullopt, std::nullopt, "success", 0, Json::object()));
  }
  auto events = buffer.snapshot();
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events.front().action, "a5");
  EXPECT_EQ(events.back().action, "a2004");
}

TEST(AuditEventJson, OptionalMembersLeftOut) {
  auto e = new_audit_event("close_computer_task", std::nullopt, std::nullopt, "success", 7, Json::object());
  auto j = serialize_audit_event(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks order as well as presence; the two nullopt arguments are why
  // workspaceId and resource are missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "action", "outcome", "durationMs", "details", "durable"}));
  auto with = serialize_audit_event(new_audit_event("a", "w", "r", "error", 1, Json::object()));
  keys.clear();
  for (auto it = with.begin(); it != with.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "action", "workspaceId", "resource", "outcome",
                                            "durationMs", "details", "durable"}));
}

TEST(CloneAppState, SharesEveryRegistry) {
  auto a = make_empty_app_state();
  auto b = clone_app_state(a);
  b.authority_generation->value.fetch_add(1);
  // Raised through the copy and read through the original; 1 also shows that the counter starts at
  // 0.
  EXPECT_EQ(a.authority_generation->value.load(), 1u);
  EXPECT_EQ(a.open_workspaces.get(), b.open_workspaces.get());
  EXPECT_EQ(a.receipt_store.get(), b.receipt_store.get());
}

}  // namespace
}  // namespace zarim
