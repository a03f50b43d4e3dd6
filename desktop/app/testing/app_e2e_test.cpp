// The real program, built with its test hooks, under a private X server: the
// page served from the private scheme talks to the native side through the
// real bridge, and the window is measured and photographed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "desktop/src/git/testing/git_test_repository.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/poll_until.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/tools/ipc_driver/testing/private_folder.h"
#include "platform/fs/testing/stalling_mount.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/secret_store/private_secret_service.h"
#include "platform/sandbox/testing/program_copy.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp") {
    std::string pattern = base + "/zarim-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "no folder could be made in " << base;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A folder the test made by hand (an ordinary user's home, say), removed
// with what is in it.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A child leads a process group of its own: what it started in its group
// (the program under scripts/run-session, a session bus's services) goes with
// it when it is ended.
struct Child {
  pid_t pid = -1;
  fs::path log;

  std::optional<int> reaped(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // Ended as a user would end it (scripts/run-session then stops what it
  // started), and killed with its group when that takes too long.
  void end() {
    kill(-pid, SIGTERM);
    if (reaped(std::chrono::steady_clock::now() + std::chrono::seconds(30))) return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Waits up to `limit`; ends the child when it is still running then.
  std::optional<int> wait(std::chrono::seconds limit) {
    if (auto status = reaped(std::chrono::steady_clock::now() + limit)) return status;
    end();
    return std::nullopt;
  }
  std::string log_text() const {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ~Child() {
    if (pid > 0) end();
  }
};

// Starts `args` with `env` and the run's PATH (unless `env` has its own) and
// sanitizer settings, its output (both streams) in `log`.
Child spawn_with(std::vector<std::string> args, std::vector<std::string> env, const fs::path& log) {
  const bool own_path = std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); });
  // The program carries its own sanitizer settings; the run's are passed on.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if ((v.starts_with("PATH=") && !own_path) || v.starts_with("ASAN_OPTIONS=") || v.starts_with("UBSAN_OPTIONS=") ||
        v.starts_with("LSAN_OPTIONS=")) {
      env.emplace_back(v);
    }
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  Child child;
  child.log = log;
  int rc = posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  return child;
}

// On the session's own bus, unless `bus` names another (one with a keyring,
// for a run whose store opens).
Child spawn_app(const testing::DesktopSession& session, const fs::path& home, const fs::path& log,
                const std::vector<std::string>& extra_args, std::vector<std::string> extra_env = {},
                const std::optional<std::string>& bus = std::nullopt) {
  std::vector<std::string> args = {ZARIM_E2E_APP_PATH};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + home.string(), "DISPLAY=" + session.display(),
                                  "XAUTHORITY=" + session.authority(),
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus.value_or(session.bus_address()), "NO_AT_BRIDGE=1",
                                  "GDK_BACKEND=x11", "XDG_RUNTIME_DIR=" + (home / "run").string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return spawn_with(std::move(args), std::move(env), log);
}

// Enough distinct colours that the window is not blank.
void expect_screenshot(const fs::path& path, std::string_view what, int width = 1440, int height = 920) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(image, nullptr) << what << ": " << (error ? error->message : "no screenshot");
  EXPECT_EQ(gdk_pixbuf_get_width(image), width) << what;
  EXPECT_EQ(gdk_pixbuf_get_height(image), height) << what;
  const guchar* px = gdk_pixbuf_get_pixels(image);
  int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(image); y += 4) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); x += 4) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  EXPECT_GT(colours.size(), 20u) << what << " looks blank";
  g_object_unref(image);
}

Json read_report(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json_parse_keeping_duplicates(text);
  return parsed ? *parsed : Json();
}

// Whether the program's log shows the page's `stage`, waiting as long as a
// loaded machine may take to get there.
bool log_shows(const Child& app, std::string_view stage) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (app.log_text().find(stage) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return app.log_text().find(stage) != std::string::npos;
}

bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ShellEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = testing::DesktopSession::start(1600, 1000);
    ASSERT_TRUE(session_) << "Xvfb or dbus-daemon could not be started (scripts/install-deps installs them)";
  }
  std::unique_ptr<testing::DesktopSession> session_;
  TempDir dir_;
};

// The answer the page received for one call, as {"ok", "value"|"error"}.
void expect_rejected(const Json& outcome, std::string_view text, std::string_view what) {
  EXPECT_EQ(outcome.value("ok", true), false) << what << ": " << outcome.dump();
  EXPECT_EQ(outcome.value("error", Json()), Json(std::string(text))) << what << ": " << outcome.dump();
}

TEST_F(ShellEndToEnd, PageTalksThroughTheRealBridgeAndTheWindowIsAsSpecified) {
  fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  fs::path report_path = dir_.path() / "report.json";
  fs::path shot = dir_.path() / "window.png";
  fs::path workspace_shot = dir_.path() / "workspace.png";
  fs::path project = dir_.path() / "project";
  fs::create_directories(project / "src");
  std::ofstream(project / "hello.txt") << "first line\nthe needle is here\n";
  std::ofstream(project / "src/main.c") << "int main() { return 0; } // needle\n";
  Child app = spawn_app(*session_, home, dir_.path() / "app.log",
                        {"--out", report_path.string(), "--screenshot", shot.string(), "--project",
                         project.string(), "--workspace-screenshot", workspace_shot.string()});
  // A bound for a hang only, within the test's own time-out: under the
  // sanitizers on a busy machine the first paint alone can take 90 s.
  auto status = app.wait(std::chrono::seconds(540));
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
  Json r = read_report(report_path);
  ASSERT_TRUE(r.is_object()) << app.log_text();

  // The web interface came up and had its first answer from the native side.
  EXPECT_EQ(r["interface"]["stage"], "interface-ready") << r.dump(2);
  EXPECT_EQ(r["interface"]["ready"], "1");
  EXPECT_NE(r["interface"]["text"].get<std::string>().find("Версия 0.2.31"), std::string::npos) << r.dump(2);

  // Window: 1440 x 920, centred, no developer tools, not smaller than 980 x 680.
  const Json& w = r["window"];
  EXPECT_EQ(w["title"], "zarim Code");
  EXPECT_EQ(w["width"], 1440);
  EXPECT_EQ(w["height"], 920);
  EXPECT_EQ(w["x"], (w["screenWidth"].get<int>() - 1440) / 2);
  EXPECT_EQ(w["y"], (w["screenHeight"].get<int>() - 920) / 2);
  EXPECT_EQ(w["developerExtras"], false);
  EXPECT_GE(r["afterShrink"]["width"].get<int>(), 980) << r["afterShrink"].dump();
  EXPECT_GE(r["afterShrink"]["height"].get<int>(), 680) << r["afterShrink"].dump();
  EXPECT_LT(r["afterShrink"]["width"].get<int>(), 1440) << "the window did not resize at all";

  // The bridge, from the application's own page.
  const Json& b = r["bridge"];
  ASSERT_TRUE(b.is_object()) << r.dump(2);
  EXPECT_EQ(b["bridgeType"], "object");
  EXPECT_EQ(b["platform"], (Json{{"ok", true}, {"value", "macos"}}));
  // The start's facts: this build's runner, and a private place that was held.
  EXPECT_EQ(b["facts"]["type"], "object") << b["facts"].dump();
  EXPECT_EQ(b["facts"]["frozen"], true);
  EXPECT_EQ(b["facts"]["refused"], 3) << "each change of them throws in a module";
  EXPECT_EQ(b["facts"]["same"], true);
  EXPECT_TRUE(b["facts"]["runnerPath"].is_string() &&
              b["facts"]["runnerPath"].get<std::string>().starts_with("/") &&
              b["facts"]["runnerPath"].get<std::string>().ends_with("/zarim-browser-runner"))
      << b["facts"].dump();
  EXPECT_EQ(b["facts"]["privatePlace"], nullptr);
  // Posts past the bridge are answered by their ids, which no request of the
  // page waits for: they settle nothing, and a page script cannot settle one.
  const Json& raw = r["rawReplies"];
  auto expect_raw = [&raw](const std::string& id, std::string_view text) {
    ASSERT_TRUE(raw.contains(id)) << id << " was not answered: " << raw.dump(2);
    expect_rejected(raw[id]["reply"], text, id);
    EXPECT_EQ(raw[id]["settled"], false) << id;
  };
  expect_raw("raw-wrongKey", "IPC message refused: invalid invoke key");
  expect_raw("raw-noKey", "IPC message refused: not a command invocation");
  EXPECT_EQ(b["forgedSettle"], false);
  expect_rejected(b["notAllowedShell"], "Command plugin:window|set_size not allowed by ACL", "window command");
  expect_rejected(b["notAllowedDialog"], "Command plugin:dialog|message not allowed by ACL", "dialog command");
  expect_rejected(b["notAllowedUnknown"], "Command no_such_command not allowed by ACL", "unknown command");
  expect_rejected(b["allowedWithoutHandler"], "Command plugin:app|bundle_type not found", "no handler");
  EXPECT_EQ(b["version"], (Json{{"ok", true}, {"value", "0.2.31"}}));
  expect_rejected(b["fetchOutsideScope"], "url not allowed on the configured scope: https://example.com/", "fetch");
  EXPECT_EQ(b["badRequest"]["ok"], false);  // reached the dispatcher, refused by its decoding
  EXPECT_TRUE(b["badRequest"]["error"].is_string()) << b["badRequest"].dump();
  // 100,000 levels deep, refused as the shallow message would be.
  expect_raw("raw-deepWrongKey", "IPC message refused: invalid invoke key");
  expect_raw("raw-deepNoKey", "IPC message refused: not a command invocation");
  expect_raw("raw-deepKey", "IPC message refused: not a command invocation");
  expect_raw("raw-trailingAfterNul", "IPC message refused: not a command invocation");
  EXPECT_EQ(b["afterDeep"], (Json{{"ok", true}, {"value", "macos"}}));
  EXPECT_EQ(b["alertReturnedAtOnce"], true);
  EXPECT_EQ(b["confirmAnswer"], false);
  EXPECT_EQ(b["windowOpen"], true);

  // A frame of the page has no bridge, and cannot use the handler without the key.
  EXPECT_EQ(r["frame"]["bridgeType"], "undefined");
  EXPECT_EQ(r["frame"]["factsType"], "undefined");
  expect_raw("frame-direct", "IPC message refused: invalid invoke key");

  // A page of another origin in the same window: no bridge, refused.
  EXPECT_EQ(r["foreign"]["origin"], "e2eforeign://test");
  EXPECT_EQ(r["foreign"]["bridgeType"], "undefined");
  EXPECT_EQ(r["foreign"]["factsType"], "undefined");
  expect_raw("foreign-deep", "IPC message refused: invalid invoke key");
  expect_raw("foreign-direct", "IPC message refused: invalid invoke key");
  // Answers are never run in a page of another origin, whatever it defines.
  EXPECT_EQ(r["foreign"]["caught"], Json::array()) << r["foreign"].dump(2);

  // The screenshots show the window at its size with more than a blank page.
  expect_screenshot(shot, "start view");
  expect_screenshot(workspace_shot, "workspace view");
  if (const char* keep = getenv("ZARIM_E2E_KEEP_SCREENSHOTS")) {
    fs::create_directories(keep);
    fs::copy_file(shot, fs::path(keep) / "start-view.png", fs::copy_options::overwrite_existing);
    fs::copy_file(workspace_shot, fs::path(keep) / "workspace-view.png", fs::copy_options::overwrite_existing);
  }

  // The folder was opened through the page and the real picker, listed,
  // searched, closed, and reopened after the native consent dialog.
  ASSERT_TRUE(r["dialogs"].is_array() && r["dialogs"].size() == 2) << r["dialogs"].dump(2);
  const Json& picker = r["dialogs"][0];
  EXPECT_EQ(picker["kind"], "folder");
  EXPECT_EQ(picker["title"], "Choose a project folder for zarim Code");
  EXPECT_EQ(picker["transientForMain"], true);  // over the window, as every dialog
  EXPECT_EQ(picker["chosen"], project.string());
  const Json& consent = r["dialogs"][1];
  EXPECT_EQ(consent["kind"], "message");
  EXPECT_EQ(consent["transientForMain"], true);
  EXPECT_EQ(consent["buttons"].size(), 2u);
  EXPECT_NE(consent["body"].get<std::string>().find(project.string()), std::string::npos);
  EXPECT_EQ(consent["mainWindowUrgent"], true);  // the window requests reached the window
  const Json& opened = r["workspace-opened"];
  EXPECT_EQ(opened["name"], "project") << r.dump(2);
  EXPECT_EQ(opened["entries"], (Json{"src", "hello.txt"}));
  EXPECT_EQ(opened["matches"], (Json{"hello.txt:2:5", "src/main.c:1:29"}));
  EXPECT_EQ(r["workspace-reopened"]["name"], "project") << r.dump(2);

  // Set-up made the application data directory, private.
  fs::path data = home / "Library/Application Support/ai.zarim.code";
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Waits for a run of the program to end on its own, successfully, with a
// report that did not time out.
void expect_finished_run(Child& app, const fs::path& report_path, std::chrono::seconds limit, Json& report) {
  auto status = app.wait(limit);
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
  report = read_report(report_path);
  ASSERT_TRUE(report.is_object()) << app.log_text();
  ASSERT_FALSE(report.contains("timedOut")) << report.dump(2) << app.log_text();
  ASSERT_FALSE(report.contains("layout-failed")) << report.dump(2) << app.log_text();
}

// One control as the page found it: scrolled into view, inside the window,
// cut by no ancestor, and the element a click at its centre reaches.
void expect_reachable(const Json& control, const std::string& what) {
  ASSERT_TRUE(control.is_object()) << what << " was not checked";
  EXPECT_FALSE(control.contains("missing")) << what << " is not on the page";
  EXPECT_EQ(control.value("inViewport", false), true) << what << ": " << control.dump();
  EXPECT_TRUE(control.value("clippedBy", Json()).is_null()) << what << ": " << control.dump();
  EXPECT_EQ(control.value("hit", false), true) << what << " is covered: " << control.dump();
}

// At the window's default size and at its smallest, a new user reaches every
// control: the start view's first button without scrolling, and each
// workspace tool's main control once its tab is chosen.
TEST_F(ShellEndToEnd, EveryControlCanBeReachedAtTheDefaultAndTheSmallestWindow) {
  fs::path project = dir_.path() / "project";
  fs::create_directories(project / "src");
  std::ofstream(project / "hello.txt") << "first line\nthe needle is here\n";
  for (int i = 0; i < 60; ++i) std::ofstream(project / "src" / ("file" + std::to_string(i) + ".c")) << "int x;\n";
  const char* keep = getenv("ZARIM_E2E_KEEP_SCREENSHOTS");
  for (auto [width, height] : {std::pair{1440, 920}, std::pair{980, 680}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    fs::path run_dir = dir_.path() / size;
    fs::path home = run_dir / "home";
    fs::create_directories(home);
    fs::path report_path = run_dir / "report.json";
    Child app = spawn_app(*session_, home, run_dir / "app.log",
                          {"--out", report_path.string(), "--project", project.string(), "--layout", size,
                           "--layout-shots", run_dir.string()});
    Json r;
    ASSERT_NO_FATAL_FAILURE(expect_finished_run(app, report_path, std::chrono::seconds(210), r));
    EXPECT_EQ(r["layoutWindow"], (Json{{"width", width}, {"height", height}}));

    const Json& start = r["layout-start"];
    expect_reachable(start["openOnStart"], "\"Открыть папку…\" on start, unscrolled");
    for (const char* name : {"import", "computerTask", "open"}) expect_reachable(start[name], name);

    const Json& workspace = r["layout-workspace"];
    const Json& controls = workspace["controls"];
    for (const char* name : {"fileEntry", "close", "revoke", "changeAction"}) expect_reachable(controls[name], name);
    // The new-file action reached an outcome. (This session has no Secret
    // Service, so the write itself is refused; RunSession shows it working.)
    EXPECT_FALSE(workspace.value("write", "").empty()) << workspace.dump(2);
    fs::remove(project / "created-by-layout.txt");
    // The project is no repository: its tab is not offered.
    const Json tabs = {"Поиск", "Индекс", "Команды", "Оболочка", "Браузер", "Терминал"};
    EXPECT_EQ(workspace["tabs"], tabs);
    for (const auto& tab : tabs) {
      const std::string label = tab.get<std::string>();
      expect_reachable(controls["tab " + label], "the tab " + label);
      expect_reachable(controls[label], "the main control of " + label);
      expect_reachable(controls["fileList with " + label], "the file list beside " + label);
    }

    expect_screenshot(run_dir / "start.png", "start view", width, height);
    expect_screenshot(run_dir / "workspace.png", "workspace view", width, height);
    if (keep != nullptr) {
      fs::create_directories(keep);
      for (const char* shot : {"start", "workspace"}) {
        fs::copy_file(run_dir / (std::string(shot) + ".png"), fs::path(keep) / (std::string(shot) + "-" + size + ".png"),
                      fs::copy_options::overwrite_existing);
      }
    }
  }
}

// A page whose web process ends (as a crash ends it) is loaded again and
// talks to the native side again, instead of the window freezing.
TEST_F(ShellEndToEnd, APageWhoseWebProcessEndsIsLoadedAgain) {
  fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  fs::path report_path = dir_.path() / "report.json";
  Child app = spawn_app(*session_, home, dir_.path() / "app.log", {"--out", report_path.string(), "--end-page"});
  Json r;
  ASSERT_NO_FATAL_FAILURE(expect_finished_run(app, report_path, std::chrono::seconds(150), r));
  EXPECT_EQ(r["interfaceBeforeEnd"]["stage"], "interface-ready") << r.dump(2);
  EXPECT_EQ(r["interfaceAfterEnd"]["stage"], "interface-ready") << r.dump(2) << app.log_text();
  EXPECT_EQ(r["interfaceAfterEnd"]["ready"], "1") << r.dump(2);
  EXPECT_NE(app.log_text().find("the web content process ended"), std::string::npos) << app.log_text();
}

// Started as the README says on a machine without a display or a session bus
// (scripts/run-session, which scripts/run uses), the program has a Secret
// Service: a write approved in the window succeeds. Run twice with the same
// home, so that the second start finds the keyring the first one made.
TEST(RunSession, AnApprovedWriteSucceedsWithoutADisplayOrASessionBus) {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path project = dir.path() / "project";
  fs::create_directories(home);
  fs::create_directories(project);
  std::ofstream(project / "hello.txt") << "the needle is here\n";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    fs::path report_path = dir.path() / ("report" + std::to_string(start) + ".json");
    fs::path log = dir.path() / ("run" + std::to_string(start) + ".log");
    Child app = spawn_with({ZARIM_RUN_SESSION_PATH, ZARIM_E2E_APP_PATH, "--out", report_path.string(), "--project",
                            project.string(), "--layout", "1440x920"},
                           {"HOME=" + home.string(), "NO_AT_BRIDGE=1"}, log);
    Json r;
    ASSERT_NO_FATAL_FAILURE(expect_finished_run(app, report_path, std::chrono::seconds(210), r));
    EXPECT_TRUE(r["layout-workspace"].value("write", "").starts_with("Файл создан")) << r.dump(2) << app.log_text();
    std::ifstream created(project / "created-by-layout.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(created), {}), "written through the window\n");
    fs::remove(project / "created-by-layout.txt");
    // The keyring's password is the run's own, private, and nowhere in its output.
    fs::path password = home / "Library/Application Support/ai.zarim.code/session-keyring/password";
    ASSERT_TRUE(fs::exists(password));
    EXPECT_EQ(fs::status(password).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(password);
    std::string secret((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(app.log_text().find(secret), std::string::npos);
  }
}

// A day's tools, driven through the page at the default and the smallest
// window, started as the README says (scripts/run-session: the receipts need
// a Secret Service). A first start is killed while an approval dialog waits,
// as a crash would end it; the next start lists the operation's receipt
// (with what it left in its folder), and the page reconciles it in the native
// dialog, exports the support audit, checks that the workspace bar's notices
// and confirmation move no control, photographs the tools' forms, searches
// by a regular expression, deletes the empty folder, starts a shell command
// that keeps printing (its output read while it grows), opens a terminal and
// asks to apply an edit whose approval dialog the test's user leaves open;
// the page's web process then ends, and the page loaded again comes back on
// the terminal's tab, reports the edit once the dialog is answered (the file
// list shows its new size), shows the workspace, the terminal and the shell
// command with its output so far, and stops and closes them, leaving nothing
// running. At the
// default size only (a browser session doubles a long run), the page also
// opens the site a background run serves in a browser session (whose window,
// with no window manager, opens clear of the application's), fills the
// site's text field (its server receives the value) and clicks a link found
// by its words; the page then scrolled with the wheel in the session's
// window, a fill of the snapshot taken before is refused in words that ask
// for a new snapshot and the session goes on. A second run of the site and
// a session on it follow, the first session still listed under its own
// heading with its live snapshot: a click under the first session's heading
// reaches the first site alone, a fill and send under the second's the
// second alone; the address written for one run comes back with it. Four
// sessions are left open over the reload; the runner of one ends meanwhile.
// The page loaded again lists the three still running with their buttons
// and reports the fourth as ended, shows the site's address as before; a
// new session makes four again, a fifth start is refused in the words of
// the limit, and each session is stopped from its own section. At both sizes,
// «Отозвать» is clicked with the pointer once a tooltip would have shown,
// and none covers it.
// Each size is a test of its own: the tour at the default size, with its
// browser sessions, is a long run on its own.
class RunSessionTour : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(RunSessionTour, ThePageReachesEveryToolAndComesBackToWhatIsOpen) {
  TempDir dir;
  const char* keep = getenv("ZARIM_E2E_KEEP_SCREENSHOTS");
  // The "npmDev" preset's program: a development server of two pages on
  // 127.0.0.1, saying its address once it listens.
  const fs::path tools = dir.path() / "tools";
  fs::create_directories(tools);
  // Its first page has a form with a plain text field; the server says in its
  // output what the form sent and each page it served (the run's sandbox
  // lets it write nowhere else), and answers with a page that says what it
  // received and links on. Its second page links to a third, in view however
  // far it is scrolled.
  std::ofstream(tools / "npm") << R"PY(#!/usr/bin/python3
import html, http.server, urllib.parse
LINKS = "<a href='/second'>Вторая страница</a> <a href='/help' aria-label='Справка'>?</a>"
PAGES = {
    "/": "<!doctype html><meta charset=utf-8><title>Начало</title><p>Сайт проекта: " + LINKS +
         "<form action='/seen'><input name=word title='Слово'> <button>Отправить</button></form>",
    "/second": "<!doctype html><meta charset=utf-8><title>Вторая страница</title><p>Вы на второй странице. " +
               "<a href='/third' style='position:fixed;top:0;right:0'>Третья страница</a>" +
               "<form action='/seen'><input name=word title='Заметка'></form><div style='height:5000px'></div>" +
               "<script>let told = false; addEventListener('scroll', () => { if (!told && scrollY > 300) " +
               "{ told = true; fetch('/scrolled'); } });</script>",
    "/third": "<!doctype html><meta charset=utf-8><title>Третья страница</title><p>Вы на третьей странице.",
}
class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/scrolled":
            print("scrolled", flush=True)
            self.send_response(204)
            self.end_headers()
            return
        if url.path == "/seen":
            value = urllib.parse.parse_qs(url.query).get("word", [""])[0]
            print("seen: " + value, flush=True)
            body = ("<!doctype html><meta charset=utf-8><title>Получено</title><p>Сервер получил: " +
                    html.escape(value) + "<p>" + LINKS)
        else:
            body = PAGES.get(self.path)
        if body is None:
            self.send_error(404)
            return
        print("visit " + url.path, flush=True)
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
print("serving http://127.0.0.1:%d/" % server.server_address[1], flush=True)
server.serve_forever()
)PY";
  fs::permissions(tools / "npm", fs::perms(0755));
  const std::string path = "PATH=" + tools.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  {
    const auto [width, height] = GetParam();
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    fs::path run_dir = dir.path() / size;
    fs::path home = run_dir / "home";
    fs::path project = run_dir / "project";
    fs::path exports = run_dir / "exports";
    fs::create_directories(home);
    fs::create_directories(project / "src");
    fs::create_directories(project / "empty-dir");
    fs::create_directories(exports);
    std::ofstream(project / "hello.txt") << "first line\nthe needle is here\nneedles\n";
    std::ofstream(project / "src/main.c") << "int main() { return 0; } // needle\n";
    const bool browse = width == 1440;
    auto start = [&](const std::string& name, std::vector<std::string> extra, Json& report) {
      fs::path report_path = run_dir / (name + ".json");
      std::vector<std::string> args = {ZARIM_RUN_SESSION_PATH, ZARIM_E2E_APP_PATH, "--out", report_path.string(),
                                       "--project", project.string(), "--tour", size, "--export-dir",
                                       exports.string(), "--layout-shots", run_dir.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      Child app = spawn_with(args, {"HOME=" + home.string(), "NO_AT_BRIDGE=1", path}, run_dir / (name + ".log"));
      auto status = app.wait(std::chrono::seconds(360));
      if (keep != nullptr) {
        fs::create_directories(keep);
        fs::copy_file(run_dir / (name + ".log"), fs::path(keep) / (name + "-" + size + ".log"),
                      fs::copy_options::overwrite_existing);
      }
      ASSERT_TRUE(status.has_value()) << "the program did not end\n" << app.log_text();
      report = read_report(report_path);
      ASSERT_TRUE(report.is_object()) << app.log_text();
      ASSERT_FALSE(report.contains("tour-failed")) << report.dump(2) << app.log_text();
    };

    Json crashed;
    ASSERT_NO_FATAL_FAILURE(start("crash", {"--crash-at-approval"}, crashed));
    ASSERT_TRUE(crashed.contains("crashedAt")) << crashed.dump(2);
    EXPECT_NE(crashed["crashedAt"].value("body", "").find("empty-dir"), std::string::npos) << crashed.dump(2);
    EXPECT_TRUE(fs::is_directory(project / "empty-dir"));
    fs::remove_all(exports);  // what the first start exported
    fs::create_directories(exports);

    Json r;
    // The edit held over the reload is approved in the larger window and
    // refused in the smaller one.
    const bool refuse = !browse;
    ASSERT_NO_FATAL_FAILURE(
        start("tour", std::vector<std::string>{browse ? "--tour-browser" : "--refuse-held"}, r));
    const Json& before = r["tour-before-reload"];
    ASSERT_TRUE(before.is_object()) << r.dump(2);
    EXPECT_EQ(before["viewport"], (Json{width, height}));
    // The crashed deletion's receipt, listed, and reconciled in the native
    // dialog; where its objects are is in the program's log, from the start
    // that found it in doubt and again when its reconciliation was asked.
    ASSERT_EQ(before["receiptsBefore"].size(), 1u) << before.dump(2);
    const std::string receipt = before["receiptsBefore"][0].get<std::string>();
    EXPECT_NE(receipt.find("удаление пустой папки"), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("restart_dispatch_ambiguity"), std::string::npos) << receipt;
    {
      std::ifstream in(run_dir / "tour.log");
      std::vector<std::string> named;
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("zarim: operation ") && line.ends_with(": no private names; \"empty-dir\" is present")) {
          named.push_back(line);
        }
      }
      ASSERT_EQ(named.size(), 2u) << "the log names the deletion's folder when it comes into doubt and when asked";
      EXPECT_NE(named[0].find(" is in doubt (restart_dispatch_ambiguity): left in "), std::string::npos) << named[0];
      EXPECT_NE(named[1].find(" awaits reconciliation: left in "), std::string::npos) << named[1];
    }
    EXPECT_TRUE(before["receiptsNote"].get<std::string>().starts_with("Квитанция ")) << before.dump(2);
    EXPECT_EQ(before["receiptsAfter"], 0);
    bool reconcile_dialog = false;
    for (const Json& d : r["dialogs"]) {
      reconcile_dialog = reconcile_dialog || d.value("title", "") == "zarim Code - reconcile ambiguous operation";
    }
    EXPECT_TRUE(reconcile_dialog) << r["dialogs"].dump(2);
    // The support audit, written where the native picker was answered.
    std::vector<fs::path> exported;
    for (const auto& e : fs::directory_iterator(exports)) exported.push_back(e.path());
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(before["export"], "Журнал сохранён: " + exported[0].filename().string() + " (событий: " +
                                    std::to_string(read_report(exported[0])["eventCount"].get<int>()) + ").");
    // A regular expression, which a text search would take literally.
    EXPECT_EQ(before["regexMatches"], (Json{"hello.txt:2:5", "src/main.c:1:29"})) << before.dump(2);
    // The empty folder, deleted after the approval.
    EXPECT_EQ(before["deleted"], "Папка удалена.") << before.dump(2);
    EXPECT_FALSE(fs::exists(project / "empty-dir"));
    EXPECT_EQ(before["afterDeletion"], (Json{{"crumbs", Json{"project"}}, {"note", ""}})) << before.dump(2);
    // The controls, and the terminal's screen and input line, fit the window.
    for (const char* control : {"reconcileButton", "exportButton", "regexOption", "terminalInput", "terminalScreen"}) {
      expect_reachable(before[control], control);
    }
    // Every tool's tab is seen whole without scrolling the row.
    ASSERT_TRUE(before["tabs"].is_array() && !before["tabs"].empty()) << before.dump(2);
    for (const Json& tab : before["tabs"]) expect_reachable(tab, "the tab " + tab.value("text", ""));
    // Notices of the workspace bar and the revoke confirmation come and go
    // over the content: no control of the workspace moves; nor does the row
    // of tabs whichever is chosen.
    const Json& steady = before["steadiness"];
    ASSERT_TRUE(steady.is_object()) << before.dump(2);
    EXPECT_GE(steady["notices"].size(), 2u) << steady.dump(2);
    ASSERT_GE(steady["moved"].size(), 4u) << steady.dump(2);
    for (const Json& step : steady["moved"]) EXPECT_EQ(step["moved"], Json::array()) << step.dump();
    EXPECT_EQ(steady["tabsMoved"], Json::array()) << steady.dump(2);
    expect_reachable(steady["confirmButton"], "the revoke confirmation's button");
    // The tools' forms: every control in view as its tab opens, and the
    // fields' hints whole.
    ASSERT_TRUE(before["unscrolled"].is_object()) << before.dump(2);
    for (const auto& [control, seen] : before["unscrolled"].items()) expect_reachable(seen, control + " unscrolled");
    ASSERT_EQ(before["hints"].size(), 3u) << before.dump(2);
    for (const auto& [field, hint] : before["hints"].items()) {
      EXPECT_LE(hint.value("textWidth", 1e9), hint.value("room", 0.0)) << field << ": " << hint.dump();
    }
    const std::string shell_command =
        "echo zarim-shell-$((6*7)); for i in $(seq 2000); do echo zarim-line-$i; [ $i -lt 80 ] || sleep 0.4; done; "
        "sleep 1200";
    EXPECT_EQ(before["shellRun"]["title"], shell_command) << before.dump(2);
    // The running command's output, read while it grows: a place in its
    // middle stays put across three polls while lines arrive; its newest
    // line, scrolled to, stays in view across three polls, and the next line
    // shows below it. The box has most of the main view's height.
    const Json& live = before["liveOutput"];
    ASSERT_TRUE(live.is_object()) << before.dump(2);
    EXPECT_EQ(live["middle"]["after"]["scrollTop"], live["middle"]["before"]["scrollTop"]) << live.dump(2);
    EXPECT_EQ(live["middle"]["after"]["line"], live["middle"]["before"]["line"]) << live.dump(2);
    EXPECT_TRUE(live["middle"]["before"]["line"].is_string()) << live.dump(2);
    EXPECT_GT(live["middle"]["after"]["length"].get<int>(), live["middle"]["before"]["length"].get<int>()) << live.dump(2);
    EXPECT_EQ(live["newest"]["inView"], (Json{true, true, true})) << live.dump(2);
    EXPECT_EQ(live["next"]["below"], true) << live.dump(2);
    EXPECT_EQ(live["next"]["inView"], true) << live.dump(2);
    EXPECT_EQ(live["box"]["fills"], true) << live.dump(2);
    if (width == 1440) {
      EXPECT_GE(live["box"]["output"].get<double>(), 0.5 * live["box"]["preview"].get<double>()) << live.dump(2);
    }
    // An edit of hello.txt whose approval dialog is still open at the reload.
    const std::string hello = "first line\nthe needle is here\nneedles\n";
    const std::string edit = "добавлено до перезагрузки\n";
    EXPECT_EQ(before["pendingStatus"], "Ожидается подтверждение…") << before.dump(2);
    EXPECT_EQ(before["sizeBefore"], std::to_string(hello.size()) + " Б") << before.dump(2);
    EXPECT_EQ(before["expectedSize"], std::to_string(hello.size() + edit.size()) + " Б") << before.dump(2);

    if (browse) {
      const Json& site = before["browser"];
      ASSERT_TRUE(site.is_object()) << before.dump(2);
      EXPECT_EQ(site["pageBefore"], "Начало — /") << site.dump(2);
      // With no window manager on run-session's display, the session's window
      // opens whole on the screen and clear of the application's window.
      const Json& windows = r["browserWindows"];
      ASSERT_TRUE(windows.contains("nested") && windows.contains("app")) << windows.dump();
      const auto box = [](const Json& b) { return std::array{b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()}; };
      const auto [nx, ny, nw, nh] = box(windows["nested"]);
      const auto [ax, ay, aw, ah] = box(windows["app"]);
      const auto [sx, sy, sw, sh] = box(windows["screen"]);
      EXPECT_TRUE(nx + nw <= ax || ax + aw <= nx || ny + nh <= ay || ay + ah <= ny) << windows.dump();
      EXPECT_TRUE(nx >= sx && ny >= sy && nx + nw <= sx + sw && ny + nh <= sy + sh) << windows.dump();
      // Each link shows its role, its name when it has one, and its words.
      const Json labels = site["labels"];
      EXPECT_NE(std::find(labels.begin(), labels.end(), Json("a «Вторая страница»")), labels.end()) << site.dump(2);
      EXPECT_NE(std::find(labels.begin(), labels.end(), Json("a: Справка «?»")), labels.end()) << site.dump(2);
      // The click's preview names the element with its words before it is allowed.
      EXPECT_EQ(site["linkLabel"], "a «Вторая страница»");
      EXPECT_EQ(site["preview"].value("Действие", ""), "Нажать") << site.dump(2);
      EXPECT_EQ(site["preview"].value("На странице", ""), "a «Вторая страница»") << site.dump(2);
      // The form's plain text field, and only it, takes text; filled after
      // the approval and sent with the form, its value reached the server.
      EXPECT_EQ(site["fillOffered"], (Json{"input: Слово"})) << site.dump(2);
      EXPECT_EQ(site["fillPreview"].value("Действие", ""), "Ввести текст") << site.dump(2);
      EXPECT_NE(site["fillPreview"].value("Текст", "").find("слово для сервера 42"), std::string::npos) << site.dump(2);
      EXPECT_TRUE(site.value("filled", "").starts_with("Готово.")) << site.dump(2);
      EXPECT_EQ(site["pageSent"], "Получено — /seen") << site.dump(2);
      const Json sent_labels = site["sentLabels"];
      EXPECT_NE(std::find_if(sent_labels.begin(), sent_labels.end(),
                             [](const Json& l) { return l.get<std::string>().find("Сервер получил: слово для сервера 42") != std::string::npos; }),
                sent_labels.end()) << site.dump(2);
      EXPECT_NE(site.value("serverOutput", "").find("seen: слово для сервера 42\n"), std::string::npos) << site.dump(2);
      // The site's address and the run's name can be read whole in the form.
      for (const char* field : {"origin", "run"}) {
        EXPECT_LE(site[field].value("textWidth", 1e9), site[field].value("room", 0.0)) << field << ": " << site.dump(2);
      }
      expect_reachable(site["clickButton"], "the link's click");
      expect_reachable(site["allowButton"], "the click's approval");
      // Allowed in the native dialog, the click followed the link.
      EXPECT_TRUE(site.value("clicked", "").starts_with("Готово.")) << site.dump(2);
      EXPECT_EQ(site["pageAfter"], "Вторая страница — /second") << site.dump(2);
      // The page scrolled with the wheel in the session's window after its
      // snapshot: the fill of that snapshot's field is refused in words that
      // say the page changed and a new snapshot is needed, the snapshot is
      // marked stale with its buttons off, and the session goes on.
      EXPECT_EQ(r["sessionScroll"], "sent") << r.dump(2);
      const Json& stale = site["staleFill"];
      const std::string said = stale.value("notice", "");
      EXPECT_TRUE(said.starts_with("Страница изменилась после снимка")) << stale.dump(2);
      EXPECT_NE(said.find("Сделайте новый снимок страницы"), std::string::npos) << said;
      EXPECT_NE(said.find("Сессия продолжается."), std::string::npos) << said;
      EXPECT_TRUE(said.ends_with("(BROWSER_INVALID_TRANSITION)")) << said;
      EXPECT_EQ(stale["marked"], true) << stale.dump(2);
      EXPECT_TRUE(stale.value("staleNote", "").starts_with("Снимок устарел")) << stale.dump(2);
      EXPECT_EQ(stale["buttonsOff"], true) << stale.dump(2);
      EXPECT_EQ(stale["sessionShown"], true) << stale.dump(2);
      EXPECT_EQ(site["pageAfterStale"], "Вторая страница — /second") << site.dump(2);
      EXPECT_EQ(site["markedAfterNewSnapshot"], false) << site.dump(2);
      // What was written for the first run came back when it was chosen
      // again; the second run showed its own address meanwhile.
      EXPECT_EQ(site["typedKept"]["shownForB"], site["typedKept"]["addressB"]) << site.dump(2);
      EXPECT_EQ(site["typedKept"]["backForA"], "http://127.0.0.1:1") << site.dump(2);
      // Two sessions on two runs: both listed, each under a heading naming its
      // site; the first one's snapshot still live under its own heading, the
      // second with none yet.
      const Json& two = site["twoSessions"];
      EXPECT_EQ(two["listed"], two["ids"]) << two.dump(2);
      ASSERT_EQ(two["titles"].size(), 2u) << two.dump(2);
      EXPECT_NE(two["titles"][0].get<std::string>().find(site.value("siteAddress", "?")), std::string::npos) << two.dump(2);
      EXPECT_EQ(two["titles"][1].get<std::string>().find(site.value("siteAddress", "?")), std::string::npos) << two.dump(2);
      EXPECT_GT(two["firstSnapshot"]["nodes"].get<int>(), 0) << two.dump(2);
      EXPECT_EQ(two["firstSnapshot"]["live"], true) << two.dump(2);
      EXPECT_EQ(two["secondNodes"], 0) << two.dump(2);
      // Each action went to the session it stood under, and to its site alone.
      const Json& own = site["ownActions"];
      EXPECT_EQ(own["firstClickSession"], two["ids"][0]) << own.dump(2);
      EXPECT_EQ(own["secondFillSession"], two["ids"][1]) << own.dump(2);
      EXPECT_EQ(own["firstSiteVisited"], true) << own.dump(2);
      EXPECT_EQ(own["secondSiteVisited"], false) << own.dump(2);
      EXPECT_EQ(own["secondSiteReceived"], true) << own.dump(2);
      EXPECT_EQ(own["firstSiteReceived"], false) << own.dump(2);
      // Four sessions kept open over the reload, the last on the site's address.
      EXPECT_EQ(site["sessionsBeforeReload"].size(), 4u) << site.dump(2);
      EXPECT_EQ(site["keptAddress"], site["siteAddress"]) << site.dump(2);
      EXPECT_TRUE(site.value("keptSession", "").size() >= 16) << site.dump(2);
      EXPECT_GE(r.value("runnersEnded", 0), 1) << r.dump(2);
    }

    const Json& after = r["tour-done"];
    ASSERT_TRUE(after.is_object()) << r.dump(2);
    EXPECT_EQ(r["interfaceAfterReload"]["stage"], "interface-ready") << r.dump(2);
    EXPECT_EQ(after["workspaceName"], "project");
    // The tool tab open before the reload is open again.
    EXPECT_EQ(after["tab"], "Терминал") << after.dump(2);
    // The edit answered after the reload: the page waited on it again, said
    // what it said before, and then what it would have said without the
    // reload: the file's new size, or the refusal in the refusal's own words
    // and code (the native side answers it from the receipt).
    EXPECT_EQ(after["awaited"], "Ожидается подтверждение…") << after.dump(2);
    if (refuse) {
      EXPECT_EQ(after["pendingOutcome"],
                "Изменение не применено: Действие отклонено в окне подтверждения. (native_approval_denied)")
          << after.dump(2);
      EXPECT_EQ(after["sizeAfter"], before["sizeBefore"]) << after.dump(2);
    } else {
      EXPECT_TRUE(after.value("pendingOutcome", "").starts_with("Файл записан (" + std::to_string(hello.size() + edit.size()) + " Б"))
          << after.dump(2);
      EXPECT_EQ(after["sizeAfter"], before["expectedSize"]) << after.dump(2);
    }
    {
      std::ifstream written(project / "hello.txt");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), refuse ? hello : hello + edit);
    }
    if (browse) {
      // Every session open before the reload is listed again. The kept
      // session's runner ended while the page was away: the page back says so
      // under its heading, in the words a click on it would have had, offers
      // nothing to act on and forgets it; the three others run on with their
      // buttons. The site's address keeps its port.
      const Json& site = after["browser"];
      ASSERT_TRUE(site.is_object()) << after.dump(2);
      const std::string id = site.value("session", "");
      const std::string said = site.value("notice", "");
      EXPECT_TRUE(said.starts_with("Сессия браузера закончилась") || said.starts_with("Сессии больше нет")) << said;
      EXPECT_NE(said.find("«zarim: browser session " + id + " ended …»"), std::string::npos) << said;
      EXPECT_NE(said.find("Откройте новую сессию."), std::string::npos) << said;
      const Json& kept = before["browser"]["sessionsBeforeReload"];
      ASSERT_EQ(site["listed"].size(), kept.size()) << site.dump(2);
      for (std::size_t i = 0; i < kept.size(); ++i) {
        const Json& listed = site["listed"][i];
        EXPECT_EQ(listed["id"], kept[i]) << site.dump(2);
        const bool ended = listed["id"] == Json(id);
        EXPECT_EQ(listed["ended"], ended) << listed.dump();
        EXPECT_EQ(listed["buttons"], !ended) << listed.dump();
        if (!ended) {
          EXPECT_TRUE(listed.value("note", "").starts_with("Сессия открыта до перезагрузки страницы.")) << listed.dump();
        }
      }
      EXPECT_EQ(std::find(site["remembered"].begin(), site["remembered"].end(), Json(id)), site["remembered"].end())
          << site.dump(2);
      EXPECT_EQ(site["remembered"].size(), kept.size() - 1) << site.dump(2);
      EXPECT_EQ(site["address"], before["browser"]["siteAddress"]) << site.dump(2);
      // Four open again: a fifth start is refused in the words of the limit,
      // not blamed on the port.
      EXPECT_EQ(site["openAtLimit"], 4) << site.dump(2);
      const std::string limit = site.value("limit", "");
      EXPECT_TRUE(limit.starts_with("Действие не выполнено: Сессия не открылась: уже открыты четыре сессии браузера")) << limit;
      EXPECT_EQ(limit.find("не слушает"), std::string::npos) << limit;
      // Each stopped from its own section: its stop's preview named it, and
      // it alone left the list.
      ASSERT_EQ(site["stops"].size(), 4u) << site.dump(2);
      std::size_t left = 5;
      for (const Json& stop : site["stops"]) {
        EXPECT_EQ(stop["previewSession"], stop["id"]) << stop.dump();
        const Json& after_stop = stop["left"];
        EXPECT_EQ(after_stop.size(), --left) << stop.dump();
        EXPECT_EQ(std::find(after_stop.begin(), after_stop.end(), stop["id"]), after_stop.end()) << stop.dump();
      }
      EXPECT_EQ(site["runsStopped"], (Json{"остановлено", "остановлено"})) << site.dump(2);
    }
    // «Отозвать» clicked with the pointer once a tooltip would have shown:
    // none covers the confirmation.
    // (At the default size the pointer first stopped four browser sessions:
    // two clicks each.)
    EXPECT_EQ(r["pointerTooltips"], (Json{{browse ? "10" : "2", false}})) << r.dump(2);
    EXPECT_EQ(after["terminalNote"], "Терминал, открытый до перезагрузки страницы.");
    expect_reachable(after["terminalInput"], "the reloaded terminal's input line");
    // The shell run still running at the reload is shown as it was: its
    // command, its output so far, its stop button; it stops.
    const Json& shell_run = after["shellRun"];
    EXPECT_EQ(shell_run["title"], shell_command) << after.dump(2);
    EXPECT_EQ(shell_run["command"], shell_command) << after.dump(2);
    EXPECT_NE(shell_run.value("output", "").find("zarim-shell-42"), std::string::npos) << after.dump(2);
    EXPECT_TRUE(shell_run.value("status", "").starts_with("bash: выполняется")) << after.dump(2);
    EXPECT_EQ(shell_run["stop"], true) << after.dump(2);
    EXPECT_TRUE(after.value("shellRunStopped", "").starts_with("bash: остановлено")) << after.dump(2);
    EXPECT_EQ(after["terminalClosed"], "Терминал закрыт.");
    // The reloaded page's workspace was the only one, and its terminal the
    // only process: both closed from the page.
    EXPECT_EQ(after["revoked"], "Отозвано: 1 папка, остановлено 0 процессов.") << after.dump(2);

    std::vector<std::string> shots = {"tour-receipts", "tour-workspace", "tour-terminal", "tour-reloaded",
                                      "tour-reloaded-shell", "tour-commands", "tour-shell", "tour-index",
                                      "tour-browser-empty", "tour-shell-output"};
    if (browse) {
      shots.insert(shots.end(), {"tour-browser-form", "tour-browser-fill", "tour-browser-snapshot", "tour-browser-preview",
                                 "tour-browser-stale", "tour-browser-two", "tour-browser-reloaded", "tour-browser-limit"});
    }
    for (const std::string& shot : shots) {
      expect_screenshot(run_dir / (std::string(shot) + ".png"), shot, width, height);
      if (keep != nullptr) {
        fs::create_directories(keep);
        fs::copy_file(run_dir / (std::string(shot) + ".png"), fs::path(keep) / (std::string(shot) + "-" + size + ".png"),
                      fs::copy_options::overwrite_existing);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RunSession, RunSessionTour, ::testing::Values(std::pair{1440, 920}, std::pair{980, 680}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// The day the window used to end within minutes, in one start under
// scripts/run-session: thirty times the folder is closed, opened again from
// the recent list with its consent accepted, README.md edited and the
// change's approval cancelled; halfway the page is reloaded, every authority
// revoked and an instruction package imported. The program is alive to the
// end and ends in order.
TEST(RunSession, ThirtyOpeningsAndCancelledEditsInOneStartLeaveTheProgramAlive) {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path project = dir.path() / "project";
  fs::path package = dir.path() / "package";
  fs::create_directories(home);
  fs::create_directories(project);
  fs::create_directories(package / "skills/notes");
  const std::string readme = "# Проект\n\nНачало.\n";
  std::ofstream(project / "README.md") << readme;
  std::ofstream(package / "plugin.json")
      << R"({"schema_version":1,"id":"notes","name":"Notes","version":"1.0.0","description":"Notes.",)"
         R"("skills":[{"name":"notes","path":"skills/notes/SKILL.md","description":"Write notes.","resources":[]}]})";
  std::ofstream(package / "skills/notes/SKILL.md") << "# Notes\n";
  constexpr int kRounds = 30;
  fs::path report_path = dir.path() / "report.json";
  Child app = spawn_with({ZARIM_RUN_SESSION_PATH, ZARIM_E2E_APP_PATH, "--out", report_path.string(), "--project",
                          project.string(), "--rounds", std::to_string(kRounds), "--reload-after",
                          std::to_string(kRounds / 2), "--package-dir", package.string()},
                         {"HOME=" + home.string(), "NO_AT_BRIDGE=1"}, dir.path() / "run.log");
  Json r;
  ASSERT_NO_FATAL_FAILURE(expect_finished_run(app, report_path, std::chrono::seconds(540), r));
  ASSERT_TRUE(r.contains("rounds-done")) << r.dump(2) << app.log_text();
  EXPECT_EQ(r["roundsDone"], kRounds);
  std::vector<Json> statuses = r["beforeReload"]["statuses"];
  for (const Json& s : r["rounds-done"]["statuses"]) statuses.push_back(s);
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kRounds)) << r.dump(2);
  for (const Json& s : statuses) EXPECT_TRUE(s.get<std::string>().starts_with("Изменение не применено")) << s;
  // Each round's consent was accepted and its approval cancelled in the native dialogs.
  int consents = 0, cancelled = 0;
  for (const Json& d : r["dialogs"]) {
    consents += d.value("title", "") == "Открытие проекта" && d.value("answer", "") == "accept";
    cancelled += d.value("title", "") == "zarim Code - native approval" && d.value("answer", "") == "cancel";
  }
  EXPECT_EQ(consents, kRounds);
  EXPECT_EQ(cancelled, kRounds);
  const Json& between = r["rounds-done"]["between"];
  EXPECT_EQ(between["revoked"], "Отозвано: 1 папка, остановлено 0 процессов.") << between.dump(2);
  EXPECT_EQ(between["imported"], "Импортирован пакет «Notes».") << between.dump(2);
  std::ifstream in(project / "README.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), readme);
}

TEST_F(ShellEndToEnd, ASecondInstanceWithTheSameHomeStarts) {
  fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  fs::path hold = dir_.path() / "release-first";
  fs::path first_report = dir_.path() / "first.json";
  Child first = spawn_app(*session_, home, dir_.path() / "first.log",
                          {"--out", first_report.string(), "--hold-until", hold.string()});
  ASSERT_TRUE(wait_for_file(first_report, std::chrono::seconds(120))) << first.log_text();

  fs::path second_report = dir_.path() / "second.json";
  Child second = spawn_app(*session_, home, dir_.path() / "second.log", {"--out", second_report.string()});
  auto second_status = second.wait(std::chrono::seconds(150));
  std::ofstream(hold).put('\n');
  auto first_status = first.wait(std::chrono::seconds(30));

  ASSERT_TRUE(second_status.has_value()) << second.log_text();
  EXPECT_EQ(*second_status, 0) << second.log_text();
  Json r = read_report(second_report);
  EXPECT_EQ(r["bridge"]["platform"], (Json{{"ok", true}, {"value", "macos"}})) << r.dump(2) << second.log_text();
  ASSERT_TRUE(first_status.has_value());
  EXPECT_EQ(*first_status, 0) << first.log_text();
}

// The program, once asked to end, ends within a minute with status 0, a
// clean log and its temporary folder empty.
void expect_ended_cleanly(Child& app, const fs::path& tmp) {
  auto status = app.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
  for (const char* unwanted : {"Sanitizer", "runtime error", "left behind", "still opening"}) {
    EXPECT_EQ(app.log_text().find(unwanted), std::string::npos) << app.log_text();
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

// SIGTERM (a logout, a service manager) closes the window as the user
// would: the program ends through its orderly exit, with status 0.
TEST_F(ShellEndToEnd, SigtermClosesTheWindowAndTheProgramEndsInOrder) {
  fs::path home = dir_.path() / "home", tmp = dir_.path() / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  Child app = spawn_app(*session_, home, dir_.path() / "app.log", {"--hold-until", (dir_.path() / "never").string()},
                        {"TMPDIR=" + tmp.string()});
  // Once the loop runs (the page's load is under way): the window is what
  // the signal closes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (app.log_text().find("e2e: load") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(app.log_text().find("e2e: load"), std::string::npos) << app.log_text();
  ASSERT_EQ(kill(app.pid, SIGTERM), 0);
  expect_ended_cleanly(app, tmp);
}

// A direct start by an ordinary user with no runtime folder and a home under
// /var/tmp, where GLib's stand-in (the home's .cache) lies in what the web
// view's own sandbox replaces: the program gives the web view a private
// runtime folder of its own, its page works through the real bridge, and it
// ends in order, the folder gone with it. With the private place refused as
// well, it says why and what to do, and starts nothing. Whatever the test
// made under /var/tmp goes with it.
TEST_F(ShellEndToEnd, AnOrdinaryUserStartsWithoutARuntimeFolderAndWithAHomeUnderVarTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  constexpr uid_t kUser = 65534;
  ASSERT_TRUE(session_->share_authority(kUser));
  // From a name the user can reach, wherever the build tree lies.
  const testing_support::ProgramCopy program(ZARIM_E2E_APP_PATH);
  ASSERT_FALSE(program.path().empty());
  char pattern[] = "/var/tmp/zarim-e2e-home-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  struct Home {
    fs::path path;
    ~Home() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } home{pattern};
  ASSERT_EQ(::chown(home.path.c_str(), kUser, kUser), 0);
  const std::string id = std::to_string(kUser);
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  const std::vector<std::string> env = {"HOME=" + home.path.string(), "DISPLAY=" + session_->display(),
                                        "XAUTHORITY=" + session_->authority(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                        "PATH=/usr/bin:/bin"};
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  // The session bus, and the accessibility bus it starts for WebKit, keep
  // their sockets in a runtime folder of their own, as a desktop's would:
  // the program alone goes without one.
  char bus_pattern[] = "/tmp/zarim-e2e-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(bus_pattern), nullptr);
  const Home bus_run{bus_pattern};
  ASSERT_EQ(::chown(bus_run.path.c_str(), kUser, kUser), 0);
  const fs::path report = home.path / "report.json";
  Child app = spawn_with(with(as_user, {"/usr/bin/env", "XDG_RUNTIME_DIR=" + bus_run.path.string(),
                                        "/usr/bin/dbus-run-session", "--", "/usr/bin/env", "-u", "XDG_RUNTIME_DIR",
                                        program.path(), "--out", report.string()}),
                         env, dir_.path() / "app.log");
  const auto status = app.wait(std::chrono::seconds(240));
  ASSERT_TRUE(status.has_value()) << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
  const Json r = read_report(report);
  EXPECT_EQ(r["bridge"]["platform"], (Json{{"ok", true}, {"value", "macos"}})) << r.dump(2) << app.log_text();
  // Its runtime folder was named at the start, and went with the program.
  const std::string log = app.log_text();
  const std::string named = "zarim: XDG_RUNTIME_DIR is not set: the web view's runtime folder is ";
  const std::size_t at = log.find(named);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t from = at + named.size();
  const std::string folder = log.substr(from, log.find(", removed when the program ends", from) - from);
  EXPECT_TRUE(folder.starts_with("/tmp/zarim-" + id + "/zarim-private-")) << folder;
  EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_EQ(log.find("Failed to fully launch dbus-proxy"), std::string::npos) << log;
  // Nor did the web view's sandbox make the home's folders in the real /tmp.
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / home.path.filename()));

  // The private place refused too (a link of root's, in a /tmp of the run's
  // own): nothing starts, and the line says why and what to do.
  const fs::path refused_report = home.path / "refused.json";
  Child refused = spawn_with(
      with({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount -t tmpfs -o mode=1777 zarim-test-tmp /tmp && ln -s / /tmp/zarim-" + id + " && exec \"$@\"", "sh"},
           with(as_user, {program.path(), "--out", refused_report.string()})),
      env, dir_.path() / "refused.log");
  const auto refused_status = refused.wait(std::chrono::seconds(60));
  ASSERT_TRUE(refused_status.has_value()) << refused.log_text();
  const std::string said = refused.log_text();
  EXPECT_EQ(*refused_status, 1) << said;
  for (const std::string& part : std::vector<std::string>{
           "zarim-code: cannot start: the web view's sandbox needs a runtime folder of this user outside /var/tmp and "
        "/var/run, but XDG_RUNTIME_DIR is not set, and the home's .cache (" + home.path.string() + "/.cache) lies in "
        "/var/tmp", "/tmp/zarim-" + id + " is a symbolic link to /", "ask them or root to remove it",
        "Set XDG_RUNTIME_DIR to a folder of your own of mode 0700", "nothing was started"}) {
    EXPECT_NE(said.find(part), std::string::npos) << "«" << part << "» in: " << said;
  }
  EXPECT_FALSE(fs::exists(refused_report));
}

// A folder whose git status waits on a mount whose server took its request
// and never answers (its HEAD commit object lies there), through the real
// window: the window's thread goes on answering every call, the sound
// folder's git status included; the held folder's close is answered within
// the grace a killed process is given, and its status as closed; then
// SIGTERM ends the program in order, the git process left waiting named.
TEST_F(ShellEndToEnd, AFolderHeldByAMountHoldsNeitherTheWindowNorItsEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "the launcher beside the program passes its check only when root's";
  // The run's own bus has the keyring its store opens with (scripts/test).
  const char* keyring_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (keyring_bus == nullptr) GTEST_SKIP() << "no session bus with a keyring (scripts/test runs the tests in one)";
  // Outside /tmp, of which the git runs see only what they were given.
  const TempDir beside("/var/tmp");
  testing::StallingMount mount(beside.path() / "mount");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount.unavailable();
  testing::GitTestRepository held, sound;
  held.commit("first");
  sound.commit("first");
  const std::string head = held.head();
  const fs::path object = held.path() / ".git/objects" / head.substr(0, 2) / head.substr(2);
  fs::remove(object);
  fs::create_symlink(mount.path() / "object", object);
  mount.stall();

  const fs::path home = dir_.path() / "home", tmp = dir_.path() / "tmp", out = dir_.path() / "held.json",
                 waits = dir_.path() / "git-waits";
  fs::create_directories(home);
  fs::create_directories(tmp);
  Child app = spawn_app(*session_, home, dir_.path() / "app.log",
                        {"--out", out.string(), "--project", held.path().string(), "--held", sound.path().string(),
                         "--held-signal", waits.string(), "--hold-until", (dir_.path() / "never").string()},
                        {"TMPDIR=" + tmp.string()}, std::string(keyring_bus));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (mount.held() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(mount.held(), 0u) << "git never waited on the mount\n" << app.log_text();
  std::ofstream(waits).put('\n');
  ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(120))) << app.log_text();
  const Json r = read_report(out);
  ASSERT_TRUE(r.contains("held-done")) << r.dump(2) << app.log_text();
  const Json& done = r["held-done"];
  EXPECT_EQ(done["heldIsRepository"], true) << done.dump(2);
  const auto ms = [&](const char* call) { return done[call].value("ms", 1 << 30); };
  EXPECT_EQ(done["platform"]["value"], "macos") << done.dump(2);
  EXPECT_LT(ms("platform"), 3000) << done.dump(2);
  EXPECT_TRUE(done["soundStatus"].value("ok", false)) << done.dump(2);
  EXPECT_LT(ms("soundStatus"), 6000) << done.dump(2);
  EXPECT_TRUE(done["describe"].value("ok", false)) << done.dump(2);
  EXPECT_LT(ms("describe"), 3000) << done.dump(2);
  EXPECT_EQ(done["close"]["value"]["data"]["closed"], true) << done.dump(2);
  // The kill's grace (2 s) and a loaded machine's margin, far from the
  // command's 20 s.
  EXPECT_LT(ms("close"), 8000) << done.dump(2);
  EXPECT_EQ(done["heldStatus"]["error"]["code"], "workspace_not_open") << done.dump(2);
  EXPECT_EQ(done["afterClose"]["value"], "macos");

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(app.pid, SIGTERM), 0);
  auto status = app.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(15));
  EXPECT_NE(app.log_text().find("did not end within"), std::string::npos) << app.log_text();
  for (const char* unwanted : {"Sanitizer", "runtime error", "left behind", "still opening"}) {
    EXPECT_EQ(app.log_text().find(unwanted), std::string::npos) << app.log_text();
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A folder that is itself a mount whose server took its requests and never
// answers, through the real window: while a read and a search of it wait, it
// closes within seconds, the sound folder opens, reads and searches; then
// SIGTERM ends the program: its window goes and it makes its exit at once,
// the kernel keeping only the waiting read's thread until the mount's
// connection ends, and then its status is 0.
TEST_F(ShellEndToEnd, AFolderOnAMountThatStoppedAnsweringClosesAndTheProgramEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
  const char* keyring_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (keyring_bus == nullptr) GTEST_SKIP() << "no session bus with a keyring (scripts/test runs the tests in one)";
  const TempDir beside("/var/tmp");
  testing::StallingMount mount(beside.path() / "mount");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount.unavailable();
  testing::GitTestRepository sound;
  std::ofstream(sound.path() / "notes.txt") << "found here\n";

  const fs::path home = dir_.path() / "home", tmp = dir_.path() / "tmp", out = dir_.path() / "held.json",
                 stalled = dir_.path() / "stalled";
  fs::create_directories(home);
  fs::create_directories(tmp);
  // The leak check at the end stops every thread, and the one waiting on
  // the mount never stops: the program is run without it.
  Child app = spawn_app(*session_, home, dir_.path() / "app.log",
                        {"--out", out.string(), "--project", mount.path().string(), "--held", sound.path().string(),
                         "--held-signal", stalled.string(), "--held-kind", "read", "--hold-until",
                         (dir_.path() / "never").string()},
                        {"TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                        std::string(keyring_bus));
  ASSERT_TRUE(log_shows(app, "held-asked")) << app.log_text();
  mount.stall();
  std::ofstream(stalled).put('\n');
  ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(120))) << app.log_text();
  const Json r = read_report(out);
  ASSERT_TRUE(r.contains("held-done")) << r.dump(2) << app.log_text();
  const Json& done = r["held-done"];
  const auto ms = [&](const char* call) { return done[call].value("ms", 1 << 30); };
  EXPECT_GT(mount.held(), 0u) << "nothing of the folder waited on the mount";
  EXPECT_EQ(done["close"]["value"]["data"]["closed"], true) << done.dump(2);
  EXPECT_LT(ms("close"), 8000) << done.dump(2);
  EXPECT_EQ(done["platform"]["value"], "macos") << done.dump(2);
  EXPECT_EQ(done["soundRead"]["value"]["data"]["content"], "found here\n") << done.dump(2);
  EXPECT_EQ(done["soundSearch"]["value"]["data"]["matches"].size(), 1u) << done.dump(2);
  // The one that waits in the kernel has not answered; the one that waited
  // behind it answered as a command of a closed workspace.
  const Json& held = done["held"];
  EXPECT_LT(held.size(), 2u) << done.dump(2);
  for (const auto& [name, answer] : held.items()) {
    EXPECT_EQ(answer["error"]["code"], "workspace_not_open") << name << ": " << done.dump(2);
  }

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(app.pid, SIGTERM), 0);
  bool ended = false;
  while (!(ended = testing::process_exited(app.pid)) &&
         std::chrono::steady_clock::now() - signalled < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << app.log_text();
  // The mount's connection ends: the read's thread goes, and the process.
  mount.release();
  expect_ended_cleanly(app, tmp);
}

// The processes descended from `pid` now (its children, theirs, ...).
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (pid_t p : testing::process_ids()) parents.emplace_back(p, testing::parent_of(p));
  std::vector<pid_t> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [child, parent] : parents) {
      if (parent == found[i]) found.push_back(child);
    }
  }
  found.erase(found.begin());
  return found;
}

// The held folder's save, as the page asks for it (--held-kind write and
// the like), made to wait on `mount`, stalled `how`: once the page has the
// folder open, the mount stops; once the page has asked for the save and the
// save has reached the mount, the page is told so and goes on.
void hold_the_save(const Child& app, testing::StallingMount& mount, testing::StallingMount::Stall how,
                   const fs::path& stalled) {
  ASSERT_TRUE(log_shows(app, "held-asked")) << app.log_text();
  mount.stall(how);
  std::ofstream(stalled).put('\n');
  ASSERT_TRUE(log_shows(app, "held-writing")) << app.log_text();
  ASSERT_TRUE(testing::poll_until([&] { return mount.held() > 0; }, std::chrono::seconds(60)))
      << "the save never reached the mount\n" << app.log_text();
  std::ofstream(stalled.string() + ".writing").put('\n');
}

// A folder on a mount that has stopped answering, through the real window: a
// mount that still reads but takes its writes and never answers them (the
// save waits in its writing), or one that answers nothing at all, its root's
// attributes included (the save waits at its first look at the folder).
// While the save waits, the folder closes
// within seconds and the sound folder opens and saves; then SIGTERM, or the
// window's close, ends the program: it makes its exit at once, every process
// it had started (the web view's helpers) ends although the waiting write's
// thread keeps the program's descriptors open, and once the mount's
// connection ends its status is 0 and its folders are gone, its private
// folder included.
TEST_F(ShellEndToEnd, ASaveOnAMountThatStoppedWritingHoldsNeitherTheCloseNorTheEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
  // A keyring of the test's own: the receipt store's rollback anchors have
  // fixed names, which other tests' stores in the suite's keyring move.
  auto keyring = PrivateSecretService::start();
  ASSERT_TRUE(keyring.ok()) << keyring.error().message;
  using Stall = testing::StallingMount::Stall;
  const struct {
    const char* name;
    Stall stall;
    bool signals;  // else the window is closed
  } cases[] = {{"writes silent, SIGTERM", Stall::kWrites, true},
               {"writes silent, window closed", Stall::kWrites, false},
               {"every request silent, SIGTERM", Stall::kTaken, true},
               {"every request silent, window closed", Stall::kTaken, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const TempDir beside("/var/tmp");
    testing::StallingMount mount(beside.path() / "mount");
    if (!mount.unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount.unavailable();
    testing::GitTestRepository sound;
    // One home for all: its store's rollback anchor is in the one keyring.
    const fs::path run = dir_.path() / ("round-" + std::to_string(round));
    const fs::path home = dir_.path() / "home", tmp = run / "tmp", out = run / "held.json", stalled = run / "stalled",
                   close_now = run / "close";
    fs::create_directories(home);
    fs::create_directories(tmp);
    // The leak check at the end stops every thread, and the one waiting on
    // the mount never stops: the program is run without it.
    Child app = spawn_app(*session_, home, run / "app.log",
                          {"--out", out.string(), "--project", mount.path().string(), "--held", sound.path().string(),
                           "--held-signal", stalled.string(), "--held-kind", "write", "--hold-until",
                           close_now.string()},
                          {"TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                          (*keyring)->bus_address());
    hold_the_save(app, mount, c.stall, stalled);
    ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(120))) << app.log_text();
    const Json r = read_report(out);
    ASSERT_TRUE(r.contains("held-done")) << r.dump(2) << app.log_text();
    const Json& done = r["held-done"];
    EXPECT_EQ(done["close"]["value"]["data"]["closed"], true) << done.dump(2);
    EXPECT_LT(done["close"].value("ms", 1 << 30), 8000) << done.dump(2);
    EXPECT_EQ(done["soundSave"]["value"]["data"]["created"], true) << done.dump(2);
    EXPECT_TRUE(done["held"].empty()) << "the mount answered no write, yet the save did: " << done.dump(2);

    const fs::path private_folder = testing::private_folder_of(app.pid);
    EXPECT_FALSE(private_folder.empty()) << "the program holds no private folder";
    const std::vector<pid_t> started = descendants_of(app.pid);
    EXPECT_FALSE(started.empty()) << "no web view helpers to watch";
    std::string tree;  // as it stood, for a failure's words
    for (pid_t p : started) tree += " " + std::to_string(p) + "<" + std::to_string(testing::parent_of(p));
    if (c.signals) {
      ASSERT_EQ(kill(app.pid, SIGTERM), 0);
    } else {
      std::ofstream(close_now).put('\n');
    }
    EXPECT_TRUE(testing::poll_until([&] { return testing::process_exited(app.pid); }, std::chrono::seconds(30)))
        << app.log_text();
    // Its helpers end too, while the write's thread still waits.
    EXPECT_TRUE(testing::poll_until(
        [&] { return std::all_of(started.begin(), started.end(), testing::process_exited); }, std::chrono::seconds(30)))
        << "a process the program started lives on while its write waits: " << [&] {
             std::string alive;
             for (pid_t p : started) {
               if (testing::process_exited(p)) continue;
               std::string command = testing::proc_text("/proc/" + std::to_string(p) + "/cmdline");
               std::replace(command.begin(), command.end(), '\0', ' ');
               alive += "\n" + std::to_string(p) + " (parent " + std::to_string(testing::parent_of(p)) + "): " + command;
             }
             return alive;
           }() << "\nstarted (process<parent):" << tree << "\n" << app.log_text();
    mount.release();
    expect_ended_cleanly(app, tmp);
    EXPECT_FALSE(fs::exists(private_folder)) << private_folder << " was left behind";
  }
}

// How a test asks the program to end: its window's close (as the user's
// click on the title bar's close button), SIGTERM or SIGINT.
enum class EndRequest { kWindowClosed, kSigterm, kSigint };

void request_end(const Child& app, EndRequest how, const fs::path& close_now) {
  switch (how) {
    case EndRequest::kWindowClosed:
      std::ofstream(close_now).put('\n');
      break;
    case EndRequest::kSigterm:
      ASSERT_EQ(kill(app.pid, SIGTERM), 0);
      break;
    case EndRequest::kSigint:
      ASSERT_EQ(kill(app.pid, SIGINT), 0);
      break;
  }
}

// An opening of a folder by its saved path (as from the recent list) whose
// consent dialog «Открытие проекта» is up, or has been given while the
// folder's mount stopped answering (its git facts then wait on the mount):
// one request to end, whichever, ends the program. It makes its exit at once
// (the dialog closed and its opening answered as declined, an opening
// waiting on the mount left behind), and once the mount's connection ends its
// status is 0 and its private folder is gone. A sound folder needs no mount,
// and is also opened by an ordinary user.
TEST_F(ShellEndToEnd, AnOpeningAtOrPastItsConsentHoldsNoEnd) {
  const char* keyring_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (keyring_bus == nullptr) GTEST_SKIP() << "no session bus with a keyring (scripts/test runs the tests in one)";
  const struct {
    const char* name;
    bool on_mount;  // else a sound folder
    bool given;     // the consent is given once the mount has stopped answering
    EndRequest end;
  } cases[] = {{"consent up, sound folder, window closed", false, false, EndRequest::kWindowClosed},
               {"consent up, mount silent, window closed", true, false, EndRequest::kWindowClosed},
               {"consent up, mount silent, SIGTERM", true, false, EndRequest::kSigterm},
               {"consent given, mount silent, window closed", true, true, EndRequest::kWindowClosed},
               {"consent given, mount silent, SIGTERM", true, true, EndRequest::kSigterm},
               {"consent given, mount silent, SIGINT", true, true, EndRequest::kSigint}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    if (c.on_mount && geteuid() != 0) continue;  // mounting FUSE needs root
    const TempDir beside("/var/tmp");
    std::optional<testing::StallingMount> mount;
    if (c.on_mount) {
      mount.emplace(beside.path() / "mount");
      if (!mount->unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount->unavailable();
    }
    testing::GitTestRepository sound;
    sound.commit("first");
    const fs::path run = dir_.path() / ("round-" + std::to_string(round));
    const fs::path home = run / "home", tmp = run / "tmp", out = run / "consent.json", signal = run / "stopped",
                   close_now = run / "close";
    fs::create_directories(home);
    fs::create_directories(tmp);
    // The leak check at the end stops every thread, and one waiting on the
    // mount never stops: the program is run without it.
    Child app = spawn_app(*session_, home, run / "app.log",
                          {"--out", out.string(), "--project", (mount ? mount->path() : sound.path()).string(),
                           "--held", sound.path().string(), "--held-signal", signal.string(), "--held-kind",
                           c.given ? "consent-given" : "consent", "--hold-until", close_now.string()},
                          {"TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                          std::string(keyring_bus));
    ASSERT_TRUE(log_shows(app, "e2e: the consent dialog shows")) << app.log_text();
    ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(60))) << app.log_text();
    EXPECT_EQ(read_report(out)["consent"]["buttons"], (Json{"Открыть проект", "Отмена"}));
    if (mount) {
      mount->stall();
      const std::size_t asked = mount->held();
      if (c.given) {
        std::ofstream(signal).put('\n');
        ASSERT_TRUE(log_shows(app, "e2e: the consent is given")) << app.log_text();
        ASSERT_TRUE(testing::poll_until([&] { return mount->held() > asked; }, std::chrono::seconds(60)))
            << "the opening never asked the mount after its consent\n" << app.log_text();
      }
    }
    const fs::path private_folder = testing::private_folder_of(app.pid);
    EXPECT_FALSE(private_folder.empty()) << "the program holds no private folder";
    ASSERT_NO_FATAL_FAILURE(request_end(app, c.end, close_now));
    EXPECT_TRUE(testing::poll_until([&] { return testing::process_exited(app.pid); }, std::chrono::seconds(30)))
        << "one request did not end the program\n" << app.log_text();
    if (mount) mount->release();
    expect_ended_cleanly(app, tmp);
    EXPECT_FALSE(fs::exists(private_folder)) << private_folder << " was left behind";
  }
}

// The same as an ordinary user (nobody), started directly on a bus of its
// own: the window closed while the consent dialog of a folder is up ends the
// program, status 0, its private folder gone.
TEST_F(ShellEndToEnd, AnOrdinaryUsersWindowClosedWithTheConsentUpEndsTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  constexpr uid_t kUser = 65534;
  ASSERT_TRUE(session_->share_authority(kUser));
  const testing_support::ProgramCopy program(ZARIM_E2E_APP_PATH);
  ASSERT_FALSE(program.path().empty());
  char pattern[] = "/var/tmp/zarim-e2e-home-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const TempFolder home{pattern};
  char bus_pattern[] = "/tmp/zarim-e2e-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(bus_pattern), nullptr);
  const TempFolder bus_run{bus_pattern};
  const fs::path project = home.path / "project", report = home.path / "report.json", close_now = home.path / "close";
  fs::create_directories(project);
  std::ofstream(project / "notes.txt") << "kept\n";
  for (const fs::path& p : {home.path, project, project / "notes.txt", bus_run.path}) {
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
  }
  const std::string id = std::to_string(kUser);
  Child app = spawn_with({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/env",
                          "XDG_RUNTIME_DIR=" + bus_run.path.string(), "/usr/bin/dbus-run-session", "--",
                          "/usr/bin/env", "-u", "XDG_RUNTIME_DIR", program.path(), "--out", report.string(),
                          "--project", project.string(), "--held", project.string(), "--held-signal",
                          (home.path / "unused").string(), "--held-kind", "consent", "--hold-until",
                          close_now.string()},
                         {"HOME=" + home.path.string(), "DISPLAY=" + session_->display(),
                          "XAUTHORITY=" + session_->authority(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                          "PATH=/usr/bin:/bin"},
                         dir_.path() / "app.log");
  ASSERT_TRUE(log_shows(app, "e2e: the consent dialog shows")) << app.log_text();
  // The program itself, beneath the session bus's runner.
  pid_t started = -1;
  for (pid_t p : descendants_of(app.pid)) {
    if (testing::proc_text("/proc/" + std::to_string(p) + "/cmdline").find("--held-kind") != std::string::npos &&
        !testing::private_folder_of(p).empty()) {
      started = p;
    }
  }
  ASSERT_GT(started, 0) << "the program was not found";
  const fs::path private_folder = testing::private_folder_of(started);
  std::ofstream(close_now).put('\n');
  const auto status = app.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the window's close did not end the program\n" << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
  EXPECT_FALSE(fs::exists(private_folder)) << private_folder << " was left behind";
}

// A start whose receipt store finds a receipt left pending (a save the last
// start left waiting on its mount) whose folder lies on a mount that now
// answers nothing: the store opens all the same, marks it in doubt and looks
// into its folder after, so the sound folder saves while that look waits;
// one request to end, whichever, ends the program, status 0 once the mounts
// answer, its private folder gone. Each start leaves a save of its own
// pending the same way, for the next.
TEST_F(ShellEndToEnd, AReceiptInDoubtOnASilentMountHoldsNeitherTheStoreNorTheEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
  auto keyring = PrivateSecretService::start();
  ASSERT_TRUE(keyring.ok()) << keyring.error().message;
  using Stall = testing::StallingMount::Stall;
  const struct {
    const char* name;
    EndRequest end;
  } rounds[] = {{"a save left pending, SIGTERM", EndRequest::kSigterm},
                {"in doubt, window closed", EndRequest::kWindowClosed},
                {"in doubt, SIGTERM", EndRequest::kSigterm},
                {"in doubt, SIGINT", EndRequest::kSigint}};
  const TempDir beside("/var/tmp");
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  std::optional<fs::path> in_doubt;  // the folder of the save the last start left pending
  int round = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    ++round;
    std::optional<testing::StallingMount> silent;
    if (in_doubt) {
      silent.emplace(*in_doubt);
      ASSERT_TRUE(silent->unavailable().empty()) << silent->unavailable();
      silent->stall();
    }
    // Each in a folder of its own: nothing that lists the new one's parent
    // (the folder picker) looks at the silent one.
    testing::StallingMount writes(beside.path() / ("round-" + std::to_string(round)) / "mount");
    if (!writes.unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << writes.unavailable();
    testing::GitTestRepository sound;
    const fs::path run = dir_.path() / ("round-" + std::to_string(round));
    const fs::path tmp = run / "tmp", out = run / "held.json", stalled = run / "stalled", close_now = run / "close";
    fs::create_directories(tmp);
    Child app = spawn_app(*session_, home, run / "app.log",
                          {"--out", out.string(), "--project", writes.path().string(), "--held", sound.path().string(),
                           "--held-signal", stalled.string(), "--held-kind", "write", "--hold-until",
                           close_now.string()},
                          {"TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                          (*keyring)->bus_address());
    if (silent) {
      ASSERT_TRUE(testing::poll_until([&] { return silent->held() > 0; }, std::chrono::seconds(120)))
          << "the store never looked into the folder in doubt\n" << app.log_text();
    }
    hold_the_save(app, writes, Stall::kWrites, stalled);
    ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(120))) << app.log_text();
    const Json report = read_report(out);
    ASSERT_TRUE(report.contains("held-done")) << report.dump(2) << app.log_text();
    EXPECT_EQ(report["held-done"]["soundSave"]["value"]["data"]["created"], true) << report.dump(2);
    if (silent) {
      EXPECT_GT(silent->held(), 0u) << "the look into the folder in doubt no longer waits";
    }

    const fs::path private_folder = testing::private_folder_of(app.pid);
    EXPECT_FALSE(private_folder.empty()) << "the program holds no private folder";
    ASSERT_NO_FATAL_FAILURE(request_end(app, r.end, close_now));
    EXPECT_TRUE(testing::poll_until([&] { return testing::process_exited(app.pid); }, std::chrono::seconds(30)))
        << "one request did not end the program\n" << app.log_text();
    writes.release();
    if (silent) silent->release();
    expect_ended_cleanly(app, tmp);
    EXPECT_FALSE(fs::exists(private_folder)) << private_folder << " was left behind";
    in_doubt = writes.path();
  }
}

// The same mount, through the page's own controls: while a save of the folder
// waits, it is closed and opened again from the recent list, and its files
// wait behind the save; in one round it is closed again meanwhile and another
// folder is opened from the recent list, read and saved to. Once the mount
// answers again (the write returns, failed), the folder shows its files
// (opened from the recent list once more in that round), and no error. On a
// mount that answers nothing the opening itself waits, and the other folder
// is opened, read and saved to while it does: once the mount answers, that
// very opening answers and the folder shows.
TEST_F(ShellEndToEnd, AFolderOpenedAgainBehindAStuckSaveOpensOnceTheWriteReturns) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting FUSE needs root";
  auto keyring = PrivateSecretService::start();
  ASSERT_TRUE(keyring.ok()) << keyring.error().message;
  using Stall = testing::StallingMount::Stall;
  const struct {
    const char* kind;
    bool beside;
    Stall stall;
  } cases[] = {{"reopen", false, Stall::kWrites},
               {"reopen-beside", true, Stall::kWrites},
               {"reopen-pending", true, Stall::kTaken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const TempDir beside("/var/tmp");
    testing::StallingMount mount(beside.path() / "mount");
    if (!mount.unavailable().empty()) GTEST_SKIP() << "no FUSE mount here: " << mount.unavailable();
    testing::GitTestRepository sound;
    const fs::path run = dir_.path() / c.kind;
    const fs::path home = dir_.path() / "home", tmp = run / "tmp", out = run / "held.json", stalled = run / "stalled";
    fs::create_directories(home);
    fs::create_directories(tmp);
    Child app = spawn_app(*session_, home, run / "app.log",
                          {"--out", out.string(), "--project", mount.path().string(), "--held", sound.path().string(),
                           "--held-signal", stalled.string(), "--held-kind", c.kind, "--hold-until",
                           (run / "never").string()},
                          {"TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                          (*keyring)->bus_address());
    hold_the_save(app, mount, c.stall, stalled);
    if (c.stall == Stall::kTaken) {
      const std::size_t asked = mount.held();
      ASSERT_TRUE(log_shows(app, "held-reopening")) << app.log_text();
      ASSERT_TRUE(testing::poll_until([&] { return mount.held() > asked; }, std::chrono::seconds(60)))
          << "the opening never asked the mount\n" << app.log_text();
      std::ofstream(stalled.string() + ".reopening").put('\n');
    }
    ASSERT_TRUE(log_shows(app, "held-waiting")) << app.log_text();
    mount.resume();
    std::ofstream(stalled.string() + ".returned").put('\n');
    ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(120))) << app.log_text();
    const Json r = read_report(out);
    ASSERT_TRUE(r.contains("held-done")) << r.dump(2) << app.log_text();
    const Json& done = r["held-done"];
    const Json& steps = done["steps"];
    ASSERT_FALSE(steps.empty()) << done.dump(2);
    if (c.stall == Stall::kTaken) {
      EXPECT_EQ(steps.front()["start"], true) << "the opening did not wait on the mount: " << done.dump(2);
    } else {
      EXPECT_EQ(steps.front()["name"], "mount") << done.dump(2);
      EXPECT_EQ(steps.front()["files"], "Загрузка…") << "the files did not wait behind the save: " << done.dump(2);
    }
    if (c.beside) {
      EXPECT_EQ(done["soundSave"]["value"]["data"]["created"], true) << done.dump(2);
      EXPECT_EQ(done["soundRead"]["value"]["data"]["content"], "saved\n") << done.dump(2);
      EXPECT_EQ(done["soundSearch"]["value"]["data"]["matches"].size(), 1u) << done.dump(2);
    }
    const Json& last = steps.back();
    EXPECT_EQ(last["at"], "returned") << done.dump(2);
    EXPECT_EQ(last["name"], "mount") << "the folder did not open once the write returned: " << done.dump(2);
    EXPECT_EQ(last["files"], "Папка пуста.") << done.dump(2);
    EXPECT_EQ(last["notice"], "") << done.dump(2);
    EXPECT_EQ(done.value("held", Json::object()).value("save", Json::object()).value("ok", true), false)
        << "the save did not return: " << done.dump(2);
    ASSERT_EQ(kill(app.pid, SIGTERM), 0);
    expect_ended_cleanly(app, tmp);
  }
}

}  // namespace
}  // namespace zarim
