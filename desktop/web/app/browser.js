// The isolated browser of the open workspace: whether it can be offered on
// this machine, sessions on local sites that managed runs of the workspace
// serve, each session's page snapshot, clicks and fills on the snapshot's
// elements, a screenshot, and stopping it. Every action that changes
// something is first shown as the native side's exact preview; only its
// digest is then sent for execution, and the native side asks the user once
// more in its own dialog.
//
// Every session this page opened and has not seen end is listed in a section
// of its own (its run, its address, its buttons, its previews and its
// snapshot), across a reload too: nothing of one session ever stands under
// another's heading, and no session's window lives unlisted.

import { h } from "./dom.js";
import {
  browserErrorText,
  foundationStatusText,
  operationFailedText,
  refusalStalesSnapshot,
  sessionEndedText,
  sessionRefusalText,
  startFacts,
  startPreviewRefusalText,
  startRefusalText,
} from "./browser_words.js";
import {
  addressAnnounced,
  addressFor,
  addressTyped,
  announcedAddress,
  announcedFor,
  bareAddress,
  emptyAddressMemory,
  restoredAddressMemory,
  runChosen,
} from "./browser_address.js";
import { needsStatusCheck, sessionFate } from "./browser_session_fate.js";
import { call, describeError } from "./native.js";
import {
  forgetItem,
  forgetValue,
  rememberItem,
  rememberedItems,
  rememberValue,
  rememberedValue,
} from "./page_memory.js";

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

// The native preview of an action, with what only the page knows beside it:
// `extra` holds [term, value] pairs (the element's words on the page, the
// run a new session's site belongs to).
function previewDetails(toolName, preview, extra) {
  return h(
    "dl",
    { className: "command-preview browser-preview" },
    ...definition("Действие", actionLabels[toolName] ?? toolName),
    ...definition("Сайт", preview.origin),
    ...definition("Сессия", preview.sessionId ?? "новая"),
    ...(preview.nodeLabel === null ? [] : definition("Элемент", preview.nodeLabel)),
    ...extra.flatMap(([term, value]) => definition(term, value)),
    ...(preview.valuePreview === null
      ? []
      : definition("Текст", `${preview.valuePreview}${preview.valueTruncated ? "…" : ""} (${preview.valueChars} симв.)`)),
    ...definition("SHA-256 действия", preview.actionSha256),
    ...definition("Граница", preview.executionBoundary),
  );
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
  // What concerns the form: a start's preview and its outcome, a stopped
  // session's last word.
  const notice = h("p", { className: "note browser-form-note" });
  const startPending = h("div", { className: "browser-pending browser-start-pending" });
  const sessionList = h("div", { className: "browser-sessions" });
  // How many of the four a workspace may have are open.
  const sessionCount = h("p", { className: "note browser-session-count", hidden: true });
  let workspace = null;
  let generation = 0;
  // The sessions listed, by id, in the order they were opened.
  const cards = new Map();
  // The restore of the remembered sessions under way, if any.
  let restoring = Promise.resolve();

  const listedRuns = () => runs?.list() ?? [];
  const listedRun = (id) => listedRuns().find((run) => run.runId === id) ?? null;

  function say(target, text, error = false) {
    target.textContent = text;
    target.classList.toggle("note-error", error);
  }

  // The running background runs; a choice is kept while its run is listed.
  // Rebuilt only when the list changes: runs report every second.
  let shownRuns = null;
  function renderRuns() {
    const running = listedRuns().filter((run) => run.phase === "running");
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
    for (const card of cards.values()) {
      card.titleNow();
      const ended = endedRun(card);
      if (card.state !== "ended" && ended) sessionOver(card, null, ended);
    }
  });

  // The address belongs to the run chosen beside it: it follows the choice,
  // fills in once the run's output names its address, and is kept with the
  // workspace across a reload. What the user wrote for a run stays that
  // run's, whichever other run is chosen meanwhile.
  let addresses = emptyAddressMemory;
  const chosenRun = () => (runId.value === "" ? null : runId.value);
  function keepAddresses(next) {
    if (next === addresses) return;
    addresses = next;
    if (workspace) rememberValue(workspace.id, "browserAddress", next);
  }
  function noteAnnounced(id) {
    if (announcedFor(addresses, id) !== null) return;
    keepAddresses(addressAnnounced(addresses, id, announcedAddress(listedRun(id)?.output)));
  }
  function followRun() {
    const chosen = chosenRun();
    if (chosen !== null) {
      noteAnnounced(chosen);
      keepAddresses(runChosen(addresses, chosen));
    }
    const shown = addressFor(addresses, chosen);
    if (origin.value !== shown) origin.value = shown;
  }
  runId.addEventListener("change", followRun);
  origin.addEventListener("input", () => keepAddresses(addressTyped(addresses, chosenRun(), origin.value)));
  function restoreAddress(target) {
    addresses = restoredAddressMemory(rememberedValue(target.id, "browserAddress"));
    origin.value = addressFor(addresses, chosenRun());
    followRun();
  }

  // The card's background run, when the runs list shows that it has stopped
  // running.
  function endedRun(card) {
    if (card.runId === null) return null;
    const run = listedRun(card.runId);
    return run && run.phase !== "running" ? { display: run.display, phase: run.phase } : null;
  }

  // One session's section: its heading (its site and run), its id, its
  // buttons, its notice, its previews and its snapshot or screenshot. Every
  // button acts on this session alone.
  function addCard(id, { restored = false } = {}) {
    if (cards.has(id)) return cards.get(id);
    const title = h("h3", { className: "browser-session-title" });
    const idLine = h("p", { className: "note browser-session-id" });
    const cardNotice = h("p", { className: "note browser-session-note" });
    const pending = h("div", { className: "browser-pending" });
    const page = h("div", { className: "browser-page" });
    const card = {
      id,
      state: "open",
      runId: null,
      origin: null,
      notice: cardNotice,
      pending,
      page,
      node: null,
      actions: null,
      dismiss: null,
      // Since when its page has been refused as not ready, with nothing
      // between that found it ready; null while it is not. A refusal a minute
      // after the last one starts again: the page may have loaded and left
      // meanwhile.
      notReadySince: null,
      notReadyLast: 0,
      titleNow() {
        const run = card.runId === null ? null : listedRun(card.runId);
        const heading = `Сессия на ${card.origin ?? "сайте, который уточняется"}${run ? ` · «${run.display}»` : ""}`;
        const states = { open: "", unknown: " · состояние неизвестно", ended: " · закончилась" };
        const parts = [id];
        if (card.runId !== null) parts.push(`запуск ${card.runId}`);
        const line = `${parts.join(" · ")}${restored ? " (открыта до перезагрузки страницы)" : ""}${states[card.state]}`;
        // Asked each time the runs report: the text changes only when it does.
        if (title.textContent !== heading) title.textContent = heading;
        if (idLine.textContent !== line) idLine.textContent = line;
      },
    };
    card.actions = h(
      "div",
      { className: "browser-actions" },
      h("button", { type: "button", className: "button browser-status", text: "Состояние", onclick: () => readOnly(card, "browser_status") }),
      h("button", { type: "button", className: "button browser-snapshot", text: "Снимок страницы", onclick: () => readOnly(card, "browser_snapshot") }),
      h("button", { type: "button", className: "button browser-screenshot", text: "Снимок экрана", onclick: () => readOnly(card, "browser_screenshot") }),
      h("button", { type: "button", className: "button browser-stop", text: "Остановить…", onclick: () => propose(card, "browser_stop", { session_id: id }) }),
    );
    card.dismiss = h("button", { type: "button", className: "button browser-dismiss", text: "Убрать", hidden: true, onclick: () => removeCard(card) });
    card.node = h(
      "section",
      { className: "browser-session-card", dataset: { sessionId: id }, attrs: { "aria-label": `Сессия ${id}` } },
      title,
      idLine,
      card.actions,
      cardNotice,
      card.dismiss,
      pending,
      page,
    );
    card.titleNow();
    cards.set(id, card);
    sessionList.append(card.node);
    countSessions();
    if (workspace) rememberItem(workspace.id, "browserSessions", id);
    return card;
  }

  function countSessions() {
    const open = [...cards.values()].filter((card) => card.state !== "ended").length;
    sessionCount.hidden = cards.size === 0;
    sessionCount.textContent = `Открытые сессии: ${open} из 4 возможных.`;
  }

  function removeCard(card) {
    cards.delete(card.id);
    card.node.remove();
    if (workspace) forgetItem(workspace.id, "browserSessions", card.id);
    countSessions();
  }

  function setCardState(card, state) {
    card.state = state;
    countSessions();
    card.actions.hidden = state === "ended";
    card.dismiss.hidden = state !== "ended";
    card.node.classList.toggle("browser-session-ended", state === "ended");
    card.titleNow();
  }

  // The session is over: why, in the page's words, under its own heading;
  // nothing of it can be acted on any more, and the page forgets it.
  function sessionOver(card, error, run = endedRun(card)) {
    setCardState(card, "ended");
    card.pending.replaceChildren();
    showPage(card);
    say(card.notice, sessionEndedText(card.id, error, run), true);
    if (workspace) forgetItem(workspace.id, "browserSessions", card.id);
  }

  // A refused call on `card`'s session: over, running (the refusal in
  // words), or unknown.
  async function refusedOnSession(card, prefix, toolName, error) {
    const mine = generation;
    let check;
    if (needsStatusCheck(error)) {
      try {
        check = (await execute("browser_status", { session_id: card.id })) ? { ok: true } : undefined;
      } catch (again) {
        check = { ok: false, error: again };
      }
    }
    if (mine !== generation || card.state === "ended" || !cards.has(card.id)) return;
    const fate = sessionFate(error, check);
    if (fate === "ended") {
      sessionOver(card, error);
      return;
    }
    if (fate === "unknown") setCardState(card, "unknown");
    else if (card.state === "unknown") setCardState(card, "open");
    say(card.notice, `${prefix}: ${sessionRefusalText(toolName, error)}`, true);
    if (refusalStalesSnapshot(toolName, error)) markSnapshotStale(card);
  }

  // The snapshot shown can no longer be acted on: the runner holds none, or
  // another. It stays for reading, its buttons off, until a new one.
  function markSnapshotStale(card) {
    const page = card.page;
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

  // The session's status, asked again; the card says what changed. Quietly:
  // a running session keeps its notice.
  async function refreshCard(card, { quiet = false, confirmed = true } = {}) {
    const mine = generation;
    let result = null;
    let refused = null;
    try {
      result = await execute("browser_status", { session_id: card.id });
    } catch (error) {
      refused = error;
    }
    if (mine !== generation || !cards.has(card.id) || card.state === "ended") return;
    if (result?.output?.kind === "status") {
      if (card.state === "unknown") setCardState(card, "open");
      noteStatus(card, result.output.status, quiet);
      return;
    }
    if (refused === null) return;
    let check;
    if (needsStatusCheck(refused)) {
      try {
        check = (await execute("browser_status", { session_id: card.id })) ? { ok: true } : undefined;
      } catch (again) {
        check = { ok: false, error: again };
      }
      if (mine !== generation || !cards.has(card.id) || card.state === "ended") return;
    }
    const fate = sessionFate(refused, check, confirmed);
    if (fate === "ended") {
      sessionOver(card, refused);
    } else if (fate === "unknown") {
      setCardState(card, "unknown");
      say(
        card.notice,
        `Состояние сессии не удалось узнать: ${browserErrorText(refused)} ` +
          "Спросите снова («Состояние») или остановите её («Остановить…»).",
        true,
      );
    }
  }

  // A refused start, with the cause the page can tell: the reply names none.
  // The sessions listed are asked first, so that those that ended are not
  // counted against the limit.
  async function startRefused(error, args) {
    const mine = generation;
    await restoring;
    await Promise.all([...cards.values()].filter((card) => card.state !== "ended").map((card) => refreshCard(card, { quiet: true })));
    const listed = listedRun(args.managed_run_id);
    const status = await loadFoundation();
    if (mine !== generation) return;
    const open = [...cards.values()].filter((card) => card.state !== "ended").length;
    say(
      notice,
      `Действие не выполнено: ${startRefusalText(error, {
        facts: startFacts(),
        sessionsOpen: open,
        run: listed ? { display: listed.display, phase: listed.phase } : null,
        foundation: status,
        origin: args.origin,
        width: args.viewport_width,
        height: args.viewport_height,
      })}`,
      true,
    );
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

  function noteStatus(card, status, quiet = false) {
    card.runId = status.managedRunId ?? card.runId;
    card.origin = status.origin ?? card.origin;
    card.titleNow();
    if (!quiet) {
      say(card.notice, `${status.origin} · ${status.phase} · переходов ${status.navigationGeneration} · действий ${status.actionSequence}`);
    }
  }

  function showResult(card, toolName, result) {
    const { output, png } = result;
    const pageRead = toolName === "browser_snapshot" || toolName === "browser_screenshot";
    if (output.kind === "operation_failed") {
      const declined = output.code === "BROWSER_ACTION_DECLINED";
      let notReady = null;
      if (pageRead && output.code === "BROWSER_INVALID_TRANSITION") {
        const now = Date.now();
        if (card.notReadySince === null || now - card.notReadyLast > 60_000) card.notReadySince = now;
        card.notReadyLast = now;
        notReady = { sessionId: card.id, ms: now - card.notReadySince };
      }
      say(card.notice, declined ? "Действие отклонено." : operationFailedText(toolName, output.code, notReady), !declined);
      // The native side drops its snapshot with such a result.
      if (!declined) markSnapshotStale(card);
      return;
    }
    say(card.notice, "");
    if (pageRead || output.kind === "interaction") card.notReadySince = null;
    if (output.kind === "started" || output.kind === "status") noteStatus(card, output.status, output.kind === "started");
    if (output.kind === "started") say(card.notice, "Сессия открыта: её окно — на экране. Сделайте снимок страницы, чтобы действовать в ней.");
    if (output.kind === "stopped") {
      removeCard(card);
      say(notice, `Сессия ${card.id} остановлена.`);
      return;
    }
    if (output.kind === "interaction") {
      say(card.notice, "Готово. Сделайте новый снимок страницы, чтобы продолжить.");
      showPage(card);
    }
    if (output.kind === "snapshot") showSnapshot(card, output.snapshot);
    if (output.kind === "screenshot_metadata" && png) {
      const url = URL.createObjectURL(new Blob([new Uint8Array(png)], { type: "image/png" }));
      const img = h("img", { className: "browser-screenshot-image", src: url, alt: "Снимок экрана страницы" });
      img.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
      showPage(card, img);
    }
  }

  function showPage(card, ...children) {
    card.page.classList.remove("browser-page-stale");
    card.page.replaceChildren(...children);
  }

  function showSnapshot(card, snapshot) {
    const rows = snapshot.nodes.map((node) => {
      const label = h("span", { className: "browser-node-label", text: nodeLabel(node) });
      const row = h("li", { className: node.enabled ? "browser-node" : "browser-node browser-node-disabled" }, label);
      row.style.paddingLeft = `${Math.min(node.depth, 12) * 12}px`;
      if (node.nodeId && node.enabled) {
        const target = { session_id: card.id, snapshot_id: snapshot.snapshotId, node_id: node.nodeId };
        const shown = nodeLabel(node);
        row.append(h("button", { type: "button", className: "button browser-click", text: "Нажать…", title: shown, onclick: () => propose(card, "browser_click", target, shown) }));
        if (isFillable(node)) {
          const value = h("input", { type: "text", className: "search-input browser-fill-value" });
          row.append(
            value,
            h("button", { type: "button", className: "button browser-fill", text: "Ввести…", onclick: () => propose(card, "browser_fill", { ...target, value: value.value }, shown) }),
          );
        }
      }
      return row;
    });
    showPage(
      card,
      h("p", { className: "note browser-page-title", text: `${snapshot.title} — ${snapshot.path}${snapshot.truncated ? " (не полностью)" : ""}` }),
      h("ul", { className: "browser-nodes" }, ...rows),
    );
  }

  async function readOnly(card, toolName) {
    if (!workspace || card.state === "ended") return;
    try {
      const result = await execute(toolName, { session_id: card.id });
      if (result && cards.has(card.id) && card.state !== "ended") {
        if (card.state === "unknown") setCardState(card, "open");
        showResult(card, toolName, result);
      }
    } catch (error) {
      await refusedOnSession(card, "Браузер не ответил", toolName, error);
    }
  }

  // The decision on a preview shown in `where`: allow (with the preview's
  // digest) or decline; `settle` runs the tool with either.
  function offerDecision(where, details, preview, settle) {
    where.replaceChildren(
      details,
      h(
        "div",
        { className: "browser-decision" },
        h("button", { type: "button", className: "button button-primary browser-allow", text: "Выполнить", onclick: () => settle({ expectedActionSha256: preview.actionSha256 }) }),
        h("button", { type: "button", className: "button browser-decline", text: "Отклонить", onclick: () => settle({ userDeclined: true }) }),
      ),
    );
  }

  // A mutation of `card`'s session: the native preview first, under the
  // session's heading, then allow or decline. `shown` is the node's label
  // from the snapshot, beside the native one.
  async function propose(card, toolName, args, shown = null) {
    if (!workspace || card.state === "ended") return;
    const mine = generation;
    card.pending.replaceChildren();
    say(card.notice, "");
    let preview;
    try {
      preview = await call("inspect_browser_tool", { workspaceId: workspace.id, toolName, arguments: args });
    } catch (error) {
      if (mine === generation) await refusedOnSession(card, "Действие нельзя показать", toolName, error);
      return;
    }
    if (mine !== generation || card.state === "ended") return;
    const extra = shown === null || shown === preview.nodeLabel ? [] : [["На странице", shown]];
    offerDecision(card.pending, previewDetails(toolName, preview, extra), preview, async (decision) => {
      card.pending.replaceChildren();
      try {
        const result = await execute(toolName, args, decision);
        if (result && cards.has(card.id) && card.state !== "ended") showResult(card, toolName, result);
      } catch (error) {
        if (mine === generation) await refusedOnSession(card, "Действие не выполнено", toolName, error);
      }
    });
  }

  // A new session: its preview under the form; once started, a section of
  // its own in the list.
  async function proposeStart(args) {
    if (!workspace) return;
    const mine = generation;
    startPending.replaceChildren();
    say(notice, "");
    const run = listedRun(args.managed_run_id);
    const runContext = run ? { display: run.display, phase: run.phase } : null;
    let preview;
    try {
      preview = await call("inspect_browser_tool", { workspaceId: workspace.id, toolName: "browser_start", arguments: args });
    } catch (error) {
      if (mine !== generation) return;
      say(
        notice,
        startPreviewRefusalText(error, { origin: args.origin, width: args.viewport_width, height: args.viewport_height, run: runContext }),
        true,
      );
      return;
    }
    if (mine !== generation) return;
    const extra = run ? [["Запуск", `${run.display} · ${run.runId}`]] : [];
    offerDecision(startPending, previewDetails("browser_start", preview, extra), preview, async (decision) => {
      startPending.replaceChildren();
      // Until the answer comes: a reload meanwhile loses the new session's
      // id (the program then ends the session), and the page loaded again
      // says so.
      if (workspace && decision.expectedActionSha256) rememberValue(workspace.id, "browserStartUnderWay", args.origin);
      try {
        const result = await execute("browser_start", args, decision);
        if (!result) return;
        const { output } = result;
        if (output.kind === "started") {
          const card = addCard(output.status.sessionId);
          showResult(card, "browser_start", result);
          card.node.scrollIntoView({ block: "nearest", inline: "nearest" });
        } else if (output.kind === "operation_failed" && output.code === "BROWSER_ACTION_DECLINED") {
          say(notice, "Действие отклонено.");
        } else {
          say(notice, `Сессия не открылась: ${operationFailedText("browser_start", output.code ?? output.kind)}`, true);
        }
      } catch (error) {
        // A refused start is no session.
        if (mine === generation) await startRefused(error, args);
      } finally {
        if (mine === generation && workspace) forgetValue(workspace.id, "browserStartUnderWay");
      }
    });
  }

  // Every session an earlier load of the page opened is listed again at
  // once and asked for its status: one still running keeps its section (with
  // its buttons), one that ended is said to have ended and is forgotten, one
  // whose status cannot be told stays listed as such.
  async function restore(target) {
    const mine = generation;
    const underWay = rememberedValue(target.id, "browserStartUnderWay");
    if (underWay !== null) {
      forgetValue(target.id, "browserStartUnderWay");
      say(
        notice,
        `Страница перезагрузилась, пока открывалась сессия (${underWay}): если она успела открыться, программа ` +
          "закрыла её, когда ответ о ней не дошёл до страницы, и она не занимает место среди четырёх. Откройте её снова.",
        true,
      );
    }
    const remembered = rememberedItems(target.id, "browserSessions");
    const restoredCards = remembered.map((id) => {
      const card = addCard(id, { restored: true });
      say(card.notice, "Сессия была открыта до перезагрузки страницы: её состояние уточняется…");
      return card;
    });
    await Promise.all(
      restoredCards.map(async (card) => {
        await refreshCard(card, { confirmed: false });
        if (mine === generation && card.state === "open") {
          say(card.notice, `Сессия открыта до перезагрузки страницы. ${card.notice.textContent}`);
        }
      }),
    );
  }

  function startSession(event) {
    event.preventDefault();
    const chosen = chosenRun();
    if (chosen === null) return;
    // The address a session is opened on is the one kept for its run.
    if (origin.value !== addressFor(addresses, chosen)) keepAddresses(addressTyped(addresses, chosen, origin.value));
    proposeStart({
      origin: origin.value.trim(),
      managed_run_id: chosen,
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
    notice,
    startPending,
    sessionCount,
    sessionList,
  );

  return {
    node,
    reset(nextWorkspace) {
      workspace = null;
      generation += 1;
      cards.clear();
      sessionList.replaceChildren();
      countSessions();
      workspace = nextWorkspace;
      renderRuns();
      startPending.replaceChildren();
      say(notice, "");
      restoring = Promise.resolve();
      if (workspace) {
        restoreAddress(workspace);
        loadFoundation();
        restoring = restore(workspace).catch(() => {});
      }
    },
  };
}
