// scan_workspace, search_workspace and regex_search_workspace through the IPC
// driver, with their limits at the maximum, on a workspace given on the
// command line (the pattern is the query unless given):
//   search_ipc_bench --workspace=DIR [--query=TEXT] [--pattern=REGEX] [--only=NAME_PREFIX]
//                    [benchmark flags]
// A temporary HOME holds the application state; the workspace is registered
// through the registry (the opening commands need a folder picker). The same
// work called directly on a given number of threads is search_direct_bench.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/src/lib/json.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "desktop/tools/ipc_driver/testing/bench_arguments.h"

namespace {

using zarim::bench::flag_value;

using zarim::bench::request_line;

}  // namespace

int main(int argc, char** argv) {
  const std::string workspace = flag_value(argc, argv, "workspace");
  std::string query = flag_value(argc, argv, "query");
  if (query.empty()) query = "PyErr_SetString";
  // The query is taken over as it stands, so its regex metacharacters count: with --query=a.b and
  // no --pattern, the regex case also matches "axb", which the text searches do not.
  std::string pattern = flag_value(argc, argv, "pattern");
  if (pattern.empty()) pattern = query;
  const std::string only = flag_value(argc, argv, "only");
  if (workspace.empty()) {
    std::fprintf(stderr, "usage: %s --workspace=DIR [--query=TEXT] [benchmark flags]\n", argv[0]);
    return 2;
  }
  // Initialize takes argc by address because it removes the benchmark flags it recognises from the
  // arguments.
  benchmark::Initialize(&argc, argv);

  // Declared before the driver: it is in place when create() runs and, as locals are destroyed in
  // reverse order, outlives the driver.
  zarim::testing::TemporaryHome home;
  auto driver = zarim::IpcDriver::create();
  if (!driver.ok()) {
    std::fprintf(stderr, "set-up failed: %s\n",
                 zarim::json_dump(zarim::api_error_to_json(driver.error())).c_str());
    return 1;
  }
  // The session goes into the driver's own state, so that the commands below can find the
  // workspace by this id.
  auto session = zarim::register_workspace_session((*driver)->app().state,
                                                   zarim::testing::open_test_session(workspace));
  if (!session.ok()) return 1;
  const std::string id = session->info.id;

  // The name serves both as the benchmark's name and as the text that --only is matched against.
  struct Case {
    const char* name;
    std::string line;
  };
  // The request lines are built once, outside the timed loop. The limits equal those of
  // search_direct_bench, so the two can be compared; 4194304 bytes is 4 * 1024 * 1024.
  const Case cases[] = {
      {"scan_workspace",
       request_line("scan_workspace",
                    {{"workspaceId", id}, {"maxFiles", 20000}, {"maxDepth", 64}})},
      {"search_workspace/case_sensitive",
       request_line("search_workspace", {{"workspaceId", id},
                                         {"query", query},
                                         {"caseSensitive", true},
                                         {"maxResults", 1000},
                                         {"maxFileBytes", 4194304}})},
      {"search_workspace/case_insensitive",
       request_line("search_workspace", {{"workspaceId", id},
                                         {"query", query},
                                         {"caseSensitive", false},
                                         {"maxResults", 1000},
                                         {"maxFileBytes", 4194304}})},
      {"regex_search_workspace",
       request_line("regex_search_workspace", {{"workspaceId", id},
                                               {"pattern", pattern},
                                               {"caseSensitive", true},
                                               {"maxResults", 1000},
                                               {"maxFileBytes", 4194304}})},
  };
  for (const Case& c : cases) {
    // rfind from position 0 can only match at the start: --only=search_workspace keeps both
    // search_workspace cases and drops regex_search_workspace. A case left out is not sent up
    // front either.
    if (!only.empty() && std::string(c.name).rfind(only, 0) != 0) continue;
    // One reply up front: a failing command must not be timed as a fast one.
    auto reply = (*driver)->handle_line(c.line);
    // A missing reply is parsed as an empty object, which has no "ok" and so ends in the failure
    // branch.
    auto parsed = zarim::Json::parse(reply.value_or("{}"));
    if (!parsed.contains("ok")) {
      std::fprintf(stderr, "%s failed: %s\n", c.name, reply.value_or("").substr(0, 500).c_str());
      // Benchmarks run only after this loop, so one failing case ends the program before anything
      // is timed.
      return 1;
    }
    const zarim::Json& data = parsed["ok"]["data"];
    // The shape of the data picks the summary. It goes to stderr, apart from the benchmark report
    // on stdout.
    if (data.contains("statistics")) {
      std::fprintf(stderr, "%s: %s\n", c.name, zarim::json_dump(data["statistics"]).c_str());
    } else {
      std::fprintf(stderr, "%s: matches %zu filesScanned %s filesSkipped %s truncated %s\n", c.name,
                   data["matches"].size(), zarim::json_dump(data["filesScanned"]).c_str(),
                   zarim::json_dump(data["filesSkipped"]).c_str(),
                   zarim::json_dump(data["truncated"]).c_str());
    }
    // Registering only stores the body, which runs in RunSpecifiedBenchmarks after the loop. The
    // driver can be captured by reference because it lives until main returns; each body keeps its
    // own copy of the line. Real time is reported, so time spent waiting or on other threads
    // counts too.
    benchmark::RegisterBenchmark(c.name,
                                 [&driver, line = c.line](benchmark::State& state) {
                                   for (auto _ : state) {
                                     auto out = (*driver)->handle_line(line);
                                     benchmark::DoNotOptimize(out);
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
