// The browser tools end to end through the IPC driver, with the real
// zarim-browser-runner under the sandbox launcher and a private X server and
// session bus, on a page that a managed run's server serves on 127.0.0.1:
// approvals through scripted dialogs, what the page and its server see, the
// screenshot's pixels, and every attestation checked independently.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser/packaged_runner_launch.h"
#include "desktop/src/browser/testing/session_test_support.h"
#include "desktop/src/browser_tools/testing/browser_tool_calls.h"
#include "desktop/src/files/image_decoder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ToolReply;

constexpr char kRunId[] = "managed-run-browser-0001";
constexpr char kDeclined[] = R"({"kind":"operation_failed","code":"BROWSER_ACTION_DECLINED"})";
// Boxes in CSS pixels: the text field (inside its border), and the paragraph
// in which the page echoes what it saw typed.
struct Box {
  int left, top, width, height;
};
constexpr Box kField{40, 40, 600, 64};
constexpr Box kEcho{40, 200, 600, 48};

// A form whose field echoes what the page saw typed, and whose button sends
// the field's value to the server.
std::string form_page() {
  std::ostringstream page;
  page << "<!doctype html><html><head><meta charset=utf-8><title>Форма</title><style>"
          "body{margin:0;background:#fff;font-family:sans-serif}"
          "#name{position:absolute;box-sizing:border-box;left:"
       << kField.left - 2 << "px;top:" << kField.top - 2 << "px;width:" << kField.width + 4
       << "px;height:" << kField.height + 4
       << "px;border:2px solid #ccc;padding:0 8px;font-size:40px;color:#000;background:#fff;outline:none;"
          "caret-color:transparent}"
          "#send{position:absolute;left:40px;top:140px;font-size:20px}"
          "p{position:absolute;margin:0;left:"
       << kEcho.left << "px;width:" << kEcho.width << "px;height:" << kEcho.height
       << "px;font-size:32px;line-height:48px;color:#000;overflow:hidden;white-space:nowrap}"
          "#echo{top:"
       << kEcho.top
       << "px}#out{top:300px}"
          "</style></head><body>"
          "<input id=name type=text aria-label='Имя' autocomplete=off>"
          "<button id=send aria-label='Отправить'>Отправить</button>"
          "<p id=echo aria-label=echo>echo:</p><p id=out aria-label=out>out:</p>"
          "<script>"
          "const field = document.getElementById('name');"
          "field.addEventListener('input', () => {"
          "  document.getElementById('echo').textContent = 'echo:' + field.value; });"
          "document.getElementById('send').addEventListener('click', () => {"
          "  fetch('/submitted?name=' + encodeURIComponent(field.value)).then("
          "    r => { document.getElementById('out').textContent = 'out:' + r.status; },"
          "    e => { document.getElementById('out').textContent = 'out:' + e.name; }); });"
          "</script></body></html>\n";
  return page.str();
}

// A page that tries to reach `other` by script, by image, in a frame and by
// navigation, and writes what became of each try.
std::string escaping_page(const std::string& other) {
  return "<!doctype html><html><head><meta charset=utf-8><title>Выход</title></head><body>"
         "<p id=fetch aria-label=fetch>fetch:pending</p><p id=image aria-label=image>image:pending</p>"
         "<a id=away href='" + other + "/navigation-link' aria-label='Уйти'>Уйти</a>"
         "<button id=assign aria-label='Перейти'>Перейти</button>"
         "<iframe src='" + other + "/frame' width=200 height=100></iframe>"
         "<script>"
         "const mark = (id, text) => { document.getElementById(id).textContent = id + ':' + text; };"
         "try {"
         "  fetch('" + other + "/fetch').then(() => mark('fetch', 'reached'), e => mark('fetch', e.name + ' ' + e.message));"
         "} catch (e) { mark('fetch', e.name + ' ' + e.message); }"
         "const image = new Image();"
         "image.onload = () => mark('image', 'loaded');"
         "image.onerror = () => mark('image', 'error');"
         "image.src = '" + other + "/image.png';"
         "document.getElementById('assign').addEventListener('click', () => {"
         "  location.assign('" + other + "/navigation-script'); });"
         "</script></body></html>\n";
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class BrowserToolsWithTheRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = testing::DesktopSession::start();
    ASSERT_NE(desktop_, nullptr);
    // The display's cookie, as the application finds it in its environment.
    ::setenv("XAUTHORITY", desktop_->authority().c_str(), 1);
    char pattern[] = "/tmp/zarim-browser-tools-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "tmp");

    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    driver_ = std::move(driver).value();
    store_ = testing::open_receipt_store_in_app(state(), home_.app_data_dir());
    ASSERT_NE(store_, nullptr);
    // The launcher as the shell trusts it, and the runner's X server.
    auto launcher = std::make_shared<const SandboxLauncher>(
        SandboxLauncher::for_testing(ZARIM_SANDBOX_LAUNCHER_PATH, ::getuid()));
    driver_->app().platform->sandbox_launcher = launcher;
    auto settings = std::make_shared<RunnerLaunchSettings>(*packaged_runner_launch_settings(launcher));
    settings->tmpdir = (root_ / "tmp").string();
    settings->display = desktop_->display();
    state().browser_sessions->launch = settings;

    auto workspace = std::make_shared<WorkspaceSession>();
    workspace->info.id = uuid_v4();
    workspace->info.name = "site";
    workspace->active = std::make_shared<std::atomic<bool>>(true);
    workspace->root_lock = std::make_shared<RootLock>();
    {
      std::lock_guard lock(state().open_workspaces->mutex);
      state().open_workspaces->entries[workspace->info.id] = workspace;
    }
    calls_.emplace(*driver_, workspace->info.id);
  }

  void TearDown() override {
    driver_.reset();  // ends any session still open
    server_.stop();
    other_.stop();
    EXPECT_TRUE(testing::wait_until([] { return testing::runner_processes("zarim-browser-runner").empty(); }));
    if (!root_.empty()) fs::remove_all(root_);
  }

  AppState& state() { return driver_->app().state; }
  const std::string& workspace() const { return calls_->workspace_id(); }

  // Serves `page` as the workspace's managed run, logging what reaches it.
  void serve(testing::LoopbackServer& server, const std::string& name, const std::string& page) {
    const fs::path file = root_ / (name + ".html");
    std::ofstream(file) << page;
    ASSERT_TRUE(server.start(root_ / name, 0, {"--page", file.string(), "--log", (root_ / (name + ".log")).string()}));
  }

  void register_run(const testing::LoopbackServer& server) {
    auto registration = std::make_shared<ProcessRegistrationEntry>(testing::managed_run_of(workspace(), server));
    auto run = std::make_shared<ManagedRunEntry>();
    run->run_id = kRunId;
    run->workspace_id = workspace();
    run->process = *registration;  // the same cells
    {
      std::lock_guard lock(state().managed_commands->mutex);
      state().managed_commands->entries[kRunId] = run;
    }
    std::lock_guard lock(state().processes->mutex);
    state().processes->entries[kRunId] = registration;
  }

  Json start_arguments() const {
    return Json{{"origin", server_.origin().canonical},
                {"managed_run_id", kRunId},
                {"viewport_width", 1280},
                {"viewport_height", 800}};
  }
  Json session_arguments() const { return Json{{"session_id", session_}}; }

  // browser_start: inspected, its digest bound to the run's process, then
  // executed with the preview's digest and the dialog accepted.
  void start_session() {
    const Json arguments = start_arguments();
    auto preview = calls_->inspect("browser_start", arguments);
    ASSERT_TRUE(preview.ok) << preview.value;
    EXPECT_EQ(preview.value["actionSha256"],
              testing::independent_approval_digest(
                  workspace(), "browser_start", arguments,
                  Json{{"origin", server_.origin().canonical}, {"pid", server_.pid()}, {"processGroup", server_.pid()}}));
    calls_->script_dialogs({"accept"});
    auto started = calls_->execute("browser_start", arguments, preview.value["actionSha256"].get<std::string>());
    calls_->expect_attested(started, "browser_start", arguments, *store_);
    ASSERT_TRUE(started.ok);
    EXPECT_EQ(started.dialogs.size(), 1u);
    const Json output = Json::parse(started.value["output"].get<std::string>());
    ASSERT_EQ(output["kind"], "started") << output;
    session_ = output["status"]["sessionId"].get<std::string>();
    EXPECT_EQ(started.value["nativeBrowserAttestation"]["payload"]["sessionId"], session_);
  }

  // A read-only tool, attested; its output parsed.
  Json read(std::string_view tool) {
    auto reply = calls_->execute(tool, session_arguments(), std::nullopt);
    calls_->expect_attested(reply, tool, session_arguments(), *store_);
    EXPECT_TRUE(reply.dialogs.empty());
    if (!reply.ok) return Json();
    if (tool == "browser_screenshot") {
      // The image is the one the runner's authenticated metadata names, and
      // the one the attestation signs.
      last_png_ = reply.value["browserScreenshotPng"].get<std::vector<std::uint8_t>>();
      const Json& payload = reply.value["nativeBrowserAttestation"]["payload"];
      EXPECT_EQ(payload["screenshotSha256"], sha256_hex(std::span<const std::uint8_t>(last_png_)));
      EXPECT_EQ(payload["screenshotByteLength"], last_png_.size());
      const Json output = Json::parse(reply.value["output"].get<std::string>());
      EXPECT_EQ(output["kind"], "screenshot_metadata");
      EXPECT_EQ(payload["screenshotWidth"], output["width"]);
      EXPECT_EQ(payload["screenshotHeight"], output["height"]);
    }
    return Json::parse(reply.value["output"].get<std::string>());
  }

  Json status() { return read("browser_status")["status"]; }
  Json snapshot() { return read("browser_snapshot")["snapshot"]; }

  // The node of the snapshot with this name (its "aria-label").
  static Json node_named(const Json& snapshot, std::string_view name) {
    for (const auto& node : snapshot["nodes"]) {
      if (node["name"] == name) return node;
    }
    return Json();
  }
  static std::string text_of(const Json& snapshot, std::string_view name) {
    const Json node = node_named(snapshot, name);
    return node.is_object() ? node["text"].get<std::string>() : std::string();
  }
  // Snapshots until the node of this name has a text other than `pending`.
  std::string settled_text(std::string_view name, std::string_view pending) {
    std::string text;
    testing::wait_until([&] {
      text = text_of(snapshot(), name);
      return !text.empty() && text != pending;
    });
    return text;
  }

  // A click or fill inspected, its digest checked against one computed here
  // from the session's status, then approved in the dialog.
  ToolReply approved_action(std::string_view tool, const Json& arguments, const Json& node) {
    const Json now = status();
    auto preview = calls_->inspect(tool, arguments);
    EXPECT_TRUE(preview.ok) << preview.value;
    if (!preview.ok) return preview;
    const Json context = {{"origin", server_.origin().canonical},
                          {"sessionId", session_},
                          {"navigationGeneration", now["navigationGeneration"]},
                          {"actionSequence", now["actionSequence"]},
                          {"snapshotId", arguments["snapshot_id"]},
                          {"nodeId", arguments["node_id"]},
                          {"nodeLabel", node["role"].get<std::string>() + ": " + node["name"].get<std::string>()}};
    EXPECT_EQ(preview.value["actionSha256"], testing::independent_approval_digest(workspace(), tool, arguments, context));
    calls_->script_dialogs({"accept"});
    auto reply = calls_->execute(tool, arguments, preview.value["actionSha256"].get<std::string>());
    calls_->expect_attested(reply, tool, arguments, *store_);
    EXPECT_EQ(reply.dialogs.size(), 1u);
    return reply;
  }

  void stop_session() {
    const Json now = status();
    auto preview = calls_->inspect("browser_stop", session_arguments());
    ASSERT_TRUE(preview.ok) << preview.value;
    EXPECT_EQ(preview.value["actionSha256"],
              testing::independent_approval_digest(
                  workspace(), "browser_stop", session_arguments(),
                  Json{{"origin", server_.origin().canonical},
                       {"sessionId", session_},
                       {"navigationGeneration", now["navigationGeneration"]},
                       {"actionSequence", now["actionSequence"]},
                       {"snapshotId", nullptr},
                       {"nodeId", nullptr},
                       {"nodeLabel", nullptr}}));
    calls_->script_dialogs({"accept"});
    auto stopped = calls_->execute("browser_stop", session_arguments(), preview.value["actionSha256"].get<std::string>());
    calls_->expect_attested(stopped, "browser_stop", session_arguments(), *store_);
    EXPECT_EQ(browser_session_count(*state().browser_sessions), 0u);
    EXPECT_TRUE(testing::wait_until([&] {
      return testing::runner_processes("zarim-browser-runner").empty() && fs::is_empty(root_ / "tmp");
    }));
  }

  // The last screenshot, decoded.
  std::optional<RgbaImage> last_image() {
    DecodeContext context;
    auto decoder = open_png_decoder(std::span<const std::uint8_t>(last_png_), context);
    EXPECT_TRUE(decoder.ok()) << context.failure_reason;
    if (!decoder.ok()) return std::nullopt;
    auto image = (*decoder)->decode();
    EXPECT_TRUE(image.ok()) << context.failure_reason;
    if (!image.ok()) return std::nullopt;
    return std::move(image).value();
  }

  // The pixels of a box given in CSS pixels (the image may be scaled).
  static std::vector<std::array<std::uint8_t, 4>> pixels_in(const RgbaImage& image, Box box) {
    const double scale = image.width / 1280.0;
    std::vector<std::array<std::uint8_t, 4>> pixels;
    for (int y = box.top; y < box.top + box.height; ++y) {
      for (int x = box.left; x < box.left + box.width; ++x) {
        const auto px = static_cast<std::uint32_t>(x * scale), py = static_cast<std::uint32_t>(y * scale);
        if (px >= image.width || py >= image.height) continue;
        const std::uint8_t* p = image.row(py) + std::size_t{px} * 4;
        pixels.push_back({p[0], p[1], p[2], p[3]});
      }
    }
    return pixels;
  }
  static std::size_t dark(const std::vector<std::array<std::uint8_t, 4>>& pixels) {
    return static_cast<std::size_t>(std::count_if(pixels.begin(), pixels.end(), [](const auto& p) {
      return p[0] < 96 && p[1] < 96 && p[2] < 96;
    }));
  }
  static bool one_opaque_colour(const std::vector<std::array<std::uint8_t, 4>>& pixels) {
    return !pixels.empty() && pixels.front()[3] == 255 &&
           std::all_of(pixels.begin(), pixels.end(), [&](const auto& p) { return p == pixels.front(); });
  }

  testing::TemporaryHome home_;
  std::unique_ptr<testing::DesktopSession> desktop_;
  fs::path root_;
  std::unique_ptr<IpcDriver> driver_;
  std::shared_ptr<ReceiptStore> store_;
  std::optional<testing::BrowserToolCalls> calls_;
  testing::LoopbackServer server_;
  testing::LoopbackServer other_;
  std::string session_;
  std::vector<std::uint8_t> last_png_;
};

TEST_F(BrowserToolsWithTheRunner, ASessionFillsAndClicksOnlyWhatWasApprovedAndPaintsIt) {
  serve(server_, "site", form_page());
  register_run(server_);

  // The packaged runner beside this program verifies; a launcher that fails
  // its check still closes the gate.
  const auto trusted = driver_->app().platform->sandbox_launcher;
  driver_->app().platform->sandbox_launcher = std::make_shared<const SandboxLauncher>(
      SandboxLauncher::for_testing(ZARIM_SANDBOX_LAUNCHER_PATH, ::getuid() + 1));
  auto closed = calls_->call("get_browser_runner_foundation_status", Json::object());
  ASSERT_TRUE(closed.ok) << closed.value;
  EXPECT_EQ(closed.value["statusCode"], "release_gate_closed") << closed.value;
  EXPECT_EQ(closed.value["packagedRunnerHashVerified"], true);
  EXPECT_EQ(closed.value["signedPublisherVerified"], true);
  EXPECT_EQ(closed.value["releaseApproved"], true);
  EXPECT_EQ(closed.value["sandboxCapabilityReady"], false);
  EXPECT_EQ(closed.value["capabilityAdvertised"], false);
  driver_->app().platform->sandbox_launcher = trusted;

  auto foundation = calls_->call("get_browser_runner_foundation_status", Json::object());
  ASSERT_TRUE(foundation.ok) << foundation.value;
  EXPECT_EQ(foundation.value["statusCode"], "ready") << foundation.value;
  EXPECT_EQ(foundation.value["capabilityAdvertised"], true);
  EXPECT_EQ(foundation.value["executionBoundary"], "wkwebview_ephemeral_exact_loopback_authenticated_signed_process");

  ASSERT_NO_FATAL_FAILURE(start_session());
  Json page = snapshot();
  EXPECT_EQ(page["title"], "Форма");
  const Json field = node_named(page, "Имя");
  const Json button = node_named(page, "Отправить");
  ASSERT_TRUE(field.is_object() && button.is_object()) << page;
  read("browser_screenshot");
  const auto unfilled = last_image();
  ASSERT_TRUE(unfilled);

  const Json fill = {{"session_id", session_},
                     {"snapshot_id", page["snapshotId"]},
                     {"node_id", field["nodeId"]},
                     {"value", "Ада Лавлейс"}};
  const Json before = status();

  // Declined in the page, cancelled in the dialog, and approved with a
  // malformed challenge: the declined output twice, a refusal once, and the
  // page never sees a value.
  auto in_page = calls_->execute("browser_fill", fill, std::nullopt, /*declined=*/true);
  calls_->expect_attested(in_page, "browser_fill", fill, *store_);
  EXPECT_EQ(in_page.value["output"], kDeclined);
  EXPECT_EQ(in_page.value["nativeBrowserAttestation"]["payload"]["sessionId"], session_);
  EXPECT_TRUE(in_page.dialogs.empty());

  auto cancelled = calls_->approve("browser_fill", fill, "cancel");
  calls_->expect_attested(cancelled, "browser_fill", fill, *store_);
  EXPECT_EQ(cancelled.value["output"], kDeclined);
  EXPECT_EQ(cancelled.dialogs.size(), 1u);

  auto preview = calls_->inspect("browser_fill", fill);
  ASSERT_TRUE(preview.ok) << preview.value;
  Json malformed = calls_->execute_request("browser_fill", fill, preview.value["actionSha256"].get<std::string>());
  malformed["serverChallenge"] = std::string(63, 'c');
  auto refused = calls_->call("execute_browser_tool", malformed);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "receipt_request_invalid");
  EXPECT_EQ(refused.value["details"]["field"], "serverChallenge");
  EXPECT_TRUE(refused.dialogs.empty());

  const Json after = status();
  EXPECT_EQ(after["actionSequence"], before["actionSequence"]);
  EXPECT_EQ(after["navigationGeneration"], before["navigationGeneration"]);
  EXPECT_EQ(text_of(snapshot(), "echo"), "echo:");

  // Approved: the page sees the value, the button sends it.
  page = snapshot();
  const Json approved_fill = {{"session_id", session_},
                              {"snapshot_id", page["snapshotId"]},
                              {"node_id", node_named(page, "Имя")["nodeId"]},
                              {"value", "Ада Лавлейс"}};
  auto filled = approved_action("browser_fill", approved_fill, node_named(page, "Имя"));
  ASSERT_TRUE(filled.ok) << filled.value;
  const Json filled_output = Json::parse(filled.value["output"].get<std::string>());
  EXPECT_EQ(filled_output["kind"], "interaction");
  EXPECT_EQ(filled_output["command"], "fill");
  EXPECT_EQ(filled_output["action_sequence"], before["actionSequence"].get<std::uint64_t>() + 1);

  page = snapshot();
  EXPECT_EQ(text_of(page, "echo"), "echo:Ада Лавлейс");
  const Json click = {{"session_id", session_},
                      {"snapshot_id", page["snapshotId"]},
                      {"node_id", node_named(page, "Отправить")["nodeId"]}};
  auto clicked = approved_action("browser_click", click, node_named(page, "Отправить"));
  ASSERT_TRUE(clicked.ok) << clicked.value;
  const std::string expected_request = "GET /submitted?name=%D0%90%D0%B4%D0%B0%20%D0%9B%D0%B0%D0%B2%D0%BB%D0%B5%D0%B9%D1%81 HTTP/1.1";
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& line : lines_of(root_ / "site.log")) {
      if (line == expected_request) return true;
    }
    return false;
  })) << ::testing::PrintToString(lines_of(root_ / "site.log"));
  EXPECT_EQ(settled_text("out", "out:"), "out:200");

  // The screenshot shows the page as it is now (the echo of the value is
  // painted), but the field itself is painted over with one opaque colour,
  // filled or not: the typed value never leaves the runner.
  read("browser_screenshot");
  const auto filled_image = last_image();
  ASSERT_TRUE(filled_image);
  // Taken 800 pixels wide, the viewport's proportions kept.
  EXPECT_EQ(filled_image->width, 800u);
  EXPECT_EQ(filled_image->height, 500u);
  const auto field_before = pixels_in(*unfilled, kField), field_after = pixels_in(*filled_image, kField);
  EXPECT_TRUE(one_opaque_colour(field_before));
  EXPECT_TRUE(one_opaque_colour(field_after));
  EXPECT_EQ(field_after, field_before);
  const std::size_t echo_before = dark(pixels_in(*unfilled, kEcho)), echo_after = dark(pixels_in(*filled_image, kEcho));
  EXPECT_GT(echo_before, 50u);
  EXPECT_GT(echo_after, echo_before * 2) << "echo before " << echo_before << ", after " << echo_after;

  stop_session();
}

TEST_F(BrowserToolsWithTheRunner, ThePageReachesNoOtherLoopbackServer) {
  // Another server on 127.0.0.1, in a process group of its own, outside the
  // origin's: the page may name it but never reach it.
  serve(other_, "other", "<!doctype html><title>other</title>\n");
  const std::string other_origin = "http://127.0.0.1:" + std::to_string(other_.port());
  serve(server_, "site", escaping_page(other_origin));
  register_run(server_);
  ASSERT_NO_FATAL_FAILURE(start_session());

  // The page script refuses the fetch; the image's connection is refused by
  // the proxy (no script is involved), so it fails to load.
  EXPECT_EQ(settled_text("fetch", "fetch:pending"), "fetch:SecurityError Blocked by zarim Code browser policy");
  EXPECT_EQ(settled_text("image", "image:pending"), "image:error");

  // A link and a script navigation, each clicked with approval: the
  // navigation policy cancels both and the page stays where it was.
  const Json before = status();
  for (const char* name : {"Уйти", "Перейти"}) {
    SCOPED_TRACE(name);
    const Json page = snapshot();
    const Json node = node_named(page, name);
    ASSERT_TRUE(node.is_object()) << page;
    const Json click = {{"session_id", session_}, {"snapshot_id", page["snapshotId"]}, {"node_id", node["nodeId"]}};
    auto clicked = approved_action("browser_click", click, node);
    ASSERT_TRUE(clicked.ok) << clicked.value;
    EXPECT_EQ(Json::parse(clicked.value["output"].get<std::string>())["kind"], "interaction");
  }
  const Json after = snapshot();
  EXPECT_EQ(after["title"], "Выход");
  EXPECT_EQ(after["path"], "/");
  EXPECT_EQ(status()["navigationGeneration"], before["navigationGeneration"]);

  stop_session();
  // Nothing ever connected to the other server; the origin served the page.
  EXPECT_EQ(lines_of(root_ / "other.log"), std::vector<std::string>{});
  EXPECT_FALSE(lines_of(root_ / "site.log").empty());
}

}  // namespace
}  // namespace zarim
