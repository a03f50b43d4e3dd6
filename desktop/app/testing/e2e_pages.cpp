/*
 * Supplies the text of the pages and scripts that end-to-end tests run inside a WebKit window. One
 * group is small pages that post keyed, wrongly keyed and deeply nested requests to the native
 * message handler and report what they saw; the other is scripts that drive the application's own
 * page through its controls. A driving script is a body joined to a shared start and end, built on
 * first request and kept until the program ends. Scripts speak outward in JSON reports that carry
 * a stage name, and wait inward by polling data attributes on the root element, so their runner
 * must answer the stages in order.
 */
#include "desktop/app/testing/e2e_pages.h"

#include <string>

namespace zarim::e2e {

namespace {

// The script has to stay a module: it uses await at its top level, which a classic script cannot
// do, and one of its checks counts errors that only strict mode throws, which modules always have.
// A module also runs after the document is parsed, so the iframe element exists by then. The
// iframe brings a second, embedded document of the same origin into the check. The two documents
// run independently: the stages "frame" and "bridge" may arrive in either order, and a test should
// not wait for one before it listens for the other.
constexpr std::string_view kBridgeHtml = R"HTML(<!doctype html>
<html lang="ru"><head><meta charset="UTF-8"><title>bridge checks</title>
<script type="module" src="/__e2e/bridge.js"></script></head>
<body><p>Проверка моста</p><iframe src="/__e2e/frame.html"></iframe></body></html>
)HTML";

// Every call goes through the real bridge; "raw" posts bypass the injected
// invoke() to present a wrong or missing key. No invoke() waits for their
// answers: the shell's test build reports them by their ids ("raw-<case>").
constexpr std::string_view kBridgeJs = R"JS(
const report = (m) => window.webkit.messageHandlers.zarimTest.postMessage(JSON.stringify(m));
const ipc = window.__ZARIM_IPC__;
const rawText = (id, text) => window.webkit.messageHandlers.zarimIpc.postMessage("raw-" + id + "\n" + text);
const raw = (id, message) => rawText(id, JSON.stringify(message));
async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error };
  }
}
const r = {};
r.bridgeType = typeof ipc;
// The start's facts: there, frozen through, and not to be replaced.
r.facts = (() => {
  const facts = window.__ZARIM_START_FACTS__;
  const attempts = [() => { window.__ZARIM_START_FACTS__ = { runnerPath: "/forged" }; },
                    () => { facts.runnerPath = "/forged"; }, () => { delete window.__ZARIM_START_FACTS__; }];
  let refused = 0;
  for (const attempt of attempts) {
    try { attempt(); } catch { refused += 1; }
  }
  return { type: typeof facts, frozen: Object.isFrozen(facts), refused, same: window.__ZARIM_START_FACTS__ === facts,
           runnerPath: facts?.runnerPath, privatePlace: facts?.privatePlace };
})();
r.platform = await outcome(ipc.invoke("get_client_platform"));
raw("wrongKey", { key: "00000000000000000000", cmd: "get_client_platform", args: null });
raw("noKey", { cmd: "get_client_platform" });
// Without an id a post cannot be answered; it runs nothing either.
window.webkit.messageHandlers.zarimIpc.postMessage(JSON.stringify({ key: "0", cmd: "get_client_platform" }));
// A page script settles nothing it did not ask for.
r.forgedSettle = ipc.settle("raw-wrongKey", '{"ok":true,"value":"forged"}');
r.notAllowedShell = await outcome(ipc.invoke("plugin:window|set_size", { value: { width: 10, height: 10 } }));
r.notAllowedDialog = await outcome(ipc.invoke("plugin:dialog|message", { message: "x" }));
r.notAllowedUnknown = await outcome(ipc.invoke("no_such_command"));
r.allowedWithoutHandler = await outcome(ipc.invoke("plugin:app|bundle_type"));
r.version = await outcome(ipc.invoke("plugin:app|version"));
r.fetchOutsideScope = await outcome(ipc.invoke("plugin:http|fetch", { request: { url: "https://example.com/" } }));
r.badRequest = await outcome(ipc.invoke("open_external_link", { request: { nope: 1 } }));
// Nesting far beyond the reading bound gets the refusal of its shallow form,
// and the window goes on answering. (The page's own invoke cannot send it:
// the page's JSON writer gives up long before.)
const deepText = (levels) => "[".repeat(levels) + "]".repeat(levels);
rawText("deepWrongKey",
  '{"key":"00000000000000000000","cmd":"get_client_platform","args":' + deepText(100000) + "}");
rawText("deepNoKey", '{"cmd":"get_client_platform","args":' + deepText(100000) + "}");
rawText("deepKey", '{"key":' + deepText(100000) + ',"cmd":"get_client_platform"}');
rawText("trailingAfterNul", '{"key":"00000000000000000000","cmd":"get_client_platform"}\u0000{{{');
r.afterDeep = await outcome(ipc.invoke("get_client_platform"));
r.image = await new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve({ loaded: true, width: image.naturalWidth });
  image.onerror = () => resolve({ loaded: false });
  image.src = "/assets/zarim-icon-512.png";
});
const before = Date.now();
alert("alert from the page");
r.alertReturnedAtOnce = Date.now() - before < 2000;
r.confirmAnswer = confirm("confirm from the page");
r.windowOpen = window.open("/__e2e/bridge.html") === null;
report({ stage: "bridge", results: r });
setTimeout(() => { location.href = "e2eforeign://test/page.html"; }, 200);
)JS";

// The document inside the bridge page's iframe. It exists to be a subframe: whatever the shell
// injects into the top document can be compared with what is found here, on the same origin and
// under the same path prefix. Its script is a separate module file, so the server must answer two
// paths for this frame, the page and the script. If either is not served, the stage "frame" is
// never reported, while the outer page's own checks go on without it.
constexpr std::string_view kFrameHtml = R"HTML(<!doctype html>
<html><head><meta charset="UTF-8"><script type="module" src="/__e2e/frame.js"></script></head>
<body>frame</body></html>
)HTML";

// Posts to the native handler directly, without the injected bridge, in the plain form the
// handler's messages take here: an id, a newline, then the JSON text. The id "frame-direct" lets
// the answer be told from those to the outer page's "raw-" posts. Because this is a raw string
// literal, the \n in it reaches JavaScript as an escape sequence and becomes a newline there. The
// report uses typeof on the two window properties, which gives "undefined" for an absent one
// instead of throwing, so the stage is reported whether or not anything was injected into the
// frame.
constexpr std::string_view kFrameJs = R"JS(
const report = (m) => window.webkit.messageHandlers.zarimTest.postMessage(JSON.stringify(m));
window.webkit.messageHandlers.zarimIpc.postMessage(
  "frame-direct\n" + JSON.stringify({ key: "11111111111111111111", cmd: "get_client_platform" }));
report({ stage: "frame", results: { bridgeType: typeof window.__ZARIM_IPC__, factsType: typeof window.__ZARIM_START_FACTS__ } });
)JS";

constexpr std::string_view kForeignHtml = R"HTML(<!doctype html>
<html><head><meta charset="UTF-8"></head><body>foreign
<script>
(async () => {
  const report = (m) => window.webkit.messageHandlers.zarimTest.postMessage(JSON.stringify(m));
  const r = { bridgeType: typeof window.__ZARIM_IPC__, factsType: typeof window.__ZARIM_START_FACTS__,
              origin: location.origin, caught: [] };
  // A page that poses as the bridge, to catch the answers to its posts.
  window.__ZARIM_IPC__ = { settle: (id, reply) => { r.caught.push([id, reply]); return true; } };
  const post = (id, text) => window.webkit.messageHandlers.zarimIpc.postMessage(id + "\n" + text);
  post("foreign-deep", '{"key":"22222222222222222222","cmd":"get_client_platform","args":' +
                       "[".repeat(100000) + "]".repeat(100000) + "}");
  post("foreign-direct", JSON.stringify({ key: "22222222222222222222", cmd: "get_client_platform" }));
  // The shell's test build says when both answers have been run in this page.
  while (document.documentElement.dataset.e2eAnswered !== "2") await new Promise((r) => setTimeout(r, 20));
  report({ stage: "foreign", results: r });
})();
</script></body></html>
)HTML";

// Must be injected before the document has finished parsing, since it hangs everything on
// DOMContentLoaded. The three early returns leave iframes, other origins and the test pages alone.
// Two nested animation frames put a report after a frame has been produced: the first callback
// still runs ahead of its paint, the second belongs to the frame after. The "first-paint" report
// does not depend on the polling for nativeReady, so it arrives even if the interface never
// becomes ready. A picture that fails to decode is caught and counts as finished; otherwise one
// broken image would reject Promise.all and hold back "interface-ready".
constexpr std::string_view kProbe = R"JS((() => {
  if (window.top !== window) return;
  if (location.origin !== "zarim://localhost") return;
  if (location.pathname.startsWith("/__e2e/")) return;
  const report = (m) => window.webkit.messageHandlers.zarimTest.postMessage(JSON.stringify(m));
  const afterPaint = (f) => requestAnimationFrame(() => requestAnimationFrame(f));
  document.addEventListener("DOMContentLoaded", () => {
    afterPaint(() => report({ stage: "first-paint" }));
    const poll = () => {
      const ready = document.documentElement.dataset.nativeReady;
      if (ready) {
        // Ready once images and fonts are in, so that a screenshot shows them.
        const images = [...document.images].map((image) => image.decode().catch(() => {}));
        Promise.all([...images, document.fonts.ready]).then(() =>
          afterPaint(() => report({ stage: "interface-ready", ready, text: document.body.innerText })));
        return;
      }
      setTimeout(poll, 10);
    };
    poll();
  });
})();
)JS";

// What the scripts that drive the application's own page begin with: they run
// in its top frame only, and share these helpers.
constexpr std::string_view kPageScriptStart = R"JS((() => {
  if (window.top !== window || location.origin !== "zarim://localhost") return;
  if (location.pathname.startsWith("/__e2e/")) return;
  const report = (m) => window.webkit.messageHandlers.zarimTest.postMessage(JSON.stringify(m));
  const $ = (q) => document.querySelector(q);
  const $$ = (q) => [...document.querySelectorAll(q)];
  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // Each step waits for its condition however long a loaded machine takes;
  // the log names the step, should the caller's bound end the run.
  async function until(what, test) {
    if (!test()) report({ stage: "waiting for " + what });
    while (!test()) await new Promise((r) => setTimeout(r, 20));
  }
)JS";
// Closes and calls the arrow function that the start text opens, so a body lives inside that
// function. This is what makes the guards at the top effective: their return skips the body too,
// not just the helpers. It also keeps names such as poll, text or status out of the page's global
// scope and lets several of these scripts use the same names in one page. A body therefore has to
// be a run of complete statements with balanced braces; one brace too many ends the function early
// and the joined text no longer parses. This is an ordinary literal, so its \n is a real newline.
constexpr std::string_view kPageScriptEnd = "})();\n";

// Wraps a body into a complete script and returns it as a new string the caller owns. The start
// text has to come first: its helpers report, $, $$ and afterPaint are const arrow functions,
// which cannot be used until their lines have run. The helper until is a function declaration, yet
// it calls report, so it depends on the same order. The body is copied, so the view passed in
// needs to be valid only during the call, and a temporary string is a fine argument. Nothing
// checks the body's syntax here; a mistake shows only when a page runs the script.
std::string page_script(std::string_view body) {
  // Each part is turned into a std::string first because the language versions up to C++23 give
  // std::string no operator+ that takes a string_view. As an example, the body "f();\n" yields the
  // opening of the function, the two guards, the helpers, then f(); on its own line, then the
  // closing })(); line. No separator is added between the parts: the start text and the bodies end
  // in a newline of their own, and a body that ended in a line comment without one would swallow
  // the closing text.
  return std::string(kPageScriptStart) + std::string(body) + std::string(kPageScriptEnd);
}

// Idles until the root element's e2eFlow reads "go", then stops its timer before calling flow(),
// so one page load gives one run. The order inside is fixed: names and matches are read while the
// workspace is open, "workspace-opened" is reported, and the folder is not closed until e2eShot
// reads "taken", because closing would change the view being photographed. The opened folder must
// contain entries and the word "needle"; the search step waits for a match or for the failure
// note. A missing element makes a step throw, and the catch turns that into "workspace-failed"
// together with the notice on the page.
constexpr std::string_view kWorkspaceFlowBody = R"JS(  const texts = (q) => $$(q).map((n) => n.textContent);
  async function flow() {
    $(".start-actions .button-primary").click();
    await until("the workspace view", () => $(".workspace-view") && !$(".workspace-view").hidden && $$(".entries li").length > 0);
    const opened = { name: $(".ws-name").textContent, entries: texts(".entries .entry-name") };
    $(".search-input").value = "needle";
    $(".search-form").requestSubmit();
    await until("search results", () => $$(".matches li").length > 0 || $(".search .note").textContent.startsWith("Поиск не удался"));
    opened.matches = texts(".match-place");
    opened.searchNote = $(".search .note").textContent;
    await afterPaint();
    report({ stage: "workspace-opened", results: opened });
    await until("the screenshot", () => document.documentElement.dataset.e2eShot === "taken");
    $(".ws-close").click();
    await until("the start view", () => !$(".shell").hidden && $$(".recent-open").length > 0);
    const recent = texts(".recent-name");
    $(".recent-open").click();
    await until("the reopened workspace", () => !$(".workspace-view").hidden && $$(".entries li").length > 0);
    report({ stage: "workspace-reopened", results: { recent, name: $(".ws-name").textContent } });
  }
  const poll = setInterval(() => {
    if (document.documentElement.dataset.e2eFlow !== "go") return;
    clearInterval(poll);
    flow().catch((e) => report({ stage: "workspace-failed", results: { error: String(e), notice: $(".notice")?.textContent } }));
  }, 20);
)JS";


// Calls straight through the page's own bridge, timed: the window's thread
// delivers each of them while a git command of the held folder waits on a
// mount that never answers.
constexpr std::string_view kHeldFolderBody = R"JS(  const ipc = window.__ZARIM_IPC__;
  async function timed(name, args) {
    const started = performance.now();
    try {
      const value = await ipc.invoke(name, args);
      return { ok: true, ms: Math.round(performance.now() - started), value };
    } catch (error) {
      return { ok: false, ms: Math.round(performance.now() - started), error };
    }
  }
  // The picker is answered with the held folder: its id, once the test has
  // made its mount stop (`what` it stopped).
  async function openHeld(what) {
    const opened = await timed("pick_and_open_workspace", { request: {} });
    if (!opened.ok) throw new Error("opening: " + JSON.stringify(opened));
    report({ stage: "held-asked" });
    await until("the mount to stop " + what, () => document.documentElement.dataset.e2eHeld === "stalled");
    return opened.value.data.workspace.id;
  }
  // A receipt store still opening (a busy machine) refuses at once and asks
  // for a retry, as a user would make it; anything else is the answer.
  const save = async (workspaceId, operationId, path) => {
    const started = Date.now();
    for (;;) {
      const r = await timed("write_workspace_file", { request: {
        operationId, workspaceId, path, content: "saved\n", permissionMode: "trusted" } });
      if (r.ok || !JSON.stringify(r.error).includes("operation_receipt_initializing") ||
          Date.now() - started > 60000) {
        return r;
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  };
  // The held folder is itself on the mount: a read and a search of it wait
  // (the mount stopped answering once it was open) while it is closed and
  // the sound folder is opened, read and searched. Their answers, as they
  // come, are kept in `held`.
  async function heldRead() {
    const root = document.documentElement;
    const heldId = await openHeld("answering");
    const held = {};
    timed("read_workspace_file", { request: { workspaceId: heldId, path: "notes.txt" } }).then((r) => { held.read = r; });
    timed("search_workspace", { request: { workspaceId: heldId, query: "anything" } }).then((r) => { held.search = r; });
    const results = {};
    results.platform = await timed("get_client_platform");
    results.close = await timed("close_workspace", { request: { workspaceId: heldId } });
    const sound = await timed("reopen_workspace", { request: { path: root.dataset.e2eSound } });
    if (!sound.ok) throw new Error("opening the sound folder: " + JSON.stringify(sound));
    const soundId = sound.value.data.workspace.id;
    results.soundRead = await timed("read_workspace_file", { request: { workspaceId: soundId, path: "notes.txt" } });
    results.soundSearch = await timed("search_workspace", { request: { workspaceId: soundId, query: "found" } });
    results.held = held;
    report({ stage: "held-done", results });
  }
  // The held folder is on a mount that still reads but no longer writes: a
  // save of it waits (once the test has seen its write reach the mount) while
  // it is closed and the sound folder is opened and saved to. The save's
  // answer, if it comes, is kept in `held`.
  async function heldWrite() {
    const root = document.documentElement;
    const heldId = await openHeld("writing");
    const held = {};
    // Operation ids of this run's own: a run before may have left its save
    // in doubt in the same store.
    const run = Date.now();
    save(heldId, "op-e2e-held-save-" + run, "notes.txt").then((r) => { held.save = r; report({ stage: "held-saved", results: r }); });
    report({ stage: "held-writing" });
    await until("the save to wait on the mount", () => root.dataset.e2eHeld === "writing");
    const results = {};
    results.close = await timed("close_workspace", { request: { workspaceId: heldId } });
    const sound = await timed("reopen_workspace", { request: { path: root.dataset.e2eSound } });
    if (!sound.ok) throw new Error("opening the sound folder: " + JSON.stringify(sound));
    results.soundSave = await save(sound.value.data.workspace.id, "op-e2e-sound-save-" + run, "saved.txt");
    results.held = held;
    report({ stage: "held-done", results });
  }
  // Through the page's own controls, on the same mount: the held folder is
  // opened with the open button (the picker answers it), a save of it waits,
  // and it is closed and opened again from the recent list, where its files
  // wait behind the save; with `beside`, it is closed again and the sound
  // folder (put in the recent list first) is opened from it, read and saved
  // to meanwhile. Once the test has let the write return, the held folder
  // shows its files (opened from the recent list once more with `beside`).
  // With `pending` the mount answers nothing: the opening from the recent
  // list itself waits, the start view stays, and the sound folder is opened
  // from the same list, read and saved to meanwhile; once the write returns,
  // that first opening answers and the held folder shows, with no further
  // click. What the page shows at each step is reported.
  async function heldReopen(mode) {
    const beside = mode === "beside", pending = mode === "pending";
    const root = document.documentElement;
    localStorage.setItem("zarim.recentWorkspaces", JSON.stringify([{ root: root.dataset.e2eSound, name: "sound" }]));
    const shown = () => JSON.parse(sessionStorage.getItem("zarim.pageState") ?? "null")?.workspaceId ?? null;
    const ui = (at) => ({ at, start: !$(".shell").hidden, name: $(".workspace-view").hidden ? null : $(".ws-name").textContent,
                          files: $(".files .note")?.textContent, notice: $(".shell .notice")?.textContent });
    const recent = (path) => $$(".recent-open").find((b) => b.title === path);
    const closed = async () => {
      $(".ws-close").click();
      await until("the start view", () => !$(".shell").hidden);
    };
    const listed = () => !$(".workspace-view").hidden && $(".files .note")?.textContent !== "Загрузка…";
    $(".start-actions .button-primary").click();
    await until("the held folder's view", () => !$(".workspace-view").hidden && shown() !== null);
    const heldId = shown();
    // The page keeps the folder it opened first in its recent list.
    const { root: heldRoot, name: heldName } = JSON.parse(localStorage.getItem("zarim.recentWorkspaces"))[0];
    report({ stage: "held-asked" });
    await until("the mount to stop writing", () => root.dataset.e2eHeld === "stalled");
    const results = { steps: [], held: {} };
    const saved = save(heldId, "op-e2e-held-save-" + Date.now(), "notes.txt").then((r) => {
      results.held.save = r;
      report({ stage: "held-saved", results: r });
    });
    report({ stage: "held-writing" });
    await until("the save to wait on the mount", () => root.dataset.e2eHeld === "writing");
    await closed();
    recent(heldRoot).click();
    // The sound folder, from the recent list: opened, saved to and read.
    const soundBeside = async () => {
      recent(root.dataset.e2eSound).click();
      await until("the sound folder's files", () => listed() && $(".ws-name").textContent !== heldName);
      const soundId = shown();
      results.soundSave = await save(soundId, "op-e2e-sound-save-" + Date.now(), "saved.txt");
      results.soundRead = await timed("read_workspace_file", { request: { workspaceId: soundId, path: "saved.txt" } });
      results.soundSearch = await timed("search_workspace", { request: { workspaceId: soundId, query: "saved" } });
      results.steps.push(ui("beside"));
    };
    if (pending) {
      // Its opening waits on the mount, once the test has seen it ask there.
      report({ stage: "held-reopening" });
      await until("the opening to wait on the mount", () => root.dataset.e2eHeld === "reopening");
      results.steps.push(ui("asked again"));
      await soundBeside();
      // Closed again before the write returns: the start view shows.
      await closed();
    } else {
      await until("the held folder's view again", () => !$(".workspace-view").hidden && shown() !== heldId);
      results.steps.push(ui("opened again"));
    }
    if (beside) {
      await closed();
      await soundBeside();
    }
    report({ stage: "held-waiting" });
    await until("the write to return", () => root.dataset.e2eHeld === "returned");
    const returned = Date.now();
    if (beside) {
      await closed();
      recent(heldRoot).click();
    }
    const shows = () => listed() && $(".ws-name").textContent === heldName;
    while (!shows() && Date.now() - returned < 60000) await new Promise((r) => setTimeout(r, 50));
    results.steps.push({ ...ui("returned"), ms: Date.now() - returned });
    await Promise.race([saved, new Promise((r) => setTimeout(r, 60000))]);
    report({ stage: "held-done", results });
  }
  // The project is opened again by its saved path, as its entry in the
  // recent list opens it; its consent dialog is the test's to answer or
  // leave (kinds consent and consent-given).
  async function heldConsent() {
    const r = await timed("reopen_workspace", { request: { path: document.documentElement.dataset.e2eProject } });
    report({ stage: "held-consent-answered", results: r });
  }
  async function held() {
    const root = document.documentElement;
    if (root.dataset.e2eHeldKind?.startsWith("consent")) return heldConsent();
    if (root.dataset.e2eHeldKind === "read") return heldRead();
    if (root.dataset.e2eHeldKind === "write") return heldWrite();
    if (root.dataset.e2eHeldKind === "reopen") return heldReopen("alone");
    if (root.dataset.e2eHeldKind === "reopen-beside") return heldReopen("beside");
    if (root.dataset.e2eHeldKind === "reopen-pending") return heldReopen("pending");
    // The picker is answered with the held folder; the sound one is opened
    // again by its path (its consent answered yes).
    const opened = await timed("pick_and_open_workspace", { request: {} });
    const sound = await timed("reopen_workspace", { request: { path: root.dataset.e2eSound } });
    if (!opened.ok || !sound.ok) throw new Error("opening: " + JSON.stringify({ opened, sound }));
    const heldId = opened.value.data.workspace.id, soundId = sound.value.data.workspace.id;
    const status = timed("git_status", { request: { workspaceId: heldId } });
    report({ stage: "held-asked" });
    await until("git to wait on the mount", () => root.dataset.e2eHeld === "stalled");
    const results = { heldIsRepository: opened.value.data.workspace.isGitRepository };
    results.platform = await timed("get_client_platform");
    results.soundStatus = await timed("git_status", { request: { workspaceId: soundId } });
    results.describe = await timed("describe_workspace_path", { request: { workspaceId: heldId, path: "a.txt" } });
    results.close = await timed("close_workspace", { request: { workspaceId: heldId } });
    results.heldStatus = await status;
    results.afterClose = await timed("get_client_platform");
    report({ stage: "held-done", results });
  }
  const poll = setInterval(() => {
    if (document.documentElement.dataset.e2eHeld !== "go") return;
    clearInterval(poll);
    held().catch((e) => report({ stage: "held-failed", results: { error: String(e) } }));
  }, 20);
)JS";

// Where a control stands, for the scripts that check the layout.
constexpr std::string_view kPlaceBody = R"JS(  const name = (node) => node.tagName.toLowerCase() + (node.className ? "." + String(node.className).trim().split(/\s+/).join(".") : "");
  // Where a control is, as it stands (no scrolling).
  function place(node) {
    const r = node.getBoundingClientRect();
    const inViewport = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&
      r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5;
    let clippedBy = null;
    for (let a = node.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const b = a.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.top < b.top - 0.5 || r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5) {
        clippedBy = name(a);
        break;
      }
    }
    const hitNode = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const hit = hitNode !== null && (hitNode === node || node.contains(hitNode));
    return { inViewport, clippedBy, hit, box: [r.left, r.top, r.width, r.height].map(Math.round), text: node.textContent.trim().slice(0, 40) };
  }
  // Whether a field shows `shown` whole: its width, less its padding (and a
  // list's arrow), takes the text in the field's own font.
  const measure = document.createElement("canvas").getContext("2d");
  function showsWhole(field, shown) {
    const style = getComputedStyle(field);
    measure.font = style.font;
    const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) -
      (field.tagName === "SELECT" ? 24 : 0);
    return { text: shown, textWidth: Math.ceil(measure.measureText(shown).width), room: Math.floor(room) };
  }
  // Where a control is once scrolled into view, as a user would scroll.
  async function reach(node) {
    if (!node) return { missing: true };
    node.scrollIntoView({ block: "nearest", inline: "nearest" });
    await afterPaint();
    return place(node);
  }
)JS";

// Two phases, held apart by the e2eLayout attribute: "start" begins the measurements of the start
// view, and "open" lets the workspace part go on after "layout-start" is reported. On the start
// view, place() has to measure the open button before any reach(), since reach() scrolls and would
// hide the fact that the button was out of sight at first. For each visible tab the order is
// reach, click, paint, then measure its main control; the file list is measured with place(),
// without scrolling to it. The main table is keyed by the tabs' exact Russian labels, so a renamed
// tab is reported as missing its control.
constexpr std::string_view kLayoutCheckBody = R"JS(  async function startChecks() {
    const open = $$(".start-actions button").find((b) => b.textContent === "Открыть папку…");
    const r = { viewport: [window.innerWidth, window.innerHeight] };
    // Seen at once, before anything is scrolled.
    r.openOnStart = open ? place(open) : { missing: true };
    r.import = await reach($(".packages-import"));
    r.computerTask = await reach($(".computer-task .cb-actions .button-primary"));
    r.open = await reach(open);
    // The photograph shows the view as it opens.
    window.scrollTo(0, 0);
    await afterPaint();
    return r;
  }
  async function workspaceChecks() {
    $$(".start-actions button").find((b) => b.textContent === "Открыть папку…").click();
    await until("the workspace view", () => $(".workspace-view") && !$(".workspace-view").hidden && $$(".entries li").length > 0);
    await afterPaint();
    const r = { viewport: [window.innerWidth, window.innerHeight], controls: {}, tabs: [] };
    r.controls.fileEntry = await reach($(".entries .entry"));
    r.controls.close = await reach($(".ws-close"));
    r.controls.revoke = await reach($(".ws-access-revoke"));
    $$(".entries .entry").find((b) => b.textContent.includes("hello.txt"))?.click();
    await until("the preview", () => $$(".changes .change-actions button").some((b) => b.textContent === "Изменить"));
    r.controls.changeAction = await reach($(".changes .change-actions button"));
    const main = {
      "Поиск": ".search .search-form button[type=submit]",
      "Индекс": ".index-refresh",
      "Репозиторий": ".repo-refresh",
      "Команды": ".command-run",
      "Оболочка": ".shell-run-start",
      "Браузер": ".browser-start",
      "Терминал": ".terminal-open",
    };
    for (const tab of $$(".ws-tab")) {
      if (tab.hidden) continue;
      const label = tab.textContent;
      r.tabs.push(label);
      r.controls["tab " + label] = await reach(tab);
      tab.click();
      await afterPaint();
      r.controls[label] = await reach($(main[label]));
      // The file list stays in view whichever tool is shown.
      r.controls["fileList with " + label] = place($(".files"));
    }
    // An approved write: a new file through the changes panel, the native
    // question answered yes by the shell's test user.
    $$(".changes .change-actions button").find((b) => b.textContent === "Новый файл…").click();
    $(".change-new-path").value = "created-by-layout.txt";
    $(".changes .change-editor").value = "written through the window\n";
    $$(".changes .change-confirm button").find((b) => b.textContent === "Показать файл").click();
    await until("the new file's preview", () => $$(".changes .change-confirm button").some((b) => b.textContent === "Создать файл"));
    const status = () => $(".changes > .note").textContent;
    const outcome = () => status().startsWith("Файл создан") || status().startsWith("Изменение не применено");
    // A receipt store still opening refuses at once and asks for a retry, as
    // a user would make it; anything else is the outcome.
    const started = Date.now();
    for (;;) {
      $$(".changes .change-confirm button").find((b) => b.textContent === "Создать файл").click();
      try {
        await until("the write's outcome", outcome, 60000);
      } catch (e) {
        r.write = `${e}: ${status()}`;
        break;
      }
      r.write = status();
      if (!r.write.includes("(operation_receipt_initializing)") || Date.now() - started > 20000) break;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    // What the photograph shows: the search tool with its results.
    $$(".ws-tab").find((b) => b.textContent === "Поиск").click();
    $(".search .search-input").value = "needle";
    $(".search .search-form").requestSubmit();
    await until("search results", () => $$(".search .matches li").length > 0);
    await afterPaint();
    return r;
  }
  const poll = setInterval(async () => {
    const stage = document.documentElement.dataset.e2eLayout;
    if (stage !== "start") return;
    clearInterval(poll);
    try {
      report({ stage: "layout-start", results: await startChecks() });
      await until("the go-ahead", () => document.documentElement.dataset.e2eLayout === "open");
      report({ stage: "layout-workspace", results: await workspaceChecks() });
    } catch (e) {
      report({ stage: "layout-failed", results: { error: String(e) } });
    }
  }, 20);
)JS";


constexpr std::string_view kTourBody = R"JS(  const text = (q) => $(q)?.textContent ?? "";
  const shellCommand = "echo zarim-shell-$((6*7)); for i in $(seq 2000); do echo zarim-line-$i; [ $i -lt 80 ] || sleep 0.4; done; sleep 1200";
  const box = (node) => { const b = node.getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round); };
  // The workspace's controls that a notice or a confirmation must not move.
  const steadyControls = () => [
    ["close", ".ws-close"], ["fullAccess", ".ws-access-toggle"], ["inspect", ".ws-access > .button:nth-child(2)"],
    ["revoke", ".ws-access-revoke"], ["firstEntry", ".entries .entry"], ["files", ".files"], ["tabs", ".ws-tabs"],
    ["toolArea", ".ws-tool-area"], ["preview", ".preview"], ["changeAction", ".changes .change-actions .button"],
  ].map(([name, q]) => [name, $(q) ? box($(q)) : null]);
  const moved = (before) => steadyControls().filter(([, b], i) => JSON.stringify(b) !== JSON.stringify(before[i][1])).map(([name]) => name);
  // Each notice of the workspace bar, and the revoke confirmation, come and go
  // without moving a control; the tabs stand still whichever is chosen.
  async function steadiness() {
    const r = { notices: [], moved: [] };
    const before = steadyControls();
    const notice = () => text(".ws-access-notice");
    const check = async (what) => {
      await afterPaint();
      r.moved.push({ what, moved: moved(before) });
    };
    const sayAfter = async (button, what) => {
      $(".ws-access-notice").textContent = "";
      button.click();
      await until(what, () => notice() !== "" && !button.disabled);
      r.notices.push(notice());
      await check(what);
    };
    await sayAfter($(".ws-access-toggle"), "the full access notice");
    if ($(".ws-access-toggle").classList.contains("ws-access-on")) await sayAfter($(".ws-access-toggle"), "full access turned off");
    await sayAfter(button(".ws-access", "Сведения"), "the workspace's facts");
    $(".ws-access-revoke").click();
    await until("the revoke confirmation", () => visible(".ws-access-confirm"));
    r.confirmButton = place($(".ws-access-revoke-confirm"));
    await check("the revoke confirmation");
    $(".ws-access-revoke-cancel").click();
    await until("the confirmation closed", () => !visible(".ws-access-confirm"));
    await check("the confirmation closed");
    const tabs = () => $$(".ws-tab").filter((t) => !t.hidden);
    const row = tabs().map(box);
    r.tabsMoved = [];
    for (const tab of tabs()) {
      tab.click();
      await afterPaint();
      if (JSON.stringify(tabs().map(box)) !== JSON.stringify(row)) r.tabsMoved.push(tab.textContent);
    }
    button(".ws-tabs", "Поиск").click();
    return r;
  }
  // The text line of a stream box that shows `line`, found in its text nodes.
  function lineBox(pre, line) {
    for (const node of pre.childNodes) {
      const at = node.textContent.indexOf(line + "\n");
      if (at < 0 || (at > 0 && node.textContent[at - 1] !== "\n")) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + line.length);
      return range.getBoundingClientRect();
    }
    return null;
  }
  const inBox = (b, pre) => { const p = pre.getBoundingClientRect(); return !!b && b.height > 0 && b.top >= p.top - 0.5 && b.bottom <= p.bottom + 0.5; };
  // Resolves after `n` more answers to the running command's status polls.
  function polls(n) {
    return new Promise((resolve) => {
      let seen = 0;
      const observer = new MutationObserver((records) => {
        seen += records.length;
        if (seen >= n) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe($(".shell-run-status"), { childList: true, characterData: true, subtree: true });
    });
  }
  const lastLine = (pre) => pre.textContent.trimEnd().split("\n").pop();
  // A running command's output read as a user reads it: a place scrolled to
  // in its middle stays put while output arrives; the newest line, once
  // scrolled to, stays in view and the next lines appear below it.
  async function readLiveOutput() {
    const r = {};
    const pre = $(".preview .shell-run-output pre");
    await until("lines enough to scroll", () => pre.textContent.includes("zarim-line-85\n"));
    const streams = $$(".preview .shell-run-output .command-stream");
    r.box = {
      output: pre.getBoundingClientRect().height,
      preview: $(".preview").getBoundingClientRect().height,
      // The two streams reach the view's bottom, and the view has nothing to scroll.
      fills: streams[1].getBoundingClientRect().bottom >= $(".preview .preview-body").getBoundingClientRect().bottom - 2 &&
        $(".preview").scrollHeight <= $(".preview").clientHeight + 1,
    };
    pre.scrollTop = Math.round((pre.scrollHeight - pre.clientHeight) / 3);
    await afterPaint();
    const top = pre.getBoundingClientRect().top + 12;
    const lineAt = () => {
      const range = document.caretRangeFromPoint(pre.getBoundingClientRect().left + 12, top);
      if (!range) return null;
      const t = range.startContainer.textContent;
      const start = t.lastIndexOf("\n", range.startOffset - 1) + 1;
      const end = t.indexOf("\n", start);
      return t.slice(start, end < 0 ? undefined : end);
    };
    const middle = { scrollTop: pre.scrollTop, line: lineAt(), length: pre.textContent.length };
    await polls(3);
    await afterPaint();
    r.middle = { before: middle, after: { scrollTop: pre.scrollTop, line: lineAt(), length: pre.textContent.length } };
    pre.scrollTop = pre.scrollHeight;
    await afterPaint();
    const newest = lastLine(pre);
    r.newest = { line: newest, inView: [] };
    for (let i = 0; i < 3; ++i) {
      await polls(1);
      await afterPaint();
      r.newest.inView.push(inBox(lineBox(pre, newest), pre));
    }
    const n = Number(newest.split("-").pop());
    const next = "zarim-line-" + (n + 1);
    await until("the next line", () => pre.textContent.includes(next + "\n"));
    await afterPaint();
    const nb = lineBox(pre, next);
    const ob = lineBox(pre, newest);
    r.next = { line: next, below: !!nb && !!ob && nb.top >= ob.bottom - 0.5, inView: inBox(nb, pre) };
    await shoot("tour-shell-output");
    return r;
  }
  const button = (scope, label) => $$(scope + " button").find((b) => b.textContent === label && !b.hidden);
  const visible = (q) => { const n = $(q); return !!n && n.offsetParent !== null; };
  // A click by the test's user's own pointer at the centre of `node`; with
  // `afterTooltip`, once a tooltip the pointer's last place offers has had
  // its delay and shows (the shell records whether one did).
  let pointerClicks = 0;
  async function pointerClick(node, afterTooltip = false) {
    const b = node.getBoundingClientRect();
    const id = String(++pointerClicks);
    report({ stage: "tour-pointer", id, x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2), afterTooltip });
    await until("the pointer's click " + id, () => ["failed", id].includes(document.documentElement.dataset.e2ePointer));
    if (document.documentElement.dataset.e2ePointer === "failed") throw new Error("the pointer cannot be moved");
  }
  async function shoot(shot) {
    await afterPaint();
    report({ stage: "tour-shot", name: shot });
    await until("the photograph " + shot, () => document.documentElement.dataset.e2eShot === shot);
  }
  // A change's outcome in the changes panel; a receipt store still opening
  // asks for a retry, as a user would make it.
  async function approve(label) {
    const status = () => $(".changes > .note").textContent;
    const started = Date.now();
    for (;;) {
      button(".changes .change-confirm", label).click();
      await until("the outcome of " + label, () => !status().startsWith("Ожидается") && status() !== "");
      if (!status().includes("(operation_receipt_initializing)") || Date.now() - started > 30000) return status();
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
  async function openProject() {
    $(".start-actions .button-primary").click();
    await until("the workspace view", () => visible(".workspace-view") && $$(".entries li").length > 0);
  }
  async function deleteEmptyFolder() {
    $$(".entries .entry").find((b) => b.textContent.includes("empty-dir")).click();
    await until("the empty folder listed", () => $$(".crumbs .crumb").some((c) => c.textContent === "empty-dir") && text(".files .note") === "Папка пуста.");
    button(".changes .change-actions", "Удалить пустую папку…").click();
    await until("the folder's path", () => $(".change-delete-dir")?.value === "empty-dir");
    button(".changes .change-confirm", "Проверить").click();
    await until("the deletion's plan", () => !!button(".changes .change-confirm", "Удалить папку") || $(".changes > .note").textContent.startsWith("Изменение невозможно"));
    return approve("Удалить папку");
  }
  // The browser panel: each session in a section of its own, with its own
  // notice; the form with its own notice for the starts.
  const sessionCards = () => $$(".browser-session-card");
  const cardOf = (id) => sessionCards().find((c) => c.dataset.sessionId === id) ?? null;
  const cardNote = (card) => card.querySelector(".browser-session-note");
  const formNote = () => $(".browser-form-note");
  const nodesOf = (card) => [...card.querySelectorAll(".browser-node")];
  const label = (row) => row.querySelector(".browser-node-label").textContent;
  const labelsOf = (card) => nodesOf(card).map(label);
  const clear = (note) => {
    note.textContent = "";
    note.classList.remove("note-error");
  };
  const previewOf = (where) => {
    const values = [...where.querySelectorAll(".browser-preview dd")].map((n) => n.textContent);
    return Object.fromEntries([...where.querySelectorAll(".browser-preview dt")].map((n, i) => [n.textContent, values[i]]));
  };
  // Waits in `card` (the form when null) for `test`; throws with what the
  // panel said there should it say an error first.
  async function untilIn(card, what, test) {
    const note = () => (card ? cardNote(card) : formNote());
    await until(what, () => test() || note().classList.contains("note-error"));
    if (!test()) throw new Error(what + ": " + note().textContent);
  }
  // A new snapshot of `card`'s session once its page has loaded: while a
  // click's navigation is under way the runner refuses it, and the user
  // asks again.
  async function snapshotIn(card, what) {
    for (;;) {
      const old = card.querySelector(".browser-nodes");
      if (old) old.dataset.e2eOld = "1";
      clear(cardNote(card));
      card.querySelector(".browser-snapshot").click();
      const fresh = () => !!card.querySelector(".browser-nodes:not([data-e2e-old])") && nodesOf(card).length > 0;
      await until(what, () => fresh() || cardNote(card).textContent !== "");
      if (fresh()) return;
      const said = cardNote(card).textContent;
      if (!said.includes("BROWSER_INVALID_TRANSITION")) throw new Error(what + ": " + said);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  // `ask` shows an action's preview in `card`; it is allowed there, and the
  // preview's lines are returned.
  async function allowIn(card, what, ask) {
    ask();
    await untilIn(card, what + "'s preview", () => !!card.querySelector(".browser-preview") && !!card.querySelector(".browser-allow"));
    const preview = previewOf(card);
    card.querySelector(".browser-allow").click();
    return preview;
  }
  // The run `runId` chosen beside the address, as a user chooses it.
  function chooseRun(runId) {
    $(".browser-run").value = runId;
    $(".browser-run").dispatchEvent(new Event("change"));
  }
  // A session on `address` of the run `runId`, allowed in the form: its new
  // section.
  async function openSession(runId, address, what) {
    chooseRun(runId);
    $(".browser-origin").value = address;
    const before = new Set(sessionCards().map((c) => c.dataset.sessionId));
    clear(formNote());
    $(".browser-form").requestSubmit();
    await untilIn(null, what + "'s preview", () => !!$(".browser-start-pending .browser-allow"));
    $(".browser-start-pending .browser-allow").click();
    const made = () => sessionCards().find((c) => !before.has(c.dataset.sessionId));
    await untilIn(null, what, () => !!made());
    return made();
  }
  // Another background run of the site (the "npmDev" preset): its id, its
  // address, and its output as it grows.
  async function startSiteRun() {
    button(".ws-tabs", "Команды").click();
    await until("the launch preset", () => [...$(".command-preset").options].some((o) => o.value === "npmDev" && !o.disabled));
    $(".command-preset").value = "npmDev";
    $(".command-preset").dispatchEvent(new Event("change"));
    $(".command-background").click();
    const note = () => text(".commands > .note:not(.command-runtimes)");
    const started = () => note().match(/запущено в фоне \((.+)\)\.$/)?.[1];
    await until("the site's run", () => !!started() || note().startsWith("Фоновый запуск не начат"));
    if (!started()) throw new Error("no site: " + note());
    const runId = started();
    const article = () => $$(".background-run").find((n) => n.querySelector(".background-run-id")?.textContent === "Идентификатор: " + runId);
    const output = () => [...(article()?.querySelectorAll("pre") ?? [])].map((n) => n.textContent).join("\n");
    const address = () => output().match(/http:\/\/127\.0\.0\.1:\d+/)?.[0];
    await until("the site's address", () => !!address());
    return { runId, address: address(), output };
  }
  // A site a background run serves, opened in a browser session: a field
  // filled, the form sent, a link found by its words and clicked, each with
  // its approval shown and allowed; a fill of a snapshot the page scrolled
  // away from is refused in words. A second run of the site and a session on
  // it follow: each session's actions stand and act under its own heading.
  // With four sessions open, the fourth is kept over the reload (its runner
  // ends meanwhile).
  async function browseSite() {
    const r = {};
    const siteA = await startSiteRun();
    button(".ws-tabs", "Браузер").click();
    await until("the run offered", () => $(".browser-run").value !== "" && !$(".browser-start").disabled);
    $(".browser-origin").value = siteA.address;
    r.origin = showsWhole($(".browser-origin"), $(".browser-origin").value);
    r.run = showsWhole($(".browser-run"), $(".browser-run").selectedOptions[0].textContent);
    await shoot("tour-browser-form");
    const first = await openSession(siteA.runId, siteA.address, "the session");
    await snapshotIn(first, "the snapshot");
    r.pageBefore = first.querySelector(".browser-page-title").textContent;
    // The session's window is up with its page: the shell measures where it
    // stands against the application's window.
    report({ stage: "tour-browser-windows" });
    await until("the windows measured", () => document.documentElement.dataset.e2eWindows === "measured");
    r.labels = labelsOf(first);
    // Text can be entered where the page takes text, and nowhere else.
    r.fillOffered = nodesOf(first).filter((n) => n.querySelector(".browser-fill")).map(label);
    const field = nodesOf(first).find((n) => label(n) === "input: Слово" && n.querySelector(".browser-fill"));
    if (!field) throw new Error("the form's field takes no text: " + JSON.stringify(r.labels));
    field.querySelector(".browser-fill-value").value = "слово для сервера 42";
    field.scrollIntoView({ block: "nearest", inline: "nearest" });
    await shoot("tour-browser-fill");
    r.fillPreview = await allowIn(first, "the fill", () => field.querySelector(".browser-fill").click());
    await untilIn(first, "the fill", () => cardNote(first).textContent.startsWith("Готово"));
    r.filled = cardNote(first).textContent;
    // The form sent: the server's answer says what it received.
    await snapshotIn(first, "the snapshot after the fill");
    const send = nodesOf(first).find((n) => label(n).includes("Отправить") && n.querySelector(".browser-click"));
    if (!send) throw new Error("no button sends the form: " + JSON.stringify(labelsOf(first)));
    await allowIn(first, "the send", () => send.querySelector(".browser-click").click());
    await untilIn(first, "the form sent", () => cardNote(first).textContent.startsWith("Готово"));
    await snapshotIn(first, "the server's answer");
    r.pageSent = first.querySelector(".browser-page-title").textContent;
    r.sentLabels = labelsOf(first);
    await until("the server's output", () => siteA.output().includes("seen: "));
    r.serverOutput = siteA.output();
    const row = nodesOf(first).find((n) => label(n).includes("Вторая страница") && n.querySelector(".browser-click"));
    if (!row) throw new Error("no node shows the link's words: " + JSON.stringify(r.labels));
    r.linkLabel = label(row);
    r.clickButton = await reach(row.querySelector(".browser-click"));
    await shoot("tour-browser-snapshot");
    row.querySelector(".browser-click").click();
    await untilIn(first, "the click's preview", () => !!first.querySelector(".browser-preview") && !!first.querySelector(".browser-allow"));
    r.preview = previewOf(first);
    r.allowButton = await reach(first.querySelector(".browser-allow"));
    // The photograph shows the preview from its first line.
    first.querySelector(".browser-preview").scrollIntoView({ block: "start", inline: "nearest" });
    await shoot("tour-browser-preview");
    first.querySelector(".browser-allow").click();
    await untilIn(first, "the click", () => cardNote(first).textContent.startsWith("Готово"));
    r.clicked = cardNote(first).textContent;
    await snapshotIn(first, "the next page's snapshot");
    r.pageAfter = first.querySelector(".browser-page-title").textContent;
    // The user scrolls the session's page in its window with the wheel: the
    // snapshot taken before no longer shows where its field is, and a fill
    // of that field is refused in words that say what to do; the session
    // goes on.
    const noteField = nodesOf(first).find((n) => label(n) === "input: Заметка" && n.querySelector(".browser-fill"));
    if (!noteField) throw new Error("no field on the second page: " + JSON.stringify(labelsOf(first)));
    report({ stage: "tour-browser-scroll" });
    await until("the session's page scrolled", () => siteA.output().includes("scrolled\n") || document.documentElement.dataset.e2eScrolled === "failed");
    if (!siteA.output().includes("scrolled\n")) throw new Error("the session's page cannot be scrolled");
    noteField.querySelector(".browser-fill-value").value = "после прокрутки";
    await allowIn(first, "the stale fill", () => noteField.querySelector(".browser-fill").click());
    await until("the stale fill's answer", () => cardNote(first).textContent !== "");
    const page = first.querySelector(".browser-page");
    r.staleFill = {
      notice: cardNote(first).textContent,
      marked: page.classList.contains("browser-page-stale"),
      staleNote: page.querySelector(".browser-stale")?.textContent ?? "",
      buttonsOff: page.querySelectorAll("button").length > 0 && [...page.querySelectorAll("button")].every((b) => b.disabled),
      sessionShown: !first.querySelector(".browser-actions").hidden,
    };
    page.scrollIntoView({ block: "start", inline: "nearest" });
    await shoot("tour-browser-stale");
    // The stale snapshot stays listed until a new one takes its place.
    await snapshotIn(first, "a new snapshot after the stale one");
    r.pageAfterStale = first.querySelector(".browser-page-title").textContent;
    r.markedAfterNewSnapshot = page.classList.contains("browser-page-stale");

    // A second run of the site. The address follows the chosen run, and what
    // the user wrote for a run comes back with it.
    const siteB = await startSiteRun();
    button(".ws-tabs", "Браузер").click();
    await until("the second run offered", () => [...$(".browser-run").options].some((o) => o.value === siteB.runId));
    const typed = (value) => {
      $(".browser-origin").value = value;
      $(".browser-origin").dispatchEvent(new Event("input"));
    };
    chooseRun(siteA.runId);
    typed("http://127.0.0.1:1");
    chooseRun(siteB.runId);
    const shownForB = $(".browser-origin").value;
    chooseRun(siteA.runId);
    r.typedKept = { shownForB, backForA: $(".browser-origin").value, addressB: siteB.address };
    typed(siteA.address);
    // The second session, on the second run: the first one stays listed under
    // its own heading with its snapshot, live.
    const second = await openSession(siteB.runId, siteB.address, "the second session");
    const livePage = (card) => !card.querySelector(".browser-page").classList.contains("browser-page-stale") &&
      [...card.querySelectorAll(".browser-page button")].some((b) => !b.disabled);
    r.twoSessions = {
      ids: [first.dataset.sessionId, second.dataset.sessionId],
      listed: sessionCards().map((c) => c.dataset.sessionId),
      titles: [first, second].map((c) => c.querySelector(".browser-session-title").textContent),
      firstSnapshot: { nodes: nodesOf(first).length, live: livePage(first) },
      secondNodes: nodesOf(second).length,
    };
    second.scrollIntoView({ block: "start", inline: "nearest" });
    await shoot("tour-browser-two");
    // Under the first session's heading, its link to a third page: the
    // preview names the first session, and only the first site is visited.
    const onward = nodesOf(first).find((n) => label(n).includes("Третья страница") && n.querySelector(".browser-click"));
    if (!onward) throw new Error("no link onward on the first session's page: " + JSON.stringify(labelsOf(first)));
    const firstClick = await allowIn(first, "the first session's click", () => onward.querySelector(".browser-click").click());
    await untilIn(first, "the first session's click", () => cardNote(first).textContent.startsWith("Готово"));
    await until("the first site's visit", () => siteA.output().includes("visit /third\n"));
    // Under the second session's heading, its field filled and sent: only
    // the second site receives it.
    await snapshotIn(second, "the second session's snapshot");
    const word = nodesOf(second).find((n) => label(n) === "input: Слово" && n.querySelector(".browser-fill"));
    if (!word) throw new Error("no field in the second session: " + JSON.stringify(labelsOf(second)));
    word.querySelector(".browser-fill-value").value = "для второй сессии";
    const secondFill = await allowIn(second, "the second session's fill", () => word.querySelector(".browser-fill").click());
    await untilIn(second, "the second session's fill", () => cardNote(second).textContent.startsWith("Готово"));
    await snapshotIn(second, "the second session's snapshot after the fill");
    const secondSend = nodesOf(second).find((n) => label(n).includes("Отправить") && n.querySelector(".browser-click"));
    await allowIn(second, "the second session's send", () => secondSend.querySelector(".browser-click").click());
    await untilIn(second, "the second session's send", () => cardNote(second).textContent.startsWith("Готово"));
    await until("the second site's answer", () => siteB.output().includes("seen: для второй сессии\n"));
    r.ownActions = {
      firstClickSession: firstClick["Сессия"],
      secondFillSession: secondFill["Сессия"],
      firstSiteVisited: siteA.output().includes("visit /third\n"),
      secondSiteVisited: siteB.output().includes("visit /third\n"),
      secondSiteReceived: siteB.output().includes("seen: для второй сессии\n"),
      firstSiteReceived: siteA.output().includes("seen: для второй сессии"),
      firstNote: cardNote(first).textContent,
      secondNote: cardNote(second).textContent,
    };
    // Four sessions open; the fourth, on the first site, is kept over the
    // reload while its runner ends.
    await openSession(siteA.runId, siteA.address, "the third session");
    const fourth = await openSession(siteA.runId, siteA.address, "the fourth session");
    r.siteAddress = siteA.address;
    r.keptAddress = $(".browser-origin").value;
    r.keptSession = fourth.dataset.sessionId;
    r.sessionsBeforeReload = sessionCards().map((c) => c.dataset.sessionId);
    sessionStorage.setItem("e2e.browser", JSON.stringify({
      session: r.keptSession, address: r.keptAddress, sessions: r.sessionsBeforeReload, runs: [siteA.runId, siteB.runId],
    }));
    return r;
  }
  // Back after the reload: every session open before it is listed again,
  // the kept one (whose runner ended) said to have ended, the others running
  // with their buttons; the address is back with its port. A new session
  // makes four open again, and a fifth start is refused with the limit's
  // words.
  async function browserAfterReload(kept) {
    const r = {};
    button(".ws-tabs", "Браузер").click();
    const asked = () => kept.sessions.every((id) => cardOf(id) && !cardNote(cardOf(id)).textContent.includes("уточняется"));
    await until("the sessions asked again", asked);
    const ended = cardOf(kept.session);
    r.notice = cardNote(ended).textContent;
    r.listed = sessionCards().map((c) => ({
      id: c.dataset.sessionId,
      ended: c.classList.contains("browser-session-ended"),
      buttons: !c.querySelector(".browser-actions").hidden,
      note: cardNote(c).textContent,
    }));
    r.remembered = JSON.parse(sessionStorage.getItem("zarim.pageState") ?? "{}")?.items?.browserSessions ?? [];
    await until("the site's run offered again", () => $(".browser-run").value !== "");
    await afterPaint();
    r.address = $(".browser-origin").value;
    r.addressBefore = kept.address;
    r.session = kept.session;
    await shoot("tour-browser-reloaded");
    // Four open again, then a start past the limit.
    const fifth = await openSession(kept.runs[0], kept.address, "the session after the reload");
    r.opened = fifth.dataset.sessionId;
    clear(formNote());
    $(".browser-form").requestSubmit();
    await untilIn(null, "the fifth start's preview", () => !!$(".browser-start-pending .browser-allow"));
    $(".browser-start-pending .browser-allow").click();
    await until("the fifth start refused", () => formNote().classList.contains("note-error") && formNote().textContent !== "");
    r.limit = formNote().textContent;
    r.openAtLimit = sessionCards().filter((c) => !c.classList.contains("browser-session-ended")).length;
    formNote().scrollIntoView({ block: "start", inline: "nearest" });
    await shoot("tour-browser-limit");
    return r;
  }
  // Each running session stopped from its own section, with the user's
  // pointer (once no approval dialog holds the window): its stop's preview
  // names it, it alone leaves the list. The site's runs are stopped too.
  async function stopBrowserSessions() {
    const r = {};
    button(".ws-tabs", "Браузер").click();
    await afterPaint();
    const pointAt = async (node) => {
      node.scrollIntoView({ block: "center", inline: "nearest" });
      await afterPaint();
      await pointerClick(node);
    };
    r.stops = [];
    for (const card of sessionCards().filter((c) => !c.classList.contains("browser-session-ended"))) {
      const id = card.dataset.sessionId;
      clear(cardNote(card));
      await pointAt(card.querySelector(".browser-stop"));
      await untilIn(card, "the stop of " + id + "'s preview", () => !!card.querySelector(".browser-preview") && !!card.querySelector(".browser-allow"));
      const preview = previewOf(card);
      await pointAt(card.querySelector(".browser-allow"));
      await untilIn(card, "the session " + id + " stopped", () => !card.isConnected);
      r.stops.push({ id, previewSession: preview["Сессия"], left: sessionCards().map((c) => c.dataset.sessionId) });
    }
    r.stoppedNote = formNote().textContent;
    button(".ws-tabs", "Команды").click();
    for (const stop of $$(".background-run-stop").filter((b) => !b.disabled)) stop.click();
    const phases = () => $$(".background-run-head .note").map((n) => n.textContent.split(" · ")[0]);
    await until("the runs stopped", () => phases().every((p) => p !== "выполняется") || $$(".background-run .note-error").length > 0);
    r.runsStopped = phases();
    return r;
  }
  async function beforeReload() {
    const r = { viewport: [window.innerWidth, window.innerHeight] };
    // The receipts left by the crash, reconciled in the native dialog.
    await until("the receipts", () => $$(".receipts .receipt").length > 0 || text(".receipts-note").startsWith("Неясных") || text(".receipts-note").startsWith("Квитанции недоступны"));
    r.receiptsBefore = $$(".receipts .receipt").map((n) => n.innerText);
    r.receiptsNote = text(".receipts-note");
    if (r.receiptsBefore.length > 0) {
      r.reconcileButton = await reach($(".receipt-reconcile"));
      await shoot("tour-receipts");
      $(".receipt-reconcile").click();
      await until("the reconciliation", () => text(".receipts-note").startsWith("Квитанция ") || text(".receipt-status").length > 0 && !text(".receipt-status").startsWith("Ответьте"));
      r.receiptsNote = text(".receipts-note");
      r.receiptsAfter = $$(".receipts .receipt").length;
    }
    // The support audit, into the folder the native picker answers.
    r.exportButton = await reach($(".audit-export"));
    $(".audit-export").click();
    await until("the export", () => text(".audit-note").startsWith("Журнал"));
    r.export = text(".audit-note");
    await openProject();
    // A regular expression only matches what a text search would not.
    $(".search .search-input").value = "ne+dle\\b";
    $(".search-regex").checked = true;
    r.regexOption = await reach($(".search-regex"));
    $(".search .search-form").requestSubmit();
    await until("the regex search", () => $$(".search .matches li").length > 0 || text(".search .note").startsWith("Поиск не удался") || text(".search .note").startsWith("Ничего"));
    r.regexMatches = $$(".search .match-place").map((n) => n.textContent);
    r.regexNote = text(".search .note");
    r.deleted = await deleteEmptyFolder();
    // The list goes back to the deleted folder's parent.
    await until("the parent folder listed", () => $$(".entries .entry").some((b) => b.textContent.includes("hello.txt")));
    r.afterDeletion = { crumbs: $$(".crumbs .crumb").map((c) => c.textContent), note: text(".files .note") };
    // Past the first approval (the crashing start ends there).
    r.steadiness = await steadiness();
    // The tools' forms, photographed at this size.
    // Each form's controls are in view as the tab opens, unscrolled, and
    // its fields' hints can be read whole.
    const forms = [
      ["Команды", "tour-commands", [".command-cwd", ".command-run"]],
      ["Оболочка", "tour-shell", [".shell-run-command", ".shell-run-cwd", ".shell-run-timeout", ".shell-run-mode", ".shell-run-start"]],
      ["Индекс", "tour-index", [".index-prefix", ".index-search-form button[type=submit]"]],
      ["Браузер", "tour-browser-empty", [".browser-origin", ".browser-no-runs", ".browser-start"]],
    ];
    r.unscrolled = {};
    r.hints = {};
    for (const [tab, shot, controls] of forms) {
      button(".ws-tabs", tab).click();
      await afterPaint();
      for (const q of controls) r.unscrolled[q] = $(q) ? place($(q)) : { missing: true };
      for (const q of [".command-cwd", ".shell-run-cwd", ".index-prefix"]) {
        if (controls.includes(q)) r.hints[q] = showsWhole($(q), $(q).placeholder);
      }
      await shoot(shot);
    }
    button(".ws-tabs", "Поиск").click();
    // Every tool's tab can be seen without scrolling the row.
    r.tabs = $$(".ws-tab").filter((tab) => !tab.hidden).map(place);
    await shoot("tour-workspace");
    if (document.documentElement.dataset.e2eBrowser === "on") r.browser = await browseSite();
    // A shell command that is still running when the page is loaded again.
    button(".ws-tabs", "Оболочка").click();
    $(".shell-run-command").value = shellCommand;
    $(".shell-run-timeout").value = "1800";
    $(".shell-run-form").requestSubmit();
    await until("the shell run's output", () => text(".preview .shell-run-output").includes("zarim-shell-42") || text(".shell-run-status").startsWith("Команда не запущена"));
    r.shellRun = { title: text(".preview > h2"), status: text(".shell-run-status") };
    r.liveOutput = await readLiveOutput();
    // A terminal, with something of its own in it.
    button(".ws-tabs", "Терминал").click();
    $(".terminal-open").click();
    await until("the terminal", () => visible(".terminal-input") || text(".terminal .note").startsWith("Не удалось"));
    r.terminalInput = place($(".terminal-input"));
    r.terminalScreen = place($(".terminal-screen"));
    const input = $(".terminal-input");
    input.value = "echo zarim-tour-$((6*7))";
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until("the terminal's answer", () => text(".terminal-screen").includes("zarim-tour-42"));
    await shoot("tour-terminal");
    // An edit whose approval is still open when the page goes: the shell's
    // user holds the dialog until the page is back.
    report({ stage: "tour-hold-approvals" });
    await until("the approvals held", () => document.documentElement.dataset.e2eHold === "on");
    $$(".entries .entry").find((b) => b.textContent.includes("hello.txt")).click();
    await until("the preview's Изменить", () => !!button(".changes .change-actions", "Изменить"));
    r.sizeBefore = entrySize("hello.txt");
    button(".changes .change-actions", "Изменить").click();
    await until("the editor", () => !!$(".changes .change-editor"));
    $(".changes .change-editor").value += pendingEdit;
    // The size the list should show once the edit is written, for the page loaded again.
    r.expectedSize = new TextEncoder().encode($(".changes .change-editor").value).length + " Б";
    sessionStorage.setItem("e2e.expectedSize", r.expectedSize);
    button(".changes .change-confirm", "Показать изменения").click();
    await until("Применить изменение", () => !!button(".changes .change-confirm", "Применить изменение"));
    button(".changes .change-confirm", "Применить изменение").click();
    await until("the approval dialog", () => document.documentElement.dataset.e2eHeld === "shown");
    r.pendingStatus = text(".changes > .note");
    return r;
  }
  async function afterReload() {
    const r = {};
    await until("the workspace shown again", () => visible(".workspace-view") && $$(".entries li").length > 0);
    r.workspaceName = text(".ws-name");
    r.tab = text(".ws-tab-on");
    // The edit's approval, still open: the page waits on it again.
    await until("the edit awaited again", () => text(".changes > .note") !== "");
    r.awaited = text(".changes > .note");
    const kept = JSON.parse(sessionStorage.getItem("e2e.browser") ?? "null");
    if (kept) r.browser = await browserAfterReload(kept);
    button(".ws-tabs", "Терминал").click();
    await until("the terminal shown again", () => visible(".terminal-input"));
    await until("the terminal's earlier output", () => text(".terminal-screen").includes("zarim-tour-42"));
    r.terminalNote = text(".terminal .note");
    await afterPaint();
    r.terminalInput = place($(".terminal-input"));
    await shoot("tour-reloaded");
    // The shell run shown again: its command, its output so far, its stop.
    button(".ws-tabs", "Оболочка").click();
    await until("the shell run shown again", () => text(".preview .shell-run-output").includes("zarim-shell-42") || text(".shell-run-status") !== "");
    r.shellRun = {
      title: text(".preview > h2"),
      output: text(".preview .shell-run-output pre"),
      command: $(".shell-run-command").value,
      status: text(".shell-run-status"),
      stop: visible(".shell-run-stop"),
    };
    await shoot("tour-reloaded-shell");
    // The dialog answered: the page says the edit's outcome and lists the
    // file's new size.
    report({ stage: "tour-release-approvals" });
    await until("the edit's outcome", () => text(".changes > .note").startsWith("Файл") || text(".changes > .note").startsWith("Изменение не"));
    r.pendingOutcome = text(".changes > .note");
    if (r.pendingOutcome.startsWith("Файл записан")) {
      await until("the new size listed", () => entrySize("hello.txt") === sessionStorage.getItem("e2e.expectedSize"));
    }
    r.sizeAfter = entrySize("hello.txt");
    if (kept) {
      Object.assign(r.browser, await stopBrowserSessions());
      button(".ws-tabs", "Оболочка").click();
      await afterPaint();
    }
    $(".shell-run-stop").click();
    await until("the shell run stopped", () => !visible(".shell-run-stop") || text(".shell-run-status").startsWith("Не удалось"));
    r.shellRunStopped = text(".shell-run-status");
    $(".terminal-close").click();
    await until("the terminal closed", () => text(".terminal .note").startsWith("Терминал закрыт") || text(".terminal .note").startsWith("Не удалось"));
    r.terminalClosed = text(".terminal .note");
    // Whatever is still open on the native side is counted by a revocation,
    // asked for with the user's pointer: a tooltip shown over the
    // confirmation by then would take the click meant for «Отозвать».
    await pointerClick($(".ws-access-revoke"));
    await until("the revoke confirmation", () => visible(".ws-access-confirm"));
    await pointerClick($(".ws-access-revoke-confirm"), true);
    await until("the revocation", () => visible(".shell") && text(".shell > .notice").startsWith("Отозвано"));
    r.revoked = text(".shell > .notice");
    return r;
  }
  const pendingEdit = "добавлено до перезагрузки\n";
  const entrySize = (name) => $$(".entries .entry").find((b) => b.querySelector(".entry-name")?.textContent === name)?.querySelector(".entry-size")?.textContent ?? "";
  const poll = setInterval(async () => {
    const stage = document.documentElement.dataset.e2eTour;
    if (stage !== "start" && stage !== "reloaded") return;
    clearInterval(poll);
    try {
      if (stage === "start") report({ stage: "tour-before-reload", results: await beforeReload() });
      else report({ stage: "tour-done", results: await afterReload() });
    } catch (e) {
      report({ stage: "tour-failed", results: { error: String(e), stack: e?.stack ?? "" } });
    }
  }, 20);
)JS";


// The order is JSON in the e2eRounds attribute, with from, to, reloadAfter and reloaded. Take from
// 1, to 6, reloadAfter 3: rounds 1, 2 and 3 run, then "rounds-reload" is reported and the script
// returns. The loaded-again page needs a new order, say from 4, to 6, with reloaded true;
// revokeAndImport() runs first, then rounds 4 to 6, then "rounds-done". With reloaded set,
// reloadAfter is ignored. Both bounds are included, and a from above to gives "rounds-done" with
// no statuses. On an error the results gathered so far are spread into "rounds-failed", so earlier
// rounds are not lost.
constexpr std::string_view kRoundsBody = R"JS(  const text = (q) => $(q)?.textContent ?? "";
  const button = (scope, label) => $$(scope + " button").find((b) => b.textContent === label && !b.hidden);
  const visible = (q) => { const n = $(q); return !!n && n.offsetParent !== null; };
  const workspaceShown = () => visible(".workspace-view") && $$(".entries li").length > 0;
  const status = () => text(".changes > .note");
  // One round: the folder closed and opened again from the recent list (the
  // shell's user accepts the consent), README.md edited, and the change's
  // approval cancelled (the shell's user answers no).
  async function round(n) {
    if (workspaceShown()) {
      $(".ws-close").click();
      await until("the start view", () => visible(".shell") && $$(".recent-open").length > 0);
    } else if ($$(".recent-open").length === 0) {
      $(".start-actions .button-primary").click();  // the first opening, through the picker
      await until("the workspace view", workspaceShown);
      $(".ws-close").click();
      await until("the recent list", () => visible(".shell") && $$(".recent-open").length > 0);
    }
    $(".recent-open").click();
    await until("the workspace of round " + n, workspaceShown);
    $$(".entries .entry").find((b) => b.textContent.includes("README.md")).click();
    await until("the preview's Изменить", () => !!button(".changes .change-actions", "Изменить"));
    button(".changes .change-actions", "Изменить").click();
    await until("the editor", () => !!$(".changes .change-editor"));
    $(".changes .change-editor").value += "round " + n + "\n";
    button(".changes .change-confirm", "Показать изменения").click();
    await until("Применить изменение", () => !!button(".changes .change-confirm", "Применить изменение"));
    // A receipt store still opening refuses at once and asks for a retry, as
    // a user would make it; the approval is then asked and cancelled.
    for (;;) {
      button(".changes .change-confirm", "Применить изменение").click();
      await until("the cancelled change of round " + n, () => status().startsWith("Изменение не применено"));
      if (!status().includes("(operation_receipt_initializing)")) return status();
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  // Between two rounds: every authority revoked and an instruction package
  // imported (its folder picked and its import accepted by the shell's user).
  async function revokeAndImport() {
    const r = {};
    await until("the workspace shown again", workspaceShown);
    $(".ws-access-revoke").click();
    $(".ws-access-revoke-confirm").click();
    await until("the revocation", () => visible(".shell") && text(".shell > .notice").startsWith("Отозвано"));
    r.revoked = text(".shell > .notice");
    $(".packages-import").click();
    await until("the import", () => !!$(".packages-imported") || $(".packages .notice").classList.contains("notice-error"));
    r.imported = text(".packages .notice");
    return r;
  }
  const poll = setInterval(async () => {
    const order = document.documentElement.dataset.e2eRounds;
    if (!order) return;
    clearInterval(poll);
    const { from, to, reloadAfter, reloaded } = JSON.parse(order);
    const r = { statuses: [] };
    try {
      if (reloaded) r.between = await revokeAndImport();
      for (let n = from; n <= to; ++n) {
        r.statuses.push(await round(n));
        report({ stage: "round", n });
        if (n === reloadAfter && !reloaded) {
          report({ stage: "rounds-reload", results: r });
          return;
        }
      }
      report({ stage: "rounds-done", results: r });
    } catch (e) {
      report({ stage: "rounds-failed", results: { ...r, error: String(e), notice: text(".notice"), status: status() } });
    }
  }, 20);
)JS";

}  // namespace

// Finds a test page by its whole path. The comparison is exact and case-sensitive, so
// "/__e2e/bridge.js?x=1" finds nothing; a caller has to pass the path without a query. The four
// paths must agree with the addresses written inside the pages, for these refer to each other:
// bridge.html asks for bridge.js and frame.html, and frame.html asks for frame.js. They also need
// to keep the /__e2e/ prefix, because the readiness probe and the driving scripts use it to stay
// out of these pages. The content comes from constants, so a result stays valid however long it is
// held.
std::optional<TestPage> private_test_page(std::string_view path) {
  // The entry point: loading this one page brings in the other three by itself. It is also the
  // address that the bridge script passes to window.open(), expecting null, meaning that no second
  // window was opened. Should a window open after all, the result r.windowOpen is false, and the
  // page would run its checks again in that new window, with a second set of reports under the
  // same stage name.
  if (path == "/__e2e/bridge.html") return TestPage{"text/html", kBridgeHtml};
  // The type matters here: browsers refuse to run a module script that is not served with a
  // JavaScript type, and then no check reports anything. In the script's check of the start facts,
  // refused should reach 3, one for each of the three attempts; strict mode is what makes a write
  // or a delete that is not permitted throw. The reported type has to be read together with
  // frozen, because Object.isFrozen(undefined) is true. After its report the script waits 200 ms
  // and moves the window to the e2eforeign: address, so its results are posted before the page
  // goes away.
  if (path == "/__e2e/bridge.js") return TestPage{"text/javascript", kBridgeJs};
  // Requested by the iframe in the bridge page, not by a navigation of the window. Served on the
  // same origin as its parent, it differs from it in being a subframe, so a difference between the
  // two reports can be put down to the frame and not to the origin. The page from another origin
  // is a separate case and is handed out by foreign_test_page().
  if (path == "/__e2e/frame.html") return TestPage{"text/html", kFrameHtml};
  // This needs a JavaScript type for the same reason as the bridge script, since the frame loads
  // it as a module too. Its post carries a made-up key, while its report goes to the separate
  // zarimTest handler, which takes no key. The report is therefore sent regardless of how the post
  // is answered, and the answer itself has to be looked up on the native side under the id
  // "frame-direct".
  if (path == "/__e2e/frame.js") return TestPage{"text/javascript", kFrameJs};
  // An empty result means that the path is not one of the test pages, which lets the caller tell
  // that case apart from a page with an empty body. This also covers an unknown name under
  // /__e2e/, such as "/__e2e/other.html": the prefix alone is not enough to get an answer. A new
  // test page needs its own comparison above this point.
  return std::nullopt;
}

TestPage foreign_test_page() { return TestPage{"text/html", kForeignHtml}; }

// Returned as it stands, without page_script(): the probe has its own copy of the three guards and
// of report, and it needs none of the selector helpers. Its afterPaint takes a callback, whereas
// the shared one returns a promise, so the two are not interchangeable if code is moved between
// them. It waits for no go-ahead from the test; the page's own nativeReady attribute is its
// signal. That attribute's value is passed on in the report together with the visible text of the
// page, and a value of an empty string counts as not ready yet.
std::string_view readiness_probe_script() { return kProbe; }

// The first call builds the script and later calls return the same text, so the function can be
// called for each new window at no further cost. The script does nothing visible until e2eFlow is
// set to "go", and it can therefore be injected well before the test is ready. After that the
// caller has two duties: to have the folder picker answered once, for the first click, and to set
// e2eShot to "taken" after "workspace-opened". The second opening uses the recent list and does
// not go through the open button.
std::string_view workspace_flow_script() {
  // The string must be static. The function returns a view, which owns nothing, so a plain local
  // string would be destroyed on return and leave the view pointing at freed memory. C++
  // initialises a function's static once, on the first pass, and makes other threads wait
  // meanwhile, so no lock is needed around it. Being const, the text cannot be changed or
  // reallocated later, which would invalidate views already given out. The other driving scripts
  // below rely on the same arrangement.
  static const std::string script = page_script(kWorkspaceFlowBody);
  // The conversion to a view copies no text; it records the address and length of the static
  // string. Two calls hence give views of the same characters, valid until the program's statics
  // are destroyed. A caller that hands the script to an interface wanting a terminated C string
  // should make a std::string of it first, since a string_view does not promise a terminator.
  return script;
}

// The e2eHeldKind attribute picks the scenario. A value that begins with "consent" is tested
// first, then "read", "write", "reopen", "reopen-beside" and "reopen-pending"; anything else, or
// no attribute, runs the git status case. The kind is read once, as soon as e2eHeld becomes "go",
// so the kind and the paths in e2eSound or e2eProject have to be set before that value. Afterwards
// e2eHeld is reused for later signals such as "stalled", "writing", "reopening" and "returned".
// Each is compared for equality every 20 ms, so the test should move to the next value only after
// the report that asks for it.
std::string_view held_folder_script() {
  // Inside this script timed() does not throw: a refused call becomes ok false with its time and
  // error, and so steps that need a folder check ok themselves before using its id. The calls on
  // the held folder are started without await, and their answers are put into the object held as
  // they come. JSON.stringify reads that object at the moment of "held-done": an empty held means
  // that the sound folder was served while the held calls were still waiting, and an answer that
  // comes later is not in that report. For the save, a separate "held-saved" report is sent
  // whenever it settles.
  static const std::string script = page_script(kHeldFolderBody);
  // The caller has to react to this script's reports, since its waits have no limit of their own.
  // In the write case "held-asked" is answered with "stalled", and "held-writing" with "writing"
  // once the write has reached the mount. The reopen cases add "held-waiting", answered with
  // "returned" after the write is let go; from then the script gives the folder 60 seconds to show
  // its files, looking every 50 ms, and up to 60 more for the save. In the git case the first
  // status call is awaited after the close, so "held-done" comes only when that call has settled.
  return script;
}

// Checks that controls are where a user can see and press them, in the window size the caller has
// chosen; the script reports the viewport but does not set it. To get through, it needs e2eLayout
// set to "start", then to "open" after "layout-start", a picker that answers the opening, a file
// named hello.txt in the folder, and a yes to the native question about the new file. The write's
// final status text is put in the results as it stands, whether it is a success or a refusal, so
// the caller has to judge it.
std::string_view layout_check_script() {
  // The placing helpers go in front of the checks, inside the same function, so that measure has
  // its value before anything uses it. In place(), half a pixel of slack absorbs fractional
  // layout: with a window 1000 wide, a right edge at 1000.4 still counts as in view and one at
  // 1000.6 does not. A control must also avoid being cut by a scrolling or clipping ancestor, and
  // the topmost element at its centre has to be the control or something within it; a cover over
  // the centre gives hit false though the box is in view.
  static const std::string script = page_script(std::string(kPlaceBody) + std::string(kLayoutCheckBody));
  // Both helper text and checks were copied into the static string, so the temporary that joined
  // them may be gone by now. The measurements in the reports depend on scrolling already done:
  // reach() leaves the page where it ended, and the next place() sees it so. Both phases therefore
  // finish by putting the page into a known state, scrolled to the top on the start view and with
  // search results on the workspace, and the caller should take its picture after the report and
  // not before it.
  return script;
}

// The longest script, and the one that asks most of its runner. Each photograph is requested with
// "tour-shot" and a name, and the script goes on when e2eShot holds that same name; a name used
// twice in a row would be taken as already done. Pointer clicks work alike with a rising id in
// e2ePointer, where "failed" ends the tour. Approvals are held from "tour-hold-approvals" until
// "tour-release-approvals", which spans the reload: the edit is asked for before it and answered
// after it. Browser steps run only when e2eBrowser is "on" during the first half.
std::string_view tour_script() {
  static const std::string script = page_script(std::string(kPlaceBody) + std::string(kTourBody));
  // The caller must have this same script run in both page loads, with e2eTour set to "start" in
  // the first and "reloaded" in the second; the reload itself is the caller's act, after
  // "tour-before-reload". The session storage has to survive it, so it must be a reload in the
  // same window. With the browser steps on, four sessions are open at that point. One runner is to
  // end meanwhile, which leaves three; afterReload() starts a new one to make four again, and the
  // start after that is the one expected to be refused.
  return script;
}

// Repeats opening, editing and cancelling a given number of times, to show whether the cycle still
// works after many passes and across a reload. A round copes with three starting states: an open
// workspace is closed first, an empty recent list leads to one opening through the picker, and
// otherwise the recent list is used directly. The folder needs a README.md, and the native
// approval has to be answered no, since a round ends only on a status that begins with the words
// for a change not applied. An approval answered yes would leave the round waiting.
std::string_view rounds_script() {
  // The placing helpers are left out here, as the rounds measure no positions; a round that came
  // to need place() or reach() would have to join that text in front, as the layout and tour
  // scripts do. The rounds body defines its own text, button and visible, separate from those of
  // the tour, so a change to one set does not reach the other. Within a round the apply button is
  // pressed again after 200 ms when the status names operation_receipt_initializing, because that
  // refusal comes before the approval is asked and so is not the cancellation the round is after.
  static const std::string script = page_script(kRoundsBody);
  // The caller follows the run through a "round" report after each pass, which also tells how far
  // it got if a wait does not end. On "rounds-reload" this script has finished for the current
  // page: the caller reloads, has the script run again and writes the second order. For that
  // second part the workspace must be shown again by the page itself, since the revocation is made
  // from there, and the package's folder must be picked and its import accepted before the
  // remaining rounds begin.
  return script;
}

}  // namespace zarim::e2e
