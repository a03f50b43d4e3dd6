/*
 * Answers the host's page calls from a script the test owns and notes them in a log the test also
 * owns, with no real page behind it. The five calls below write their log entry before anything
 * else, so one scripted to fail is still recorded. start and teardown flip the single flag that
 * has_webview and has_proxy both report, while capture and screenshot build a fresh answer on each
 * call from the script and the id passed in.
 */
#include "native/zarim-browser-runner/host/testing/scripted_page.h"

#include "desktop/src/lib/crypto.h"

namespace zarim::browser_runner::testing {

BrowserErrorCode ScriptedPage::start(RunnerHostState& host, const HostOrigins&, std::uint16_t, std::uint16_t) {
  ++log_->starts;
  // The hook runs before start_code is read, so it can still change the outcome, and has_webview
  // stays false while it runs.
  if (script_->during_start) script_->during_start();
  if (script_->start_code != BrowserErrorCode::kOk) return script_->start_code;
  webview_ = true;
  host.page_ready->store(true);
  return BrowserErrorCode::kOk;
}

void ScriptedPage::teardown(RunnerHostState&) {
  ++log_->teardowns;
  webview_ = false;
}

std::variant<PageCapture, BrowserErrorCode> ScriptedPage::capture(RunnerHostState&, const std::string& snapshot_id) {
  ++log_->captures;
  if (script_->capture_code != BrowserErrorCode::kOk) return script_->capture_code;
  PageCapture capture;
  auto& p = capture.projection;
  p.snapshot_id = snapshot_id;
  p.title = "Scripted";
  p.path = "/";
  for (const auto& [id, fillable] : script_->nodes) {
    browser_link::SnapshotNode node;
    node.node_id = id;
    node.role = fillable ? "textbox" : "button";
    node.name = id;
    node.enabled = true;
    p.nodes.push_back(node);
    // The id counts twice because it is also the name: a button with id n1 adds 6 + 2 + 2 = 10,
    // and the title and path below add 8 + 1, giving 19.
    p.total_utf8_bytes += static_cast<std::uint32_t>(node.role.size() + node.name.size() + id.size());
    // A repeated id adds a second node but overwrites the first one's target.
    capture.targets[id] = ActionTarget{fillable ? "input" : "button", node.role, node.name, fillable};
  }
  p.total_utf8_bytes += static_cast<std::uint32_t>(p.title.size() + p.path.size());
  return capture;
}

std::variant<ScreenshotTransfer, BrowserErrorCode> ScriptedPage::screenshot(RunnerHostState&,
                                                                            const std::string& transfer_id) {
  ++log_->screenshots;
  if (script_->screenshot_code != BrowserErrorCode::kOk) return script_->screenshot_code;
  return scripted_screenshot(transfer_id);
}

BrowserErrorCode ScriptedPage::act(RunnerHostState&, const std::string&, const std::string& node_id,
                                   const ActionTarget&, std::uint64_t, std::uint64_t,
                                   const std::optional<std::string>& fill_value) {
  // The test is for a value being present, so filling with empty text is logged as a fill, not a
  // click.
  log_->actions.push_back(fill_value ? "fill " + node_id + "=" + *fill_value : "click " + node_id);
  return script_->act_code;
}

ScreenshotTransfer scripted_screenshot(const std::string& transfer_id) {
  ScreenshotTransfer t;
  t.image = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 4};
  t.metadata.binary_transfer_id = transfer_id;
  t.metadata.format = browser_link::ScreenshotFormat::kPng;
  t.metadata.width = 4;
  t.metadata.height = 3;
  t.metadata.byte_length = static_cast<std::uint32_t>(t.image.size());
  const auto digest = sha256(std::span<const std::uint8_t>(t.image));
  std::copy(digest.begin(), digest.end(), t.metadata.content_sha256.begin());
  return t;
}

}  // namespace zarim::browser_runner::testing
