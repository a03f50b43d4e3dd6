// Why the isolated browser cannot start, in the page's own words: a private
// place refused at start-up replaces «готов» and is named with who may remove
// what stands there; a refused start says which cause applies where the page
// can tell it (its own open sessions, the chosen run, the runner file's checks
// by the foundation status, the place), and every fix names this build's own
// runner, never a fixed build folder.

import assert from "node:assert/strict";
import { test } from "node:test";

import { pageModule } from "./page_modules.mjs";

const { foundationStatusText, startPreviewRefusalText, startRefusalText, startFacts } = await pageModule("browser_words.js");

const runner = "/home/ann/zarim tree/build/asan/desktop/app/zarim-browser-runner";
const quotedRunner = `'${runner}'`;
const failed = { code: "browser_operation_failed", message: "The isolated browser operation failed closed." };
const ready = {
  packagedRunnerPresent: true,
  packagedRunnerHashVerified: true,
  signedPublisherVerified: true,
  sandboxCapabilityReady: true,
};

function includesAll(text, parts, label) {
  for (const part of parts) assert.ok(text.includes(part), `${label}: «${part}» missing from ${text}`);
}

const places = [
  {
    name: "a link another user made",
    place: { path: "/tmp/zarim-1000", problem: "link", owner: "uid 1001 (bob)", ownedByUser: false, mode: "0777", kind: "link", linkTarget: "/home/bob/catch" },
    parts: ["/tmp/zarim-1000 — символическая ссылка на /home/bob/catch", "uid 1001 (bob)", "другой пользователь", "администратора", "только владелец и root", "sudo rm /tmp/zarim-1000;", "перезапустите программу"],
  },
  {
    name: "another user's folder",
    place: { path: "/tmp/zarim-1000", problem: "other_owner", owner: "uid 1001 (bob)", ownedByUser: false, mode: "0700", kind: "folder" },
    parts: ["папка другого пользователя: uid 1001 (bob) (права 0700)", "sudo rm -r /tmp/zarim-1000;"],
  },
  {
    name: "the user's own file",
    place: { path: "/tmp/zarim-1000", problem: "not_folder", owner: "uid 1000 (ann)", ownedByUser: true, mode: "0644", kind: "file" },
    parts: ["/tmp/zarim-1000 — файл (владелец — uid 1000 (ann), права 0644), а не папка", "Удалите её (rm /tmp/zarim-1000)"],
  },
  {
    name: "a FIFO",
    place: { path: "/tmp/zarim-1000", problem: "not_folder", owner: "uid 1001 (bob)", ownedByUser: false, mode: "0600", kind: "fifo" },
    parts: ["именованный канал (FIFO)", "sudo rm /tmp/zarim-1000;"],
  },
  {
    name: "the user's folder of another mode",
    place: { path: "/tmp/zarim-1000", problem: "wrong_mode", owner: "uid 1000 (ann)", ownedByUser: true, mode: "0755", kind: "folder" },
    parts: ["ваша папка, но с правами 0755 вместо 0700", "Удалите её (rm -r /tmp/zarim-1000;", "Permission denied",
            "sudo rm -r /tmp/zarim-1000)"],
  },
  {
    name: "root's folder of another mode",
    place: { path: "/tmp/zarim-0", problem: "wrong_mode", owner: "uid 0 (root)", ownedByUser: true, userIsRoot: true, mode: "0755", kind: "folder" },
    parts: ["ваша папка, но с правами 0755 вместо 0700", "Удалите её (rm -r /tmp/zarim-0)"],
  },
  {
    name: "a full /tmp",
    place: { path: "/tmp/zarim-1000", problem: "not_made", error: "ENOSPC" },
    parts: ["папку /tmp/zarim-1000 не удалось создать", "во /tmp нет свободного места", "Освободите место во /tmp"],
  },
  {
    name: "no folder of this start",
    place: { path: "/tmp/zarim-1000", problem: "folder_not_made", error: "ENOSPC" },
    parts: ["в папке /tmp/zarim-1000 не удалось создать папку этого запуска", "Освободите место во /tmp"],
  },
];

test("a refused private place takes the place of «готов», with what stands there and what to do", () => {
  for (const { name, place, parts } of places) {
    const facts = { runnerPath: runner, privatePlace: place };
    const line = foundationStatusText("ready", facts);
    assert.ok(line.startsWith("не может открыть сессию: "), `${name}: ${line}`);
    assert.ok(!line.includes("готов"), `${name}: ${line}`);
    includesAll(line, parts, name);
  }
  assert.equal(foundationStatusText("ready", { runnerPath: runner, privatePlace: null }), "готов");
});

test("root, who may remove what another user planted in /tmp, is told to remove it, never to ask root", () => {
  for (const { name, place } of places.filter((p) => p.place.ownedByUser === false)) {
    const root = foundationStatusText("ready", { runnerPath: runner, privatePlace: { ...place, userIsRoot: true } });
    assert.ok(!root.includes("sudo") && !root.includes("администратора") && !root.includes("Попросите"), `${name}: ${root}`);
    const remove = place.kind === "folder" ? "rm -r /tmp/zarim-1000" : "rm /tmp/zarim-1000";
    includesAll(root, ["другой пользователь", "ls -la /tmp/zarim-1000", `удалите её (${remove})`, "перезапустите программу"], name);
    // An ordinary user still asks the owner or root.
    const user = foundationStatusText("ready", { runnerPath: runner, privatePlace: { ...place, userIsRoot: false } });
    includesAll(user, ["Попросите его или администратора", `sudo ${remove}`], name);
  }
});

test("a start whose preview is refused says which of its parts is wrong, the ended run by its name", () => {
  const unavailable = { code: "browser_approval_unavailable", message: "The browser action cannot be approved in the current state." };
  const running = { display: "npm run dev", phase: "running" };
  const good = { origin: "http://127.0.0.1:5173", width: 1280, height: 800 };
  const cases = [
    // [what, error, context, words it must have]
    ["the run stopped", unavailable, { ...good, run: { display: "npm run dev", phase: "stopped" } }, ["фоновый запуск «npm run dev» был остановлен", "«Команды»"]],
    ["the run failed", unavailable, { ...good, run: { display: "npm run dev", phase: "failed" } }, ["«npm run dev» завершился с ошибкой"]],
    ["the run is no longer listed", unavailable, { ...good, run: null }, ["выбранного фонового запуска больше нет"]],
    ["the list still shows it running", unavailable, { ...good, run: running }, ["«npm run dev» больше не работает в этой папке", "повторите"]],
    ["a path after the port", { code: "browser_operation_failed" }, { ...good, origin: "http://127.0.0.1:5173/", run: running }, ["адрес «http://127.0.0.1:5173/» не годится", "без пути"]],
    ["localhost", { code: "browser_operation_failed" }, { ...good, origin: "http://localhost:5173", run: running }, ["«http://localhost:5173» не годится"]],
    ["no port", unavailable, { ...good, origin: "http://127.0.0.1:", run: running }, ["«http://127.0.0.1:» не годится"]],
    ["a port too large", unavailable, { ...good, origin: "http://127.0.0.1:65536", run: running }, ["не годится"]],
    ["an empty address", unavailable, { ...good, origin: "", run: running }, ["адрес пуст"]],
    ["too narrow", unavailable, { ...good, width: 639, run: running }, ["размер окна 639 × 800 вне пределов", "от 640 до 1600"]],
    ["too tall", unavailable, { ...good, height: 1201, run: running }, ["размер окна 1280 × 1201 вне пределов"]],
    ["no size", { code: "browser_arguments_invalid" }, { ...good, width: Number.NaN, run: running }, ["вне пределов"]],
  ];
  for (const [what, error, context, parts] of cases) {
    const text = startPreviewRefusalText(error, context);
    assert.ok(text.startsWith("Сессию нельзя открыть: "), `${what}: ${text}`);
    assert.ok(text.endsWith(`(${error.code})`), `${what}: ${text}`);
    includesAll(text, parts, what);
    assert.ok(!text.includes("Действие нельзя проверить"), `${what}: ${text}`);
  }
  // The edges the native side takes.
  for (const [origin, width, height] of [["http://127.0.0.1:1", 640, 480], ["http://127.0.0.1:65535", 1600, 1200]]) {
    const text = startPreviewRefusalText(unavailable, { origin, width, height, run: running });
    assert.ok(text.includes("больше не работает"), `${origin} ${width}x${height}: ${text}`);
  }
  // Other refusals keep their words.
  const gate = { code: "browser_release_gate_closed" };
  assert.ok(startPreviewRefusalText(gate, { ...good, run: running }).includes("строке состояния"));
});

test("a refused start names the cause the page can tell, each in its own words", () => {
  const place = places[0].place;
  const cases = [
    { name: "place", context: { facts: { runnerPath: runner, privatePlace: place }, sessionsOpen: 0 }, parts: ["символическая ссылка на /home/bob/catch", "sudo rm"] },
    { name: "four sessions", context: { sessionsOpen: 4, run: { display: "npm run dev", phase: "running" } }, parts: ["уже открыты четыре", "Остановите одну"] },
    { name: "run gone", context: { run: null }, parts: ["фонового запуска больше нет", "«Команды»"] },
    { name: "run failed", context: { run: { display: "npm run dev", phase: "failed" } }, parts: ["«npm run dev» завершился с ошибкой", "«Команды»"] },
    {
      name: "runner missing",
      context: { facts: { runnerPath: runner }, run: { display: "d", phase: "running" }, foundation: { ...ready, packagedRunnerPresent: false, packagedRunnerHashVerified: false } },
      parts: [`исполнителя ${quotedRunner} нет`, "scripts/run"],
    },
    {
      name: "runner not passing its check",
      context: { facts: { runnerPath: runner }, run: { display: "d", phase: "running" }, foundation: { ...ready, packagedRunnerHashVerified: false, signedPublisherVerified: false } },
      parts: ["не прошёл проверку", "принадлежит другому пользователю", `sudo chown $USER ${quotedRunner}`, `chmod go-w ${quotedRunner}`],
    },
    {
      name: "runner signature",
      context: { facts: { runnerPath: runner }, run: { display: "d", phase: "running" }, foundation: { ...ready, signedPublisherVerified: false } },
      parts: [`подпись исполнителя ${quotedRunner}`],
    },
    {
      name: "all ready",
      context: { facts: { runnerPath: runner }, run: { display: "d", phase: "running" }, foundation: ready, origin: "http://127.0.0.1:5173" },
      // No guess: every reason the log line can name, each with its cause.
      parts: [
        "zarim: a browser session did not start",
        "origin_not_served — запуск не слушает адрес http://127.0.0.1:5173",
        "runner_start_failed — исполнитель",
        "display_start_failed",
        "runner_launch_failed",
        "start_timed_out — исполнитель не успел",
        "session_limit — сессий уже столько, сколько можно",
      ],
    },
  ];
  const markers = { place: "символическая ссылка", "four sessions": "четыре", "run gone": "больше нет", "run failed": "завершился", "runner missing": "нет. ", "runner not passing its check": "не прошёл проверку", "runner signature": "подпись исполнителя", "all ready": "не слушает" };
  for (const { name, context, parts } of cases) {
    const text = startRefusalText(failed, context);
    assert.ok(text.startsWith("Сессия не открылась: "), `${name}: ${text}`);
    assert.ok(text.endsWith(" (browser_operation_failed)"), `${name}: ${text}`);
    includesAll(text, parts, name);
    for (const [other, marker] of Object.entries(markers)) {
      if (other !== name && marker !== "нет. ") assert.ok(!text.includes(marker), `${name} says ${other}'s words: ${text}`);
    }
    assert.ok(!text.includes("build/release"), `${name}: ${text}`);
    assert.ok(!text.includes("скорее всего"), `${name} guesses: ${text}`);
  }
  // Refusals of another kind keep their words.
  assert.ok(startRefusalText({ code: "browser_deadline_expired", message: "" }, { sessionsOpen: 4 }).includes("не ответил вовремя"));
  // The run ended while the native dialog was open: named by its name.
  const runGone = { code: "browser_origin_process_unavailable" };
  for (const [run, words] of [
    [{ display: "npm run dev", phase: "stopped" }, "«npm run dev» был остановлен"],
    [{ display: "npm run dev", phase: "running" }, "«npm run dev» больше не работает"],
  ]) {
    const text = startRefusalText(runGone, { run });
    assert.ok(text.startsWith("Сессия не открылась: ") && text.includes(words) && text.endsWith("(browser_origin_process_unavailable)"), text);
  }
  // Checked again after the dialog: the preview's words.
  const unavailable = { code: "browser_approval_unavailable" };
  const context = { run: { display: "npm run dev", phase: "failed" }, origin: "http://127.0.0.1:5173", width: 1280, height: 800 };
  assert.equal(startRefusalText(unavailable, context), startPreviewRefusalText(unavailable, context));
});

test("the runner fix names this build's runner, and no fixed build folder without it", () => {
  const withPath = foundationStatusText("packaged_runner_mismatch", { runnerPath: "/srv/build/zarim-browser-runner", privatePlace: null });
  includesAll(withPath, ["sudo chown $USER /srv/build/zarim-browser-runner", "chmod go-w /srv/build/zarim-browser-runner"], "with the path");
  const without = foundationStatusText("packaged_runner_mismatch");
  assert.ok(without.includes("sudo chown $USER") && !without.includes("build/release"), without);
});

test("the start's facts are read from the object the shell defines", () => {
  assert.equal(startFacts(), null);
  globalThis.__ZARIM_START_FACTS__ = Object.freeze({ runnerPath: runner, privatePlace: null });
  try {
    assert.equal(startFacts().runnerPath, runner);
  } finally {
    delete globalThis.__ZARIM_START_FACTS__;
  }
});
