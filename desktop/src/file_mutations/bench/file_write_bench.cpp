// Write-approve-commit of a file in trusted mode through the IPC driver
// (decode, plan and digests, receipt admission, approval, compare-and-swap
// replacement, signed commit, audit), beside the compare-and-swap write alone.
//   file_write_bench [--dir=DIR] [--bytes=N] [--keychain=session] [--iterations=K]
//                    [benchmark flags]
// DIR holds the workspace and the receipt store (default: a directory under
// /tmp); put it on the disk you care about. N is the file size (default 1 MiB).
// Keychain items are in memory, or with --keychain=session in the session's
// Secret Service over one kept connection, as the application keeps them (run
// it inside a session bus of its own with an unlocked gnome-keyring). K fixes
// the number of writes (for timing the whole process beside `cp` + `sync -f`).
// With --keychain=session and --dir, the receipt store is left in DIR, since
// its anchors stay in the keyring: the next run reopens it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/src/fs_mutation/cas_write.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/receipts/receipt_keychain.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "desktop/tools/ipc_driver/testing/bench_arguments.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kDefaultFileBytes = 1 << 20;

using zarim::bench::flag_value;

// Two versions that differ, so every write replaces the other.
std::string version(int n, std::size_t bytes) {
  std::string content(bytes, 'a');
  for (std::size_t i = 0; i < content.size(); i += 64) content[i] = static_cast<char>('0' + (n + i / 64) % 10);
  return content;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = flag_value(argc, argv, "dir");
  const std::string bytes_flag = flag_value(argc, argv, "bytes");
  const std::string keychain = flag_value(argc, argv, "keychain");
  const std::size_t file_bytes = bytes_flag.empty() ? kDefaultFileBytes : std::stoul(bytes_flag);
  const std::string iterations_flag = flag_value(argc, argv, "iterations");
  const long iterations = iterations_flag.empty() ? 0 : std::stol(iterations_flag);
  if (!keychain.empty() && keychain != "session") {
    std::fprintf(stderr, "--keychain takes only \"session\"\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  zarim::testing::TemporaryHome home;
  const bool own_dir = dir.empty();
  if (own_dir) {
    char pattern[] = "/tmp/zarim-write-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
  }
  const fs::path workspace = fs::path(dir) / "workspace";
  const fs::path app_data = fs::path(dir) / "app-data";
  fs::create_directories(workspace);
  fs::create_directories(app_data);

  auto driver = zarim::IpcDriver::create();
  if (!driver.ok()) return 1;
  zarim::ReceiptStoreDependencies deps;
  if (keychain == "session") {
    deps.keychain = std::make_shared<zarim::SecretServiceReceiptKeychain>(
        std::make_shared<zarim::GenericPasswordStore>());
  } else {
    deps.keychain = std::make_shared<zarim::InMemoryReceiptKeychain>();
  }
  auto store = zarim::open_receipt_store(app_data, deps);
  if (!store.ok()) {
    std::fprintf(stderr, "receipt store: %s\n", store.error().message.c_str());
    return 1;
  }
  {
    auto& slot = *(*driver)->app().state.receipt_store;
    std::lock_guard lock(slot.mutex);
    slot.state = *store;
  }
  auto session = zarim::register_workspace_session((*driver)->app().state, zarim::testing::open_test_session(workspace));
  if (!session.ok()) return 1;
  const std::string id = session->info.id;
  const std::string versions[2] = {version(0, file_bytes), version(1, file_bytes)};
  const std::string size_name = file_bytes % 1024 == 0 ? std::to_string(file_bytes / 1024) + "KiB"
                                                       : std::to_string(file_bytes) + "B";
  const std::string digests[2] = {zarim::sha256_hex(versions[0]), zarim::sha256_hex(versions[1])};

  std::ofstream(workspace / "ipc.bin", std::ios::binary) << versions[0];
  std::ofstream(workspace / "direct.bin", std::ios::binary) << versions[0];
  int ipc_turn = 0;
  // A write that failed is a failed run, not a fast one: the exit status says so.
  bool any_failed = false;
  // Operation ids differ from run to run: a kept store remembers them.
  long operation = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() %
                                     1'000'000'000);
  // "trusted" commits without asking; "ask" shows the approval dialog, which
  // the script accepts.
  for (const char* mode : {"trusted", "ask"}) {
    const std::string name = "write_workspace_file/" + size_name + "/" + mode;
    // The two request lines (each version over the other) are made once; an
    // iteration only writes its operation id into a copy, so what is timed is
    // the command, not the making of a megabyte of JSON.
    std::string lines[2];
    std::size_t id_at[2];
    for (int next : {0, 1}) {
      zarim::Json request{{"operationId", "bench-write-0000000000"},
                          {"workspaceId", id},
                          {"path", "ipc.bin"},
                          {"content", versions[next]},
                          {"permissionMode", mode},
                          {"expectedSha256", digests[1 - next]}};
      zarim::Json line{{"cmd", "write_workspace_file"}, {"args", zarim::Json{{"request", std::move(request)}}}};
      lines[next] = zarim::json_dump(line);
      id_at[next] = lines[next].find("bench-write-0000000000") + std::strlen("bench-write-");
    }
    auto* registered = benchmark::RegisterBenchmark(name.c_str(), [&, mode, lines, id_at](benchmark::State& state) {
      for (auto _ : state) {
        const int next = 1 - ipc_turn;
        if (std::string_view(mode) == "ask") (*driver)->handle_line(R"({"script":{"dialogs":["accept"]}})");
        std::string line = lines[next];
        line.replace(id_at[next], 10, std::to_string(1000000000 + ++operation));
        auto reply = (*driver)->handle_line(line);
        if (!reply || reply->rfind("{\"ok\"", 0) != 0) {
          any_failed = true;
          state.SkipWithError(reply ? reply->substr(0, 300).c_str() : "no reply");
          return;
        }
        ipc_turn = next;
      }
      state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes));
    });
    registered->Unit(benchmark::kMillisecond)->UseRealTime();
    if (iterations > 0) registered->Iterations(iterations);
  }

  int direct_turn = 0;
  benchmark::RegisterBenchmark(("compare_and_swap_write/" + size_name).c_str(), [&](benchmark::State& state) {
    for (auto _ : state) {
      const int next = 1 - direct_turn;
      zarim::CasWriteRequest request;
      request.path = "direct.bin";
      request.content = versions[next];
      request.content_sha256 = digests[next];
      request.expected_sha256 = digests[direct_turn];
      request.read_bound = zarim::kMaxCasWriteBytes;
      auto written = zarim::compare_and_swap_write(*session, request);
      if (!written.ok()) {
        any_failed = true;
        state.SkipWithError(written.error().code.c_str());
        return;
      }
      direct_turn = next;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes));
  })->Unit(benchmark::kMillisecond)->UseRealTime();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(own_dir ? fs::path(dir) : workspace, ec);
  // A store whose anchors live in the session's keyring stays beside them,
  // for the next run to reopen.
  if (!own_dir && keychain != "session") fs::remove_all(app_data, ec);
  return any_failed ? 1 : 0;
}
