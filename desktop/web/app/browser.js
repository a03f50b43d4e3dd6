// The isolated browser of the open workspace: whether it can be offered on
// this machine, a session on a local site that a managed run of the workspace
// serves, its page snapshot, clicks and fills on the snapshot's elements, a
// screenshot, and stopping it. Every action that changes something is first
// shown as the native side's exact preview; only its digest is then sent for
// execution, and the native side asks the user once more in its own dialog.

import { h } from "./dom.js";
import { call, describeError } from "./native.js";
import { forgetItem, rememberItem, rememberedItems } from "./page_memory.js";

// What the foundation status says, and what to do about it; a problem of the
// runner file the native side names (`packagedRunnerProblem`) says more.
const statusLabels = {
  ready: "готов",
  browser_runtime_unavailable: "нет WebKitGTK. Установите пакет WebKitGTK (scripts/install-deps) и перезапустите программу.",
  packaged_runner_unbound: "сборка без отпечатка исполнителя. Соберите программу командой scripts/run.",
  packaged_runner_missing: "исполнитель (zarim-browser-runner) не найден рядом с программой. Соберите программу заново командой scripts/run.",
  packaged_runner_mismatch: "исполнитель не прошёл проверку. Соберите программу заново командой scripts/run.",
  packaged_runner_signature_invalid: "подпись исполнителя не подтверждена. Соберите программу заново командой scripts/run.",
  release_gate_closed:
    "песочница недоступна: zarim-sandbox-exec рядом с программой должен принадлежать root и быть недоступен для записи группе и остальным (см. README).",
};

function account(name, uid) {
  return typeof name === "string" ? `${name} (uid ${uid})` : `uid ${uid}`;
}

// The runner file's fault, as the native side found it: what is wrong and
// what to do.
const runnerFileWords = {
  runner_missing: (p) => `Файла исполнителя ${p.runnerPath} нет. Соберите программу заново командой scripts/run.`,
  runner_unreadable: (p) => `Файл исполнителя ${p.runnerPath} не читается. Проверьте права на него и на его папку.`,
  runner_not_regular_file: (p) =>
    `${p.runnerPath} — не обычный файл (ссылка или папка); исполнитель запускается только из обычного файла. Соберите программу заново командой scripts/run.`,
  runner_foreign_owner: (p) =>
    `Файл исполнителя ${p.runnerPath} принадлежит пользователю ${account(p.runnerOwner, p.runnerOwnerUid)}, а программа запущена пользователем ${account(p.user, p.userUid)}. ` +
    "Исполнитель запускается, только если его файл принадлежит тому, кто запускает программу. " +
    `Соберите программу под своим пользователем (scripts/run в своей копии исходников) или попросите владельца передать файл вам: sudo chown ${p.user ?? p.userUid} ${p.runnerPath}.`,
  runner_not_executable: (p) => `Файл исполнителя ${p.runnerPath} не исполняемый. Верните право на выполнение: chmod u+x ${p.runnerPath}.`,
  runner_writable_by_others: (p) =>
    `В файл исполнителя ${p.runnerPath} могут писать группа или другие пользователи. Уберите это право: chmod go-w ${p.runnerPath}.`,
  runner_bad_size: (p) => `Файл исполнителя ${p.runnerPath} пуст или больше 128 МиБ. Соберите программу заново командой scripts/run.`,
  runner_replaced: (p) => `Файл исполнителя ${p.runnerPath} подменили во время проверки. Повторите; если снова так, соберите программу заново.`,
  runner_not_packaged: (p) =>
    `Файл исполнителя ${p.runnerPath} не тот, что собран с этой программой (изменён или от другой сборки). Соберите программу заново командой scripts/run.`,
  runner_signature_invalid: (p) =>
    `Подпись исполнителя (${p.runnerPath}.sig) не подтверждена. Соберите программу заново командой scripts/run.`,
};

// Why a session did not start (the `reason` of a refused start's details).
const startWords = {
  workspace_closed: "Папка закрыта. Откройте её снова.",
  run_not_running: "Выбранный фоновый запуск уже не работает. Запустите его снова на вкладке «Команды».",
  session_limit: "Уже открыты четыре сессии браузера. Остановите одну из них.",
  runner_not_recorded: "Программа не нашла исполнитель при запуске. Перезапустите её.",
  build_unbound: "Сборка без отпечатка исполнителя. Соберите программу командой scripts/run.",
  origin_not_served:
    "Выбранный фоновый запуск не слушает этот адрес. Укажите порт, который открыл сервер этого запуска (он виден в его выводе).",
  signing_key_missing: "В сборке нет ключа для проверки подписи исполнителя. Соберите программу заново командой scripts/run.",
  launcher_unavailable:
    "Песочница недоступна: zarim-sandbox-exec рядом с программой должен принадлежать root и быть недоступен для записи группе и остальным (см. README).",
  runner_launch_failed: "Исполнитель не запустился в песочнице. Повторите; если снова так, запустите программу из терминала и посмотрите её вывод.",
  runner_handshake_failed: "Исполнитель запустился, но не ответил как положено. Повторите; если снова так, соберите программу заново.",
  start_timed_out: "Исполнитель не успел подготовить страницу. Повторите.",
};

// Refusals that come with no named cause, by their code.
const codeWords = {
  browser_origin_process_unavailable: "Выбранный фоновый запуск уже не работает. Запустите его снова на вкладке «Команды».",
  browser_release_gate_closed: "Изолированный браузер на этом компьютере не готов: причина и что делать — в строке состояния выше.",
  browser_binding_mismatch:
    "Сессия больше не относится к открытой папке (папку закрыли или фоновый запуск перезапустили). Откройте сессию заново.",
  browser_deadline_expired: "Исполнитель не ответил вовремя. Повторите.",
  browser_approval_unavailable:
    "Действие нельзя проверить: адрес должен быть вида http://127.0.0.1:порт, размеры окна — в допустимых пределах, фоновый запуск — работающим.",
  browser_approval_changed: "Действие изменилось после показа. Покажите его снова.",
};

function runnerProblemText(problem) {
  const words = runnerFileWords[problem?.reason];
  return words ? words(problem) : null;
}

// A refused browser call: the cause the native side named, else the words
// for its code, else the usual ones.
function browserErrorText(error) {
  const reason = error?.details?.reason;
  const named = runnerProblemText(error?.details) ?? startWords[reason] ?? null;
  if (named !== null) return `${named} (${error.code}, ${reason})`;
  const byCode = codeWords[error?.code];
  return byCode === undefined ? describeError(error) : `${byCode} (${error.code})`;
}

const actionLabels = {
  browser_start: "Открыть сессию",
  browser_click: "Нажать",
  browser_fill: "Ввести текст",
  browser_stop: "Остановить сессию",
};

function addStyleSheet() {
  if (document.querySelector('link[href="/app/browser.css"]')) return;
  document.head.append(h("link", { rel: "stylesheet", href: "/app/browser.css" }));
}

function randomHex(bytes) {
  return Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The identifiers an attested call carries. Here the page itself asks, so it
// makes them up; the attestation still binds the reply to them.
function callIdentity() {
  return { serverChallenge: randomHex(32), requestId: `page-${randomHex(8)}`, callId: `call-${randomHex(4)}` };
}

function definition(term, value) {
  return [h("dt", { text: term }), h("dd", { text: value })];
}

// A node as the native side projects it: its role, its accessible name and
// its text (a link's words are its text; its name is often empty).
function nodeLabel(node) {
  const oneLine = (text) => String(text ?? "").replace(/\s+/g, " ").trim();
  const name = oneLine(node.name);
  const text = oneLine(node.text);
  let label = name === "" ? node.role : `${node.role}: ${name}`;
  if (text !== "" && text !== name) label += ` «${text.length > 160 ? `${text.slice(0, 160)}…` : text}»`;
  return label;
}

// Whether a node can take text. The snapshot gives a node's role, which is
// its tag when the element has no role attribute: every input it lists, every
// textarea and every select then takes text (password and file inputs are
// never listed). An explicit text-entry role says nothing about the element
// under it; an input carrying one is still filled, and the runner refuses a
// fill of any other element before anything runs in the page.
const fillableRoles = new Set(["input", "textarea", "select", "textbox", "searchbox", "combobox", "spinbutton"]);

function isFillable(node) {
  return fillableRoles.has(node.role);
}

// `runs` lists the workspace's background runs ({ list(), onChange(listener) }):
// a session is started on the site one of them serves.
export function createBrowser({ runs } = {}) {
  addStyleSheet();
  const foundation = h("p", { className: "note browser-foundation" });
  const origin = h("input", { type: "text", className: "search-input browser-origin", value: "http://127.0.0.1:" });
  const runId = h("select", { className: "browser-run", attrs: { "aria-label": "Фоновый запуск" } });
  const noRuns = h("p", { className: "note browser-no-runs", text: "Нет фоновых запусков: начните его на вкладке «Команды»" });
  const width = h("input", { type: "number", className: "browser-size", value: "1280", min: "640", max: "1600" });
  const height = h("input", { type: "number", className: "browser-size", value: "800", min: "480", max: "1200" });
  const start = h("button", { type: "submit", className: "button browser-start", text: "Открыть…" });
  const sessionLine = h("p", { className: "note browser-session" });
  const sessionActions = h(
    "div",
    { className: "browser-actions", hidden: true },
    h("button", { type: "button", className: "button browser-status", text: "Состояние", onclick: () => readOnly("browser_status") }),
    h("button", { type: "button", className: "button browser-snapshot", text: "Снимок страницы", onclick: () => readOnly("browser_snapshot") }),
    h("button", { type: "button", className: "button browser-screenshot", text: "Снимок экрана", onclick: () => readOnly("browser_screenshot") }),
    h("button", { type: "button", className: "button browser-stop", text: "Остановить…", onclick: () => propose("browser_stop", { session_id: sessionId }) }),
  );
  const notice = h("p", { className: "note" });
  const pending = h("div", { className: "browser-pending" });
  const page = h("div", { className: "browser-page" });
  let workspace = null;
  let generation = 0;
  let sessionId = null;

  function showError(prefix, error) {
    notice.textContent = `${prefix}: ${browserErrorText(error)}`;
    notice.className = "note note-error";
  }

  // The running background runs; a choice is kept while its run is listed.
  // Rebuilt only when the list changes: runs report every second.
  let shownRuns = null;
  function renderRuns() {
    const running = (runs?.list() ?? []).filter((run) => run.phase === "running");
    const key = running.map((run) => run.runId).join(" ");
    if (key === shownRuns) return;
    shownRuns = key;
    const chosen = runId.value;
    runId.replaceChildren(...running.map((run) => h("option", { value: run.runId, text: `${run.display} · ${run.runId}` })));
    if (running.some((run) => run.runId === chosen)) runId.value = chosen;
    // Without a run there is nothing to choose: the hint takes the list's
    // place, on as many lines as it needs.
    runId.hidden = running.length === 0;
    noRuns.hidden = running.length > 0;
    start.disabled = running.length === 0;
  }
  runs?.onChange(renderRuns);

  function setSession(id) {
    if (workspace && sessionId !== null && sessionId !== id) forgetItem(workspace.id, "browserSessions", sessionId);
    if (workspace && id !== null) rememberItem(workspace.id, "browserSessions", id);
    sessionId = id;
    sessionActions.hidden = id === null;
    sessionLine.textContent = id === null ? "" : `Сессия ${id}`;
    if (id === null) page.replaceChildren();
  }

  async function loadFoundation() {
    try {
      const s = await call("get_browser_runner_foundation_status");
      const fileStatus = /^packaged_runner_(missing|mismatch|signature_invalid)$/.test(s.statusCode);
      const problem = fileStatus ? runnerProblemText(s.packagedRunnerProblem) : null;
      const label = problem ?? statusLabels[s.statusCode] ?? s.statusCode;
      const runtime = s.browserRuntimeAvailable ? `WebKitGTK ${s.browserRuntimeVersion}` : "WebKitGTK не найден";
      foundation.textContent = `Изолированный браузер: ${label} · ${runtime}`;
      foundation.className = s.runnerExecutionAvailable ? "note browser-foundation" : "note note-error browser-foundation";
    } catch (error) {
      foundation.textContent = `Состояние браузера неизвестно: ${describeError(error)}`;
      foundation.className = "note note-error browser-foundation";
    }
  }

  async function execute(toolName, args, extra) {
    const mine = generation;
    const reply = await call("execute_browser_tool", {
      workspaceId: workspace.id,
      ...callIdentity(),
      toolName,
      arguments: args,
      ...extra,
    });
    if (mine !== generation) return null;
    return { output: JSON.parse(reply.output), png: reply.browserScreenshotPng ?? null };
  }

  function showResult(toolName, result) {
    const { output, png } = result;
    if (output.kind === "operation_failed") {
      const declined = output.code === "BROWSER_ACTION_DECLINED";
      notice.textContent = declined ? "Действие отклонено." : `Браузер не выполнил действие (${output.code}).`;
      notice.className = declined ? "note" : "note note-error";
      return;
    }
    notice.textContent = "";
    notice.className = "note";
    if (output.kind === "started") setSession(output.status.sessionId);
    if (output.kind === "stopped") setSession(null);
    if (output.kind === "status") {
      const st = output.status;
      notice.textContent = `${st.origin} · ${st.phase} · переходов ${st.navigationGeneration} · действий ${st.actionSequence}`;
    }
    if (output.kind === "interaction") {
      notice.textContent = `Готово. Сделайте новый снимок страницы, чтобы продолжить.`;
      page.replaceChildren();
    }
    if (output.kind === "snapshot") showSnapshot(output.snapshot);
    if (output.kind === "screenshot_metadata" && png) {
      const url = URL.createObjectURL(new Blob([new Uint8Array(png)], { type: "image/png" }));
      const img = h("img", { className: "browser-screenshot-image", src: url, alt: "Снимок экрана страницы" });
      img.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
      page.replaceChildren(img);
    }
  }

  function showSnapshot(snapshot) {
    const rows = snapshot.nodes.map((node) => {
      const label = h("span", { className: "browser-node-label", text: nodeLabel(node) });
      const row = h("li", { className: node.enabled ? "browser-node" : "browser-node browser-node-disabled" }, label);
      row.style.paddingLeft = `${Math.min(node.depth, 12) * 12}px`;
      if (node.nodeId && node.enabled) {
        const target = { session_id: sessionId, snapshot_id: snapshot.snapshotId, node_id: node.nodeId };
        const shown = nodeLabel(node);
        row.append(h("button", { type: "button", className: "button browser-click", text: "Нажать…", title: shown, onclick: () => propose("browser_click", target, shown) }));
        if (isFillable(node)) {
          const value = h("input", { type: "text", className: "search-input browser-fill-value" });
          row.append(
            value,
            h("button", { type: "button", className: "button browser-fill", text: "Ввести…", onclick: () => propose("browser_fill", { ...target, value: value.value }, shown) }),
          );
        }
      }
      return row;
    });
    page.replaceChildren(
      h("p", { className: "note", text: `${snapshot.title} — ${snapshot.path}${snapshot.truncated ? " (не полностью)" : ""}` }),
      h("ul", { className: "browser-nodes" }, ...rows),
    );
  }

  async function readOnly(toolName) {
    if (!workspace || !sessionId) return;
    try {
      const result = await execute(toolName, { session_id: sessionId });
      if (result) showResult(toolName, result);
    } catch (error) {
      showError("Браузер не ответил", error);
      if (error?.code === "browser_binding_mismatch") setSession(null);
    }
  }

  // A mutation: the native preview first, then allow or decline.
  // `shown` is the node's label from the snapshot, beside the native one.
  async function propose(toolName, args, shown = null) {
    if (!workspace) return;
    const mine = generation;
    pending.replaceChildren();
    notice.textContent = "";
    notice.className = "note";
    let preview;
    try {
      preview = await call("inspect_browser_tool", { workspaceId: workspace.id, toolName, arguments: args });
    } catch (error) {
      if (mine === generation) showError("Действие нельзя показать", error);
      return;
    }
    if (mine !== generation) return;
    const details = h(
      "dl",
      { className: "command-preview browser-preview" },
      ...definition("Действие", actionLabels[toolName] ?? toolName),
      ...definition("Сайт", preview.origin),
      ...definition("Сессия", preview.sessionId ?? "новая"),
      ...(preview.nodeLabel === null ? [] : definition("Элемент", preview.nodeLabel)),
      ...(shown === null || shown === preview.nodeLabel ? [] : definition("На странице", shown)),
      ...(preview.valuePreview === null
        ? []
        : definition("Текст", `${preview.valuePreview}${preview.valueTruncated ? "…" : ""} (${preview.valueChars} симв.)`)),
      ...definition("SHA-256 действия", preview.actionSha256),
      ...definition("Граница", preview.executionBoundary),
    );
    const settle = async (extra) => {
      pending.replaceChildren();
      try {
        const result = await execute(toolName, args, extra);
        if (result) showResult(toolName, result);
      } catch (error) {
        if (mine === generation) showError("Действие не выполнено", error);
      }
    };
    pending.replaceChildren(
      details,
      h(
        "div",
        { className: "browser-decision" },
        h("button", { type: "button", className: "button button-primary browser-allow", text: "Выполнить", onclick: () => settle({ expectedActionSha256: preview.actionSha256 }) }),
        h("button", { type: "button", className: "button browser-decline", text: "Отклонить", onclick: () => settle({ userDeclined: true }) }),
      ),
    );
  }

  // A session an earlier load of the page opened and the native side still
  // runs is shown again (with its stop button); one it no longer knows is
  // forgotten.
  async function restore(target) {
    const mine = generation;
    for (const id of rememberedItems(target.id, "browserSessions")) {
      let result = null;
      try {
        result = await execute("browser_status", { session_id: id });
      } catch {
        // Gone with its run, or never started.
      }
      if (mine !== generation) return;
      if (result?.output?.kind === "status" && sessionId === null) {
        sessionId = id;
        sessionActions.hidden = false;
        sessionLine.textContent = `Сессия ${id} (открыта до перезагрузки страницы)`;
        showResult("browser_status", result);
      } else {
        forgetItem(target.id, "browserSessions", id);
      }
    }
  }

  function startSession(event) {
    event.preventDefault();
    if (runId.value === "") return;
    propose("browser_start", {
      origin: origin.value.trim(),
      managed_run_id: runId.value,
      viewport_width: Number.parseInt(width.value, 10),
      viewport_height: Number.parseInt(height.value, 10),
    });
  }

  const node = h(
    "section",
    { className: "panel browser" },
    h("h2", { text: "Браузер" }),
    foundation,
    h("form", { className: "command-form browser-form", onsubmit: startSession }, origin, runId, noRuns,
      h("label", { className: "field" }, "Ширина", width), h("label", { className: "field" }, "Высота", height), start),
    sessionLine,
    sessionActions,
    notice,
    pending,
    page,
  );

  return {
    node,
    reset(nextWorkspace) {
      workspace = null;
      setSession(null);
      workspace = nextWorkspace;
      generation += 1;
      renderRuns();
      pending.replaceChildren();
      notice.textContent = "";
      if (workspace) {
        loadFoundation();
        restore(workspace);
      }
    },
  };
}
