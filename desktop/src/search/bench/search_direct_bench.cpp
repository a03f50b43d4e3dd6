// scan_workspace_tree, search_workspace_blocking and
// regex_search_workspace_blocking called directly (no request decoding, no
// reply text for the searches), with the limits at their maximum, on one
// thread ("/j1") and, with --threads=N, on N ("/jN"):
//   search_direct_bench --workspace=DIR [--query=TEXT] [--pattern=REGEX] [--threads=N]
//                       [--only=NAME_PREFIX] [benchmark flags]
//   search_direct_bench --workspace=DIR [--threads=N] [--pattern=REGEX]
//                       --print-scan | --print-scan-json | --print-regex
// --print-scan prints the paths that the scan lists, one a line, and nothing
// else (to compare a tree's listing with another tool's); --print-scan-json
// prints the scan's reply data and --print-regex the regex search's matches
// ("path:line:column:preview", one a line) and counts, on --threads workers,
// to compare the answers of two builds. Being free of the IPC driver it
// builds in a fraction of search_ipc_bench's time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "desktop/src/search/regex_search.h"
#include "desktop/src/search/text_search.h"
#include "desktop/src/search/workspace_scan.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/testing/bench_arguments.h"

int main(int argc, char** argv) {
  using zarim::bench::flag_value;
  const std::string workspace = flag_value(argc, argv, "workspace");
  std::string query = flag_value(argc, argv, "query");
  if (query.empty()) query = "PyErr_SetString";
  std::string pattern = flag_value(argc, argv, "pattern");
  if (pattern.empty()) pattern = query;
  const std::string only = flag_value(argc, argv, "only");
  const std::string threads_flag = flag_value(argc, argv, "threads");
  const std::size_t threads = threads_flag.empty() ? 1 : std::stoul(threads_flag);
  auto take_switch = [&argc, argv](const std::string& name) {
    for (int i = 1; i < argc; ++i) {
      if (argv[i] != name) continue;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return true;
    }
    return false;
  };
  const bool print_scan = take_switch("--print-scan");
  const bool print_regex = take_switch("--print-regex");
  const bool print_scan_json = take_switch("--print-scan-json");
  if (workspace.empty()) {
    std::fprintf(stderr, "usage: %s --workspace=DIR [--query=TEXT] [--threads=N] [flags]\n",
                 argv[0]);
    return 2;
  }
  const zarim::WorkspaceSession direct = zarim::testing::open_test_session(workspace);
  if (print_scan) {
    auto scan = zarim::scan_workspace_tree(direct, 20000, 64, 1);
    if (!scan.ok()) return 1;
    for (const zarim::WorkspaceEntry& file : scan->files) std::printf("%s\n", file.path.c_str());
    return 0;
  }
  if (print_scan_json) {
    auto scan = zarim::scan_workspace_tree(direct, 20000, 64, threads);
    if (!scan.ok()) return 1;
    std::string out;
    zarim::append_workspace_scan_json(out, *scan);
    std::printf("%s\n", out.c_str());
    return 0;
  }
  auto regex_request = [&pattern] {
    return zarim::RegexSearchWorkspaceRequest{"", pattern, true, std::nullopt, 1000, 4194304};
  };
  if (print_regex) {
    auto outcome = zarim::regex_search_workspace_blocking(
        direct, regex_request(), std::chrono::steady_clock::now, threads);
    if (!outcome.ok()) return 1;
    for (const zarim::SearchMatch& match : outcome->matches) {
      std::printf("%s:%llu:%llu:%s\n", match.path.c_str(),
                  static_cast<unsigned long long>(match.line),
                  static_cast<unsigned long long>(match.column), match.preview.c_str());
    }
    std::printf("filesScanned %llu filesSkipped %llu truncated %d\n",
                static_cast<unsigned long long>(outcome->files_scanned),
                static_cast<unsigned long long>(outcome->files_skipped), outcome->truncated ? 1 : 0);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  auto register_direct = [&](const std::string& name, std::function<void()> body) {
    if (!only.empty() && name.rfind(only, 0) != 0) return;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [body](benchmark::State& state) {
                                   for (auto _ : state) body();
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  std::vector<std::size_t> thread_counts{1};
  if (threads > 1) thread_counts.push_back(threads);
  for (const std::size_t n : thread_counts) {
    const std::string suffix = "/j" + std::to_string(n);
    register_direct("scan_workspace" + suffix, [&direct, n] {
      auto scan = zarim::scan_workspace_tree(direct, 20000, 64, n);
      std::string out;
      if (scan.ok()) zarim::append_workspace_scan_json(out, *scan);
      benchmark::DoNotOptimize(out);
    });
    register_direct("regex_search_workspace" + suffix, [&direct, &regex_request, n] {
      auto outcome = zarim::regex_search_workspace_blocking(direct, regex_request(),
                                                            std::chrono::steady_clock::now, n);
      benchmark::DoNotOptimize(outcome);
    });
    for (const bool case_sensitive : {true, false}) {
      register_direct(std::string("search_workspace/") +
                          (case_sensitive ? "case_sensitive" : "case_insensitive") + suffix,
                      [&direct, query, case_sensitive, n] {
                        zarim::SearchWorkspaceRequest request{"", query, case_sensitive,
                                                              std::nullopt, 1000, 4194304};
                        auto outcome = zarim::search_workspace_blocking(direct, request, n);
                        benchmark::DoNotOptimize(outcome);
                      });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
