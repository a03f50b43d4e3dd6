// Throughput and start-up of the contained runner next to a plain pipe and a
// plain spawn-and-wait. Run as root from the build tree (the launcher must be
// root's): build/release/desktop/src/process/contained_process_bench
// Sandboxed runs mask what the application's runs mask (its data directory
// stands in as a scratch one); ZARIM_BENCH_LAUNCHER names another launcher
// build to time beside this one.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "desktop/src/process/contained_process.h"
#include "platform/sandbox/sandbox_launcher.h"

// POSIX leaves this declaration to the program. The plain spawns pass it on, so their children get
// this process's environment.
extern char** environ;

namespace zarim {
namespace {

// Two shapes of output: 209,715,200 zero bytes without a single newline, and two million short
// lines that come to 14,888,896 bytes.
const char* const kZeros = "head -c 200M /dev/zero";
const char* const kLines = "seq 1 2000000";

// Called before the timed loop starts, so creating the launcher object and the scratch directory
// does not count towards a run.
ContainedRunContext context() {
  const char* other = std::getenv("ZARIM_BENCH_LAUNCHER");
  auto launcher = std::make_shared<const SandboxLauncher>(
      std::filesystem::path(other != nullptr ? other : ZARIM_SANDBOX_LAUNCHER_PATH));
  auto data = std::filesystem::temp_directory_path() / "zarim-bench-data";
  std::filesystem::create_directories(data);
  return contained_run_context(std::move(launcher), data);
}

void run_runner(benchmark::State& state, const char* script, bool full_access) {
  auto ctx = context();
  for (auto _ : state) {
    // Built again in each iteration, because the request is moved into the runner.
    ContainedProcessRequest r;
    r.program = "/bin/sh";
    r.argv = {"-c", script};
    r.cwd = "/tmp";
    r.timeout_ms = 120000;
    // Both scripts write far more than this cap, so the runs also time how the runner deals with
    // output beyond it.
    r.max_output_bytes = 65536;
    r.full_access = full_access;
    r.live_output = std::make_shared<LiveProcessOutput>();
    auto out = run_contained_process(std::move(r), ctx);
    // An error from the runner marks the benchmark as failed with its message, so a start that
    // failed is not reported as a fast run.
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
  }
}

void run_plain(benchmark::State& state, const char* script) {
  // cat makes the bytes cross a real pipe and be read at the other end. Sent straight to
  // /dev/null, they would cost almost nothing and give no baseline.
  std::string command = std::string(script) + " | cat > /dev/null";
  for (auto _ : state) {
    pid_t pid;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    int status;
    // The shell ends after cat, and cat ends at the end of its input, so this wait covers the
    // whole transfer.
    waitpid(pid, &status, 0);
  }
}

// In these names Seatbelt means full_access is off and Direct means it is on; PlainPipe does not
// use the runner at all.
void BM_ZerosSeatbelt(benchmark::State& s) { run_runner(s, kZeros, false); }
void BM_ZerosDirect(benchmark::State& s) { run_runner(s, kZeros, true); }
void BM_ZerosPlainPipe(benchmark::State& s) { run_plain(s, kZeros); }
void BM_LinesSeatbelt(benchmark::State& s) { run_runner(s, kLines, false); }
void BM_LinesDirect(benchmark::State& s) { run_runner(s, kLines, true); }
void BM_LinesPlainPipe(benchmark::State& s) { run_plain(s, kLines); }

// /bin/true prints nothing and exits at once, so what is timed is nearly all start-up and
// teardown.
void run_true(benchmark::State& state, bool git_mode) {
  auto ctx = context();
  for (auto _ : state) {
    ContainedProcessRequest r;
    r.program = "/bin/true";
    r.cwd = "/tmp";
    r.timeout_ms = 10000;
    r.max_output_bytes = 1024;
    r.git_mode = git_mode;  // as git runs: an empty network namespace too
    auto out = run_contained_process(std::move(r), ctx);
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
  }
}
void BM_TrueSeatbelt(benchmark::State& state) { run_true(state, false); }
void BM_TrueSeatbeltNoNetwork(benchmark::State& state) { run_true(state, true); }
// The same request as in run_true but with full_access on, so the gap between the two is the cost
// of the sandbox.
void BM_TrueDirect(benchmark::State& state) {
  auto ctx = context();
  for (auto _ : state) {
    ContainedProcessRequest r;
    r.program = "/bin/true";
    r.cwd = "/tmp";
    r.timeout_ms = 10000;
    r.max_output_bytes = 1024;
    r.full_access = true;
    auto out = run_contained_process(std::move(r), ctx);
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
  }
}
// The floor for the start-up figures: one spawn and one wait, with neither a shell nor the runner.
void BM_TruePlainSpawn(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid;
    const char* argv[] = {"/bin/true", nullptr};
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ);
    int status;
    waitpid(pid, &status, 0);
  }
}

// Fixed counts replace the library's own search for an iteration count; three passes over the
// zeros already move 600 MiB. The work happens in child processes, so compare wall time rather
// than this process's CPU time.
BENCHMARK(BM_ZerosSeatbelt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZerosDirect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZerosPlainPipe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinesSeatbelt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinesDirect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinesPlainPipe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrueSeatbelt)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TrueSeatbeltNoNetwork)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TrueDirect)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TruePlainSpawn)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace zarim

BENCHMARK_MAIN();
