// The parallel walk against the sequential one: scan, literal and regex
// search on a generated tree (ignore files with negations, links, a FIFO,
// unreadable entries, binary and oversized files) must give the same answer,
// cut included, for every thread count.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/search/regex_search.h"
#include "desktop/src/search/text_search.h"
#include "desktop/src/search/workspace_scan.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"

namespace zarim {
namespace {

class ParallelWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(37);
    auto roll = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const std::vector<std::string> dirs = {"",      "src",       "src/core", "src/core/deep",
                                           "lib",   "lib/gen",   "build",    "docs",
                                           "tests", "tests/data"};
    for (const std::string& dir : dirs) {
      const std::string prefix = dir.empty() ? "" : dir + "/";
      if (!dir.empty()) tree_.dir(dir);
      if (roll(2) == 0) {
        tree_.file(prefix + ".gitignore", "*.o\n!keep*.o\ngen/\n/skip*\n*.tmp\n!important.tmp\n");
      }
      if (roll(3) == 0) tree_.file(prefix + ".ignore", "*.bak\n!x1.bak\n");
      const int files = 20 + roll(30);
      for (int i = 0; i < files; ++i) {
        static const char* kExtensions[] = {".c", ".h", ".o", ".tmp", ".bak", ".txt"};
        std::string name = (roll(8) == 0 ? "skip" : roll(8) == 0 ? "keep" : "x") +
                           std::to_string(i) + kExtensions[roll(6)];
        std::string content;
        const int lines = roll(12);
        for (int l = 0; l < lines; ++l) {
          content += roll(3) == 0 ? "a Needle and a needle\n" : "plain line\r\n";
        }
        switch (roll(12)) {
          case 0: content.insert(0, std::string("\0", 1)); break;   // binary
          case 1: content += "\xFF\xFE"; break;                       // not UTF-8
          case 2: content.assign(3000, 'n'), content += "needle\n"; break;  // over 1 KiB
          default: break;
        }
        tree_.file(prefix + name, content);
      }
    }
    tree_.symlink("src/link.c", "x1.c").fifo("src/pipe.c").file("tests/secret.c", "needle\n");
    tree_.chmod("tests/secret.c", 0).dir("locked").file("locked/a.c", "needle\n");
    tree_.chmod("locked", 0);
    session_ = testing::open_test_session(tree_.workspace());
  }
  void TearDown() override { tree_.chmod("locked", 0755); }

  testing::HostileTree tree_;
  WorkspaceSession session_;
};

using MatchKey = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;

std::vector<MatchKey> keys_of(const SearchOutcome& outcome) {
  std::vector<MatchKey> keys;
  for (const SearchMatch& m : outcome.matches) keys.emplace_back(m.path, m.line, m.column, m.preview);
  return keys;
}

void expect_same(const Result<SearchOutcome>& a, const Result<SearchOutcome>& b,
                 const std::string& what) {
  ASSERT_EQ(a.ok(), b.ok()) << what;
  if (!a.ok()) return;
  EXPECT_EQ(keys_of(*a), keys_of(*b)) << what;
  EXPECT_EQ(a->files_scanned, b->files_scanned) << what;
  EXPECT_EQ(a->files_skipped, b->files_skipped) << what;
  EXPECT_EQ(a->truncated, b->truncated) << what;
}

constexpr std::size_t kThreadCounts[] = {2, 3, 8};

TEST_F(ParallelWalkTest, ScanIsTheSequentialScan) {
  for (const std::uint64_t max_files : {1, 7, 60, 333, 20000}) {
    for (const std::uint64_t max_depth : {1, 2, 64}) {
      auto sequential = scan_workspace_tree(session_, max_files, max_depth, 1);
      ASSERT_TRUE(sequential.ok());
      const std::string expected = json_dump(workspace_scan_json(*sequential));
      for (const std::size_t threads : kThreadCounts) {
        auto parallel = scan_workspace_tree(session_, max_files, max_depth, threads);
        ASSERT_TRUE(parallel.ok());
        EXPECT_EQ(json_dump(workspace_scan_json(*parallel)), expected)
            << "max_files " << max_files << " max_depth " << max_depth << " threads " << threads;
      }
    }
  }
}

TEST_F(ParallelWalkTest, LiteralSearchIsTheSequentialSearch) {
  int truncated_runs = 0;
  for (const std::uint64_t max_results : {1, 5, 37, 1000}) {
    for (const bool case_sensitive : {true, false}) {
      for (const char* prefix : {"", "src", "tests/data"}) {
        SearchWorkspaceRequest request{"w", "needle", case_sensitive,
                                       std::string(prefix), max_results, 1024};
        auto sequential = search_workspace_blocking(session_, request, 1);
        ASSERT_TRUE(sequential.ok());
        truncated_runs += sequential->truncated ? 1 : 0;
        for (const std::size_t threads : kThreadCounts) {
          expect_same(search_workspace_blocking(session_, request, threads), sequential,
                      "max_results " + std::to_string(max_results) + " prefix " + prefix +
                          " threads " + std::to_string(threads));
        }
      }
    }
  }
  EXPECT_GT(truncated_runs, 0);  // the cut is exercised
}

TEST_F(ParallelWalkTest, RegexSearchIsTheSequentialSearchBudgetCutIncluded) {
  // Clocks that advance at every reading: the time budget ends the walk
  // after a fixed number of files, wherever the workers are.
  for (const int millis_per_reading : {0, 1000, 90}) {
    for (const std::uint64_t max_results : {3, 1000}) {
      auto make_clock = [millis_per_reading] {
        auto ticks = std::make_shared<int>(0);
        const auto t0 = std::chrono::steady_clock::time_point{};
        return SteadyNow([=] {
          return t0 + std::chrono::milliseconds(millis_per_reading * (*ticks)++);
        });
      };
      RegexSearchWorkspaceRequest request{"w", "[Nn]eed(le)?", true, std::nullopt,
                                          max_results, 1024};
      auto sequential = regex_search_workspace_blocking(session_, request, make_clock(), 1);
      ASSERT_TRUE(sequential.ok());
      for (const std::size_t threads : kThreadCounts) {
        expect_same(regex_search_workspace_blocking(session_, request, make_clock(), threads),
                    sequential,
                    "clock " + std::to_string(millis_per_reading) + " threads " +
                        std::to_string(threads));
      }
    }
  }
}

// Wider than the directory read-ahead's bound, with ignore files, unreadable
// and noise directories and a depth cut among the read-ahead ones: the walk
// reads some subdirectories itself and takes the rest from the read-ahead,
// and the answer is still the sequential one.
TEST(ParallelWalkWideTreeTest, ReadAheadPastItsBoundGivesTheSequentialAnswer) {
  testing::HostileTree tree;
  for (int d = 0; d < 70; ++d) {
    const std::string dir = "d" + std::to_string(d);
    tree.dir(dir).file(dir + "/a.c", "needle\n").file(dir + "/b.o", "needle\n");
    if (d % 3 == 0) tree.file(dir + "/.gitignore", "*.c\n!keep.c\n");
    if (d % 5 == 0) tree.dir(dir + "/inner").file(dir + "/inner/keep.c", "needle\n");
    if (d % 7 == 0) tree.dir(dir + "/node_modules").file(dir + "/node_modules/x.c", "needle\n");
    if (d % 11 == 0) tree.dir(dir + "/shut").file(dir + "/shut/x.c", "needle\n").chmod(dir + "/shut", 0);
  }
  tree.file(".gitignore", "*.o\n/d4\n");
  WorkspaceSession session = testing::open_test_session(tree.workspace());
  for (const std::uint64_t max_depth : {1, 2, 3, 64}) {
    for (const std::uint64_t max_files : {5, 20000}) {
      auto sequential = scan_workspace_tree(session, max_files, max_depth, 1);
      ASSERT_TRUE(sequential.ok());
      auto parallel = scan_workspace_tree(session, max_files, max_depth, 8);
      ASSERT_TRUE(parallel.ok());
      EXPECT_EQ(json_dump(workspace_scan_json(*parallel)), json_dump(workspace_scan_json(*sequential)))
          << "max_depth " << max_depth << " max_files " << max_files;
    }
  }
  for (const std::uint64_t max_results : {3, 1000}) {
    SearchWorkspaceRequest request{"w", "needle", true, std::nullopt, max_results, 1024};
    auto sequential = search_workspace_blocking(session, request, 1);
    ASSERT_TRUE(sequential.ok());
    EXPECT_GT(sequential->matches.size(), 2u);
    for (const std::size_t threads : kThreadCounts) {
      expect_same(search_workspace_blocking(session, request, threads), sequential,
                  "max_results " + std::to_string(max_results) + " threads " + std::to_string(threads));
    }
  }
  for (int d = 0; d < 70; d += 11) tree.chmod("d" + std::to_string(d) + "/shut", 0755);
}

// More directories than a parallel walk may hold open at once, each with a
// file, and files full of matches: the walk merges early to stay within its
// bounds, and with the process's descriptors limited below what an unbounded
// walk would need (a file it could not open would be skipped), the answer is
// still the sequential one.
TEST(ParallelWalkBoundsTest, ManyDirectoriesAndMatchesGiveTheSequentialAnswer) {
  testing::HostileTree tree;
  std::string full;
  for (int line = 0; line < 1200; ++line) full += "needle needle\n";
  // The first files in walk order are slow to search by the regex (d0, d1,
  // d10: many lines): the walk runs far ahead of the merge behind them.
  std::string large;
  while (large.size() < 4000000) large += "a plain line without the word\n";
  for (int d = 0; d < 700; ++d) {
    const std::string dir = "d" + std::to_string(d);
    const bool slow = d == 0 || d == 1 || d == 10;
    // Matches come only late in walk order: they do not hold the walk back.
    tree.dir(dir).file(dir + "/a.c", slow ? large : d >= 690 ? full : "needle\n");
    if (d % 100 == 0) {
      tree.dir(dir + "/in").dir(dir + "/in/deeper").file(dir + "/in/deeper/b.c", "needle\n");
    }
  }
  WorkspaceSession session = testing::open_test_session(tree.workspace());
  auto sequential_scan = scan_workspace_tree(session, 20000, 64, 1);
  ASSERT_TRUE(sequential_scan.ok());
  ASSERT_EQ(sequential_scan->files.size(), 707u);
  const std::string expected_scan = json_dump(workspace_scan_json(*sequential_scan));
  std::vector<Result<SearchOutcome>> sequential_searches;
  const std::uint64_t kResults[] = {1000, 20};
  for (const std::uint64_t max_results : kResults) {
    SearchWorkspaceRequest request{"w", "needle", true, std::nullopt, max_results, 4194304};
    sequential_searches.push_back(search_workspace_blocking(session, request, 1));
    ASSERT_TRUE(sequential_searches.back().ok());
  }

  // A clock that stands still: no time budget cut.
  const SteadyNow still = [] { return std::chrono::steady_clock::time_point{}; };
  RegexSearchWorkspaceRequest regex_request{"w", "need(le)+", true, std::nullopt, 1000, 4194304};
  auto sequential_regex = regex_search_workspace_blocking(session, regex_request, still, 1);
  ASSERT_TRUE(sequential_regex.ok());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 420;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (const std::size_t threads : kThreadCounts) {
    auto parallel = scan_workspace_tree(session, 20000, 64, threads);
    ASSERT_TRUE(parallel.ok());
    EXPECT_EQ(json_dump(workspace_scan_json(*parallel)), expected_scan) << "threads " << threads;
    for (std::size_t i = 0; i < std::size(kResults); ++i) {
      SearchWorkspaceRequest request{"w", "needle", true, std::nullopt, kResults[i], 4194304};
      expect_same(search_workspace_blocking(session, request, threads), sequential_searches[i],
                  "max_results " + std::to_string(kResults[i]) + " threads " +
                      std::to_string(threads));
    }
    expect_same(regex_search_workspace_blocking(session, regex_request, still, threads),
                sequential_regex, "regex, threads " + std::to_string(threads));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace zarim
