// One durable audit append (what every audited command pays before it
// answers) on a store whose audit already holds `range(0)` events: 2000 is
// the most it keeps, the steady state of an application in use. On
// memory-backed storage (/dev/shm: the work of the process alone) and on the
// disk ($ZARIM_BENCH_DISK_DIR, default /var/tmp: with the two flushes).
// Keychain items are in memory, or with ZARIM_BENCH_KEYCHAIN=session in the
// session's Secret Service, as the application keeps them.
//
//   build/release/desktop/src/receipts/audit_append_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string_view>

#include "desktop/src/receipts/bench/bench_store.h"
#include "desktop/src/receipts/receipt_keychain.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/support_audit.h"

namespace zarim {
namespace {

AuditEvent command_event() {
  return new_audit_event("git_status", std::string("0f6c5b1e-5d43-4c1a-9a59-3d1f0b2c7e11"), std::nullopt,
                         "success", 40, Json{{"clean", false}, {"entries", 250}});
}

void append_one(benchmark::State& state, const std::string& base) {
  const BenchFolder folder(base, "zarim-audit-bench");
  if (folder.path().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  ReceiptStoreDependencies deps;
  deps.keychain = bench_keychain();
  auto opened = open_receipt_store(folder.path(), deps);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  ReceiptStore& store = **opened;
  const auto events = static_cast<std::size_t>(state.range(0));
  while (store.audit.events.size() < events) {
    if (!append_durable_audit_event(store, command_event()).ok()) {
      state.SkipWithError("fill failed");
      break;
    }
  }
  for (auto _ : state) {
    if (!append_durable_audit_event(store, command_event()).ok()) {
      state.SkipWithError("append failed");
      break;
    }
  }
}

void BM_AuditAppendTmpfs(benchmark::State& state) { append_one(state, "/dev/shm"); }
void BM_AuditAppendDisk(benchmark::State& state) { append_one(state, bench_disk_base()); }

BENCHMARK(BM_AuditAppendTmpfs)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditAppendDisk)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zarim

BENCHMARK_MAIN();
