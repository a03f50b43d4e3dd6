// refresh_project_index (cold: force, nothing reused; warm: everything
// reused), the first project_index_status of a process (the file loaded into
// an empty cache) and search_project_index of each kind, through the IPC
// driver on a workspace given on the command line:
//   project_index_bench --workspace=DIR [--query=TEXT] [--reference=NAME]
//       [--symbol=TEXT] [--index-copy=PATH] [benchmark flags]
// --index-copy writes the index file there once built (the comparison
// script loads it with Python). A temporary HOME holds the application state.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "desktop/src/lib/json.h"
#include "desktop/src/project_index/index_store.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "desktop/tools/ipc_driver/testing/bench_arguments.h"

namespace {

// Takes one flag out of the argument list and returns its value, or the fallback when it is
// absent. With the arguments bench, --query=x and --benchmark_filter=a, asking for query returns
// x, moves the filter to position 1 and lowers argc from 3 to 2. The prefix includes the equals
// sign, so a bare --query does not match, and only the first occurrence is removed.
std::string flag_value(int& argc, char** argv, const char* name, std::string fallback = {}) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      std::string value = argv[i] + prefix.size();
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return value;
    }
  }
  return fallback;
}

using zarim::bench::request_line;

}  // namespace

int main(int argc, char** argv) {
  // The program's own flags are taken out first, so benchmark::Initialize is left with the
  // remaining arguments.
  const std::string workspace = flag_value(argc, argv, "workspace");
  const std::string query = flag_value(argc, argv, "query", "glBindBuffer");
  const std::string reference = flag_value(argc, argv, "reference", "glBindBuffer");
  const std::string symbol = flag_value(argc, argv, "symbol", "display");
  const std::string index_copy = flag_value(argc, argv, "index-copy");
  if (workspace.empty()) {
    std::fprintf(stderr, "usage: %s --workspace=DIR [--query=TEXT] [benchmark flags]\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);

  // Declared before the driver, so it is set up first and destroyed last: the application state
  // keeps its folder for as long as the driver lives.
  zarim::testing::TemporaryHome home;
  auto created = zarim::IpcDriver::create();
  if (!created.ok()) {
    std::fprintf(stderr, "set-up failed: %s\n",
                 zarim::json_dump(zarim::api_error_to_json(created.error())).c_str());
    return 1;
  }
  auto& driver = *created;
  // The workspace is registered directly in the driver's state rather than through a request; the
  // id it receives goes into each request line below.
  auto session = zarim::register_workspace_session(driver->app().state,
                                                   zarim::testing::open_test_session(workspace));
  if (!session.ok()) return 1;
  const std::string id = session->info.id;
  zarim::ProjectIndexCache& cache = *driver->app().state.project_index_cache;

  // Sends one request outside any timing and prints its outcome to stderr. A missing reply is
  // treated as an empty object, so it fails like a reply without an "ok" member, and the caller
  // ends the program.
  auto run = [&](const std::string& line) -> bool {
    auto reply = driver->handle_line(line);
    auto parsed = zarim::Json::parse(reply.value_or("{}"));
    if (!parsed.contains("ok")) {
      std::fprintf(stderr, "failed: %s\n", reply.value_or("").substr(0, 500).c_str());
      return false;
    }
    const zarim::Json& data = parsed["ok"]["data"];
    // A search can return up to 500 matches, so only their number is printed; other replies are
    // printed whole.
    if (data.contains("matches")) {
      std::fprintf(stderr, "  matches %zu filesScanned %s truncated %s\n", data["matches"].size(),
                   zarim::json_dump(data["filesScanned"]).c_str(),
                   zarim::json_dump(data["truncated"]).c_str());
    } else {
      std::fprintf(stderr, "  %s\n", zarim::json_dump(data).c_str());
    }
    return true;
  };

  const std::string cold = request_line("refresh_project_index", {{"workspaceId", id}, {"force", true}});
  const std::string warm = request_line("refresh_project_index", {{"workspaceId", id}});
  const std::string status = request_line("project_index_status", {{"workspaceId", id}});
  // Builds the index before anything else needs it: the copy below reads its file, and the warm
  // refresh has something to reuse.
  if (!run(cold)) return 1;
  if (!index_copy.empty()) {
    const auto file = zarim::project_index_file_name(
        *driver->app().state.project_index_root,
        zarim::workspace_root_digest(session->info.root));
    std::filesystem::copy_file(file, index_copy,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Registers a benchmark without running it. The line is captured by value because the parameter
  // is gone by the time RunSpecifiedBenchmarks calls the lambda; driver and cache are captured by
  // reference and live until main returns. Real time is used, so waiting counts as well as
  // computing.
  auto timed = [&](const char* name, std::string line, bool clear_cache) {
    benchmark::RegisterBenchmark(name,
                                 [&driver, &cache, line, clear_cache](benchmark::State& state) {
                                   for (auto _ : state) {
                                     // Emptying the cache before each iteration makes every one a
                                     // first load, and the pause keeps that work out of the
                                     // result. The lock ends with this block, before handle_line
                                     // runs, so a request that takes the same mutex does not wait
                                     // on it.
                                     if (clear_cache) {
                                       state.PauseTiming();
                                       std::lock_guard lock(cache.mutex);
                                       cache.entries.clear();
                                       state.ResumeTiming();
                                     }
                                     auto out = driver->handle_line(line);
                                     benchmark::DoNotOptimize(out);
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  timed("refresh/cold", cold, false);
  timed("refresh/warm", warm, false);
  timed("status/first_load", status, true);

  struct Search {
    const char* name;
    std::string line;
  };
  // All three share one result limit; only the reference search asks for case to be respected.
  const Search searches[] = {
      {"search/text", request_line("search_project_index", {{"workspaceId", id},
                                                            {"query", query},
                                                            {"kind", "text"},
                                                            {"maxResults", 500}})},
      {"search/reference",
       request_line("search_project_index", {{"workspaceId", id},
                                             {"query", reference},
                                             {"kind", "reference"},
                                             {"caseSensitive", true},
                                             {"maxResults", 500}})},
      {"search/symbol", request_line("search_project_index", {{"workspaceId", id},
                                                              {"query", symbol},
                                                              {"kind", "symbol"},
                                                              {"maxResults", 500}})},
  };
  for (const Search& s : searches) {
    std::fprintf(stderr, "%s:\n", s.name);
    // One untimed run shows the match count for the query and stops the program before any
    // measurement if the request fails.
    if (!run(s.line)) return 1;
    timed(s.name, s.line, false);
  }
  // Only here are the registered benchmarks run, while the driver, the session and the temporary
  // home are still in place.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
