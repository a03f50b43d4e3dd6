// The start of an isolated browser session and its first page snapshot
// through the IPC driver (browser_start inspected, approved in a scripted
// dialog and executed, then browser_snapshot), beside a bare WebKitGTK
// program that loads the same page from the same server and evaluates one
// script (bare-webview --load). Both on one private X server, in alternating
// rounds; prints each round, the medians and their ratio.
//   browser_start_bench [--rounds=N]
// A benchmark, not a test: it prints figures and asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser/packaged_runner_launch.h"
#include "desktop/src/browser/testing/session_test_support.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/state/root_lock.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "desktop/tools/ipc_driver/testing/bench_arguments.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace {

namespace fs = std::filesystem;
using zarim::Json;
using Clock = std::chrono::steady_clock;

// The key in both the managed-command and process registries and the managed_run_id of the start
// arguments. They must agree, or inspecting the start finds no run.
constexpr char kRunId[] = "managed-run-bench-0001";
// A small page of the size a development server's first page has.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Bench</title></head><body>"
    "<h1>Site</h1><form><label>Name <input aria-label=Name></label><button>Send</button></form>"
    "<ul><li><a href=/one>One</a></li><li><a href=/two>Two</a></li><li><a href=/three>Three</a></li></ul>"
    "<p>Some text of the page.</p></body></html>\n";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the
// middle two: {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Holds a reference only, so it must not be used once main has reset the driver.
class Driver {
 public:
  explicit Driver(zarim::IpcDriver& driver) : driver_(driver) {}
  Json call(const char* command, const Json& request) {
    // A missing reply is turned into JSON null, which then fails the object check and ends in the
    // same error exit as a refused command.
    Json parsed = Json::parse(driver_.handle_line(zarim::bench::request_line(command, request)).value_or("null"));
    if (!parsed.is_object() || !parsed.contains("ok")) {
      std::fprintf(stderr, "%s failed: %s\n", command, zarim::json_dump(parsed).substr(0, 400).c_str());
      std::exit(1);
    }
    return parsed["ok"];
  }
  // Has to be sent before the execute call whose dialog it answers, since that call doesn't return
  // until the dialog is settled. It scripts one answer, so each approved action needs its own.
  void accept_next_dialog() { driver_.handle_line(R"({"script":{"dialogs":["accept"]}})"); }

 private:
  zarim::IpcDriver& driver_;
};

// Request and call ids are the same in every call. Without a digest the expectedActionSha256
// member is left out altogether, as the snapshot call does.
Json execute_request(const std::string& workspace, const char* tool, const Json& arguments,
                     const std::optional<std::string>& digest) {
  Json request = {{"workspaceId", workspace},        {"serverChallenge", std::string(64, 'c')},
                  {"requestId", "request-0001"},     {"callId", "call-1"},
                  {"toolName", tool},                {"arguments", arguments}};
  if (digest) request["expectedActionSha256"] = *digest;
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string rounds_text = zarim::bench::flag_value(argc, argv, "rounds");
  const int rounds = rounds_text.empty() ? 10 : std::atoi(rounds_text.c_str());
  auto desktop = zarim::testing::DesktopSession::start();
  if (!desktop) {
    std::fprintf(stderr, "no private X server\n");
    return 1;
  }
  desktop->enter();  // bare-webview's display and session bus
  char pattern[] = "/tmp/zarim-browser-start-bench-XXXXXX";
  // mkdtemp writes the chosen name into `pattern` itself, which is why that is a writable array
  // and not a string literal.
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = fs::canonical(pattern);
  fs::create_directories(root / "tmp");
  // The temporary stream is closed at the end of this statement, so the page is complete on disk
  // before the server is started with its path.
  std::ofstream(root / "page.html") << kPage;
  zarim::testing::LoopbackServer server;
  // start() empties and recreates its directory, so the page has to lie outside root/server. It
  // returns true only once the server has written a nonzero port.
  if (!server.start(root / "server", 0, {"--page", (root / "page.html").string()})) return 1;

  zarim::testing::TemporaryHome home;
  auto created = zarim::IpcDriver::create();
  if (!created.ok()) return 1;
  auto driver = std::move(created).value();
  auto& state = driver->app().state;
  zarim::ReceiptStoreDependencies deps;
  deps.keychain = std::make_shared<zarim::InMemoryReceiptKeychain>();
  auto store = zarim::open_receipt_store(home.app_data_dir(), deps);
  if (!store.ok()) return 1;
  {
    // Each registry is filled in a block of its own, so its mutex is released before the driver's
    // commands need it.
    std::lock_guard lock(state.receipt_store->mutex);
    state.receipt_store->state = *store;
  }
  // One launcher object serves both the platform and the runner settings below.
  auto launcher = std::make_shared<const zarim::SandboxLauncher>(
      zarim::SandboxLauncher::for_testing(ZARIM_SANDBOX_LAUNCHER_PATH, ::getuid()));
  driver->app().platform->sandbox_launcher = launcher;
  // Works on a copy of the packaged settings, so the temporary directory and display can be
  // replaced for this run alone.
  auto settings = std::make_shared<zarim::RunnerLaunchSettings>(*zarim::packaged_runner_launch_settings(launcher));
  settings->tmpdir = (root / "tmp").string();
  // The runner draws on the same private X server as bare-webview, so both sides are measured
  // against one display.
  settings->display = desktop->display();
  state.browser_sessions->launch = settings;
  state.browser_sessions->runner_path = fs::path(ZARIM_BROWSER_RUNNER_PATH);

  // The session is put straight into the registry, with no open command. Inspecting a tool first
  // requires this id to be among the open workspaces.
  auto workspace = std::make_shared<zarim::WorkspaceSession>();
  workspace->info.id = zarim::uuid_v4();
  workspace->active = std::make_shared<std::atomic<bool>>(true);
  workspace->root_lock = std::make_shared<zarim::RootLock>();
  {
    std::lock_guard lock(state.open_workspaces->mutex);
    state.open_workspaces->entries[workspace->info.id] = workspace;
  }
  // The server leads its own process group, so managed_run_of stores one number as both pid and
  // group. Those are the values the start's approval context reads.
  auto registration =
      std::make_shared<zarim::ProcessRegistrationEntry>(zarim::testing::managed_run_of(workspace->info.id, server));
  auto run = std::make_shared<zarim::ManagedRunEntry>();
  run->run_id = kRunId;
  run->workspace_id = workspace->info.id;
  run->process = *registration;
  {
    std::lock_guard lock(state.managed_commands->mutex);
    state.managed_commands->entries[kRunId] = run;
  }
  {
    std::lock_guard lock(state.processes->mutex);
    state.processes->entries[kRunId] = registration;
  }

  Driver calls(*driver);
  const std::string id = workspace->info.id;
  const Json start_arguments = {{"origin", server.origin().canonical},
                                {"managed_run_id", kRunId},
                                {"viewport_width", 1280},
                                {"viewport_height", 800}};
  // browser_start and the first snapshot, timed; the stop is not. The start's
  // own share (inspect, dialog, execute) goes to `start_ms`.
  std::vector<double> start_ms;
  // One full round: inspect, approve and execute the start, take a snapshot, then stop. Returns
  // the milliseconds up to the snapshot and exits the program if a call fails.
  const auto through_driver = [&] {
    const auto t0 = Clock::now();
    const Json preview = calls.call("inspect_browser_tool",
                                    Json{{"workspaceId", id}, {"toolName", "browser_start"}, {"arguments", start_arguments}});
    calls.accept_next_dialog();
    // Passes the same start_arguments as the inspection, because the digest covers them and a
    // difference would be refused.
    const Json started = calls.call("execute_browser_tool", execute_request(id, "browser_start", start_arguments,
                                                                            preview["actionSha256"].get<std::string>()));
    start_ms.push_back(ms_since(t0));
    // "output" is a string that itself holds JSON, hence the second parse before the session id
    // can be read.
    const std::string session =
        Json::parse(started["output"].get<std::string>())["status"]["sessionId"].get<std::string>();
    const Json snapshot =
        calls.call("execute_browser_tool", execute_request(id, "browser_snapshot", Json{{"session_id", session}}, {}));
    // Read before the snapshot is checked and the session stopped, so neither is part of the
    // figure.
    const double elapsed = ms_since(t0);
    if (Json::parse(snapshot["output"].get<std::string>())["kind"] != "snapshot") {
      std::fprintf(stderr, "no snapshot: %s\n", snapshot["output"].get<std::string>().c_str());
      std::exit(1);
    }
    const Json stop_arguments = {{"session_id", session}};
    const Json stop_preview = calls.call(
        "inspect_browser_tool", Json{{"workspaceId", id}, {"toolName", "browser_stop"}, {"arguments", stop_arguments}});
    calls.accept_next_dialog();
    calls.call("execute_browser_tool",
               execute_request(id, "browser_stop", stop_arguments, stop_preview["actionSha256"].get<std::string>()));
    // Lets the old runner and its process group disappear, so their shutdown doesn't compete with
    // the next measurement. The wait is bounded at 30 seconds and its result is not used, so a
    // slow exit delays a round but doesn't fail it.
    zarim::testing::wait_until([] { return zarim::testing::runner_processes("zarim-browser-runner").empty(); });
    return elapsed;
  };
  // The time spans the shell, the program's start, the page load and the script, up to the first
  // line of output.
  const auto bare = [&] {
    // Without the accessibility bridge: the runner's emptied environment
    // has no session bus to find one on, and a bridge that waits for a reply
    // would time the bus, not the web view.
    const std::string command =
        std::string("NO_AT_BRIDGE=1 '") + ZARIM_BARE_WEBVIEW_PATH + "' --load '" + server.origin().canonical + "/' 1280 800";
    const auto t0 = Clock::now();
    FILE* out = ::popen(command.c_str(), "r");
    char line[128] = {};
    // fgets returns as soon as the line is there, so the clock stops at the answer and not at the
    // program's exit, which pclose waits for afterwards.
    const bool answered = out != nullptr && std::fgets(line, sizeof line, out) != nullptr &&
                          std::string(line).starts_with("evaluated");
    const double elapsed = ms_since(t0);
    if (out != nullptr) ::pclose(out);
    if (!answered) {
      std::fprintf(stderr, "bare-webview gave no answer\n");
      std::exit(1);
    }
    return elapsed;
  };

  through_driver();  // warm-up of both: the first start reads every library from disk
  bare();
  // The warm-up pushed a start time too. Dropping it leaves one entry per counted round, matching
  // driver_ms.
  start_ms.clear();
  std::vector<double> driver_ms, bare_ms;
  std::printf("round  driver(start+snapshot) ms  bare-webview(load+script) ms\n");
  for (int i = 0; i < rounds; ++i) {
    double d, b;
    // Even i runs the driver first, odd i the bare program, so that whatever one leaves warm or
    // busy for the other doesn't always favour the same side.
    if (i % 2 == 0) {
      d = through_driver();
      b = bare();
    } else {
      b = bare();
      d = through_driver();
    }
    driver_ms.push_back(d);
    bare_ms.push_back(b);
    std::printf("%5d  %25.1f  %28.1f\n", i + 1, d, b);
  }
  // A ratio above 1 means the isolated session is slower: medians of 900 and 600 ms print 1.50.
  const double md = median(driver_ms), mb = median(bare_ms);
  std::printf("median %24.1f  %28.1f\nratio driver/bare: %.2f\n", md, mb, md / mb);
  std::printf("median of browser_start alone: %.1f ms (the first snapshot: the rest)\n", median(start_ms));
  // The driver goes first, while the server and the runner's temporary directory under root still
  // exist. `state` and `calls` refer into it and are dead from here on.
  driver.reset();
  server.stop();
  fs::remove_all(root);
  return 0;
}
