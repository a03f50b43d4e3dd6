// The three commands through the IPC driver: the exact file a refresh writes,
// the replies a page gets, reuse, bounds, and a refresh whose publish fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/fs_mutation/fault_injecting_fs_ops.h"
#include "desktop/src/api/testing/audit_recorder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/project_index/index_refresh.h"
#include "desktop/src/project_index/index_store.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// One answer of the driver: value holds the "ok" or the "error" member, and line keeps the raw
// text for checks on the exact order of members.
struct ProjectIndexReply {
  bool ok = false;
  Json value;
  std::string line;
};

Json details_of(Json event) { return event["details"]; }
Json details_of(const AuditEvent& event) { return details_of(serialize_audit_event(event)); }

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drives the commands through an IpcDriver over a temporary tree. SetUp starts the driver and
// registers the workspace; the id from that registration goes into the requests, and the session
// serves the tests that call the refresh directly. Members are destroyed in reverse order, so the
// driver ends before the recorder, the tree and the home.
class ProjectIndexCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_driver();
    auto registered = register_workspace_session(driver_->app().state,
                                                 testing::open_test_session(tree_.workspace()));
    ASSERT_TRUE(registered.ok());
    id_ = registered->info.id;
    session_ = std::move(registered).value();
  }

  void start_driver() {
    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << json_dump(api_error_to_json(driver.error()));
    driver_ = std::move(driver).value();
    audit_.attach(*driver_->app().state.audit_buffer);
  }

  void TearDown() override { stop_driver(); }

  void stop_driver() {
    // A finished task can still hold the runtime for a moment after it has
    // answered; waiting lets the runtime end here, not in one of its workers.
    auto runtime = driver_ ? driver_->app().runtime : nullptr;
    // The local pointer keeps the runtime alive past the driver. A use count of 1 means that no
    // one else holds it, so it ends with this function; the wait gives up after 5000 tries of a
    // millisecond each.
    driver_.reset();
    for (int i = 0; runtime && runtime.use_count() > 1 && i < 5000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A fresh driver (empty cache) with this workspace registered again.
  void restart() {
    // The stored index file stays on disk, so what a test finds afterwards was loaded from there.
    // The new registration gives its own id, which must replace the old one in requests.
    stop_driver();
    start_driver();
    auto registered = register_workspace_session(driver_->app().state,
                                                 testing::open_test_session(tree_.workspace()));
    ASSERT_TRUE(registered.ok());
    id_ = registered->info.id;
    session_ = std::move(registered).value();
  }

  // Sends {"cmd": ..., "args": {"request": ...}} as one line and sorts the answer by whether it
  // has an "ok" member. It does not expect success, so refusals can be tested through it.
  ProjectIndexReply call(std::string_view command, const Json& request) {
    Json line = Json::object();
    line["cmd"] = std::string(command);
    line["args"] = Json{{"request", request}};
    auto out = driver_->handle_line(json_dump(line));
    ProjectIndexReply reply;
    reply.line = out.value_or("");
    Json parsed = Json::parse(reply.line);
    reply.ok = parsed.contains("ok");
    reply.value = reply.ok ? parsed["ok"] : parsed["error"];
    return reply;
  }

  Json request(Json members = Json::object()) {
    Json r = Json::object();
    r["workspaceId"] = id_;
    for (auto& [k, v] : members.items()) r[k] = v;
    return r;
  }

  ProjectIndexReply refresh(bool force = false) {
    ProjectIndexReply r = call("refresh_project_index", force ? request({{"force", true}}) : request());
    EXPECT_TRUE(r.ok) << r.line;
    return r;
  }

  ProjectIndexReply search(Json members) { return call("search_project_index", request(std::move(members))); }

  // Writes each match as path:line:column, such as "b.txt:1:9", in the order of the reply, so a
  // comparison covers the order too.
  std::vector<std::string> match_texts(const ProjectIndexReply& reply) {
    std::vector<std::string> out;
    for (const Json& m : reply.value["data"]["matches"]) {
      out.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()) +
                    ":" + std::to_string(m["column"].get<int>()));
    }
    return out;
  }

  // Uses the same workspace_root_digest as the status command, so index_file names the file the
  // commands read and write.
  std::string digest() const { return workspace_root_digest(session_.info.root); }
  fs::path index_dir() const { return *driver_->app().state.project_index_root; }
  fs::path index_file() const { return project_index_file_name(index_dir(), digest()); }
  AuditEvent last_audit() { return audit_.last(); }
  std::size_t audit_count() { return audit_.size(); }

  // Creates empty files relative to one open directory. Each descriptor is closed at the end of
  // its turn, so thousands of files do not use up the limit.
  void many_files(std::string_view dir, int count) {
    tree_.dir(dir);
    UniqueFd fd(::open((tree_.workspace() / std::string(dir)).c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      UniqueFd file(::openat(fd.get(), name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(file);
    }
  }

  testing::TemporaryHome home_;
  testing::HostileTree tree_;
  testing::AuditRecorder audit_;  // outlives the driver
  std::unique_ptr<IpcDriver> driver_;
  WorkspaceSession session_;
  std::string id_;
};

// The status of a root without an index. It has no updatedAt, which a ready status ends with.
constexpr std::string_view kNotReady =
    R"j({"state":"not_ready","version":1,"filesIndexed":0,"filesReused":0,"filesSkipped":0,)j"
    R"j("linesIndexed":0,"symbolsIndexed":0,"truncated":false})j";

TEST_F(ProjectIndexCommandsTest, StatusAndSearchBeforeAnyRefresh) {
  const ProjectIndexReply status = call("project_index_status", request());
  ASSERT_TRUE(status.ok) << status.line;
  // Compares text, not parsed JSON, to pin the order of the members and data coming before audit.
  EXPECT_NE(status.line.find(std::string("{\"ok\":{\"data\":") + std::string(kNotReady) +
                             ",\"audit\":"),
            std::string::npos)
      << status.line;
  EXPECT_EQ(status.value["audit"]["action"], "project_index_status");
  EXPECT_EQ(details_of(status.value["audit"]), (Json{{"state", "not_ready"}, {"filesIndexed", 0}}));

  // Without an index the status succeeds, but a search is an error, and that error is audited with
  // its code alone.
  const ProjectIndexReply none = search({{"query", "x"}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value["code"], "project_index_unavailable");
  EXPECT_EQ(none.value["message"],
            "The local project index is not ready yet. Refresh the project and retry.");
  EXPECT_EQ(details_of(last_audit()), (Json{{"code", "project_index_unavailable"}}));
}

TEST_F(ProjectIndexCommandsTest, RefreshWritesTheExactFileOfASmallTree) {
  const std::string a = "a\r\n\r\n  b";
  const std::string b = "pub async fn run_task(x)\nlet a = 1; const b = 2\n";
  // a.txt has 8 bytes and B.txt 48, the sizes expected below. The length is passed for bin.dat
  // because its first byte is NUL.
  tree_.file("a.txt", a).file("B.txt", b).file("empty.txt").file("bin.dat", std::string("\0\1", 2));
  // .env appears in neither count: the refresh reports 3 files indexed and 1 skipped, the skipped
  // one being bin.dat.
  tree_.file(".env", "SECRET=1");
  const ProjectIndexReply reply = refresh();
  const std::string text = read_whole_file(index_file());
  const Json stored = Json::parse(text);
  // The times depend on the clock, so they are read back from the file and put into the expected
  // text; the rest is computed here.
  const std::string updated_at = stored["updated_at"];
  EXPECT_TRUE(updated_at.ends_with("+00:00")) << updated_at;
  auto modified = [&](int i) { return json_dump(stored["documents"][i]["modified_at"]); };
  // Documents come as a.txt, B.txt, empty.txt, which is not byte order: "B" would sort before "a".
  // A line without names has no symbols member, while an empty file keeps its entry with an empty
  // lines array.
  const std::string expected =
      R"j({"version":1,"workspace_root_digest":")j" + digest() + R"j(","updated_at":")j" +
      updated_at + R"j(","files_reused":0,"files_skipped":1,"truncated":false,"documents":[)j" +
      R"j({"path":"a.txt","size_bytes":8,"modified_at":)j" + modified(0) + R"j(,"sha256":")j" +
      sha256_hex(a) +
      R"j(","lines":[{"number":1,"preview":"a"},{"number":3,"preview":"b"}]},)j" +
      R"j({"path":"B.txt","size_bytes":48,"modified_at":)j" + modified(1) + R"j(,"sha256":")j" +
      sha256_hex(b) +
      R"j(","lines":[{"number":1,"preview":"pub async fn run_task(x)","symbols":["run_task"]},)j" +
      R"j({"number":2,"preview":"let a = 1; const b = 2","symbols":["a","b"]}]},)j" +
      R"j({"path":"empty.txt","size_bytes":0,"modified_at":)j" + modified(2) +
      R"j(,"sha256":")j" + sha256_hex("") + R"j(","lines":[]}]})j";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(stored["documents"][0]["modified_at"].get<std::string>().ends_with("Z"));

  EXPECT_NE(reply.line.find(
                R"j({"ok":{"data":{"state":"ready","version":1,"filesIndexed":3,"filesReused":0,)j"
                R"j("filesSkipped":1,"linesIndexed":4,"symbolsIndexed":3,"truncated":false,)j"
                R"j("updatedAt":")j" + updated_at + "\"},\"audit\":"),
            std::string::npos)
      << reply.line;
  EXPECT_EQ(reply.value["audit"]["action"], "refresh_project_index");
  EXPECT_EQ(reply.value["audit"]["workspaceId"], id_);
  EXPECT_EQ(details_of(reply.value["audit"]),
            (Json{{"filesIndexed", 3}, {"filesReused", 0}, {"linesIndexed", 4},
                  {"truncated", false}}));

  struct stat st {};
  ASSERT_EQ(::stat(index_dir().c_str(), &st), 0);
  // The mask drops the file type bits. The directory and the file are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(index_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The status command reports the same record.
  const ProjectIndexReply status = call("project_index_status", request());
  EXPECT_EQ(status.value["data"], reply.value["data"]);
  EXPECT_EQ(details_of(status.value["audit"]), (Json{{"state", "ready"}, {"filesIndexed", 3}}));
}

TEST_F(ProjectIndexCommandsTest, ReusesUnchangedFilesUnlessForced) {
  tree_.file("a.txt", "one\n").file("b.txt", "two\n").file("c.txt", "three\n");
  refresh();
  ProjectIndexReply again = refresh();
  // Reused files count as indexed too, so both numbers are 3.
  EXPECT_EQ(again.value["data"]["filesReused"], 3);
  EXPECT_EQ(again.value["data"]["filesIndexed"], 3);
  ProjectIndexReply forced = refresh(true);
  EXPECT_EQ(forced.value["data"]["filesReused"], 0);
  EXPECT_EQ(forced.value["data"]["filesIndexed"], 3);

  // A changed size is read again; a removed file is gone.
  tree_.remove("c.txt");
  // Grows b.txt from 4 to 13 bytes, so its stored entry no longer fits; only a.txt is reused.
  tree_.file("b.txt", "two and more\n");
  ProjectIndexReply changed = refresh();
  EXPECT_EQ(changed.value["data"]["filesIndexed"], 2);
  EXPECT_EQ(changed.value["data"]["filesReused"], 1);
  // "more" starts at the ninth character of "two and more"; the capitals show that case is ignored
  // by default.
  EXPECT_EQ(match_texts(search({{"query", "MORE"}})), std::vector<std::string>{"b.txt:1:9"});

  // A fresh process reuses from the file.
  restart();
  EXPECT_EQ(refresh().value["data"]["filesReused"], 2);
}

TEST_F(ProjectIndexCommandsTest, BoundsOfFilesAndLines) {
  // 1000000 bytes with the newline, exactly the limit, is indexed; 1000001 is skipped.
  tree_.file("exact.txt", std::string(999999, 'x') + "\n")
      .file("over.txt", std::string(1000001, 'x'))
      .file("bin.dat", std::string("PK\0\0", 4));
  // UTF-16 of 400000 CJK characters: 800002 bytes on disk, 1200000 decoded.
  std::string utf16 = "\xFF\xFE";
  // U+4E00 in little-endian order; the explicit length keeps the leading NUL byte. It takes three
  // bytes in UTF-8, so the decoded text passes the limit though the file on disk does not.
  for (int i = 0; i < 400000; ++i) utf16.append("\x00\x4E", 2);
  tree_.file("wide.txt", utf16);
  ProjectIndexReply reply = refresh();
  EXPECT_EQ(reply.value["data"]["filesIndexed"], 1);
  EXPECT_EQ(reply.value["data"]["filesSkipped"], 3);
  EXPECT_EQ(reply.value["data"]["truncated"], true);  // the long line was cut
  const Json stored = Json::parse(read_whole_file(index_file()));
  EXPECT_EQ(stored["documents"][0]["path"], "exact.txt");
  EXPECT_EQ(stored["documents"][0]["lines"][0]["preview"].get<std::string>().size(), 480u);

  tree_.remove("exact.txt");
  // The three skipped files are still there, so skipping does not set truncated, and a line of
  // exactly 480 characters does not either.
  tree_.file("line.txt", std::string(480, 'y'));
  reply = refresh();
  EXPECT_EQ(reply.value["data"]["truncated"], false);
}

TEST_F(ProjectIndexCommandsTest, AtMost20000Documents) {
  many_files("many", 20001);
  const ProjectIndexReply reply = refresh();
  EXPECT_EQ(reply.value["data"]["filesIndexed"], 20000);
  EXPECT_EQ(reply.value["data"]["truncated"], true);
}

TEST_F(ProjectIndexCommandsTest, SearchKindsThroughTheDriver) {
  tree_.file("src/a.ts", "export function runTask() {}\nconst x = foo(bar)\n")
      .file("src/b.ts", "x.foo\nxäb\n")
      .file("srcx/a.ts", "foo\n");
  refresh();
  EXPECT_EQ(match_texts(search({{"query", "foo"}, {"kind", "reference"}})),
            (std::vector<std::string>{"src/a.ts:2:11", "src/b.ts:1:3", "srcx/a.ts:1:1"}));
  EXPECT_EQ(match_texts(search({{"query", "ÄB"}})), (std::vector<std::string>{"src/b.ts:2:2"}));
  // The column is where the whole name runTask starts, 17, not where "Task" sits in it, 20.
  EXPECT_EQ(match_texts(search({{"query", "task"}, {"kind", "symbol"}})),
            (std::vector<std::string>{"src/a.ts:1:17"}));
  EXPECT_EQ(match_texts(search({{"query", "foo"}, {"pathPrefix", "./src/"}})),
            (std::vector<std::string>{"src/a.ts:2:11", "src/b.ts:1:3"}));

  // The blanks are not part of what is searched, yet the audit hash below is taken with them.
  const std::string query = "  foo\t";
  const ProjectIndexReply reply = search({{"query", query}, {"kind", "text"}, {"maxResults", 1}});
  ASSERT_TRUE(reply.ok) << reply.line;
  // One result was allowed, so the scan ends in the first file: one file scanned, and truncated
  // although src/b.ts and srcx/a.ts also hold the word.
  EXPECT_NE(reply.line.find(R"j({"ok":{"data":{"matches":[{"path":"src/a.ts","line":2,"column":11,)j"
                            R"j("preview":"const x = foo(bar)"}],"filesScanned":1,"filesSkipped":0,)j"
                            R"j("truncated":true},"audit":)j"),
            std::string::npos)
      << reply.line;
  EXPECT_EQ(details_of(reply.value["audit"]),
            (Json{{"querySha256", sha256_hex(query)}, {"matches", 1}, {"filesScanned", 1},
                  {"truncated", true}}));
}

TEST_F(ProjectIndexCommandsTest, SearchRefusals) {
  tree_.file("a.txt", "x\n");
  refresh();
  struct Case {
    Json members;
    const char* code;
  };
  // Each of these decodes, so it fails inside the search and leaves an audit event; 257 characters
  // is one over the limit that the check after the loop meets.
  for (const Case& c : {Case{{{"query", std::string(257, 'x')}}, "invalid_index_query"},
                        Case{{{"query", "   "}}, "invalid_index_query"},
                        Case{{{"query", ""}, {"kind", "reference"}}, "invalid_index_query"},
                        Case{{{"query", "x"}, {"pathPrefix", "."}}, "invalid_relative_path"},
                        Case{{{"query", "x"}, {"pathPrefix", "../x"}}, "path_traversal_rejected"},
                        Case{{{"query", "x"}, {"pathPrefix", "/abs"}}, "absolute_path_rejected"}}) {
    const ProjectIndexReply reply = search(c.members);
    ASSERT_FALSE(reply.ok) << reply.line;
    EXPECT_EQ(reply.value["code"], c.code) << reply.line;
    EXPECT_FALSE(reply.value.contains("details"));
    EXPECT_EQ(details_of(last_audit()), (Json{{"code", c.code}}));
  }
  EXPECT_TRUE(search({{"query", std::string(256, 'x')}}).ok);

  // Undecodable requests and unknown workspaces are not audited.
  const std::size_t audited = audit_count();
  for (const Json& members : {Json{{"query", "x"}, {"kind", "regex"}},
                              Json{{"query", "x"}, {"kind", nullptr}},
                              Json{{"query", "x"}, {"extra", 1}},
                              Json{{"query", "x"}, {"maxResults", -1}}}) {
    const ProjectIndexReply reply = search(members);
    ASSERT_FALSE(reply.ok);
    // A request that cannot be decoded is answered with plain text, not with an object that has a
    // code.
    EXPECT_TRUE(reply.value.is_string()) << reply.line;
  }
  EXPECT_FALSE(call("refresh_project_index", request({{"force", true}, {"x", 1}})).ok);
  EXPECT_FALSE(call("project_index_status", request({{"x", 1}})).ok);
  // This one decodes, so its error has a code, but it stops at the workspace lookup, before the
  // audit.
  const ProjectIndexReply unknown = call("search_project_index",
                             Json{{"workspaceId", "00000000-0000-4000-8000-000000000000"},
                                  {"query", "x"}});
  EXPECT_EQ(unknown.value["code"], "workspace_not_open");
  EXPECT_EQ(audit_count(), audited);
}

TEST_F(ProjectIndexCommandsTest, AnotherSessionOfTheSameDirectorySharesTheIndex) {
  tree_.file("a.txt", "shared\n");
  refresh();
  // The second session has its own id but the same root. The index is found by the digest of the
  // root, so no refresh is needed for it.
  auto other = register_workspace_session(driver_->app().state,
                                          testing::open_test_session(tree_.workspace()));
  ASSERT_TRUE(other.ok());
  const ProjectIndexReply status =
      call("project_index_status", Json{{"workspaceId", other->info.id}});
  EXPECT_EQ(status.value["data"]["state"], "ready");
  const ProjectIndexReply found =
      call("search_project_index", Json{{"workspaceId", other->info.id}, {"query", "shared"}});
  EXPECT_EQ(found.value["data"]["matches"].size(), 1u);
}

TEST_F(ProjectIndexCommandsTest, ARewrittenFileStillLoadsAndABadOneDoesNot) {
  tree_.file("a.txt", "fn alpha()\n").file("b.txt", "beta\n");
  const Json data = refresh().value["data"];
  // Members reversed at every level, indented, with unknown members added.
  std::function<Json(const Json&)> rewrite = [&](const Json& v) -> Json {
    if (v.is_object()) {
      Json out = Json::object();
      // Collects the rewritten members first, then emits the unknown one before the rest in
      // reverse, at each depth of the document.
      std::vector<std::pair<std::string, Json>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), rewrite(*it));
      out["zz_unknown"] = Json{{"nested", Json::array({1, Json::object()})}};
      for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
      return out;
    }
    if (v.is_array()) {
      Json out = Json::array();
      for (const Json& e : v) out.push_back(rewrite(e));
      return out;
    }
    return v;
  };
  const std::string rewritten = rewrite(Json::parse(read_whole_file(index_file()))).dump(2);
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // restart.
  std::ofstream(index_file(), std::ios::binary) << rewritten;
  restart();
  ProjectIndexReply status = call("project_index_status", request());
  EXPECT_EQ(status.value["data"], data);
  EXPECT_EQ(match_texts(search({{"query", "alpha"}, {"kind", "symbol"}})),
            std::vector<std::string>{"a.txt:1:4"});

  Json stored = Json::parse(read_whole_file(index_file()));
  // Differs from kProjectIndexVersion, which is 1, so the file is treated as absent, not as an
  // error.
  stored["version"] = 2;
  std::ofstream(index_file(), std::ios::binary) << stored.dump();
  restart();
  status = call("project_index_status", request());
  EXPECT_EQ(status.value["data"]["state"], "not_ready");
  // Nothing is reused from an unusable file.
  EXPECT_EQ(refresh().value["data"]["filesReused"], 0);
}

TEST_F(ProjectIndexCommandsTest, AFailedPublishKeepsThePreviousFileAndCacheEntry) {
  tree_.file("a.txt", "old\n");
  refresh();
  const std::string before = read_whole_file(index_file());
  const AppState& state = driver_->app().state;
  // With no store directory given, only the cache can answer, so this is the cached entry itself.
  const SharedProjectIndex cached =
      load_project_index(*state.project_index_cache, std::nullopt, digest());
  ASSERT_NE(cached, nullptr);
  // Changes the size from 4 to 9 bytes, so the refresh has something new to publish.
  tree_.file("a.txt", "new text\n");
  struct Case {
    FsCall call;
    int nth;
    const char* context;
  };
  // The cases follow the publish: create the directory, open, write, sync, rename. Whichever step
  // fails, the old file, the old cache entry and a folder without leftovers must remain.
  for (const Case& c : {Case{FsCall::kMkdir, 1, "Unable to create the local project index directory"},
                        Case{FsCall::kOpen, 2, "Unable to create the local project index"},
                        Case{FsCall::kWrite, 1, "Unable to persist the local project index"},
                        Case{FsCall::kFsync, 1, "Unable to persist the local project index"},
                        Case{FsCall::kRename, 1, "Unable to publish the local project index"}}) {
    // A new object per case, so nth is counted from the start each time.
    FaultInjectingFsOps ops;
    ops.fail_at(c.call, c.nth, EIO);
    RefreshEnvironment environment;
    environment.ops = &ops;
    // Calls the refresh directly, with the driver's own cache and locks, because the command
    // offers no way to pass an environment.
    auto result = refresh_project_index_blocking(session_, false, *state.project_index_cache,
                                                 *state.project_index_locks,
                                                 state.project_index_root, environment);
    ASSERT_FALSE(result.ok()) << fs_call_name(c.call);
    EXPECT_EQ(result.error().message, std::string(c.context) + ": Input/output error (os error 5)");
    EXPECT_EQ(result.error().details, Json({{"kind", "Uncategorized"}}));
    EXPECT_EQ(read_whole_file(index_file()), before) << fs_call_name(c.call);
    // Compares pointers: the cache must still hold the same object, not an equal one.
    EXPECT_EQ(load_project_index(*state.project_index_cache, std::nullopt, digest()), cached);
    std::vector<std::string> names;
    // Only the index file may be listed; a temporary file left behind would show up here.
    for (const auto& e : fs::directory_iterator(index_dir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{digest() + ".json"}) << fs_call_name(c.call);
  }
  // a.txt now reads "new text", so a match for "old" comes from the kept index.
  EXPECT_EQ(match_texts(search({{"query", "old"}})), std::vector<std::string>{"a.txt:1:1"});
}

TEST_F(ProjectIndexCommandsTest, AnInactiveSessionIsRefused) {
  // The flag is shared with the registered session through a pointer, so the direct call and the
  // command at the end both see it.
  session_.active->store(false);
  const AppState& state = driver_->app().state;
  auto result = refresh_project_index_blocking(session_, false, *state.project_index_cache,
                                               *state.project_index_locks,
                                               state.project_index_root);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "workspace_not_open");
  EXPECT_EQ(result.error().message,
            "The workspace is no longer active in this application session.");
  const ProjectIndexReply reply = call("refresh_project_index", request());
  EXPECT_EQ(reply.value["code"], "workspace_not_open");
}

}  // namespace
}  // namespace zarim
