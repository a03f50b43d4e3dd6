// The four commands through the IPC driver: the exact replies a page gets.
// Workspaces are registered through the registry directly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/api/testing/audit_recorder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/search/regex_search.h"
#include "desktop/src/search/search_walk.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"

namespace zarim {
namespace {

// One answer, taken apart: value is what stood under "ok" or "error", and line keeps the raw text
// for checks on member order.
struct SearchReply {
  bool ok = false;
  Json value;
  std::string line;
};

// Gives each test its own directory tree, driver and registered session. Most tests fill the tree,
// send a command through call() and check the reply and the last audit event; a few call the walk
// or the search body directly with session_.
class SearchCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << json_dump(api_error_to_json(driver.error()));
    driver_ = std::move(driver).value();
    // Attached before a command can run, so the recorder sees the events from the first one on.
    audit_.attach(*driver_->app().state.audit_buffer);
    auto registered = register_workspace_session(driver_->app().state,
                                                 testing::open_test_session(tree_.workspace()));
    ASSERT_TRUE(registered.ok());
    // The id is copied out before the session is moved away on the next line.
    id_ = registered->info.id;
    session_ = std::move(registered).value();
  }

  void TearDown() override {
    // A finished task can still hold the runtime for a moment after it has
    // answered; waiting lets the runtime end here, joining its threads, and
    // not in one of its own workers.
    auto runtime = driver_ ? driver_->app().runtime : nullptr;
    // The local copy of the runtime pointer was taken first, so its use count can still be watched
    // after the driver is gone.
    driver_.reset();
    // A count of 1 means that only this function holds the runtime. The wait gives up after 5000
    // steps of at least 1 ms, so a stuck task cannot hang the test here.
    for (int i = 0; runtime && runtime.use_count() > 1 && i < 5000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  SearchReply call(std::string_view command, const Json& request) {
    Json line = Json::object();
    line["cmd"] = std::string(command);
    line["args"] = Json{{"request", request}};
    auto out = driver_->handle_line(json_dump(line));
    SearchReply reply;
    reply.line = out.value_or("");
    Json parsed = Json::parse(reply.line);
    // Success is told by the presence of "ok". An error's value may be an object with a code or,
    // when the arguments did not decode, a plain string.
    reply.ok = parsed.contains("ok");
    reply.value = reply.ok ? parsed["ok"] : parsed["error"];
    return reply;
  }

  // The request with "workspaceId" first, then the given members.
  Json request(Json members = Json::object()) {
    Json r = Json::object();
    r["workspaceId"] = id_;
    // Copied after the id, so a member named "workspaceId" would replace it.
    for (auto& [k, v] : members.items()) r[k] = v;
    return r;
  }

  std::size_t audit_count() { return audit_.size(); }
  AuditEvent last_audit() { return audit_.last(); }

  // Expects an audited failure with `code`.
  void expect_audited_error(const SearchReply& reply, std::string_view code, std::string_view action) {
    // An ASSERT in a helper leaves the helper only; the calling test runs on to its next case.
    ASSERT_FALSE(reply.ok) << reply.line;
    EXPECT_EQ(reply.value["code"], code) << reply.line;
    // The call was made while the arguments were evaluated, so the last event is the one this
    // reply belongs to.
    const AuditEvent event = last_audit();
    EXPECT_EQ(event.action, action);
    EXPECT_EQ(event.outcome, "error");
    EXPECT_EQ(event.details["code"], code);
  }

  // Many small files created directly (the tree builder walks from the top
  // for every file).
  void many_files(std::string_view dir, int count, std::string_view content = "x\n") {
    tree_.dir(dir);
    // Files are created relative to this descriptor, which spares resolving the whole path
    // thousands of times.
    UniqueFd fd(::open((tree_.workspace() / std::string(dir)).c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      UniqueFd file(::openat(fd.get(), name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(file);
      // With empty content the file is only created and stays at zero bytes.
      if (!content.empty()) {
        ASSERT_EQ(::write(file.get(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
      }
    }
  }

  // Keeps the reply's order, so comparing the result tests the sorting too.
  static std::vector<std::string> names(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"]);
    return out;
  }
  static std::vector<std::string> paths(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["path"]);
    return out;
  }

  // Members are destroyed in reverse order, so the home and the tree stay in place until the
  // driver and the session are gone.
  testing::TemporaryHome home_;
  testing::HostileTree tree_;
  testing::AuditRecorder audit_;  // outlives the driver
  std::unique_ptr<IpcDriver> driver_;
  WorkspaceSession session_;
  std::string id_;
};

using Names = std::vector<std::string>;

// ---------------------------------------------------------------- listing

TEST_F(SearchCommandsTest, ListingShowsRealEntriesDirectoriesFirst) {
  // Mixes entries that must show with ones that must not: .git, .env, node_modules in either
  // letter case, links, a FIFO and a socket.
  tree_.dir("b")
      .dir("Zed")
      .dir(".git")
      .dir("node_modules")
      .dir("NODE_MODULES")
      .file("a.txt", "abc")
      .file("C.txt")
      .file(".env", "K=1")
      .file(".env.example")
      .symlink("link", "a.txt")
      .symlink("ldir", "b")
      .fifo("pipe")
      .socket("sock")
      .symlink("loop", "loop");
  const SearchReply reply = call("list_workspace_files", request());
  ASSERT_TRUE(reply.ok) << reply.line;
  const Json& data = reply.value["data"];
  EXPECT_EQ(data["directory"], "");
  // Directories come first, and within each group letter case does not count: "b" before "Zed",
  // "a.txt" before "C.txt".
  EXPECT_EQ(names(data["entries"]), (Names{"b", "Zed", ".env.example", "a.txt", "C.txt"}));
  EXPECT_EQ(data["truncated"], false);
  const Json& dir = data["entries"][0];
  // A directory has no size member at all, rather than a size of 0.
  EXPECT_FALSE(dir.contains("sizeBytes"));
  EXPECT_EQ(dir["kind"], "directory");
  EXPECT_EQ(dir["isSymlink"], false);
  const Json& file = data["entries"][3];
  EXPECT_EQ(file["path"], "a.txt");
  EXPECT_EQ(file["sizeBytes"], 3);
  EXPECT_TRUE(file.contains("modifiedAt"));
  // Member order of an entry.
  EXPECT_NE(reply.line.find(
                R"({"path":"a.txt","name":"a.txt","kind":"file","sizeBytes":3,"modifiedAt":)"),
            std::string::npos);
  const Json& audit = reply.value["audit"];
  EXPECT_EQ(audit["action"], "list_workspace_files");
  EXPECT_EQ(audit["workspaceId"], id_);
  EXPECT_FALSE(audit.contains("resource"));
  EXPECT_EQ(audit["details"]["entries"], 5);
  EXPECT_EQ(audit["details"]["truncated"], false);

  // "." lists the root like an absent directory and is answered as "", yet the audit keeps the
  // argument as it was sent.
  const SearchReply dot = call("list_workspace_files", request({{"directory", "."}}));
  ASSERT_TRUE(dot.ok) << dot.line;
  EXPECT_EQ(dot.value["data"]["directory"], "");
  EXPECT_EQ(dot.value["audit"]["resource"], ".");
  // A blank argument also lists the root but leaves no resource in the audit.
  const SearchReply blank = call("list_workspace_files", request({{"directory", "  "}}));
  ASSERT_TRUE(blank.ok);
  EXPECT_FALSE(blank.value["audit"].contains("resource"));
}

TEST_F(SearchCommandsTest, ListingLimits) {
  tree_.file("two/a.txt").file("two/b.txt").file("pair/a.txt").dir("pair/b");
  // One file more than the largest listing, so the cap of 5000 has something to cut.
  many_files("many", 5001, "");
  struct Case {
    const char* directory;
    Json max_entries;
    std::size_t entries;
    bool truncated;
  };
  // The limit defaults to 500 and is held between 1 and 5000: 0 acts as 1, and 10000 as 5000. Two
  // entries under a limit of 2 fit exactly and are not truncated.
  for (const Case& c : {Case{"two", 2, 2, false}, Case{"two", 1, 1, true}, Case{"two", 0, 1, true},
                        Case{"many", nullptr, 500, true}, Case{"many", 10000, 5000, true}}) {
    Json members = {{"directory", c.directory}};
    // A null case leaves the member out, so the default applies.
    if (!c.max_entries.is_null()) members["maxEntries"] = c.max_entries;
    const SearchReply reply = call("list_workspace_files", request(members));
    ASSERT_TRUE(reply.ok) << reply.line;
    EXPECT_EQ(reply.value["data"]["entries"].size(), c.entries) << c.directory << c.max_entries;
    EXPECT_EQ(reply.value["data"]["truncated"], c.truncated) << c.directory << c.max_entries;
  }
  // The limit takes entries in name order before directories go first.
  const SearchReply pair =
      call("list_workspace_files", request({{"directory", "pair"}, {"maxEntries", 1}}));
  ASSERT_TRUE(pair.ok);
  // "a.txt" is first by name and takes the only place, although "b" is a directory and would
  // otherwise be shown ahead of it.
  EXPECT_EQ(names(pair.value["data"]["entries"]), (Names{"a.txt"}));
  EXPECT_EQ(pair.value["data"]["truncated"], true);
  EXPECT_EQ(pair.value["data"]["directory"], "pair");
}

TEST_F(SearchCommandsTest, ListingDirectoryArgument) {
  tree_.file("node_modules/pkg/index.js")
      .file(".git/config")
      .dir("real")
      .symlink("to_real", "real")
      .file("plain.txt");
  // The directory is hidden in its parent's listing but can be listed when it is named.
  const SearchReply noise = call("list_workspace_files", request({{"directory", "node_modules"}}));
  ASSERT_TRUE(noise.ok) << noise.line;
  EXPECT_EQ(paths(noise.value["data"]["entries"]), (Names{"node_modules/pkg"}));

  expect_audited_error(call("list_workspace_files", request({{"directory", ".git"}})),
                       "sensitive_path_rejected", "list_workspace_files");
  expect_audited_error(call("list_workspace_files", request({{"directory", "missing"}})),
                       "parent_directory_missing", "list_workspace_files");
  // A link to a directory is refused rather than followed, with the same code as a plain file
  // named as a directory.
  expect_audited_error(call("list_workspace_files", request({{"directory", "to_real"}})),
                       "reparse_point_or_directory_rejected", "list_workspace_files");
  expect_audited_error(call("list_workspace_files", request({{"directory", "plain.txt"}})),
                       "reparse_point_or_directory_rejected", "list_workspace_files");
  expect_audited_error(call("list_workspace_files", request({{"directory", "../x"}})),
                       "path_traversal_rejected", "list_workspace_files");
}

TEST_F(SearchCommandsTest, UnknownWorkspaceIsRefusedWithoutAudit) {
  // Compared at the end, to show that none of the refused calls left an event.
  const std::size_t before = audit_count();
  for (const char* command : {"list_workspace_files", "scan_workspace"}) {
    const SearchReply reply = call(command, {{"workspaceId", "nope"}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "workspace_not_open");
    EXPECT_EQ(reply.value["message"], "The workspace is not open in this application session.");
  }
  // The empty query would be an error too, but the workspace is looked up first.
  const SearchReply search = call("search_workspace", {{"workspaceId", "nope"}, {"query", ""}});
  EXPECT_EQ(search.value["code"], "workspace_not_open");
  // The workspace is looked up before the pattern is checked.
  const SearchReply regex = call("regex_search_workspace", {{"workspaceId", "nope"}, {"pattern", "("}});
  EXPECT_EQ(regex.value["code"], "workspace_not_open");
  EXPECT_EQ(audit_count(), before);
}

TEST_F(SearchCommandsTest, ClosedWorkspaceIsNoLongerActive) {
  tree_.file("a.txt", "x");
  // The session shares this flag with the registered one, so the workspace is still found but no
  // longer active. That gives a different message from the one for an unknown id.
  session_.active->store(false);
  const SearchReply reply = call("scan_workspace", request());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "workspace_not_open");
  EXPECT_EQ(reply.value["message"],
            "The workspace is no longer active in this application session.");
}

TEST_F(SearchCommandsTest, ClosingDuringAWalkEndsIt) {
  tree_.file("a.txt", "x").file("b.txt", "x").file("c.txt", "x");
  // The root is opened while the session is active, so the close falls inside the walk itself.
  auto root = open_workspace_directory(session_, "", false);
  ASSERT_TRUE(root.ok());
  int files = 0;
  auto tally = walk_search_scope(session_, *root, [&](SearchFile&) {
    ++files;
    session_.active->store(false);  // as closing the workspace does
    return false;
  });
  // The walk ends in an error, not in a shorter tally that could pass for a complete one.
  ASSERT_FALSE(tally.ok());
  EXPECT_EQ(tally.error().code, "workspace_not_open");
  EXPECT_EQ(tally.error().message,
            "The workspace is no longer active in this application session.");
  // One of three files was seen: the flag is looked at again before the next file is handed out.
  EXPECT_EQ(files, 1);
}

// ------------------------------------------------------------------- scan

TEST_F(SearchCommandsTest, ScanHonoursIgnoreFiles) {
  // "build2/" applies to directories only, so the file other/build2 stays. "/docs" is tied to the
  // root, so other/docs stays. In sub, the nearer .ignore brings x.tmp back against the root's
  // "*.tmp".
  tree_.file(".gitignore", "*.log\n!keep.log\n*.tmp\nbuild2/\n/docs\n")
      .file("a.log")
      .file("keep.log")
      .file("sub/b.log")
      .file("sub/keep.log")
      .file("sub/.ignore", "!x.tmp\n")
      .file("sub/x.tmp", "12345")
      .file("y.tmp")
      .file("build2/f")
      .file("other/build2")
      .file("docs/d.txt")
      .file("other/docs/e.txt");
  const SearchReply reply = call("scan_workspace", request());
  ASSERT_TRUE(reply.ok) << reply.line;
  const Json& data = reply.value["data"];
  EXPECT_EQ(paths(data["files"]),
            (Names{".gitignore", "keep.log", "other/build2", "other/docs/e.txt", "sub/.ignore",
                   "sub/keep.log", "sub/x.tmp"}));
  const Json& s = data["statistics"];
  // Ignored are a.log, sub/b.log, y.tmp, build2 and docs; what lies inside the last two is not
  // counted. The bytes are 36 for .gitignore, 7 for sub/.ignore and 5 for x.tmp. Comparing the
  // text also fixes the member order.
  EXPECT_EQ(json_dump(s),
            R"({"files":7,"directories":3,"symlinksSkipped":0,"sensitivePathsSkipped":0,)"
            R"("ignoredEntries":5,"totalBytes":48,"truncated":false})");
  EXPECT_EQ(reply.value["audit"]["action"], "scan_workspace");
  EXPECT_EQ(reply.value["audit"]["details"]["files"], 7);
  EXPECT_FALSE(reply.value["audit"].contains("resource"));
}

TEST_F(SearchCommandsTest, ScanCountsWhatItLeavesOut) {
  tree_.file("a.txt")
      .symlink("link", "a.txt")
      .symlink("loop", "loop")
      .file(".env")
      .file(".git/HEAD")
      .file("node_modules/x.js")
      .fifo("pipe")
      .socket("sock")
      .file("B.txt")
      .file("a/c.txt");
  const SearchReply reply = call("scan_workspace", request());
  ASSERT_TRUE(reply.ok) << reply.line;
  // Whole paths are compared without regard to case: "." sorts before "/", so a.txt precedes
  // a/c.txt, and B.txt follows both.
  EXPECT_EQ(paths(reply.value["data"]["files"]), (Names{"a.txt", "a/c.txt", "B.txt"}));
  const Json& s = reply.value["data"]["statistics"];
  // The looping link counts like the ordinary one.
  EXPECT_EQ(s["symlinksSkipped"], 2);
  // These are .env and the .git directory, which counts once and is not entered.
  EXPECT_EQ(s["sensitivePathsSkipped"], 2);
  EXPECT_EQ(s["ignoredEntries"], 3);  // node_modules, the FIFO, the socket
  // Only "a" counts; .git and node_modules are left to the other counters.
  EXPECT_EQ(s["directories"], 1);
}

TEST_F(SearchCommandsTest, ScanUnusableIgnoreFiles) {
  // One byte over the 524288 an ignore file may have; the next string, with its line end, has
  // exactly that many.
  const std::string big(524289, '#');
  const std::string limit = std::string(524287, '#') + "\n";
  // In s5 a usable comment line stands beside the invalid rule, so that file is not counted as
  // unusable, while s4 holds nothing but the invalid rule. The mark at the start of s7 must not
  // become part of its rule, or z.txt would be listed.
  tree_.file("real.ignore", "*\n")
      .symlink(".gitignore", "real.ignore")
      .dir("s1/.gitignore")
      .file("s2/.gitignore", big)
      .file("s3/.gitignore", "a\xFF\n")
      .file("s4/.gitignore", "[z-a]\n")
      .file("s5/.gitignore", "# comment\n[z-a]\n")
      .fifo("s6/.ignore")
      .file("s7/.gitignore",
            "\xEF\xBB\xBF"
            "z.txt\n")
      .file("s7/z.txt")
      .file("s8/.ignore", limit);
  const SearchReply reply = call("scan_workspace", request());
  ASSERT_TRUE(reply.ok) << reply.line;
  const Json& s = reply.value["data"]["statistics"];
  // Unusable: the link, the directory, the oversized, the non-UTF-8, the
  // invalid-only files and the FIFO (6); the FIFO is also an entry of another
  // kind (1); s7's rule excludes z.txt (1).
  EXPECT_EQ(s["ignoredEntries"], 8) << reply.line;
  // The linked .gitignore counts twice: here as a link and above as an ignore file that could not
  // be used.
  EXPECT_EQ(s["symlinksSkipped"], 1);
  // The link's rule "*" never applied.
  EXPECT_EQ(paths(reply.value["data"]["files"]),
            (Names{"real.ignore", "s2/.gitignore", "s3/.gitignore", "s4/.gitignore",
                   "s5/.gitignore", "s7/.gitignore", "s8/.ignore"}));
}

TEST_F(SearchCommandsTest, ScanBounds) {
  // Five files in two directories, taken in the order a, b, d/.gitignore, d/c, d/e/f. The rule in
  // d is invalid and adds 1 to the ignored entries once d is entered.
  tree_.file("a").file("b").file("d/c").file("d/.gitignore", "[z-a]\n").file("d/e/f");
  struct Case {
    Json max_files;
    Json max_depth;
    std::size_t files;
    bool truncated;
    std::uint64_t directories;
    std::uint64_t ignored;
  };
  // Five files under a limit of 5 are complete; a limit of 4 cuts the last, when d/e has already
  // been counted. A limit of 0 acts as 1. Depth 1 counts d without entering it, so its ignore file
  // goes unnoticed, and depth 0 acts the same. Reaching the depth limit does not mark the scan
  // truncated.
  for (const Case& c : {Case{5, nullptr, 5, false, 2, 1}, Case{4, nullptr, 4, true, 2, 1},
                        Case{0, nullptr, 1, true, 0, 0}, Case{nullptr, 1, 2, false, 1, 0},
                        Case{nullptr, 0, 2, false, 1, 0}, Case{nullptr, 2, 4, false, 2, 1}}) {
    Json members = Json::object();
    // A nullptr case is sent as JSON null, which the decoder treats like an absent member.
    members["maxFiles"] = c.max_files;
    members["maxDepth"] = c.max_depth;
    const SearchReply reply = call("scan_workspace", request(members));
    ASSERT_TRUE(reply.ok) << reply.line;
    const Json& s = reply.value["data"]["statistics"];
    EXPECT_EQ(reply.value["data"]["files"].size(), c.files) << members;
    EXPECT_EQ(s["truncated"], c.truncated) << members;
    EXPECT_EQ(s["directories"], c.directories) << members;
    EXPECT_EQ(s["ignoredEntries"], c.ignored) << members;
  }
  for (const Json& bad :
       {Json{{"maxFiles", -1}}, Json{{"maxDepth", 1.5}}, Json{{"maxFiles", "3"}}}) {
    const SearchReply reply = call("scan_workspace", request(bad));
    ASSERT_FALSE(reply.ok);
    // Arguments that do not decode are answered with a plain string, not with an object that has a
    // code.
    ASSERT_TRUE(reply.value.is_string()) << reply.line;
    EXPECT_NE(
        reply.value.get<std::string>().find("invalid args `request` for command `scan_workspace`"),
        std::string::npos);
  }
}

// ------------------------------------------------------------ text search

TEST_F(SearchCommandsTest, SearchFindsAndAuditsOnlyTheDigest) {
  tree_.file("a.txt", "Foo\nfoo bar FOO\n").file("b.txt", "nothing here\n");
  // The blanks are trimmed before searching: "Foo" matches although no space surrounds it.
  const std::string query = " foo ";
  const SearchReply reply = call("search_workspace", request({{"query", query}}));
  ASSERT_TRUE(reply.ok) << reply.line;
  const std::string expected_start =
      R"({"ok":{"data":{"matches":[{"path":"a.txt","line":1,"column":1,"preview":"Foo"},)"
      R"({"path":"a.txt","line":2,"column":1,"preview":"foo bar FOO"},)"
      R"({"path":"a.txt","line":2,"column":9,"preview":"foo bar FOO"}],)"
      R"("filesScanned":2,"filesSkipped":0,"truncated":false},"audit":{"id":)";
  // Only the start is compared, because the audit's id follows it and is not known beforehand.
  EXPECT_EQ(reply.line.substr(0, expected_start.size()), expected_start);
  const Json& data = reply.value["data"];
  EXPECT_EQ(data["filesScanned"], 2);
  EXPECT_EQ(data["filesSkipped"], 0);
  EXPECT_EQ(data["truncated"], false);
  const Json& details = reply.value["audit"]["details"];
  // The digest is of the query with its blanks, as it was sent.
  EXPECT_EQ(details["querySha256"], sha256_hex(query));
  EXPECT_EQ(details["matches"], 3);
  EXPECT_EQ(details["filesScanned"], 2);
  // Looks through the whole event, so the query text cannot slip in under some other member.
  EXPECT_EQ(json_dump(reply.value["audit"]).find("foo"), std::string::npos);

  const SearchReply exact =
      call("search_workspace", request({{"query", "Foo"}, {"caseSensitive", true}}));
  ASSERT_TRUE(exact.ok);
  // Of "Foo", "foo" and "FOO" only the first has the exact case.
  EXPECT_EQ(exact.value["data"]["matches"].size(), 1u);
}

TEST_F(SearchCommandsTest, SearchTruncatesWhenMatchesReachTheLimit) {
  tree_.file("a.txt", "x x\nx\n");
  // Reaching the limit already counts as truncated: three matches with a limit of 3 say so
  // although nothing was left out, and a limit of 4 does not. A limit of 0 acts as 1.
  for (const auto& [max, truncated, count] :
       {std::tuple{3, true, 3u}, std::tuple{4, false, 3u}, std::tuple{0, true, 1u}}) {
    const SearchReply reply = call("search_workspace", request({{"query", "x"}, {"maxResults", max}}));
    ASSERT_TRUE(reply.ok) << reply.line;
    EXPECT_EQ(reply.value["data"]["matches"].size(), count) << max;
    EXPECT_EQ(reply.value["data"]["truncated"], truncated) << max;
  }
}

TEST_F(SearchCommandsTest, SearchQueryAndScopeErrors) {
  tree_.file(".git/config").file("config/.env").symlink("link", "config").fifo("pipe");
  std::string long_query;
  // One character over the limit of 512, and 1026 bytes, as "é" takes two.
  for (int i = 0; i < 513; ++i) long_query += "é";
  struct Case {
    Json members;
    const char* code;
  };
  // "." is refused as a prefix although the listing accepts it as a directory. The link and the
  // FIFO are both refused, each with its own code.
  for (const Case& c :
       {Case{{{"query", " \t "}}, "empty_search_query"},
        Case{{{"query", long_query}}, "search_query_too_long"},
        Case{{{"query", "a"}, {"pathPrefix", "."}}, "invalid_relative_path"},
        Case{{{"query", "a"}, {"pathPrefix", ".git"}}, "sensitive_path_rejected"},
        Case{{{"query", "a"}, {"pathPrefix", "config/.env"}}, "sensitive_path_rejected"},
        Case{{{"query", "a"}, {"pathPrefix", "link"}}, "reparse_point_or_file_rejected"},
        Case{{{"query", "a"}, {"pathPrefix", "pipe"}}, "not_a_file"},
        Case{{{"query", "a"}, {"pathPrefix", "missing"}}, "parent_directory_missing"},
        Case{{{"query", "a"}, {"pathPrefix", "/etc"}}, "absolute_path_rejected"}}) {
    expect_audited_error(call("search_workspace", request(c.members)), c.code, "search_workspace");
  }
  // 512 characters between two blanks pass, so the length is taken after trimming, and in
  // characters, as the text has 1026 bytes.
  std::string max_query = " ";
  for (int i = 0; i < 512; ++i) max_query += "é";
  max_query += " ";
  EXPECT_TRUE(call("search_workspace", request({{"query", max_query}})).ok);
}

TEST_F(SearchCommandsTest, SearchScopeAndWalk) {
  tree_.file(".gitignore", "ignored.txt\n")
      .file("ignored.txt", "needle")
      .file("node_modules/m.js", "needle")
      .file(".git/x", "needle")
      .symlink("link", "ignored.txt")
      .file("src/a.txt", "a needle");
  const SearchReply whole = call("search_workspace", request({{"query", "needle"}}));
  ASSERT_TRUE(whole.ok) << whole.line;
  EXPECT_EQ(paths(whole.value["data"]["matches"]), (Names{"src/a.txt"}));
  // The ignored file, node_modules, .git and the link.
  EXPECT_EQ(whole.value["data"]["filesSkipped"], 4);
  // The two are .gitignore itself and src/a.txt.
  EXPECT_EQ(whole.value["data"]["filesScanned"], 2);

  // Blanks around the prefix are trimmed, and a file that is named directly is searched even
  // though an ignore rule covers it.
  const SearchReply file =
      call("search_workspace", request({{"query", "needle"}, {"pathPrefix", " ignored.txt "}}));
  ASSERT_TRUE(file.ok) << file.line;
  EXPECT_EQ(paths(file.value["data"]["matches"]), (Names{"ignored.txt"}));
  // The same holds for a directory that the walk from the root leaves out.
  const SearchReply noise =
      call("search_workspace", request({{"query", "needle"}, {"pathPrefix", "node_modules"}}));
  ASSERT_TRUE(noise.ok) << noise.line;
  EXPECT_EQ(paths(noise.value["data"]["matches"]), (Names{"node_modules/m.js"}));
  const SearchReply dir = call("search_workspace", request({{"query", "needle"}, {"pathPrefix", "src"}}));
  ASSERT_TRUE(dir.ok);
  EXPECT_EQ(paths(dir.value["data"]["matches"]), (Names{"src/a.txt"}));
}

TEST_F(SearchCommandsTest, SearchDecodesAndBoundsFiles) {
  // The two files place their NUL on either side of a boundary: index 8191 is the last of the
  // first 8192 bytes and makes the file count as binary, index 8192 lies just past them and does
  // not.
  std::string nul_early(9000, 'n');
  nul_early[8191] = '\0';
  std::string nul_late(9000, 'n');
  nul_late[8192] = '\0';
  // The lengths are given because the text holds NULs. The first two bytes mark little-endian
  // UTF-16, and each letter takes two bytes.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("n\0e\0e\0d\0l\0e\0", 12);
  // The extra byte leaves half a unit at the end, which makes the file undecodable and so skipped.
  const std::string utf16_odd = utf16 + "x";
  // Exactly 1024 bytes, the limit that a maxFileBytes of 0 is raised to. The file "over" has one
  // byte more and is skipped.
  const std::string exact = "needle" + std::string(1024 - 6, ' ');
  tree_.file("empty.txt")
      .file("nul_early", nul_early + "needle")
      .file("nul_late", nul_late + "needle")
      .file("utf16", utf16)
      .file("utf16_odd", utf16_odd)
      .file("exact", exact)
      .file("over", exact + " ")
      .file("crlf", "  a needle \r\n")
      .file("latin1", "needle \xE9");
  const SearchReply reply = call("search_workspace", request({{"query", "needle"}, {"maxFileBytes", 0}}));
  ASSERT_TRUE(reply.ok) << reply.line;
  const Json& data = reply.value["data"];
  EXPECT_EQ(paths(data["matches"]), (Names{"crlf", "exact", "utf16"}));
  // empty, nul_late (over 1024 bytes here), ... : scanned are empty, utf16,
  // exact and crlf; skipped the rest.
  EXPECT_EQ(data["filesScanned"], 4);
  // Skipped are nul_early, nul_late, utf16_odd, over and latin1, whose last byte is not valid
  // UTF-8.
  EXPECT_EQ(data["filesSkipped"], 5);
  EXPECT_EQ(data["matches"][0]["preview"], "a needle");
  // The preview loses the leading blanks but the column still counts them: "needle" starts at the
  // fifth character.
  EXPECT_EQ(data["matches"][0]["column"], 5);

  // Without maxFileBytes the default limit applies, which lets the 9006 bytes through.
  const SearchReply big =
      call("search_workspace", request({{"query", "needle"}, {"pathPrefix", "nul_late"}}));
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.value["data"]["matches"].size(), 1u);
  const SearchReply early =
      call("search_workspace", request({{"query", "needle"}, {"pathPrefix", "nul_early"}}));
  ASSERT_TRUE(early.ok);
  EXPECT_EQ(early.value["data"]["filesSkipped"], 1);
}

TEST_F(SearchCommandsTest, SearchPreviewsAndDepth) {
  std::string line501(501, 'y');
  line501[0] = 'q';
  std::string path;
  for (int i = 0; i < 64; ++i) path += "d/";
  // Each level is the two characters "d/", so this keeps 63 of the 64 levels. The file below 63
  // directories is found and the one below 64 is not.
  std::string depth63 = path.substr(0, 63 * 2);
  tree_.file("long.txt", line501).file(depth63 + "in.txt", "q").file(path + "out.txt", "q");
  const SearchReply reply = call("search_workspace", request({{"query", "q"}}));
  ASSERT_TRUE(reply.ok) << reply.line;
  const Json& matches = reply.value["data"]["matches"];
  ASSERT_EQ(matches.size(), 2u) << reply.line;
  EXPECT_EQ(matches[0]["path"], depth63 + "in.txt");
  // The line has 501 characters: the preview keeps 500 and marks the cut, even though just one was
  // dropped.
  EXPECT_EQ(matches[1]["preview"], std::string(line501.substr(0, 500)) + "…");
}

// ----------------------------------------------------------- regex search

TEST_F(SearchCommandsTest, RegexPatternRules) {
  tree_.file("a.txt", "café\n\nbaaa\nfoo\nsay hello\n\n");
  const std::string bounded =
      "Regular expression must be one bounded line of at most 256 characters.";
  const std::string complex = "Regular expression is invalid or exceeds the safe complexity limit.";
  std::string too_long;
  // One character over the limit of 256, and 514 bytes.
  for (int i = 0; i < 257; ++i) too_long += "é";
  // The first five break the rule of one bounded line and never reach the compiler; the last four
  // meet that rule and are refused on compiling. Both share one code, so the message tells them
  // apart.
  for (const auto& [pattern, message] :
       {std::pair{std::string(), bounded}, std::pair{too_long, bounded},
        std::pair{std::string("a\nb"), bounded}, std::pair{std::string("a\rb"), bounded},
        std::pair{std::string("a\0b", 3), bounded}, std::pair{std::string("("), complex},
        std::pair{std::string("a{2,1}"), complex}, std::pair{std::string("\\C"), complex},
        std::pair{std::string("\\pL{200}"), complex}}) {
    const SearchReply reply = call("regex_search_workspace", request({{"pattern", pattern}}));
    expect_audited_error(reply, "invalid_regex_pattern", "regex_search_workspace");
    EXPECT_EQ(reply.value["message"], message);
    EXPECT_FALSE(reply.value.contains("details"));
  }
  // Dropping two bytes removes one "é" and leaves 256 characters, the longest pattern allowed.
  const SearchReply exact = call("regex_search_workspace", request({{"pattern", too_long.substr(2)}}));
  EXPECT_TRUE(exact.ok) << exact.line;

  // Undeclared members are refused before the workspace is looked up.
  const SearchReply extra =
      call("regex_search_workspace", {{"workspaceId", "nope"}, {"pattern", "a"}, {"query", "a"}});
  ASSERT_TRUE(extra.value.is_string()) << extra.line;
  EXPECT_NE(extra.value.get<std::string>().find(
                "unknown field `query`, expected one of `workspaceId`, `pattern`, `caseSensitive`, "
                "`pathPrefix`, `maxResults`, `maxFileBytes`"),
            std::string::npos);
}

TEST_F(SearchCommandsTest, RegexMatchesLineByLine) {
  tree_.file("a.txt", "café\n\nbaaa\nfoo\nsay hello\n\n");
  struct Case {
    const char* pattern;
    std::vector<std::pair<int, int>> lines_columns;
    bool case_sensitive = false;
  };
  for (const Case& c : {Case{"^$", {{2, 1}, {6, 1}}}, Case{"a*", {}}, Case{"é", {{1, 4}}},
                        Case{"Hello", {{5, 5}}}, Case{"Hello", {}, true}, Case{" foo", {}},
                        Case{"\\w+$", {{1, 1}, {3, 1}, {4, 1}, {5, 5}}}}) {
    const SearchReply reply =
        call("regex_search_workspace",
             request({{"pattern", c.pattern}, {"caseSensitive", c.case_sensitive}}));
    ASSERT_TRUE(reply.ok) << reply.line;
    // It also matches empty text on the other lines, so only its behaviour on the third one is
    // compared.
    if (std::string_view(c.pattern) == "a*") continue;  // checked below
    std::vector<std::pair<int, int>> got;
    for (const auto& m : reply.value["data"]["matches"]) got.emplace_back(m["line"], m["column"]);
    EXPECT_EQ(got, c.lines_columns) << c.pattern;
  }
  const SearchReply stars =
      call("regex_search_workspace", request({{"pattern", "a*"}, {"pathPrefix", "a.txt"}}));
  ASSERT_TRUE(stars.ok);
  std::vector<int> line3;
  for (const auto& m : stars.value["data"]["matches"]) {
    if (m["line"] == 3) line3.push_back(m["column"]);
  }
  // In "baaa" an empty match stands before the "b", then "aaa" starts at column 2. The empty match
  // at the end touches the previous one and is not reported.
  EXPECT_EQ(line3, (std::vector<int>{1, 2}));

  const SearchReply audited = call("regex_search_workspace", request({{"pattern", "é"}}));
  EXPECT_EQ(audited.value["audit"]["details"]["patternSha256"], sha256_hex("é"));
  EXPECT_EQ(audited.value["audit"]["action"], "regex_search_workspace");
}

TEST_F(SearchCommandsTest, RegexStopsAfterFiveThousandFiles) {
  // One file more than the budget, so the search has to stop with a file still left.
  many_files("many", 5001, "nothing\n");
  // With the clock standing still the file budget alone decides (a loaded
  // machine could otherwise reach the time budget first).
  RegexSearchWorkspaceRequest still{id_, "needle", std::nullopt, std::nullopt, std::nullopt, 1024};
  const auto t0 = std::chrono::steady_clock::now();
  // The body is called directly, since the command offers no way to pass in a clock. This one
  // gives an elapsed time of 0 throughout.
  auto outcome = regex_search_workspace_blocking(session_, still, [t0] { return t0; });
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->truncated);
  // The file that ran into the budget is not counted as scanned.
  EXPECT_EQ(outcome->files_scanned, 5000u);
}

TEST_F(SearchCommandsTest, RegexStopsBeforeTheNextFileAfterFiveSeconds) {
  // Ten files with one match each, well under the file budget, so only the clock can cut the
  // search short.
  for (int i = 0; i < 10; ++i) tree_.file("f" + std::to_string(i), "needle\n");
  // Every reading of the clock is one second later than the one before.
  auto ticks = std::make_shared<int>(0);
  const auto t0 = std::chrono::steady_clock::now();
  RegexSearchWorkspaceRequest request{id_,          "needle",     std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt};
  auto outcome = regex_search_workspace_blocking(
      session_, request, [t0, ticks] { return t0 + std::chrono::seconds((*ticks)++); });
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->truncated);
  // Read at 0 s (start), then before files 1 to 4 (1 to 4 s); 5 s stops.
  EXPECT_EQ(outcome->files_scanned, 4u);
  // One match for each file that was merged. Workers may have searched further files by then, but
  // results that come after the cut are dropped.
  EXPECT_EQ(outcome->matches.size(), 4u);
}

}  // namespace
}  // namespace zarim
