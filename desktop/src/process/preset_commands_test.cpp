// The preset commands as the page calls them, through the IPC driver, with
// fake npm (reached through a link) and cargo programs in a folder outside
// the workspace that comes first on PATH. Runs go through the build tree's
// sandbox launcher; receipts through a store with in-memory keychain items.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desktop/src/process/command_presets.h"
#include "desktop/src/process/preset_run.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/workspaces/testing/command_fixture.h"
#include "desktop/src/workspaces/workspace_teardown.h"

// Drives the preset commands with JSON requests and checks what comes back: the reply, the dialogs
// shown, the last audit, the traces left by the fake programs and the stored receipts. The fixture
// first opens the receipt store, then puts the fake tools on PATH, then picks a workspace; the
// tests build on its id. Answers to dialogs have to be queued before the call that shows them.
// Digests are computed again in Python or rebuilt from their inputs, so a changed field order or
// separator shows up as a mismatch.
extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// hashlib's SHA-256 of the fields joined by one zero byte: a digest computed
// apart from the code under test.
std::string python_sha256(const std::vector<std::string>& fields) {
  int out[2];
  // Failures come back as plain words in place of a digest. They can't equal 64 hex digits, so the
  // caller's comparison fails and prints the cause.
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe. It has no use for the read end,
  // which is closed there.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {
      "python3", "-c",
      "import hashlib, sys; print(hashlib.sha256('\\0'.join(sys.argv[1:]).encode()).hexdigest())"};
  // With -c, sys.argv[0] is "-c" itself, so the fields start at sys.argv[1]. A single empty field
  // hashes the empty string, which is how an expected digest of empty output is made.
  args.insert(args.end(), fields.begin(), fields.end());
  // These pointers lead into the strings held by args, so args must not grow or change from here
  // until the spawn. The list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The absolute path means no search through PATH, which the fixture has changed by the time this
  // runs.
  const int spawned = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The write end had to be closed in the parent first: read returns 0 only when no process holds
  // that end open, and the loop would otherwise wait forever.
  std::string text;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Checked only after reading so that both pipe ends are closed on this path too. There is no
  // child to wait for, and with no writer left the loop has ended at once.
  if (spawned != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Fixture for the tests below. The store pointer gives them a direct view of the receipts, which
// they read under the store's own mutex, while requests go through the driver.
class PresetCommandsThroughDriver : public testing::WorkspaceCommandsTest {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so the check for it keeps
  // this one from going on with a half-built fixture.
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    store_ = testing::open_receipt_store_in_seeded_slot(state());
    ASSERT_NE(store_, nullptr);

    // The npm script tries to write into this folder, so a file appearing here means that a
    // confined run got out of its workspace.
    outside_ = folder("outside");
    tools_ = folder("tools");
    // The real script lives apart from the tools folder, which holds just a link to it. Tests
    // expect the link's path as the program, so resolving the link to its target would make them
    // fail.
    const fs::path npm_cli = folder("npm-package") / "npm-cli";
    // The script picks its behaviour from all its arguments joined by spaces. For "test" it
    // appends one line to runs.txt in its working directory, which is how runs are counted, and
    // then reports whether the write outside worked. "run typecheck" exits with 3, and "run build"
    // sleeps for 20 seconds so that a time-out or a stop can cut it short.
    script(npm_cli, "#!/bin/sh\n"
                    "case \"$*\" in\n"
                    "  test) echo run >> runs.txt; echo \"npm test in $(pwd)\";\n"
                    "    if echo x > '" + (outside_ / "escape.txt").string() + "' 2>/dev/null; then echo outside-written;"
                    " else echo outside-refused; fi ;;\n"
                    "  'run typecheck') echo 'type error' >&2; exit 3 ;;\n"
                    "  'run build') sleep 20 ;;\n"
                    "  start) echo 'id AKIAQ7W3E9R1T5Y2U8I4 done' ;;\n"
                    "  *) echo \"npm $*\" ;;\n"
                    "esac\n");
    fs::create_symlink(npm_cli, tools_ / "npm");
    script(tools_ / "cargo", "#!/bin/sh\necho \"cargo $*\"\n");

    const char* path = std::getenv("PATH");
    // An unset PATH is kept apart from an empty one, so TearDown can put back exactly what was
    // there.
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    // The fakes come first and so win over an installed npm or cargo. The old path stays behind
    // them because the scripts still need programs such as sleep.
    set_path({tools_.string(), saved_path_.value_or("/usr/bin:/bin")});

    workspace_ = folder("project");
    fs::create_directories(workspace_ / "src");
    // Later requests name the workspace by this id, while the dialog text shows the folder name
    // kept on the next line.
    id_ = pick(workspace_)["id"];
    name_ = workspace_.filename().string();
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // The stream is a temporary, so the file is written out and closed at the end of its statement,
  // before the mode is changed and before anything runs it.
  static void script(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(0755));
  }
  // Joins with colons and puts none in front, since an empty PATH entry would mean the current
  // directory. The order given is the search order.
  static void set_path(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : ":") + p;
    ::setenv("PATH", joined.c_str(), 1);
  }

  Json run_request(const std::string& operation, const std::string& run_id, const std::string& preset) {
    return Json{{"operationId", operation}, {"workspaceId", id_}, {"runId", run_id}, {"presetId", preset}};
  }
  // Answers are queued only when some are given. A call without them leaves the dialog script as
  // it was, which suits runs expected to show no dialog.
  Reply run(const Json& request, std::initializer_list<const char*> answers = {}) {
    Json queued = Json::array();
    for (const char* a : answers) queued.push_back(a);
    if (!queued.empty()) script_answers(queued);
    return call("run_command", request);
  }
  // The fixture's own script(path, text) would hide the base class function of the same name. The
  // using line below brings that one back as an overload, and this call needs it.
  void script_answers(const Json& answers) { script(Json{{"dialogs", answers}}); }
  using WorkspaceCommandsTest::script;

  std::size_t receipt_count() {
    std::lock_guard lock(store_->receipt_mutex);
    return store_->receipts.receipts.size();
  }
  // An event's details without the note of the durable audit that does not
  // take events yet.
  static Json details_of(Json audit) {
    Json details = audit["details"];
    details.erase("auditPersistenceCode");
    return details;
  }
  // When runs.txt doesn't exist the first getline fails and the count is 0, so this also proves
  // that nothing ran.
  int runs_recorded() {
    std::ifstream in(workspace_ / "runs.txt");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::shared_ptr<ReceiptStore> store_;
  fs::path outside_, tools_, workspace_;
  std::string id_, name_;
  // Empty when PATH was not set before the test.
  std::optional<std::string> saved_path_;
};

TEST_F(PresetCommandsThroughDriver, ListingFindsTheFakeToolsAndSkipsWorkspaceAndUnrunnableOnes) {
  // A runnable npm inside the workspace comes first on the path set below, so a search without the
  // workspace rule would pick it.
  const fs::path inside = workspace_ / "bin";
  fs::create_directories(inside);
  script(inside / "npm", "#!/bin/sh\necho inside\n");
  // This file has the right name but mode 0644. The search must pass it by and go on to the tools
  // folder, the third entry.
  const fs::path noexec = folder("noexec");
  std::ofstream(noexec / "npm") << "#!/bin/sh\n";
  fs::permissions(noexec / "npm", fs::perms(0644));
  set_path({inside.string(), noexec.string(), tools_.string(), saved_path_.value_or("/usr/bin")});

  Reply r = call("list_command_presets", Json{{"workspaceId", id_}});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& presets = r.value["data"]["presets"];
  ASSERT_EQ(presets.size(), 12u);
  // Python has no fake here, so whether it is found depends on the machine. The test asks the
  // resolver itself and expects the listing to agree. The first star takes the pointer out of the
  // result, the second reaches the preset.
  const auto python = resolve_preset_executable(fs::canonical(workspace_), **find_command_preset("pythonPytest"));
  int available = 0;
  for (const auto& p : presets) {
    const std::string id = p["id"];
    if (id == "pythonPytest") {
      EXPECT_EQ(p["available"], python.ok());
      if (!python.ok()) {
        EXPECT_EQ(p["unavailableReason"],
                  "The executable for this allowlisted preset was not found in a trusted absolute PATH entry.");
      }
    } else {
      EXPECT_EQ(p["available"], true) << id;
      EXPECT_TRUE(p["unavailableReason"].is_null()) << id;
    }
    // Counted from the listing so that the audit's number can be checked against it on machines
    // with and without Python.
    if (p["available"] == true) ++available;
  }
  // Comparing the dumped text pins the order of the members as well as their values, and the index
  // pins this preset's place in the list.
  EXPECT_EQ(presets[3].dump(),
            R"({"id":"npmCi","display":"npm ci --ignore-scripts --no-audit --no-fund",)"
            R"("argv":["ci","--ignore-scripts","--no-audit","--no-fund"],"available":true,)"
            R"("unavailableReason":null,"defaultTimeoutMs":300000,"maxTimeoutMs":600000})");
  EXPECT_EQ(r.value["data"]["executionBoundary"], std::string(kSeatbeltExecutionBoundary));
  EXPECT_EQ(r.value["audit"]["action"], "list_command_presets");
  EXPECT_EQ(details_of(r.value["audit"]), (Json{{"presets", 12}, {"available", available}}));

  // The program is the link found on the path, not the one in the workspace.
  Reply preview = call("inspect_command", Json{{"workspaceId", id_}, {"presetId", "npmTest"}});
  ASSERT_TRUE(preview.ok) << preview.line;
  EXPECT_EQ(preview.value["data"]["program"], (tools_ / "npm").string());

  Reply unknown = call("list_command_presets", Json{{"workspaceId", "nope"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "workspace_not_open");
  // The listing takes no presetId. Such a request fails while it is decoded, and the error is then
  // a plain string and not an object with a code.
  Reply extra = call("list_command_presets", Json{{"workspaceId", id_}, {"presetId", "npmTest"}});
  ASSERT_FALSE(extra.ok);
  EXPECT_TRUE(extra.value.is_string()) << extra.line;
}

TEST_F(PresetCommandsThroughDriver, RuntimesAreReportedWithoutStartingAnything) {
  Reply r = call("inspect_workspace_runtimes", Json{{"workspaceId", id_}});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& data = r.value["data"];
  EXPECT_EQ(data["runtimes"][0]["id"], "node");
  EXPECT_EQ(data["runtimes"][1]["id"], "python");
  // No runtime may claim a verified version, because none is started to ask for it; the two flags
  // after the loop state that for the whole reply.
  for (const auto& runtime : data["runtimes"]) {
    EXPECT_EQ(runtime["versionVerified"], false);
    EXPECT_EQ(runtime["bundled"], false);
  }
  EXPECT_EQ(data["processesStarted"], false);
  EXPECT_EQ(data["executionAuthorityGranted"], false);
  EXPECT_EQ(details_of(r.value["audit"]), (Json{{"processesStarted", false}}));
}

TEST_F(PresetCommandsThroughDriver, PreviewDigestsMatchPythonAndFollowTheMode) {
  Reply r = call("inspect_command", Json{{"workspaceId", id_}, {"presetId", "npmTest"}, {"cwd", "src"}});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& p = r.value["data"];
  // The command digest is built from the preset's own program name and arguments, not from the
  // path found on this machine. The path enters only the action digest below.
  const std::string command = python_sha256({"zarim-command-v1", "npm.cmd", "test"});
  EXPECT_EQ(p["commandSha256"], command);
  // The fields are the tag, workspace id, preset id, command digest, program, working directory,
  // time-out, output limit and mode. The request gives no limits, so the defaults of 120000 ms and
  // 1048576 bytes (1024 x 1024) are hashed.
  EXPECT_EQ(p["actionSha256"], python_sha256({"zarim-command-action-v2", id_, "npmTest", command,
                                              (tools_ / "npm").string(), "src", "120000", "1048576", "ask"}));
  EXPECT_EQ(p["cwd"], "src");
  EXPECT_EQ(p["permissionMode"], "ask");
  EXPECT_EQ(p["riskLevel"], "requiresConfirmation");
  EXPECT_EQ(p["reasons"].size(), 3u);
  EXPECT_EQ(p["requiresConfirmation"], true);
  EXPECT_EQ(p["allowed"], true);
  EXPECT_EQ(p["executionBoundary"], std::string(kSeatbeltExecutionBoundary));
  EXPECT_EQ(r.value["audit"]["resource"], "src");
  EXPECT_EQ(r.value["audit"]["details"]["riskLevel"], "requiresConfirmation");
  // Keys are collected in the order they are sent, so moving a member fails this test just as
  // adding or removing one does.
  std::vector<std::string> members;
  for (const auto& [key, value] : p.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"presetId", "display", "program", "argv", "cwd", "riskLevel", "reasons",
                                               "requiresConfirmation", "allowed", "timeoutMs", "commandSha256",
                                               "actionSha256", "permissionMode", "executionBoundary"}));

  // A blocked command still gets a successful preview; the refusal is in its data. No confirmation
  // is asked for because approval could not unblock it. Without a cwd the workspace root shows as
  // a single dot.
  Reply review =
      call("inspect_command", Json{{"workspaceId", id_}, {"presetId", "npmTest"}, {"permissionMode", "review"}});
  ASSERT_TRUE(review.ok) << review.line;
  EXPECT_EQ(review.value["data"]["riskLevel"], "blocked");
  EXPECT_EQ(review.value["data"]["allowed"], false);
  EXPECT_EQ(review.value["data"]["requiresConfirmation"], false);
  EXPECT_EQ(review.value["data"]["reasons"], Json::array({"Review mode blocks all command execution."}));
  EXPECT_EQ(review.value["data"]["cwd"], ".");

  // A requested time-out of 0 is raised to the 1000 ms minimum, and 99999999 in the next request
  // is cut to the preset's maximum of 600000. Neither is an error.
  Reply full = call("inspect_command", Json{{"workspaceId", id_}, {"presetId", "cargoRun"}, {"permissionMode", "full"},
                                            {"timeoutMs", 0}});
  ASSERT_TRUE(full.ok) << full.line;
  EXPECT_EQ(full.value["data"]["executionBoundary"], std::string(kFullAccessExecutionBoundary));
  EXPECT_EQ(full.value["data"]["requiresConfirmation"], true);
  EXPECT_EQ(full.value["data"]["timeoutMs"], 1000);
  Reply longest =
      call("inspect_command", Json{{"workspaceId", id_}, {"presetId", "npmTest"}, {"timeoutMs", 99999999}});
  EXPECT_EQ(longest.value["data"]["timeoutMs"], 600000);

  Reply missing = call("inspect_command", Json{{"workspaceId", id_}, {"presetId", "npmTest"}, {"cwd", "nowhere"}});
  ASSERT_FALSE(missing.ok);
  // A failed preview leaves an audit entry with the outcome "error". Previews, failed or not, must
  // add no receipt.
  EXPECT_EQ(last_audit().action, "inspect_command");
  EXPECT_EQ(last_audit().outcome, "error");
  EXPECT_EQ(receipt_count(), 0u);
}

// Builds the full text expected in the dialog. The preset, mode and both limits are written in, so
// it fits only npmTest runs in ask mode with default limits.
std::string dialog_body(const std::string& workspace, const std::string& cwd, const std::string& program,
                        const std::string& argv, const std::string& action, const std::string& sentence) {
  return "An allowlisted development command was requested.\n\nMode: ask\nWorkspace: " + workspace +
         "\nPreset: npmTest\nWorking directory: " + cwd + "\nProgram: " + program + "\nArgv: " + argv +
         "\nTimeout: 120000 ms\nOutput limit: 1048576 bytes per stream\nAction SHA-256: " + action +
         "\n\nThis does not use a shell command string. " + sentence + "\n\nRun this exact action?";
}

TEST_F(PresetCommandsThroughDriver, AcceptedRunIsConfinedCommittedAndReplayed) {
  // Taken before the run so that the two action digests can be compared: what was previewed is
  // what gets approved and run.
  Reply preview = call("inspect_command", Json{{"workspaceId", id_}, {"presetId", "npmTest"}});
  ASSERT_TRUE(preview.ok);
  const Json request = run_request("operation-0000000001", "run-1", "npmTest");
  Reply r = run(request, {"accept"});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& d = r.value["data"];
  EXPECT_EQ(d["actionSha256"], preview.value["data"]["actionSha256"]);
  EXPECT_EQ(d["phase"], "completed");
  EXPECT_EQ(d["exitCode"], 0);
  EXPECT_EQ(d["isError"], false);
  EXPECT_EQ(d["cwd"], ".");
  // The canonical path is expected because the folder may itself be reached through a link. The
  // second line is the script's own report that its write outside failed, and the check on
  // escape.txt confirms it from this side.
  EXPECT_EQ(d["stdout"], "npm test in " + fs::canonical(workspace_).string() + "\noutside-refused\n");
  EXPECT_EQ(d["program"], (tools_ / "npm").string());
  EXPECT_FALSE(fs::exists(outside_ / "escape.txt"));
  EXPECT_EQ(runs_recorded(), 1);
  EXPECT_EQ(d["receipt"]["operationId"], "operation-0000000001");
  EXPECT_EQ(r.value["audit"]["outcome"], "success");
  EXPECT_EQ(r.value["audit"]["details"]["missionGrantId"], Json());
  EXPECT_EQ(r.value["audit"]["details"]["phase"], "completed");

  ASSERT_EQ(r.dialogs.size(), 1u);
  const Json& dialog = r.dialogs[0];
  EXPECT_EQ(dialog["title"], "zarim Code - run allowlisted command");
  EXPECT_EQ(dialog["kind"], "warning");
  EXPECT_EQ(dialog["buttons"], Json::array({"Run exact command", "Cancel"}));
  // For the workspace root the dialog shows an empty working directory, while the reply gives a
  // dot.
  EXPECT_EQ(dialog["body"],
            dialog_body(name_, "", (tools_ / "npm").string(), "\"test\"", d["actionSha256"],
                        "Project-controlled tests/build scripts still run with your current OS user-level host "
                        "filesystem and network privileges. This is not an OS sandbox."));

  // The same request again: replayed from the receipt, nothing run.
  Reply again = run(request);
  ASSERT_TRUE(again.ok) << again.line;
  EXPECT_FALSE(again.dialogs.is_array());
  const Json& a = again.value["data"];
  // A replayed reply carries no output. Both streams are empty and marked as truncated, so the
  // page can tell this from a command that printed nothing.
  EXPECT_EQ(a["stdout"], "");
  EXPECT_EQ(a["stderr"], "");
  EXPECT_EQ(a["stdoutTruncated"], true);
  EXPECT_EQ(a["stderrTruncated"], true);
  EXPECT_EQ(a["cwd"], "");
  EXPECT_EQ(a["phase"], "completed");
  EXPECT_EQ(a["durationMs"], d["durationMs"]);
  EXPECT_EQ(a["receipt"], d["receipt"]);
  EXPECT_EQ(details_of(again.value["audit"]), (Json{{"replayed", true}, {"phase", "completed"}}));
  EXPECT_EQ(runs_recorded(), 1);

  // The operation id is bound to the exact request. A new time-out changes the action, so the old
  // id is refused and not replayed. Below, a new operation id with a used run id is refused as
  // well, and the run count stays at 1.
  Json changed = request;
  changed["timeoutMs"] = 5000;
  Reply reused = run(changed);
  ASSERT_FALSE(reused.ok);
  EXPECT_EQ(reused.value["code"], "operation_id_reused");
  Reply rerun = run(run_request("operation-0000000002", "run-1", "npmTest"));
  ASSERT_FALSE(rerun.ok);
  EXPECT_EQ(rerun.value["code"], "receipt_run_id_reused");
  EXPECT_EQ(runs_recorded(), 1);
}

// The first call reports the live cancellation; the second reports what the receipt remembers,
// under a different code.
TEST_F(PresetCommandsThroughDriver, CancelledDialogFailsTheReceiptOnce) {
  Json request = run_request("operation-0000000003", "run-2", "cargoCheck");
  request["cwd"] = "src";
  Reply r = run(request, {"cancel"});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "native_approval_denied");
  EXPECT_EQ(r.value["message"], "The command was cancelled in the native approval dialog.");
  const Json& details = r.value["details"];
  EXPECT_EQ(details["presetId"], "cargoCheck");
  EXPECT_EQ(details["executionBoundary"], std::string(kSeatbeltExecutionBoundary));
  EXPECT_EQ(details["commandSha256"], python_sha256({"zarim-command-v1", "cargo.exe", "check", "--locked"}));
  ASSERT_EQ(r.dialogs.size(), 1u);
  // The directory is shown relative to the workspace, and each argument stands in its own quotes
  // so that its bounds can be seen.
  EXPECT_NE(r.dialogs[0]["body"].get<std::string>().find("\nWorking directory: src\n"), std::string::npos);
  EXPECT_NE(r.dialogs[0]["body"].get<std::string>().find("\nArgv: \"check\" \"--locked\"\n"), std::string::npos);
  EXPECT_EQ(last_audit().action, "run_command");
  EXPECT_EQ(last_audit().outcome, "error");

  // An accepting answer is ready this time, yet no dialog may appear: a failed operation id stays
  // failed, and a new attempt needs a new id.
  Reply again = run(request, {"accept"});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["code"], "user_rejected");
  EXPECT_EQ(again.value["message"],
            "The exact native operation previously reached a durable failed state and was not repeated.");
  EXPECT_FALSE(again.dialogs.is_array());
}

TEST_F(PresetCommandsThroughDriver, FullAccessRunsDirectlyOnceGranted) {
  // The same request is sent before and after access is granted. The second must succeed with the
  // same operation id, so the early refusal may not leave a failed receipt behind.
  Json request = run_request("operation-0000000004", "run-3", "npmTest");
  request["permissionMode"] = "full";
  Reply refused = run(request);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "full_access_not_granted");

  // This answer is for the dialog that grants full access. The run after it must show none.
  script_answers(Json::array({"accept"}));
  ASSERT_TRUE(call("enable_workspace_full_access", Json{{"workspaceId", id_}}).ok);
  Reply r = run(request);
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_FALSE(r.dialogs.is_array());
  EXPECT_EQ(r.value["data"]["executionBoundary"], std::string(kFullAccessExecutionBoundary));
  EXPECT_EQ(r.value["data"]["permissionMode"], "full");
  EXPECT_EQ(r.value["data"]["phase"], "completed");
  EXPECT_EQ(runs_recorded(), 1);
}

TEST_F(PresetCommandsThroughDriver, ExitCodesTimeOutsAndSecretsAreOutcomes) {
  // The command ran to its end, so the call succeeds even though the exit code is 3. The failure
  // shows in the phase, in isError and in the audit outcome, and a receipt is still given.
  Reply failed = run(run_request("operation-0000000005", "run-4", "npmTypecheck"), {"accept"});
  ASSERT_TRUE(failed.ok) << failed.line;
  EXPECT_EQ(failed.value["data"]["phase"], "failed");
  EXPECT_EQ(failed.value["data"]["exitCode"], 3);
  EXPECT_EQ(failed.value["data"]["isError"], true);
  EXPECT_EQ(failed.value["data"]["stderr"], "type error\n");
  EXPECT_EQ(failed.value["audit"]["outcome"], "error");
  EXPECT_TRUE(failed.value["data"]["receipt"].is_object());

  Json slow = run_request("operation-0000000006", "run-5", "npmBuild");
  // Raised to the 1000 ms minimum, which ends long before the script's 20 second sleep. A run cut
  // off this way has no exit code.
  slow["timeoutMs"] = 0;
  Reply timed_out = run(slow, {"accept"});
  ASSERT_TRUE(timed_out.ok) << timed_out.line;
  EXPECT_EQ(timed_out.value["data"]["phase"], "timed_out");
  EXPECT_EQ(timed_out.value["data"]["timedOut"], true);
  EXPECT_TRUE(timed_out.value["data"]["exitCode"].is_null());

  // The start script prints a key-like string. The output is replaced as a whole, not just the
  // matching part, and marked as truncated; the raw reply line must not hold the string either.
  Reply secret = run(run_request("operation-0000000007", "run-6", "npmStart"), {"accept"});
  ASSERT_TRUE(secret.ok) << secret.line;
  EXPECT_EQ(secret.value["data"]["stdout"], "[REDACTED]");
  EXPECT_EQ(secret.value["data"]["stdoutTruncated"], true);
  EXPECT_NE(secret.dialogs[0]["body"].get<std::string>().find("This is a launch preset."), std::string::npos);
  EXPECT_EQ(secret.line.find("AKIA"), std::string::npos);

  // The committed result binds the exact output returned.
  std::lock_guard lock(store_->receipt_mutex);
  // A missing receipt makes at() throw, which fails the test.
  const auto& stored = store_->receipts.receipts.at("operation-0000000007");
  const auto& command = std::get<CommandReceiptResult>(*stored.safe_result);
  // The hashed JSON has its keys in alphabetical order and no spaces. The stdout digest covers the
  // redacted text, so it matches what the caller received and not what the program printed.
  const std::string canonical = R"({"cancelled":false,"exitCode":0,"stderrSha256":")" + python_sha256({""}) +
                                R"(","stdoutSha256":")" + python_sha256({"[REDACTED]"}) + R"(","timedOut":false})";
  EXPECT_EQ(command.output_result_sha256,
            python_sha256({"zarim-code/native-operation-result/v1", canonical}));
}

TEST_F(PresetCommandsThroughDriver, TrustedModeUnderACoveringGrantRunsWithoutADialogWithinItsDeadline) {
  // The grant ends in at most 60 seconds and covers only npmTest. That is below the preset's
  // default of 120000 ms, so the run's time-out has to be cut.
  MissionGrant grant = new_mission_grant(id_, "mission-0001", UtcInstant{utc_now().seconds + 60, 0},
                                         {MissionOperationClass::kRunCommand}, {"npmTest"});
  {
    // The grant is put straight into the shared table, with no approval dialog, and so needs the
    // table's mutex.
    std::lock_guard lock(state().mission_grants->mutex);
    state().mission_grants->entries[grant.grant_id] = std::make_shared<MissionGrant>(grant);
  }
  const Json authorization{{"grantId", grant.grant_id}, {"missionId", "mission-0001"}};
  // Builds a valid run request that also carries the grant, leaving the mode and the preset to
  // each case.
  auto granted = [&](const std::string& operation, const std::string& run_id, const std::string& preset,
                     const std::string& mode) {
    Json r = run_request(operation, run_id, preset);
    r["permissionMode"] = mode;
    r["missionGrant"] = authorization;
    return r;
  };

  // A grant works only in trusted mode and only for its listed presets. Both ask and review are
  // refused with the same code, even though npmTest itself is covered.
  const struct {
    Json request;
    std::string code;
  } refusals[] = {
      {granted("operation-0000000020", "run-20", "npmTest", "ask"), "mission_grant_requires_trusted_mode"},
      {granted("operation-0000000021", "run-21", "npmTest", "review"), "mission_grant_requires_trusted_mode"},
      {granted("operation-0000000022", "run-22", "cargoCheck", "trusted"), "mission_command_preset_not_granted"},
  };
  for (const auto& c : refusals) {
    Reply r = run(c.request);
    ASSERT_FALSE(r.ok) << c.code;
    EXPECT_EQ(r.value["code"], c.code) << r.line;
    EXPECT_FALSE(r.dialogs.is_array());
  }
  Json unknown = granted("operation-0000000023", "run-23", "npmTest", "trusted");
  unknown["missionGrant"]["grantId"] = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(run(unknown).value["code"], "mission_grant_not_found");
  // None of the four refusals may have admitted an operation.
  EXPECT_EQ(receipt_count(), 0u);

  Reply r = run(granted("operation-0000000024", "run-24", "npmTest", "trusted"));
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_FALSE(r.dialogs.is_array());
  EXPECT_EQ(r.value["data"]["phase"], "completed");
  EXPECT_EQ(r.value["data"]["permissionMode"], "trusted");
  EXPECT_EQ(details_of(r.value["audit"])["missionGrantId"], grant.grant_id);

  // The time-out was cut to the grant's remaining time: find it from the
  // action digest, then rebuild the whole receipt request, facts included.
  const std::string command = r.value["data"]["commandSha256"];
  const fs::path program = tools_ / "npm";
  std::optional<std::uint64_t> timeout;
  // The exact time-out depends on how long the steps before it took, so each millisecond from
  // 60000 down to ten seconds less is a candidate. The right one is that whose digest equals the
  // one returned; no match means the cut went wrong or the digest changed.
  for (std::uint64_t t = 50000; t <= 60000 && !timeout; ++t) {
    if (command_action_digest(id_, "npmTest", command, program, ".", t, 1048576, PermissionMode::kTrusted) ==
        r.value["data"]["actionSha256"]) {
      timeout = t;
    }
  }
  ASSERT_TRUE(timeout.has_value());
  // The receipt ties the run to the workspace folder itself, so the expected request needs the
  // folder's identity as read from the file system.
  struct stat root {};
  ASSERT_EQ(::stat(workspace_.c_str(), &root), 0);
  const StoreKeyView key = store_->hmac_key();
  // The working directory is hashed here as an empty string for the root, while the action digest
  // above uses a dot. Mixing up the two forms changes the request digest.
  std::map<std::string, std::string> facts{{"presetId", "npmTest"},
                                           {"timeoutMs", std::to_string(*timeout)},
                                           {"outputLimit", "1048576"},
                                           {"cwdHmac", *identity_hmac(key, "command-working-directory", "")},
                                           {"missionGrantHmac", *identity_hmac(key, "mission-grant-id", grant.grant_id)},
                                           {"operationClass", "run_command"}};
  PreparedOperation expected = prepare_native_operation_request_for(
      store_, id_, *identity_hmac(key, kWorkspaceRootIdentityPurpose, file_identity_of_stat(root)),
      "operation-0000000024", OperationClass::kRunCommand, PermissionMode::kTrusted,
      r.value["data"]["actionSha256"], command, "run-24", facts);
  // One comparison covers the ids, mode, digests, root identity and facts together, so a
  // difference in any of them fails here.
  EXPECT_EQ(*receipt_request_digest(*store_, expected.request), r.value["data"]["receipt"]["requestDigest"]);
}

TEST_F(PresetCommandsThroughDriver, AStopDuringTheRunEndsItAsStopped) {
  const auto processes = state().processes;
  // The run call blocks this thread until the command ends, so the stop has to come from another
  // one.
  std::thread stopper([processes] {
    // Once the child is in its cells, as a stop command would find it.
    testing::eventually([&] {
      // The lock lasts for one look at the table and is released between tries, so the run can
      // register its process. A pid of 0 means there is no child yet, and stopping then would test
      // a cancelled start instead.
      std::lock_guard lock(processes->mutex);
      auto it = processes->entries.find("run-9");
      return it != processes->entries.end() && it->second->pid->load() != 0;
    });
    request_process_stop(*processes, "run-9");
  });
  Json request = run_request("operation-0000000030", "run-9", "npmBuild");
  // Full access is granted first, so the run itself waits for no dialog.
  request["permissionMode"] = "full";
  script_answers(Json::array({"accept"}));
  ASSERT_TRUE(call("enable_workspace_full_access", Json{{"workspaceId", id_}}).ok);
  Reply r = run(request);
  stopper.join();
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(r.value["data"]["phase"], "stopped");
  EXPECT_EQ(r.value["data"]["cancelled"], true);
  EXPECT_EQ(r.value["data"]["isError"], true);
  // Well under the script's 20 second sleep, which shows that the stop ended the command and not
  // the script itself.
  EXPECT_LT(r.value["data"]["durationMs"].get<std::uint64_t>(), 15000u);
  std::lock_guard lock(processes->mutex);
  EXPECT_FALSE(processes->entries.contains("run-9"));  // released when the run ended
}

TEST_F(PresetCommandsThroughDriver, WithoutALauncherAConfinedRunIsRefusedBeforeTheDialog) {
  // Takes away the launcher that confined runs depend on. The run must then be refused and not
  // started without confinement.
  driver_->app().platform->sandbox_launcher = nullptr;
  const Json request = run_request("operation-0000000040", "run-40", "npmTest");
  // The answer is queued but must stay unused, since the user should not be asked about a run that
  // can't start.
  Reply r = run(request, {"accept"});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "macos_execution_boundary_unavailable");
  EXPECT_FALSE(r.dialogs.is_array());
  EXPECT_EQ(runs_recorded(), 0);
  {
    std::lock_guard lock(store_->receipt_mutex);
    const auto& stored = store_->receipts.receipts.at("operation-0000000040");
    EXPECT_EQ(stored.state, ReceiptState::kFailed);  // not left ambiguous: nothing ran
    EXPECT_EQ(stored.error_code, "pre_execution_failed");
  }
  // The receipt stores a general code, so repeating the request returns that one and not the
  // specific code of the first refusal.
  EXPECT_EQ(run(request).value["code"], "pre_execution_failed");
}

TEST_F(PresetCommandsThroughDriver, ClosingTheWorkspaceUnderTheDialogCancelsTheRun) {
  // The hook runs while the dialog is up, so the accepting answer arrives for a workspace that is
  // already closed. Approval alone must not start the command.
  dialogs_->while_shown = [this] { close_workspace_sessions(state(), id_); };
  Reply r = run(run_request("operation-0000000008", "run-7", "npmTest"), {"accept"});
  // The hook captures this fixture, so it is taken off once the run is over.
  dialogs_->while_shown = nullptr;
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "command_cancelled_before_start");
  EXPECT_EQ(runs_recorded(), 0);
  std::lock_guard lock(store_->receipt_mutex);
  const auto& stored = store_->receipts.receipts.at("operation-0000000008");
  // The receipt ends as failed with its own code, so the operation is recorded as cancelled before
  // it ran.
  EXPECT_EQ(stored.state, ReceiptState::kFailed);
  EXPECT_EQ(stored.error_code, "cancelled_before_execution");
}

TEST_F(PresetCommandsThroughDriver, BadRequestsAreRefusedBeforeAnythingIsAdmittedOrRun) {
  // The folder really exists, so its refusal comes from the rule on sensitive names and not from a
  // missing path. The link likewise leads to a real folder outside.
  fs::create_directories(workspace_ / ".ssh");
  fs::create_symlink(outside_, workspace_ / "link");
  struct Case {
    std::string what;
    Json request;
    std::string code;  // empty: refused by decoding (the shell's text)
  };
  // Each case differs from a valid request in one member, which is added or replaced. They can
  // share one operation id because none of them may leave a receipt.
  auto with = [this](const std::string& member, Json value) {
    Json r = run_request("operation-0000000009", "run-8", "npmTest");
    r[member] = std::move(value);
    return r;
  };
  // This request also names an unknown workspace, which shows that the missing run id is reported
  // first.
  Json no_run_id = run_request("operation-0000000009", "run-8", "npmTest");
  no_run_id.erase("runId");
  no_run_id["workspaceId"] = "no-such-workspace";
  // The cases keep malformed ids apart from unknown ones: " npmTest" with its leading space is
  // invalid, while "npmtest" is well formed but not on the list, since names are matched by case.
  const Case cases[] = {
      {"undeclared member", with("program", "/bin/sh"), ""},
      {"mode not a mode", with("permissionMode", "sudo"), ""},
      {"runId absent", no_run_id, "receipt_run_id_required"},
      {"runId null", with("runId", Json()), "receipt_run_id_required"},
      {"runId empty", with("runId", ""), "invalid_run_id"},
      {"runId 129 bytes", with("runId", std::string(129, 'r')), "invalid_run_id"},
      {"runId slash", with("runId", "a/b"), "invalid_run_id"},
      {"presetId blank", with("presetId", " npmTest"), "invalid_preset_id"},
      {"presetId case", with("presetId", "npmtest"), "command_not_allowlisted"},
      {"presetId 65 bytes", with("presetId", std::string(65, 'n')), "invalid_preset_id"},
      {"cwd link", with("cwd", "link"), "reparse_point_or_directory_rejected"},
      {"cwd sensitive", with("cwd", ".ssh"), "sensitive_path_rejected"},
      {"cwd outside", with("cwd", "../outside"), "path_traversal_rejected"},
      {"cwd absolute", with("cwd", outside_.string()), "absolute_path_rejected"},
      {"review mode", with("permissionMode", "review"), "permission_mode_blocked"},
  };
  for (const auto& c : cases) {
    Reply r = run(c.request);
    ASSERT_FALSE(r.ok) << c.what;
    if (c.code.empty()) {
      EXPECT_TRUE(r.value.is_string()) << c.what << ": " << r.line;
    } else {
      EXPECT_EQ(r.value["code"], c.code) << c.what << ": " << r.line;
    }
    EXPECT_FALSE(r.dialogs.is_array()) << c.what;
  }
  // A member given twice, as raw text.
  auto dup = driver_->handle_line(
      R"({"cmd":"run_command","args":{"request":{"operationId":"operation-0000000009","workspaceId":")" + id_ +
      R"(","runId":"r","presetId":"npmTest","presetId":"cargoRun"}}})");
  // A Json object keeps one value per key, so the repeated member could not be sent through the
  // usual call. It must be refused and not settled by taking the first or last value.
  ASSERT_TRUE(dup.has_value());
  EXPECT_NE(dup->find("duplicate field `presetId`"), std::string::npos) << *dup;

  // Checked once after all the cases, so a receipt, a run or an outside file left by any of them
  // fails the test.
  EXPECT_EQ(receipt_count(), 0u);
  EXPECT_EQ(runs_recorded(), 0);
  EXPECT_TRUE(fs::is_empty(outside_));
}

}  // namespace
}  // namespace zarim
