// The «Браузер» panel as a user meets it: a refused action on a running
// session says what to do (a new snapshot) instead of a bare code, and the
// site's address belongs to the background run chosen beside it.

import assert from "node:assert/strict";
import { test } from "node:test";

import { pageModule } from "./page_modules.mjs";

const { operationFailedText, pageLoadPatienceMs, sessionRefusalText, refusalStalesSnapshot, browserErrorText } =
  await pageModule("browser_words.js");
const { addressForRun, announcedAddress, bareAddress } = await pageModule("browser_address.js");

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

test("the address follows the chosen run, and stays with it across a reload", () => {
  const a = "run-aaaaaaaa";
  const b = "run-bbbbbbbb";
  const bare = { runId: null, address: bareAddress, typed: false };
  // The first run offered, before and after its output names the address.
  const first = addressForRun(bare, a, null);
  assert.deepEqual(first, { runId: a, address: bareAddress, typed: false });
  const filled = addressForRun(first, a, "http://127.0.0.1:40417");
  assert.deepEqual(filled, { runId: a, address: "http://127.0.0.1:40417", typed: false });
  // Kept from before a reload: the same run keeps it, whatever its output says.
  assert.equal(addressForRun(filled, a, "http://127.0.0.1:40417"), filled);
  const typed = { runId: a, address: "http://127.0.0.1:40418", typed: true };
  assert.equal(addressForRun(typed, a, "http://127.0.0.1:40417"), typed);
  // The chooser moves to another run (the first ended): the address is
  // that run's, or none until it names one; never the ended run's port.
  assert.deepEqual(addressForRun(filled, b, "http://127.0.0.1:5173"), { runId: b, address: "http://127.0.0.1:5173", typed: false });
  assert.deepEqual(addressForRun(typed, b, null), { runId: b, address: bareAddress, typed: false });
  // No run left to choose: nothing changes.
  assert.equal(addressForRun(filled, null, null), filled);
  // Written before any run was there: kept for the first one offered.
  const early = { runId: null, address: "http://127.0.0.1:8080", typed: true };
  assert.deepEqual(addressForRun(early, a, "http://127.0.0.1:40417"), { runId: a, address: "http://127.0.0.1:8080", typed: true });
});
