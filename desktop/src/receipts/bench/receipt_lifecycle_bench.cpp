// Admit-approve-commit of one receipt, on memory-backed storage (/dev/shm)
// and on the disk ($ZARIM_BENCH_DISK_DIR, default /var/tmp). Reports
// operations per second and the full flushes per committed receipt. Keychain
// items are in memory, or with ZARIM_BENCH_KEYCHAIN=session in the session's
// Secret Service over one kept connection, as the application keeps them.
//
//   build/release/desktop/src/receipts/receipt_lifecycle_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string_view>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/receipts/bench/bench_store.h"
#include "desktop/src/receipts/receipt_keychain.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_store.h"

namespace zarim {
namespace {

void admit_approve_commit(benchmark::State& state, const std::string& base) {
  const BenchFolder folder(base, "zarim-receipt-bench");
  if (folder.path().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  FaultInjectingFsOps fs;  // counts calls; injects nothing
  ReceiptStoreDependencies deps;
  deps.keychain = bench_keychain();
  deps.fs = &fs;
  auto opened = open_receipt_store(folder.path(), deps);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  ReceiptStore& store = **opened;
  FileReceiptResult result;
  result.action = "write_file";
  result.action_sha256 = std::string(64, 'a');
  const int fsyncs_before = fs.count(FsCall::kFsync);
  std::uint64_t n = 0;
  for (auto _ : state) {
    PreparedOperation op = prepare_native_operation_request_for(
        *opened, "ws-bench", std::string(64, 'e'), "op-bench-" + std::to_string(1'000'000'000 + n++),
        OperationClass::kWriteFile, PermissionMode::kTrusted, std::string(64, 'a'), std::nullopt, std::nullopt, {});
    auto outcome = admit_operation_receipt(store, op.request);
    const auto& token = std::get<AdmissionAdmitted>(outcome).token;
    if (!approve_operation_receipt(store, token).ok() || !commit_operation_receipt(store, token, result).ok()) {
      state.SkipWithError("transition failed");
      break;
    }
  }
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["fsyncs_per_commit"] =
      n ? static_cast<double>(fs.count(FsCall::kFsync) - fsyncs_before) / static_cast<double>(n) : 0;
}

void BM_AdmitApproveCommitTmpfs(benchmark::State& state) { admit_approve_commit(state, "/dev/shm"); }
void BM_AdmitApproveCommitDisk(benchmark::State& state) { admit_approve_commit(state, bench_disk_base()); }

BENCHMARK(BM_AdmitApproveCommitTmpfs)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmitApproveCommitDisk)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarim

BENCHMARK_MAIN();
