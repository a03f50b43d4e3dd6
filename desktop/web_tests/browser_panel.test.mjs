// The «Браузер» panel as a user meets it: a refused action on a running
// session says what to do (a new snapshot) instead of a bare code, and the
// site's address belongs to the background run chosen beside it.

import assert from "node:assert/strict";
import { test } from "node:test";

import { pageModule } from "./page_modules.mjs";

const { operationFailedText, pageLoadPatienceMs, sessionRefusalText, refusalStalesSnapshot, browserErrorText } =
  await pageModule("browser_words.js");
const { needsStatusCheck, sessionFate } = await pageModule("browser_session_fate.js");
const { addressAnnounced, addressFor, addressTyped, announcedAddress, bareAddress, emptyAddressMemory, restoredAddressMemory, runChosen } =
  await pageModule("browser_address.js");

test("a click or fill on a snapshot the page moved away from asks for a new snapshot and says the session goes on", () => {
  for (const tool of ["browser_click", "browser_fill"]) {
    const text = operationFailedText(tool, "BROWSER_INVALID_TRANSITION");
    for (const part of ["Страница изменилась после снимка", "прокрутили", "по ссылке", "Сделайте новый снимок страницы", "Сессия продолжается."]) {
      assert.ok(text.includes(part), `${tool}: ${text}`);
    }
    assert.ok(text.endsWith("(BROWSER_INVALID_TRANSITION)"), text);
    assert.ok(!text.startsWith("Браузер не выполнил действие"), text);
  }
});

test("every soft failure of every session tool is worded, keeps its code and says the session goes on", () => {
  for (const tool of ["browser_status", "browser_snapshot", "browser_screenshot", "browser_click", "browser_fill", "browser_stop"]) {
    for (const code of ["BROWSER_INVALID_TRANSITION", "BROWSER_REQUEST_INVALID", "BROWSER_SOMETHING_NEW"]) {
      const text = operationFailedText(tool, code);
      assert.ok(text.endsWith(`(${code})`), `${tool} ${code}: ${text}`);
      assert.ok(text.includes("Сессия продолжается."), `${tool} ${code}: ${text}`);
      assert.ok(text.length > code.length + 40, `${tool} ${code}: ${text}`);
    }
  }
  // A snapshot refused while a page loads says to try again, not that a snapshot is stale.
  const loading = operationFailedText("browser_snapshot", "BROWSER_INVALID_TRANSITION");
  assert.ok(loading.includes("загружается") && loading.includes("Повторите"), loading);
  assert.ok(!loading.includes("после снимка"), loading);
});

test("a page that stays not ready says it did not load and which log line says why, instead of asking again", () => {
  const sessionId = "browser-session-0123456789abcdef0123456789abcdef";
  for (const tool of ["browser_snapshot", "browser_screenshot"]) {
    // Within the patience, and without a measure: a moment more.
    for (const notReady of [null, { sessionId, ms: 0 }, { sessionId, ms: pageLoadPatienceMs - 1 }]) {
      const text = operationFailedText(tool, "BROWSER_INVALID_TRANSITION", notReady);
      assert.ok(text.includes("Повторите через мгновение"), `${tool} ${JSON.stringify(notReady)}: ${text}`);
    }
    const text = operationFailedText(tool, "BROWSER_INVALID_TRANSITION", { sessionId, ms: 125_400 });
    for (const part of ["не загрузилась", "уже 125 с", `zarim: browser session ${sessionId}: the page`, "«Команды»",
                        "Остановить…", "Сессия продолжается."]) {
      assert.ok(text.includes(part), `${tool}: «${part}» missing from ${text}`);
    }
    assert.ok(!text.includes("через мгновение"), text);
    assert.ok(text.endsWith("(BROWSER_INVALID_TRANSITION)"), text);
  }
  // A click or fill refused so still means a stale snapshot, however long.
  const click = operationFailedText("browser_click", "BROWSER_INVALID_TRANSITION", { sessionId, ms: 125_400 });
  assert.ok(click.includes("Страница изменилась после снимка"), click);
});

test("a refusal of an action on a running session never uses the words of a refused start", () => {
  const start = browserErrorText({ code: "browser_operation_failed" });
  const cases = [
    // [tool, code, words it must have, whether the snapshot shown is stale]
    ["browser_click", "browser_operation_failed", ["снимок страницы устарел", "Сделайте новый снимок страницы"], true],
    ["browser_fill", "browser_operation_failed", ["снимок страницы устарел", "Сделайте новый снимок страницы"], true],
    ["browser_fill", "browser_approval_changed", ["ждало подтверждения", "Сделайте новый снимок страницы"], true],
    ["browser_snapshot", "browser_operation_failed", ["Повторите", "остановите сессию"], false],
    ["browser_stop", "browser_operation_failed", ["Сессия не остановлена", "закройте папку"], false],
    ["browser_screenshot", "browser_deadline_expired", ["не ответил вовремя"], false],
    ["browser_click", "browser_deadline_expired", ["не ответил вовремя"], false],
  ];
  for (const [tool, code, parts, stale] of cases) {
    const error = { code, message: "The isolated browser operation failed closed." };
    const text = sessionRefusalText(tool, error);
    assert.notEqual(text, start, `${tool} ${code}`);
    assert.ok(!text.includes("четыре"), `${tool} ${code}: ${text}`);
    for (const part of parts) assert.ok(text.includes(part), `${tool} ${code}: ${text}`);
    assert.ok(text.includes("Сессия продолжается.") && text.endsWith(`(${code})`), `${tool} ${code}: ${text}`);
    assert.equal(refusalStalesSnapshot(tool, error), stale, `${tool} ${code}`);
  }
  // Codes with nothing to add about a session keep their usual words.
  const other = { code: "browser_release_gate_closed" };
  assert.equal(sessionRefusalText("browser_click", other), browserErrorText(other));
  assert.equal(refusalStalesSnapshot("browser_click", other), false);
});

test("a run's address is read from its output as a user reads it", () => {
  const cases = [
    ["serving http://127.0.0.1:40417/\n", "http://127.0.0.1:40417"],
    ["  VITE v5.0.0  ready\n\n  ➜  Local:   http://localhost:5173/\n", "http://127.0.0.1:5173"],
    // Colours split the address in two.
    ["  \x1b[32m➜\x1b[39m  Local:   \x1b[36mhttp://localhost:\x1b[1m5173\x1b[22m/\x1b[39m\n", "http://127.0.0.1:5173"],
    ["listening on http://127.0.0.1:3000 and http://127.0.0.1:3001", "http://127.0.0.1:3000"],
    ["see https://example.org:8443/ for help", null],
    ["http://127.0.0.10:3000", null],
    ["http://127.0.0.1:99999", null],
    ["http://127.0.0.1:0", null],
    ["starting…", null],
    [undefined, null],
  ];
  for (const [output, address] of cases) assert.equal(announcedAddress(output), address, JSON.stringify(output));
});

test("the address follows the chosen run, keeps what was written for each run, and stays across a reload", () => {
  const a = "run-aaaaaaaa";
  const b = "run-bbbbbbbb";
  // Each step: [what happens, the address shown then with the run chosen].
  const steps = [
    ["a chosen, nothing announced", (m) => runChosen(m, a), a, bareAddress],
    ["a announces its site", (m) => addressAnnounced(m, a, "http://127.0.0.1:40417"), a, "http://127.0.0.1:40417"],
    ["a announces another address later: its first one stays", (m) => addressAnnounced(m, a, "http://127.0.0.1:9999"), a, "http://127.0.0.1:40417"],
    ["the user writes another port for a", (m) => addressTyped(m, a, "http://127.0.0.1:40418"), a, "http://127.0.0.1:40418"],
    ["b chosen: its own address, never a's", (m) => runChosen(m, b), b, bareAddress],
    ["b announces its site", (m) => addressAnnounced(m, b, "http://127.0.0.1:5173"), b, "http://127.0.0.1:5173"],
    ["a chosen again: what was written for a is back", (m) => runChosen(m, a), a, "http://127.0.0.1:40418"],
    ["b chosen again: its announced address", (m) => runChosen(m, b), b, "http://127.0.0.1:5173"],
    ["the user writes for b", (m) => addressTyped(m, b, "http://127.0.0.1:5174"), b, "http://127.0.0.1:5174"],
    ["a reload: the memory as kept", (m) => restoredAddressMemory(JSON.parse(JSON.stringify(m))), a, "http://127.0.0.1:40418"],
    ["and b's after the reload", (m) => m, b, "http://127.0.0.1:5174"],
  ];
  let memory = emptyAddressMemory;
  for (const [what, change, chosen, shown] of steps) {
    memory = change(memory);
    assert.equal(addressFor(memory, chosen), shown, what);
  }
  // Written before any run was there: the first run offered takes it, and a
  // run with its own written address keeps that.
  const early = addressTyped(emptyAddressMemory, null, "http://127.0.0.1:8080");
  assert.equal(addressFor(early, null), "http://127.0.0.1:8080");
  assert.equal(addressFor(runChosen(early, a), a), "http://127.0.0.1:8080");
  assert.equal(addressFor(runChosen(early, a), b), bareAddress);
  const own = runChosen(addressTyped(addressTyped(emptyAddressMemory, a, "http://127.0.0.1:1"), null, "http://127.0.0.1:2"), a);
  assert.equal(addressFor(own, a), "http://127.0.0.1:1");
  // Nothing written, no run: the bare address to complete.
  assert.equal(addressFor(emptyAddressMemory, null), bareAddress);
});

test("a kept address memory is taken only as far as it is valid, the earlier page's form included", () => {
  const a = "run-aaaaaaaa";
  const cases = [
    [null, a, bareAddress],
    ["text", a, bareAddress],
    [{ typed: "no", announced: [[a, 5]] }, a, bareAddress],
    [{ typed: [[a, "http://127.0.0.1:1"], ["x"], [7, "y"]], announced: [], early: 3 }, a, "http://127.0.0.1:1"],
    // The earlier page kept one address: written for a run, announced, or written before any run.
    [{ runId: a, address: "http://127.0.0.1:40418", typed: true }, a, "http://127.0.0.1:40418"],
    [{ runId: a, address: "http://127.0.0.1:40417", typed: false }, a, "http://127.0.0.1:40417"],
    [{ runId: a, address: bareAddress, typed: false }, a, bareAddress],
    [{ runId: null, address: "http://127.0.0.1:8080", typed: true }, null, "http://127.0.0.1:8080"],
  ];
  for (const [kept, chosen, shown] of cases) {
    assert.equal(addressFor(restoredAddressMemory(kept), chosen), shown, JSON.stringify(kept));
  }
  // Runs come and go: the latest sixteen runs' addresses are kept.
  let memory = emptyAddressMemory;
  for (let i = 0; i < 20; ++i) memory = addressTyped(memory, `run-${String(i).padStart(8, "0")}`, `http://127.0.0.1:${1000 + i}`);
  assert.equal(memory.typed.length, 16);
  assert.equal(addressFor(memory, "run-00000019"), "http://127.0.0.1:1019");
  assert.equal(addressFor(memory, "run-00000000"), bareAddress);
});

test("a refused call on a session ends it only when the native side no longer holds it", () => {
  const gone = { code: "browser_binding_mismatch" };
  const failed = { code: "browser_operation_failed" };
  const late = { code: "browser_deadline_expired" };
  const changed = { code: "browser_approval_changed" };
  const opening = { code: "operation_receipt_initializing" };
  const cases = [
    // [refusal, its status check's outcome, known running before, fate]
    [gone, undefined, true, "ended"],
    [gone, undefined, false, "ended"],
    [failed, { ok: false, error: gone }, true, "ended"],
    [late, { ok: false, error: gone }, true, "ended"],
    [failed, { ok: true }, true, "open"],
    [failed, { ok: false, error: late }, true, "unknown"],
    [failed, undefined, true, "unknown"],
    // Refused before the session was asked: it runs on, if it ran.
    [changed, undefined, true, "open"],
    [opening, undefined, true, "open"],
    // A session remembered from before a reload whose status cannot be had.
    [opening, undefined, false, "unknown"],
    [failed, { ok: true }, false, "open"],
  ];
  for (const [error, check, confirmed, fate] of cases) {
    assert.equal(sessionFate(error, check, confirmed), fate, `${error.code} ${JSON.stringify(check)} ${confirmed}`);
  }
  assert.deepEqual([gone, failed, late, changed, opening].map(needsStatusCheck), [false, true, true, false, false]);
});
