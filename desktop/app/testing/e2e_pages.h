#pragma once
// Pages that only the test build of the shell serves: under "/__e2e/" on the
// private origin (with the production policy, like every page), and one page
// of a foreign origin.

#include <optional>
#include <string>
#include <string_view>

namespace zarim::e2e {

struct TestPage {
  std::string_view content_type;
  std::string_view body;
};

// "/__e2e/bridge.html", "/__e2e/bridge.js", "/__e2e/frame.html", "/__e2e/frame.js".
std::optional<TestPage> private_test_page(std::string_view path);

inline constexpr std::string_view kForeignScheme = "e2eforeign";
inline constexpr std::string_view kForeignPageUrl = "e2eforeign://test/page.html";
TestPage foreign_test_page();

// Injected by the test build into the application's own start page: reports
// first paint and the moment the interface has its first answer from the
// native side.
std::string_view readiness_probe_script();

// Injected when the run has a project folder: once the shell sets
// data-e2e-flow="go" on the document, opens the folder through the start
// view's button (the test build answers the native picker), lists and
// searches it, closes it and reopens it from the recent list (the consent
// dialog is answered too), reporting "workspace-opened" and
// "workspace-reopened".
std::string_view workspace_flow_script();

// Injected with --held: once the shell sets data-e2e-held="go" (and
// data-e2e-sound to the sound folder), opens the project folder through the
// picker and the sound folder again by its path, asks for the project's git
// status without waiting for it and reports "held-asked"; once the shell sets
// data-e2e-held="stalled", times a few calls (the platform, the sound
// folder's git status, a path of the held folder described, the held folder
// closed, the held status's own answer) and reports "held-done" with each
// answer and its milliseconds ("held-failed" when a step fails).
std::string_view held_folder_script();

// Injected with --layout: once the shell sets data-e2e-layout="start", checks
// the start view's controls and reports "layout-start"; once it sets "open",
// opens the project folder through the start view's button, checks every
// control of the workspace (each tool's tab chosen in turn) and reports
// "layout-workspace" ("layout-failed" when a step does not happen). Each
// control is reported as {inViewport, clippedBy, hit}: after being scrolled
// into view, its box inside the window, no ancestor that hides overflow
// cutting it, and its centre answering a click on it.
std::string_view layout_check_script();

// Injected with --tour: once the shell sets data-e2e-tour="start", reconciles
// the ambiguous receipts listed on the start view, exports the support audit,
// opens the project folder, measures the workspace's controls while the bar's
// notices and the revoke confirmation come and go, photographs the tools'
// forms, searches it by a regular expression, deletes its
// empty folder "empty-dir" (its approval answered yes, or the process killed
// there with --crash-at-approval, which ends the tour); when the shell sets
// data-e2e-browser="on", starts the "npmDev" preset in the background (its
// output names the site's address), opens a browser session on that site,
// has the shell measure the session's window against the application's
// ("tour-browser-windows", answered by data-e2e-windows="measured"), fills its field "Слово" and waits for the page to show what its server
// received, clicks the link whose words are "Вторая страница" in the page's
// snapshot, asks the shell to turn the wheel over the session's window
// ("tour-browser-scroll", answered by data-e2e-scrolled once sent; the site
// says when its page scrolled) and fills a field of the snapshot taken before
// the scroll (refused: the snapshot is stale), takes a new snapshot, stops the
// session and opens another that stays open; then starts a shell command
// that keeps printing and reads its output while it grows, opens a terminal,
// asks the shell to hold change approvals ("tour-hold-approvals", answered by
// data-e2e-hold="on"), asks to apply an edit of hello.txt and, once the shell
// says the approval dialog is up (data-e2e-held="shown"), asks the shell to
// end the page's web process ("tour-before-reload"; the shell first ends the
// kept browser session's runner). Once the page is loaded
// again and the shell sets data-e2e-tour="reloaded", checks the tab shown,
// waits for the page to await the edit again and lets the shell answer it
// ("tour-release-approvals"), waits for its outcome and the file's new size,
// checks that the workspace, the terminal and the shell command are shown
// again (and that the kept browser session is reported as ended, the site's
// address back, then stops the site's run), stops the command, closes the
// terminal, revokes every authority with the test's user's pointer
// ("tour-pointer" {id, x, y, afterTooltip}: the shell clicks there, after
// any tooltip offered has shown when asked, and answers data-e2e-pointer =
// id) and reports "tour-done"
// ("tour-failed" when a step does not happen). It asks for photographs with "tour-shot" {name} and waits
// for data-e2e-shot to name the one taken.
std::string_view tour_script();

// Injected with --rounds: once the shell sets data-e2e-rounds to
// {"from","to","reloadAfter","reloaded"}, does rounds `from`..`to`, each one
// closing the project folder, opening it again from the recent list
// (consent accepted), editing README.md, showing the change and asking to
// apply it (the approval cancelled), reporting "round" {n}. After round
// `reloadAfter` it reports "rounds-reload" and stops, for the shell to reload
// the page; a page told "reloaded" first revokes every authority and imports
// an instruction package, then goes on. Ends with "rounds-done" or
// "rounds-failed", {statuses: the changes panel's note after each round,
// between: {revoked, imported}}.
std::string_view rounds_script();

}  // namespace zarim::e2e
