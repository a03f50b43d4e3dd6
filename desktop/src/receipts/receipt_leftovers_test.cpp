// A write killed at any step, then a restart: the receipt whose outcome is in
// doubt says which private names its process left in the target's folder and
// whether the target's own name is empty.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/src/fs_mutation/cas_write.h"
#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/receipts/folders_in_doubt.h"
#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/receipts/testing/store_fixture.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

// Each case works on one receipt store from the base fixture and one workspace tree. Forked
// children do the writes, and the parent reads back what they left.
class ReceiptLeftoversTest : public ReceiptStoreFixture {
 protected:
  // Sorted because directory iteration has no fixed order and the result is compared for equality
  // with the names a receipt lists.
  std::vector<std::string> private_names_in(const std::filesystem::path& dir) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".zarim-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::HostileTree tree_;
};

TEST_F(ReceiptLeftoversTest, RestartAfterAKillAtEveryStepOfAWriteNamesWhatIsLeft) {
  const WorkspaceSession session = testing::open_test_session(tree_.workspace());
  tree_.dir("notes");
  const std::filesystem::path folder = tree_.workspace() / "notes";
  ReceiptStore* store = &reopen();
  // With exchange false, the first exchange call fails with EINVAL, so the write has to finish by
  // its other order of steps.
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "tombstone order");
    int empty_name_kills = 0;
    for (int step = 1;; ++step) {
      SCOPED_TRACE(step);
      // Names from the previous kill are cleared and the old content is put back, so that the
      // write's expected hash matches and any private name found belongs to this child.
      for (const std::string& name : private_names_in(folder)) std::filesystem::remove(folder / name);
      tree_.file("notes/a.txt", "old");
      // Each step needs an id of its own, since the receipt of the step before stays in the store.
      // Step 1 with exchange gives op-restart-x-100001, 19 characters, above the minimum of 16.
      const std::string id = std::string("op-restart-") + (exchange ? "x-" : "t-") + std::to_string(100000 + step);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        NativeOperationRequest request = write_request(id);
        request.private_names = private_name_scope_for(tree_.workspace(), "notes/a.txt");
        const AdmissionOutcome outcome = admit_operation_receipt(*store, request);
        const auto* admitted = std::get_if<AdmissionAdmitted>(&outcome);
        // Status 3 tells a refused receipt from a failed write, which gives 1. _exit skips the
        // destructors and exit handlers the child inherited from the test process.
        if (admitted == nullptr || !approve_operation_receipt(*store, admitted->token).ok()) ::_exit(3);
        FaultInjectingFsOps ops;
        if (!exchange) ops.fail_at(FsCall::kExchange, 1, EINVAL);
        int calls = 0;
        // The kill comes before the counted call runs: step 1 dies with no file call made, step 4
        // after three.
        ops.before_every([&](FsCall) {
          if (++calls == step) ::raise(SIGKILL);
        });
        CasWriteRequest write{"notes/a.txt", "new", sha256_hex("new"), sha256_hex("old"), kMaxCasWriteBytes, false};
        ::_exit(compare_and_swap_write(session, write, ops).ok() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child that was not killed made fewer calls than step, so every kill point has been
      // covered. It must have succeeded, and the store is reopened to take in its receipt before
      // the next order.
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        store = &reopen();
        break;
      }

      // The child's writes are on disk; this process's copy is stale. The
      // look into the folder follows the opening.
      store = &reopen();
      look_into_folders_in_doubt(*store);
      const StoredReceipt& receipt = store->receipts.receipts.at(id);
      EXPECT_EQ(receipt.state, ReceiptState::kAmbiguous);
      ASSERT_TRUE(receipt.private_names.has_value());
      const PrivateNameScope& scope = *receipt.private_names;
      EXPECT_EQ(scope.pid, static_cast<std::uint64_t>(child));
      EXPECT_EQ(scope.found, private_names_in(folder));
      const bool present = std::filesystem::exists(folder / "a.txt");
      EXPECT_EQ(scope.target_present, present);
      // While the target's name is empty, a .zarim-cas- name must be among those left.
      if (!present) {
        ++empty_name_kills;
        EXPECT_TRUE(std::any_of(scope.found->begin(), scope.found->end(),
                                [](const std::string& n) { return n.starts_with(".zarim-cas-"); }));
      }
      EXPECT_EQ(scope.directory, folder.lexically_normal().string());
      EXPECT_EQ(scope.target, "a.txt");
    }
    // Exchange must not leave the target's name empty at any kill point; the other order must do
    // so at least once.
    EXPECT_EQ(empty_name_kills > 0, !exchange);
  }
}

// A receipt that reached its outcome keeps no scope: only open ones do.
TEST_F(ReceiptLeftoversTest, FinishedReceiptsDropTheScope) {
  ReceiptStore& store = reopen();
  NativeOperationRequest request = write_request("op-finished-0000001");
  request.private_names = private_name_scope_for(tree_.workspace(), "a.txt");
  const NativeOperationToken token = admitted(admit_operation_receipt(store, request));
  ASSERT_TRUE(store.receipts.receipts.at(token.operation_id).private_names.has_value());
  // destination_exists counts as a known failure even after execution began, so the receipt ends
  // as failed and not as ambiguous.
  fail_operation_receipt(store, token, new_api_error("destination_exists", "taken"), /*before_execution=*/false);
  EXPECT_FALSE(reopen().receipts.receipts.at(token.operation_id).private_names.has_value());
}

}  // namespace
}  // namespace zarim
