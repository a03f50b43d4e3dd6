// git_status, git_diff, git_log and git_inspect show and blame through the
// IPC driver beside plain git (`git status --porcelain=v2`, `git diff`,
// `git log -n 30`, `git show HEAD`, `git blame -L 1,1 HEAD -- FILE`, started
// and read to the end as a terminal would) and beside the commands' own git
// runs in the runner's direct mode (no facts, no
// launcher), on a repository given on the command line:
//   git_ipc_bench --workspace=DIR --launcher=PATH [benchmark flags]
// make_bench_repository.sh builds the large repository; a one-file
// repository shows the fixed cost (facts plus launcher). Compare medians with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true, so
// that a drift of the machine's speed reaches both sides.
// Every command appends to the durable audit, which rewrites the whole audit
// file: --audit-events=N (default 2000, the most it keeps, as in an
// application in use for a while) fills it first; 0 starts from an empty one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "desktop/tools/ipc_driver/testing/bench_arguments.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace {

using zarim::bench::flag_value;

using zarim::bench::request_line;

bool run_direct(const std::string& cwd, const std::vector<std::string>& args) {
  zarim::ContainedProcessRequest request;
  request.program = "/usr/bin/git";
  request.argv = args;
  request.cwd = cwd;
  request.timeout_ms = 20000;
  request.max_output_bytes = 8388608;
  request.git_mode = true;
  request.full_access = true;
  auto ran = zarim::run_contained_process(std::move(request), zarim::ContainedRunContext());
  return ran.ok() && ran->exit_code() == 0;
}

extern "C" char** environ;

// Plain git in `cwd`, its output read to the end and thrown away.
bool run_plain(const std::string& cwd, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> all = {"/usr/bin/git", "-C", cwd};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[65536];
  while (started && ::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  return started && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file of the bench repository's first commit that no later one changes:
// its blame walks the whole history.
const char* kBlamePath = "usr_include/stdio.h";

const char* kLogFormat = "--pretty=format:%H%x1f%h%x1f%an%x1f%ae%x1f%ad%x1f%s%x1e";

// Waits for the store to open, then appends events of the commands' shape
// until the durable audit holds `count`. False when the store never opens or
// an append is not durable.
bool fill_audit(zarim::AppState& state, const std::string& workspace_id, std::size_t count) {
  std::shared_ptr<zarim::ReceiptStore> store;
  for (int i = 0; i < 600 && !store; ++i) {
    auto opened = zarim::ensure_receipt_store(state.receipt_store);
    if (opened.ok()) {
      store = *opened;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!store) return false;
  for (;;) {
    {
      std::lock_guard lock(store->audit_mutex);
      if (store->audit.events.size() >= count) return true;
    }
    auto event = zarim::record_audit_event(
        *state.audit_buffer, state.receipt_store,
        zarim::new_audit_event("git_status", workspace_id, std::nullopt, "success", 40,
                               zarim::Json{{"clean", false}, {"entries", 250}}));
    if (!event.durable) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string workspace = flag_value(argc, argv, "workspace");
  const std::string launcher = flag_value(argc, argv, "launcher");
  const std::string audit_events = flag_value(argc, argv, "audit-events");
  if (workspace.empty() || launcher.empty()) {
    std::fprintf(stderr, "usage: %s --workspace=DIR --launcher=PATH [benchmark flags]\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);

  zarim::testing::TemporaryHome home;
  auto driver = zarim::IpcDriver::create();
  if (!driver.ok()) return 1;
  (*driver)->app().platform->sandbox_launcher = std::make_shared<const zarim::SandboxLauncher>(launcher);
  auto session = zarim::register_workspace_session((*driver)->app().state,
                                                   zarim::testing::open_test_session(workspace));
  if (!session.ok()) return 1;
  const std::string id = session->info.id;
  const std::size_t audit_count = audit_events.empty() ? 2000 : std::strtoul(audit_events.c_str(), nullptr, 10);
  if (audit_count > 0 && !fill_audit((*driver)->app().state, id, audit_count)) {
    std::fprintf(stderr, "the durable audit could not be filled (no session bus or keyring?)\n");
    return 1;
  }
  // A failed run is not a fast one: the exit status says so.
  bool any_failed = false;

  struct Case {
    const char* name;
    std::string line;
  };
  const Case commands[] = {
      {"git_status", request_line("git_status", {{"workspaceId", id}})},
      {"git_diff", request_line("git_diff", {{"workspaceId", id}, {"maxBytes", 8388608}})},
      {"git_log", request_line("git_log", {{"workspaceId", id}})},
      {"git_inspect_show",
       request_line("git_inspect", {{"workspaceId", id}, {"operation", "show"}, {"revision", "HEAD"}})},
      {"git_inspect_blame",
       request_line("git_inspect", {{"workspaceId", id}, {"operation", "blame"}, {"path", kBlamePath},
                                    {"startLine", 1}, {"endLine", 1}})},
  };
  for (const Case& c : commands) {
    // One reply up front: a failing command must not be timed as a fast one.
    auto reply = (*driver)->handle_line(c.line);
    auto parsed = zarim::Json::parse(reply.value_or("{}"));
    if (!parsed.contains("ok")) {
      std::fprintf(stderr, "%s failed: %s\n", c.name, reply.value_or("").substr(0, 500).c_str());
      return 1;
    }
    benchmark::RegisterBenchmark(c.name,
                                 [&driver, &any_failed, line = c.line](benchmark::State& state) {
                                   for (auto _ : state) {
                                     auto reply = (*driver)->handle_line(line);
                                     if (!reply || reply->rfind("{\"ok\"", 0) != 0) {
                                       any_failed = true;
                                       state.SkipWithError("the command failed");
                                     }
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  struct Direct {
    const char* name;
    std::vector<std::vector<std::string>> runs;
  };
  const Direct direct[] = {
      {"direct/status", {{"status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal"}}},
      {"direct/diff", {{"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--name-only", "-z"},
                       {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--unified=3"}}},
      {"direct/log", {{"log", "--max-count=30", "--date=iso-strict", kLogFormat}}},
  };
  const Direct plain[] = {
      {"plain/status", {{"status", "--porcelain=v2"}}},
      {"plain/diff", {{"diff"}}},
      {"plain/log", {{"log", "-n", "30"}}},
      {"plain/show", {{"show", "HEAD"}}},
      {"plain/blame", {{"blame", "-L", "1,1", "HEAD", "--", kBlamePath}}},
  };
  // Each case's git runs, one after the other, by `run` (direct or plain).
  auto register_runs = [&](const Direct& d, bool (*run)(const std::string&, const std::vector<std::string>&)) {
    benchmark::RegisterBenchmark(d.name,
                                 [&workspace, &any_failed, run, runs = d.runs](benchmark::State& state) {
                                   for (auto _ : state) {
                                     for (const auto& args : runs) {
                                       if (!run(workspace, args)) {
                                         any_failed = true;
                                         state.SkipWithError("git failed");
                                       }
                                     }
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  for (const Direct& d : direct) register_runs(d, run_direct);
  for (const Direct& p : plain) register_runs(p, run_plain);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return any_failed ? 1 : 0;
}
