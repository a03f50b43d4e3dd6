// The page script in a real WebKitGTK view on a loopback page: what it lets
// through, what it refuses, and the page API the host works through.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native/zarim-browser-runner/src/page/page_answers.h"
#include "native/zarim-browser-runner/src/page_script/page_actions.h"
#include "native/zarim-browser-runner/src/page_script/page_evaluation.h"
#include "native/zarim-browser-runner/src/page_script/page_script_text.h"
#include "native/zarim-browser-runner/src/page_script/testing/test_webview.h"

namespace zarim::runner {
namespace {

using testing::LoopbackPages;
using testing::TestWebView;

// Results come back as JSON text, so the surrounding quotes belong to the expected string. Inside
// them are the three parts that `blocked` joins: name, message, and whether it is a DOMException.
const std::string kRefused = "\"SecurityError|Blocked by zarim Code browser policy|true\"";

// Runs `body` with `blocked(f)`: f's outcome, "ran" or the thrown
// exception's name, message and whether it is a DOMException.
constexpr std::string_view kBlocked =
    "const blocked = (f) => { try { f(); return 'ran'; } catch (e) {"
    " return e.name + '|' + e.message + '|' + (e instanceof DOMException); } };\n";

// GoogleTest makes a new fixture object for each test, so the view, its pages and the hit counts
// start fresh, while the display is started once for the suite. `other_` is a second loopback
// server on an origin of its own; a hit on it means that a request got out.
class PageScript : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::start_test_display()) << "no private display"; }

  void SetUp() override {
    web_ = std::make_unique<TestWebView>();
    web_->pages().serve("/", "<!doctype html><title>t</title><p>page</p>");
    web_->pages().serve("/data", "hello", "text/plain");
    web_->pages().serve("/events", "data: x\n\n", "text/event-stream");
    web_->pages().serve("/worker.js", "postMessage(1);", "text/javascript");
  }

  // The body may use `return` and `await`, and `blocked` is declared ahead of it. The answer is
  // the JSON text of what the body returns, so a string comes back in quotes.
  std::string check(std::string_view body) { return web_->run_async(std::string(kBlocked) + std::string(body)); }
  std::string other() const { return other_.origin(); }

  std::unique_ptr<TestWebView> web_;
  LoopbackPages other_;
};

TEST_F(PageScript, FetchReachesOnlyTheOrigin) {
  ASSERT_TRUE(web_->load("/"));
  const std::string port = std::to_string(web_->pages().port());
  EXPECT_EQ(check("return await (await fetch('/data')).text();"), "\"hello\"");
  EXPECT_EQ(check("return await (await fetch(new Request('/data'))).text();"), "\"hello\"");
  // The first three differ from the page's origin in port, host name and scheme. The URL object
  // names the right origin and is refused all the same, as is a number, although a plain fetch
  // would turn both into text. The last one cannot be parsed as a URL.
  const std::string refused_targets[] = {
      "'" + other() + "/data'",
      "'http://localhost:" + port + "/data'",
      "'https://127.0.0.1:" + port + "/data'",
      "new URL('/data', location.href)",
      "42",
      "'http://['",
  };
  // `blocked` sees only what is thrown synchronously. A fetch that returned a rejected promise
  // would count as "ran" and fail the comparison.
  for (const auto& target : refused_targets) {
    // Thrown at once, not a rejected promise.
    EXPECT_EQ(check("return blocked(() => fetch(" + target + "));"), kRefused) << target;
  }
  EXPECT_EQ(other_.total_hits(), 0);
}

TEST_F(PageScript, FetchHandsOnTheUrlItChecked) {
  // The base element points at the other server, so a relative address left to the browser to
  // resolve would go there.
  web_->pages().serve("/based", "<!doctype html><base href='" + other() + "/'><p>based</p>");
  ASSERT_TRUE(web_->load("/based"));
  // An object whose url names the origin while its text form names another
  // host; a fake request (the real prototype, its own url); a relative path
  // under a base of another host. Each must reach the origin, never the other.
  EXPECT_EQ(check("return await (await fetch({ url: location.origin + '/data', toString() { return '" + other() +
                  "/data'; } })).text();"),
            "\"hello\"");
  EXPECT_EQ(check("const fake = Object.create(Request.prototype, { url: { value: location.origin + '/data' } });"
                  "fake.toString = () => '" +
                  other() + "/data'; return await (await fetch(fake)).text();"),
            "\"hello\"");
  // Plain resolution against the base would give the other server's /data. The expected text comes
  // from this page's server, so the address must be resolved against the page's own origin.
  EXPECT_EQ(check("return await (await fetch('data')).text();"), "\"hello\"");
  EXPECT_EQ(other_.total_hits(), 0);
  // One hit for each of the three fetches above, which rules out an answer that came from anywhere
  // else.
  EXPECT_EQ(web_->pages().hits("/data"), 3);
}

TEST_F(PageScript, XhrWebSocketEventSourceAndBeaconAreConfined) {
  ASSERT_TRUE(web_->load("/"));
  const std::string port = std::to_string(web_->pages().port());
  EXPECT_EQ(check("const x = new XMLHttpRequest(); x.open('GET', '/data');"
                  "await new Promise((ok) => { x.onloadend = ok; x.send(); }); return x.responseText;"),
            "\"hello\"");
  // The refusal has to come from open itself, as send is never called here.
  EXPECT_EQ(check("const x = new XMLHttpRequest(); return blocked(() => x.open('GET', '" + other() + "/data'));"),
            kRefused);
  // The socket is closed at once, so this shows only that the constructor lets a ws address on the
  // page's own host and port through; no connection is needed.
  EXPECT_EQ(check("return blocked(() => new WebSocket('ws://127.0.0.1:" + port + "/socket').close());"), "\"ran\"");
  // A relative path, an http origin and another host name are all refused. The empty entry becomes
  // `new WebSocket()`, a call with no argument, which must give the policy's error and not the
  // engine's own TypeError.
  for (const std::string& target :
       std::vector<std::string>{"'/socket'", "location.origin", "'ws://localhost:" + port + "/'", ""}) {
    EXPECT_EQ(check("return blocked(() => new WebSocket(" + target + "));"), kRefused) << target;
  }
  EXPECT_EQ(check("return blocked(() => new EventSource('/events').close());"), "\"ran\"");
  EXPECT_EQ(check("return blocked(() => new EventSource('" + other() + "/events'));"), kRefused);
  EXPECT_EQ(check("return blocked(() => navigator.sendBeacon('" + other() + "/beacon', 'x'));"), kRefused);
  EXPECT_EQ(check("return blocked(() => navigator.sendBeacon('/beacon', 'x'));"), "\"ran\"");
  // A beacon is sent in the background after sendBeacon has returned, so the other server's count
  // is read only after a pause. Without it a late request could be missed.
  web_->settle(200);
  EXPECT_EQ(other_.total_hits(), 0);
}

TEST_F(PageScript, CapabilitiesThatLeaveTheOriginThrow) {
  ASSERT_TRUE(web_->load("/"));
  // Workers are refused even for a script of the page's own origin, unlike fetch, and so are those
  // made from a blob.
  EXPECT_EQ(check("return blocked(() => new Worker('/worker.js'));"), kRefused);
  EXPECT_EQ(check("return blocked(() => new Worker(URL.createObjectURL(new Blob(['1']))));"), kRefused);
  // The script puts "function:" in front of the outcome to show that the picker exists as a
  // function. kRefused opens with a quote that now belongs before that prefix, so substr(1) drops
  // it.
  for (const char* picker : {"showOpenFilePicker", "showSaveFilePicker", "showDirectoryPicker"}) {
    EXPECT_EQ(check(std::string("return typeof window.") + picker + " + ':' + blocked(() => window." + picker + "());"),
              std::string("\"function:") + kRefused.substr(1))
        << picker;
  }
  // Present or not in this engine, each of these throws when it exists.
  for (const char* api : {"SharedWorker", "RTCPeerConnection", "webkitRTCPeerConnection", "WebTransport"}) {
    // The typeof test comes first because naming a missing constructor on window and calling it
    // would throw a TypeError, which would look like a wrong refusal.
    const std::string outcome = check(std::string("return typeof window.") + api +
                                      " !== 'function' ? 'absent' : blocked(() => new " + api + "('/worker.js'));");
    EXPECT_TRUE(outcome == "\"absent\"" || outcome == kRefused) << api << ": " << outcome;
  }
  // All present in this engine; each throws.
  const char* present_ones[] = {
      "navigator.clipboard && blocked(() => navigator.clipboard.readText())",
      "navigator.clipboard && blocked(() => navigator.clipboard.writeText('x'))",
      "navigator.geolocation && blocked(() => navigator.geolocation.getCurrentPosition(() => {}))",
      "navigator.geolocation && blocked(() => navigator.geolocation.watchPosition(() => {}))",
      "navigator.mediaDevices && blocked(() => navigator.mediaDevices.getUserMedia({ audio: true }))",
      "navigator.serviceWorker && blocked(() => navigator.serviceWorker.register('/worker.js'))",
  };
  // A missing object makes the expression fall through to 'absent', which does not equal kRefused.
  // Each line therefore checks that the API is present as well as that it throws.
  for (const char* expression : present_ones) {
    EXPECT_EQ(check(std::string("return ") + expression + " || 'absent';"), kRefused) << expression;
  }
  // The context menu and a click on a file input are cancelled.
  web_->run("document.body.insertAdjacentHTML('beforeend', '<input type=file id=f>');");
  // dispatchEvent returns false when a cancelable event was cancelled, so the first and third
  // values show that the click and the menu were stopped. The second stays false only if the
  // input's own listener never ran, so the click must be halted before it reaches its target.
  EXPECT_EQ(web_->run("(() => { let reached = false; document.getElementById('f').addEventListener('click', () => {"
                      " reached = true; }); const e = new MouseEvent('click', { bubbles: true, cancelable: true });"
                      " const proceeded = document.getElementById('f').dispatchEvent(e);"
                      " const menu = document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true,"
                      " cancelable: true })); return [proceeded, reached, menu]; })()"),
            "[false,false,false]");
}

TEST_F(PageScript, TheBoundaryPropertyIsReadOnlyHiddenAndFrozen) {
  ASSERT_TRUE(web_->load("/"));
  const std::string b = "'" + web_->boundary() + "'";
  // The values are in order writable, enumerable, configurable, frozen, and listed in Object.keys.
  // A property that is not enumerable stays out of the keys, so the last follows from the second.
  EXPECT_EQ(web_->run("(() => { const d = Object.getOwnPropertyDescriptor(window, " + b +
                      "); return [d.writable, d.enumerable, d.configurable, Object.isFrozen(d.value),"
                      " Object.keys(window).includes(" + b + ")]; })()"),
            "[false,false,false,true,false]");
  // Strict mode matters here: in sloppy mode a write to a read-only property or a delete of a
  // fixed one fails silently, and the attempt would be reported as 'changed'. The last two values
  // show that the same object is still in place and that its capture function survived.
  EXPECT_EQ(web_->run("(() => { 'use strict'; const api = window[" + b +
                      "]; const tries = [() => { window[" + b + "] = {}; }, () => { api.capture = null; },"
                      " () => { delete window[" + b + "]; }, () => Object.defineProperty(window, " + b +
                      ", { value: 1 })]; const out = tries.map((f) => { try { f(); return 'changed'; }"
                      " catch (e) { return e.name; } }); return out.concat([window[" + b +
                      "] === api, typeof api.capture]); })()"),
            R"(["TypeError","TypeError","TypeError","TypeError",true,"function"])");
}

// The page's capture record for the current page.
HostSnapshot capture_now(TestWebView& web, std::string_view snapshot_id = "browser-snapshot-1") {
  // This stops at the parsed record and skips the projection, so tests can look at depth,
  // visibility and missing ids as the page reported them. On a failed parse the test is marked as
  // failed and an empty record is returned, which lets the caller go on without a bad variant
  // access.
  auto call = build_capture_call(web.boundary(), snapshot_id);
  auto parsed = parse_host_snapshot(web.run(std::get<std::string>(call)));
  EXPECT_TRUE(std::holds_alternative<HostSnapshot>(parsed));
  return std::holds_alternative<HostSnapshot>(parsed) ? std::get<HostSnapshot>(parsed) : HostSnapshot{};
}

// Returns the first match in document order, or null. The pointer leads into `s` and is good only
// as long as that snapshot lives.
const HostNode* node_named(const HostSnapshot& s, std::string_view name) {
  for (const auto& n : s.nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

TEST_F(PageScript, ACaptureKeepsTheFirstEightHundredElements) {
  std::string html = "<!doctype html><html><head><title>many</title><meta charset=utf-8><style>p{}</style>"
                     "<script>1</script></head><body>";
  // Seven elements come before the paragraphs: html, head, title, meta, style, script and body.
  // With these 900 the page holds 907 elements, well over the limit.
  for (int i = 0; i < 900; ++i) html += "<p>" + std::to_string(i) + "</p>";
  web_->pages().serve("/many", html + "</body></html>");
  ASSERT_TRUE(web_->load("/many"));
  const HostSnapshot s = capture_now(*web_);
  ASSERT_EQ(s.nodes.size(), 800u);
  EXPECT_EQ(s.title, "many");
  EXPECT_EQ(s.url, web_->origin() + "/many");
  // Elements of the head still take up places among the 800, but they are not visible and so get
  // no id.
  for (std::size_t i : {1u, 2u, 3u, 4u, 5u}) {  // head, title, meta, style, script
    EXPECT_FALSE(s.nodes[i].visible) << s.nodes[i].tag;
    EXPECT_FALSE(s.nodes[i].node_id) << s.nodes[i].tag;
  }
  EXPECT_EQ(s.nodes[2].tag, "title");
  // The last kept node has index 799. Paragraph 0 sits at index 7, so this one is 799 - 7 = 792,
  // which shows that the cut keeps the front of the document.
  EXPECT_EQ(s.nodes.back().text, "792");
}

TEST_F(PageScript, OnlyShallowVisibleEnabledInteractiveNodesGetIds) {
  // html (0) > body (1) > 30 divs (2..31) > button at 32 > div at 33 > button at 34 ...
  std::string deep = "<button aria-label=d32>x</button>";
  std::string nested = "<div><button aria-label=d33>y</button></div>";
  std::string html = "<!doctype html><body style='margin:0'>";
  // These put the first button at depth 32, the deepest that still gets an id. The second has one
  // more div around it and lands at 33, where it is reported without one.
  for (int i = 0; i < 30; ++i) html += "<div>";
  html += deep + nested;
  for (int i = 0; i < 30; ++i) html += "</div>";
  html += "<button aria-label=off disabled>z</button><button aria-label=ariaoff aria-disabled=false>w</button>"
          "<button aria-label=hidden style='display:none'>h</button><span aria-label=plain>s</span>"
          "<input aria-label=pw type=password><input aria-label=file type=file><input aria-label=box type=checkbox>"
          "<select aria-label=sel><option>1</select><a aria-label=link href='/'>l</a></body>";
  web_->pages().serve("/deep", html);
  ASSERT_TRUE(web_->load("/deep"));
  const HostSnapshot s = capture_now(*web_);
  struct Expect {
    const char* name;
    bool has_id;
    std::uint16_t depth;
    InputKind kind;
  };
  // A missing id does not mean a missing node: disabled, hidden and plain elements are all still
  // reported. A disabled attribute takes the id away while aria-disabled=false does not. Password
  // and file inputs get no id although they are enabled and visible, and a checkbox and a select
  // both count as text kind, so they can be filled.
  for (const Expect& e : {Expect{"d32", true, 32, InputKind::kNone}, Expect{"d33", false, 33, InputKind::kNone},
                          Expect{"off", false, 2, InputKind::kNone}, Expect{"ariaoff", true, 2, InputKind::kNone},
                          Expect{"hidden", false, 2, InputKind::kNone}, Expect{"plain", false, 2, InputKind::kNone},
                          Expect{"pw", false, 2, InputKind::kPassword}, Expect{"file", false, 2, InputKind::kFile},
                          Expect{"box", true, 2, InputKind::kText}, Expect{"sel", true, 2, InputKind::kText},
                          Expect{"link", true, 2, InputKind::kNone}}) {
    const HostNode* n = node_named(s, e.name);
    ASSERT_NE(n, nullptr) << e.name;
    EXPECT_EQ(n->node_id.has_value(), e.has_id) << e.name;
    EXPECT_EQ(n->depth, e.depth) << e.name;
    EXPECT_EQ(n->input_kind, e.kind) << e.name;
    if (n->node_id) {
      // The prefix is 13 characters long, so a full id has 45.
      EXPECT_EQ(n->node_id->size(), std::string_view("browser-node-").size() + 32);
    }
  }
  // An over-long snapshot id is refused and leaves the snapshot in place.
  EXPECT_EQ(web_->run(std::get<std::string>(build_capture_call(web_->boundary(), std::string(129, 's')))), "null");
  // 128 characters is the longest snapshot id the page accepts; one more gives null, the same
  // answer as a page without the API.
  EXPECT_NE(web_->run(std::get<std::string>(build_capture_call(web_->boundary(), std::string(128, 's')))), "null");
}

// The page keeps its own log: `events` gets an entry such as "name:input:true" for each event,
// with the last part telling whether it bubbles, and `clicks` counts presses of the button. Tests
// read both to see what really happened in the page.
constexpr std::string_view kFormPage =
    "<!doctype html><title>Form</title><body>"
    "<input id=box type=checkbox aria-label=agree><input id=name aria-label=name value=old>"
    "<button id=go aria-label=go>Go</button><script>window.events = []; window.clicks = 0;"
    "for (const id of ['box', 'name']) for (const type of ['input', 'change'])"
    " document.getElementById(id).addEventListener(type, (e) => events.push(id + ':' + e.type + ':' + e.bubbles));"
    "document.getElementById('go').addEventListener('click', () => clicks++);</script></body>";

TEST_F(PageScript, FillsAndClicksConsumeTheSnapshot) {
  web_->pages().serve("/form", std::string(kFormPage));
  ASSERT_TRUE(web_->load("/form"));
  const HostOrigins origins = make_host_origins(web_->origin(), web_->pages().port());
  const std::string snapshot = "browser-snapshot-0123456789abcdef0123456789abcdef";
  // Takes a new capture for each action, finds the target by its name and performs the action
  // twice with the same arguments. The first outcome is returned; the second must be refused,
  // because an action uses up the snapshot. Reusing one snapshot id is fine, as each capture sets
  // up the snapshot again.
  auto act = [&](const char* name, const std::optional<std::string>& value) {
    auto captured = capture_page_snapshot(web_->view(), web_->boundary(), snapshot, origins);
    EXPECT_TRUE(std::holds_alternative<ProjectedSnapshot>(captured));
    for (const auto& [id, target] : std::get<ProjectedSnapshot>(captured).targets) {
      if (target.name == name) {
        const auto first = perform_page_action(web_->view(), web_->boundary(), snapshot, id, target, value);
        const auto again = perform_page_action(web_->view(), web_->boundary(), snapshot, id, target, value);
        EXPECT_EQ(again, BrowserErrorCode::kInvalidTransition) << "a snapshot serves one action";
        return first;
      }
    }
    ADD_FAILURE() << "no target " << name;
    return BrowserErrorCode::kOk;
  };
  EXPECT_EQ(act("agree", "yes"), BrowserErrorCode::kOk);
  // An empty value is a fill that clears the field and not a click, because the optional holds a
  // string.
  EXPECT_EQ(act("name", ""), BrowserErrorCode::kOk);
  // Each fill fires input and then change, both bubbling, and each appears once. The repeated
  // attempts inside `act` therefore left no trace.
  EXPECT_EQ(web_->run("[document.getElementById('box').value, document.getElementById('name').value, events]"),
            R"(["yes","",["box:input:true","box:change:true","name:input:true","name:change:true"]])");
  EXPECT_EQ(act("go", std::nullopt), BrowserErrorCode::kOk);
  // `act` tried the click twice, so a count of 1 confirms that the second attempt did nothing.
  EXPECT_EQ(web_->run("clicks"), "1");
  // A fill on the button is refused before the page sees it.
  EXPECT_EQ(act("go", "x"), BrowserErrorCode::kInvalidTransition);
  EXPECT_EQ(web_->run("clicks"), "1");
}

TEST_F(PageScript, ATargetThatChangedOrAnOldSnapshotIsRefused) {
  web_->pages().serve("/form", std::string(kFormPage));
  ASSERT_TRUE(web_->load("/form"));
  const HostOrigins origins = make_host_origins(web_->origin(), web_->pages().port());
  const std::string first = "browser-snapshot-11111111111111111111111111111111";
  const std::string second = "browser-snapshot-22222222222222222222222222222222";
  // Every call makes a new capture, which replaces the page's current snapshot, so the order of
  // these calls matters below. An unknown name gives an empty id and an empty target.
  auto target_of = [&](const std::string& snapshot, const char* name) {
    auto captured = capture_page_snapshot(web_->view(), web_->boundary(), snapshot, origins);
    for (const auto& [id, target] : std::get<ProjectedSnapshot>(captured).targets) {
      if (target.name == name) return std::make_pair(id, target);
    }
    return std::make_pair(std::string(), ActionTarget{});
  };
  const auto [old_id, old_target] = target_of(first, "go");
  // The result is dropped on purpose: the call is made to put a second snapshot in place of the
  // first. The button itself has not changed, so the refusal that follows is due to the old id
  // alone.
  target_of(second, "go");
  EXPECT_EQ(perform_page_action(web_->view(), web_->boundary(), first, old_id, old_target, std::nullopt),
            BrowserErrorCode::kInvalidTransition);

  const auto [id, target] = target_of(first, "go");
  // The role changes after the capture, so the element no longer matches the target the host
  // recorded.
  web_->run("document.getElementById('go').setAttribute('role', 'link')");
  EXPECT_EQ(perform_page_action(web_->view(), web_->boundary(), first, id, target, std::nullopt),
            BrowserErrorCode::kInvalidTransition);
  // With the role gone the button matches its target again, yet the action is still refused. The
  // failed attempt has used up the snapshot, and a new capture is needed before another try.
  web_->run("document.getElementById('go').removeAttribute('role')");
  EXPECT_EQ(perform_page_action(web_->view(), web_->boundary(), first, id, target, std::nullopt),
            BrowserErrorCode::kInvalidTransition);

  const auto [name_id, name_target] = target_of(first, "name");
  // A field that was plain text when captured turns into a password field before the fill, and the
  // value must not be written into it.
  web_->run("document.getElementById('name').type = 'password'");
  EXPECT_EQ(perform_page_action(web_->view(), web_->boundary(), first, name_id, name_target, "secret"),
            BrowserErrorCode::kInvalidTransition);
  // Refused actions must leave the page as it was: no click was counted and the field keeps the
  // value it was served with.
  EXPECT_EQ(web_->run("[clicks, document.getElementById('name').value]"), R"([0,"old"])");
}

TEST_F(PageScript, AHostileAnswerFailsOnlyTheOperation) {
  const HostOrigins origins = make_host_origins(web_->origin(), web_->pages().port());
  const std::string snapshot = "browser-snapshot-0123456789abcdef0123456789abcdef";
  struct Case {
    const char* page_code;
    BrowserErrorCode code;
  };
  // The page's own script changes these built-ins before the capture runs. In the first two cases
  // the evaluation yields an empty text, which the size bound reports as kFrameTooLarge. In the
  // third the text is valid JSON and fails only when it is parsed as a record.
  const Case cases[] = {
      // The capture throws: no value, so no text.
      {"Document.prototype.querySelectorAll = () => { throw new Error('no'); };", BrowserErrorCode::kFrameTooLarge},
      // A value with no JSON form: the list holds itself.
      {"Array.prototype.push = function (v) { this[this.length] = this; return this.length; };",
       BrowserErrorCode::kFrameTooLarge},
      // A record the host does not declare.
      {"Array.prototype.push = function (v) { v.extra = 1; this[this.length] = v; return this.length; };",
       BrowserErrorCode::kSerializationFailed},
  };
  for (const auto& c : cases) {
    web_->pages().serve("/hostile", std::string("<!doctype html><button>b</button><script>") + c.page_code +
                                        "</script>");
    // Loading the page again gives each case a new document with its own built-ins, so a change
    // made by one does not carry over to the next.
    ASSERT_TRUE(web_->load("/hostile"));
    auto r = capture_page_snapshot(web_->view(), web_->boundary(), snapshot, origins);
    const auto code = std::holds_alternative<BrowserErrorCode>(r) ? std::get<BrowserErrorCode>(r)
                                                                   : BrowserErrorCode::kOk;
    EXPECT_EQ(code, c.code) << c.page_code;
  }
}

TEST_F(PageScript, APageThatNeverAnswersIsGivenUpOnAfterTheWait) {
  ASSERT_TRUE(web_->load("/"));
  // The script never finishes, so only the caller's deadline can end the wait. The 500 ms replace
  // the default of 15 seconds to keep the test short.
  EXPECT_EQ(std::get<BrowserErrorCode>(evaluate_page_script(web_->view(), "while (true) {}",
                                                            std::chrono::milliseconds(500))),
            BrowserErrorCode::kHostIoFailed);
}

}  // namespace
}  // namespace zarim::runner
