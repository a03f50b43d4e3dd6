// The isolated browser of the open workspace: whether it can be offered on
// this machine, a session on a local site that a managed run of the workspace
// serves, its page snapshot, clicks and fills on the snapshot's elements, a
// screenshot, and stopping it. Every action that changes something is first
// shown as the native side's exact preview; only its digest is then sent for
// execution, and the native side asks the user once more in its own dialog.

import { h } from "./dom.js";
import {
  browserErrorText,
  endsSession,
  foundationStatusText,
  operationFailedText,
  refusalStalesSnapshot,
  sessionEndedText,
  sessionRefusalText,
  startFacts,
  startRefusalText,
} from "./browser_words.js";
import { addressForRun, announcedAddress, bareAddress } from "./browser_address.js";
import { call, describeError } from "./native.js";
import { forgetItem, rememberItem, rememberedItems, rememberValue, rememberedValue } from "./page_memory.js";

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
  const origin = h("input", { type: "text", className: "search-input browser-origin", value: bareAddress });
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
  // The background run that serves the session's site, from its status.
  let sessionRun = null;
  // Sessions this page started and has not seen end, shown or not: the
  // native side opens at most four.
  const openSessions = new Set();
  // Since when the shown session's page has been refused as not ready, with
  // nothing between that found it ready; null while it is not. A refusal a
  // minute after the last one starts again: the page may have loaded and
  // left meanwhile.
  let notReadySince = null;
  let notReadyLast = 0;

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
  runs?.onChange(() => {
    renderRuns();
    followRun();
    const ended = endedRun();
    if (sessionId !== null && ended) sessionOver(null, ended);
  });

  // The address belongs to the run chosen beside it: it follows the choice,
  // fills in once the run's output names its address, and is kept with the
  // workspace across a reload. What the user wrote for a run stays.
  let address = { runId: null, address: bareAddress, typed: false };
  // The address each run announced, kept once seen: its first lines may
  // later be cut from the output shown.
  const announced = new Map();
  function announcedFor(id) {
    if (!announced.has(id)) {
      const found = announcedAddress((runs?.list() ?? []).find((run) => run.runId === id)?.output);
      if (found === null) return null;
      announced.set(id, found);
    }
    return announced.get(id);
  }
  function keepAddress(next) {
    address = next;
    if (workspace) rememberValue(workspace.id, "browserAddress", next);
  }
  function showAddress(next) {
    if (next === address) return;
    keepAddress(next);
    origin.value = next.address;
  }
  function followRun() {
    const chosen = runId.value === "" ? null : runId.value;
    showAddress(addressForRun(address, chosen, chosen === null ? null : announcedFor(chosen)));
  }
  runId.addEventListener("change", followRun);
  origin.addEventListener("input", () => {
    keepAddress({ runId: runId.value === "" ? address.runId : runId.value, address: origin.value, typed: true });
  });
  function restoreAddress(target) {
    const kept = rememberedValue(target.id, "browserAddress");
    const valid = kept && typeof kept.address === "string" && (kept.runId === null || typeof kept.runId === "string");
    address = valid ? { runId: kept.runId, address: kept.address, typed: kept.typed === true } : { runId: null, address: bareAddress, typed: false };
    origin.value = address.address;
    announced.clear();
    followRun();
  }

  // The session's background run, when the runs list shows that it has
  // stopped running.
  function endedRun() {
    if (sessionRun === null) return null;
    const run = (runs?.list() ?? []).find((r) => r.runId === sessionRun);
    return run && run.phase !== "running" ? { display: run.display, phase: run.phase } : null;
  }

  // The session is over: why, in the page's words, and no session shown.
  function sessionOver(error, run = endedRun()) {
    const id = sessionId;
    openSessions.delete(id);
    setSession(null);
    pending.replaceChildren();
    notice.textContent = sessionEndedText(id, error, run);
    notice.className = "note note-error";
  }

  // A refused call on the session `id`. Some refusals come before the
  // session is asked (a stale snapshot, say) and leave it running; the native
  // side removes a session whose own answer was a refusal. One status call
  // tells which, so that the page never says a live session has ended.
  async function refusedOnSession(prefix, toolName, error, id) {
    const mine = generation;
    let over = error?.code === "browser_binding_mismatch";
    if (!over && endsSession(error)) {
      try {
        await execute("browser_status", { session_id: id });
      } catch (again) {
        over = again?.code === "browser_binding_mismatch";
      }
    }
    if (mine !== generation || sessionId !== id) return;
    if (over) sessionOver(error);
    else showSessionRefusal(prefix, toolName, error);
  }

  // A refusal that leaves the session running, with what to do next.
  function showSessionRefusal(prefix, toolName, error) {
    notice.textContent = `${prefix}: ${sessionRefusalText(toolName, error)}`;
    notice.className = "note note-error";
    if (refusalStalesSnapshot(toolName, error)) markSnapshotStale();
  }

  // The snapshot shown can no longer be acted on: the runner holds none, or
  // another. It stays for reading, its buttons off, until a new one.
  function markSnapshotStale() {
    if (!page.querySelector(".browser-nodes") || page.classList.contains("browser-page-stale")) return;
    page.classList.add("browser-page-stale");
    for (const control of page.querySelectorAll("button, input")) control.disabled = true;
    page.prepend(
      h("p", {
        className: "note note-error browser-stale",
        text: "Снимок устарел: страница изменилась после него. Сделайте новый снимок страницы, чтобы продолжить.",
      }),
    );
  }

  function setSession(id) {
    if (workspace && sessionId !== null && sessionId !== id) forgetItem(workspace.id, "browserSessions", sessionId);
    if (workspace && id !== null) rememberItem(workspace.id, "browserSessions", id);
    if (id !== sessionId) notReadySince = null;
    sessionId = id;
    sessionActions.hidden = id === null;
    sessionLine.textContent = id === null ? "" : `Сессия ${id}`;
    if (id === null) {
      showPage();
      sessionRun = null;
    }
  }

  // The status as shown; null when it could not be asked.
  async function loadFoundation() {
    try {
      const s = await call("get_browser_runner_foundation_status");
      const facts = startFacts();
      const label = foundationStatusText(s.statusCode, facts);
      const runtime = s.browserRuntimeAvailable ? `WebKitGTK ${s.browserRuntimeVersion}` : "WebKitGTK не найден";
      foundation.textContent = `Изолированный браузер: ${label} · ${runtime}`;
      const ready = s.runnerExecutionAvailable && !facts?.privatePlace;
      foundation.className = ready ? "note browser-foundation" : "note note-error browser-foundation";
      return s;
    } catch (error) {
      foundation.textContent = `Состояние браузера неизвестно: ${describeError(error)}`;
      foundation.className = "note note-error browser-foundation";
      return null;
    }
  }

  // A refused start, with the cause the page can tell: the reply names none.
  async function startRefused(error, args) {
    const mine = generation;
    const listed = (runs?.list() ?? []).find((run) => run.runId === args.managed_run_id);
    const status = await loadFoundation();
    if (mine !== generation) return;
    notice.textContent = `Действие не выполнено: ${startRefusalText(error, {
      facts: startFacts(),
      sessionsOpen: openSessions.size,
      run: listed ? { display: listed.display, phase: listed.phase } : null,
      foundation: status,
      origin: args.origin,
    })}`;
    notice.className = "note note-error";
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
    const pageRead = toolName === "browser_snapshot" || toolName === "browser_screenshot";
    if (output.kind === "operation_failed") {
      const declined = output.code === "BROWSER_ACTION_DECLINED";
      let notReady = null;
      if (pageRead && output.code === "BROWSER_INVALID_TRANSITION") {
        const now = Date.now();
        if (notReadySince === null || now - notReadyLast > 60_000) notReadySince = now;
        notReadyLast = now;
        notReady = { sessionId, ms: now - notReadySince };
      }
      notice.textContent = declined ? "Действие отклонено." : operationFailedText(toolName, output.code, notReady);
      notice.className = declined ? "note" : "note note-error";
      // The native side drops its snapshot with such a result.
      if (!declined) markSnapshotStale();
      return;
    }
    notice.textContent = "";
    notice.className = "note";
    if (pageRead || output.kind === "interaction") notReadySince = null;
    if (output.kind === "started") {
      openSessions.add(output.status.sessionId);
      setSession(output.status.sessionId);
    }
    if (output.kind === "started" || output.kind === "status") sessionRun = output.status.managedRunId;
    if (output.kind === "stopped") {
      openSessions.delete(sessionId);
      setSession(null);
    }
    if (output.kind === "status") {
      const st = output.status;
      notice.textContent = `${st.origin} · ${st.phase} · переходов ${st.navigationGeneration} · действий ${st.actionSequence}`;
    }
    if (output.kind === "interaction") {
      notice.textContent = `Готово. Сделайте новый снимок страницы, чтобы продолжить.`;
      showPage();
    }
    if (output.kind === "snapshot") showSnapshot(output.snapshot);
    if (output.kind === "screenshot_metadata" && png) {
      const url = URL.createObjectURL(new Blob([new Uint8Array(png)], { type: "image/png" }));
      const img = h("img", { className: "browser-screenshot-image", src: url, alt: "Снимок экрана страницы" });
      img.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
      showPage(img);
    }
  }

  function showPage(...children) {
    page.classList.remove("browser-page-stale");
    page.replaceChildren(...children);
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
    showPage(
      h("p", { className: "note", text: `${snapshot.title} — ${snapshot.path}${snapshot.truncated ? " (не полностью)" : ""}` }),
      h("ul", { className: "browser-nodes" }, ...rows),
    );
  }

  async function readOnly(toolName) {
    if (!workspace || !sessionId) return;
    const id = sessionId;
    try {
      const result = await execute(toolName, { session_id: id });
      if (result) showResult(toolName, result);
    } catch (error) {
      await refusedOnSession("Браузер не ответил", toolName, error, id);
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
      if (mine === generation && toolName !== "browser_start" && args.session_id === sessionId) {
        await refusedOnSession("Действие нельзя показать", toolName, error, sessionId);
        return;
      }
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
        if (mine !== generation) return;
        // A refused start is no session.
        if (toolName === "browser_start") {
          await startRefused(error, args);
        } else if (args.session_id === sessionId) {
          await refusedOnSession("Действие не выполнено", toolName, error, sessionId);
        } else {
          showError("Действие не выполнено", error);
        }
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
      let refused = null;
      try {
        result = await execute("browser_status", { session_id: id });
      } catch (error) {
        // Ended while the page was away (its runner, its display or its run
        // went), or never started.
        refused = error;
      }
      if (mine !== generation) return;
      if (result?.output?.kind === "status" && sessionId === null) {
        openSessions.add(id);
        sessionId = id;
        sessionActions.hidden = false;
        sessionLine.textContent = `Сессия ${id} (открыта до перезагрузки страницы)`;
        showResult("browser_status", result);
      } else {
        // Said as a click on it would have said it, before it is forgotten.
        if (refused !== null && sessionId === null) {
          notice.textContent = sessionEndedText(id, refused);
          notice.className = "note note-error";
        }
        forgetItem(target.id, "browserSessions", id);
      }
    }
  }

  function startSession(event) {
    event.preventDefault();
    if (runId.value === "") return;
    // The address a session is opened on is the one kept for its run.
    if (origin.value !== address.address || address.runId !== runId.value) {
      keepAddress({ runId: runId.value, address: origin.value, typed: true });
    }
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
      openSessions.clear();
      workspace = nextWorkspace;
      generation += 1;
      renderRuns();
      pending.replaceChildren();
      notice.textContent = "";
      if (workspace) {
        restoreAddress(workspace);
        loadFoundation();
        restore(workspace);
      }
    },
  };
}
