// The «Браузер» panel's words: every status the foundation status can report
// and every code a browser tool can refuse with is worded in Russian, says
// what is wrong and what to do, and never falls back to the native side's
// English message (the replies carry codes and fixed messages only).

import assert from "node:assert/strict";
import { test } from "node:test";

import { nativeSource, pageModule } from "./page_modules.mjs";

const { foundationStatusText, browserErrorText, endsSession, sessionEndedText } = await pageModule("browser_words.js");

const cyrillic = /[А-Яа-яЁё]/;

// The codes as the native side writes them, read from its sources so that a
// new one without words fails here.
function codesIn(file, pattern) {
  return [...new Set([...nativeSource(file).matchAll(pattern)].map((m) => m[1]))];
}
const statusSource = nativeSource("src/browser_tools/foundation_status.cpp");
const decision = statusSource.slice(statusSource.indexOf("runner_foundation_status_code("));
const statusCodes = [...decision.slice(0, decision.indexOf("\n}\n")).matchAll(/return "([a-z_]+)";/g)].map((m) => m[1]);
const refusalCodes = [
  ...codesIn("src/browser_tools/browser_tool_errors.cpp", /"((?:remote_)?browser_[a-z_]+)"/g),
  ...codesIn("src/browser/browser_session_registry.cpp", /"(browser_[a-z_]+)"/g),
];

test("the native sources were read", () => {
  assert.equal(statusCodes.length, 7, statusCodes.join(" "));
  assert.ok(refusalCodes.includes("browser_operation_failed") && refusalCodes.length >= 14, refusalCodes.join(" "));
});

test("every foundation status is worded in Russian", () => {
  for (const code of statusCodes) {
    const text = foundationStatusText(code);
    assert.match(text, cyrillic, code);
    assert.ok(!text.includes(code), `${code}: ${text}`);
  }
  assert.equal(foundationStatusText("ready"), "готов");
});

test("every status that is not ready says what to do", () => {
  const remedies = {
    browser_runtime_unavailable: ["WebKitGTK", "scripts/install-deps"],
    packaged_runner_unbound: ["scripts/run"],
    packaged_runner_missing: ["не найден", "scripts/run"],
    packaged_runner_mismatch: [
      "содержимое изменилось",
      "принадлежит другому пользователю",
      "могут писать группа или другие",
      "под своим пользователем",
      "sudo chown $USER",
      "chmod go-w",
      "в выводе программы в терминале",
    ],
    packaged_runner_signature_invalid: ["подпись", "scripts/run"],
    release_gate_closed: ["zarim-sandbox-exec", "root"],
  };
  for (const code of statusCodes.filter((c) => c !== "ready")) {
    const text = foundationStatusText(code);
    assert.ok(remedies[code], `no remedy listed for ${code}`);
    for (const part of remedies[code]) assert.ok(text.includes(part), `${code}: «${part}» missing from ${text}`);
  }
});

test("every refusal of a browser tool is worded in Russian with its code", () => {
  for (const code of refusalCodes) {
    const text = browserErrorText({ code, message: "The isolated browser operation failed closed." });
    assert.match(text, cyrillic, code);
    assert.ok(text.endsWith(` (${code})`), text);
    assert.ok(!text.includes("failed closed"), `${code} shows the native message: ${text}`);
  }
});

test("a failed start names its possible causes and where the exact one is", () => {
  const text = browserErrorText({ code: "browser_operation_failed", message: "The isolated browser operation failed closed." });
  for (const part of ["четыре", "фоновый запуск", "строку состояния", "в выводе программы в терминале"]) {
    assert.ok(text.includes(part), `«${part}» missing from ${text}`);
  }
});

test("other codes keep the page's usual words", () => {
  assert.equal(
    browserErrorText({ code: "workspace_not_open", message: "The workspace is not open in this application session." }),
    "Папка уже закрыта. Откройте её снова. (workspace_not_open)",
  );
});

test("a refused call on a session says the session ended and which log line says why", () => {
  const id = "browser-session-0123456789abcdef0123456789abcdef";
  const message = "The isolated browser operation failed closed.";
  for (const code of ["browser_operation_failed", "browser_deadline_expired", "browser_binding_mismatch"]) {
    assert.ok(endsSession({ code, message }), code);
    const text = sessionEndedText(id, { code, message });
    assert.match(text, /Сесси[ия]/, text);
    assert.ok(text.includes(`zarim: browser session ${id} ended`), `${code}: ${text}`);
    assert.ok(text.endsWith(` (${code})`), text);
    // Not the words of a refused start, whose causes do not apply.
    assert.ok(!text.includes("четыре") && !text.includes("строке состояния"), `${code}: ${text}`);
  }
  for (const code of ["browser_approval_changed", "browser_arguments_invalid", "workspace_not_open"]) {
    assert.ok(!endsSession({ code, message: "" }), code);
  }
});

test("a session whose background run has ended names the run and how it ended", () => {
  const id = "browser-session-0123456789abcdef0123456789abcdef";
  const timedOut = sessionEndedText(id, null, { display: "npm run dev", phase: "timed_out" });
  for (const part of ["«npm run dev»", "30 минут", "«Команды»"]) assert.ok(timedOut.includes(part), timedOut);
  const failed = sessionEndedText(id, { code: "browser_operation_failed" }, { display: "npm start", phase: "failed" });
  assert.ok(failed.includes("«npm start»") && failed.includes("с ошибкой"), failed);
  assert.ok(failed.endsWith(" (browser_operation_failed)"), failed);
});
