// Background runs of the open workspace: launch presets started from the
// commands panel, each with its phase, its live output (read again every
// second while it runs) and a button that asks the native side to stop it.
// The list lives as long as the workspace stays open in this page; a run
// whose status is no longer available shows why.

import { h } from "./dom.js";
import { createLiveStream } from "./live_output.js";
import { call, dataOf, describeError } from "./native.js";
import { forgetItem, rememberItem, rememberedItems } from "./page_memory.js";

const launchPresets = new Set(["npmDev", "npmStart", "cargoRun"]);
const pollMs = 1000;

const phaseLabels = {
  running: "выполняется",
  completed: "завершено",
  failed: "с ошибкой",
  timed_out: "прервано по времени",
  stopped: "остановлено",
};

export function isLaunchPreset(presetId) {
  return launchPresets.has(presetId);
}

export function createBackgroundRuns({ freshId }) {
  const list = h("div", { className: "background-runs" });
  const empty = h("p", { className: "note", text: "Фоновых запусков нет." });
  let workspace = null;
  let generation = 0;
  let timer = null;
  // runId -> { record, view, stopping, error, gone }
  const runs = new Map();
  const listeners = new Set();
  const changed = () => listeners.forEach((listener) => listener());

  // A run's article is built once; each status updates it in place, so that
  // its output keeps the place the reader scrolled to.
  function view(runId) {
    const stop = h("button", { type: "button", className: "button background-run-stop", onclick: () => stopRun(runId) });
    const title = h("strong");
    const phase = h("span", { className: "note" });
    const id = h("p", { className: "note background-run-id" });
    const errors = h("div", { className: "background-run-errors" });
    const stdout = createLiveStream("Вывод", "Вывод (не полностью)");
    const stderr = createLiveStream("Поток ошибок (stderr)", "Поток ошибок (stderr) (не полностью)");
    const node = h("article", { className: "background-run" }, h("div", { className: "background-run-head" }, title, phase, stop), id, errors, stdout.node, stderr.node);
    list.prepend(node);
    return { node, stop, title, phase, id, errors, stdout, stderr };
  }

  function render(runId) {
    const run = runs.get(runId);
    if (!run) return;
    const r = run.record;
    run.view ??= view(runId);
    const v = run.view;
    const parts = [phaseLabels[r.phase] ?? r.phase, `${r.durationMs} мс`];
    if (r.exitCode !== undefined && r.exitCode !== null) parts.push(`код ${r.exitCode}`);
    v.title.textContent = r.display;
    v.phase.textContent = parts.join(" · ");
    v.stop.textContent = run.stopping ? "Останавливается…" : "Остановить";
    v.stop.disabled = r.phase !== "running" || run.stopping;
    v.id.textContent = `Идентификатор: ${r.runId ?? runId}`;
    const errors = [r.error ? describeError(r.error) : null, run.error].filter(Boolean);
    if (errors.join("\n") !== [...v.errors.children].map((n) => n.textContent).join("\n")) {
      v.errors.replaceChildren(...errors.map((text) => h("p", { className: "note note-error", text })));
    }
    v.stdout.update(r.stdout, r.stdoutTruncated);
    v.stderr.update(r.stderr, r.stderrTruncated);
    // Stopping is what the user asked for, not a failure.
    v.node.classList.toggle("background-run-error", r.isError && r.phase !== "stopped");
    empty.hidden = runs.size > 0;
    changed();
  }

  async function refresh(runId) {
    const run = runs.get(runId);
    if (!run || !workspace) return;
    const mine = generation;
    try {
      const record = dataOf(await call("managed_command_status", { workspaceId: workspace.id, runId }));
      if (mine !== generation) return;
      run.record = record;
      run.error = null;
    } catch (error) {
      if (mine !== generation) return;
      // Not committed yet: the next pass asks again. Anything else ends polling.
      if (error?.code !== "operation_start_not_committed") {
        run.error = `Состояние недоступно: ${describeError(error)}`;
        run.record = { ...run.record, phase: run.record.phase === "running" ? "failed" : run.record.phase };
        run.gone = true;
      }
    }
    render(runId);
  }

  function schedule() {
    if (timer !== null) return;
    timer = setTimeout(async () => {
      timer = null;
      const mine = generation;
      const running = [...runs.entries()].filter(([, run]) => run.record.phase === "running" && !run.gone);
      await Promise.all(running.map(([runId]) => refresh(runId)));
      if (mine === generation && [...runs.values()].some((run) => run.record.phase === "running" && !run.gone)) schedule();
    }, pollMs);
  }

  async function stopRun(runId) {
    const run = runs.get(runId);
    if (!run || !workspace || run.stopping) return;
    const mine = generation;
    run.stopping = true;
    render(runId);
    let message = null;
    try {
      const data = dataOf(await call("stop_command", { operationId: freshId(), workspaceId: workspace.id, runId }));
      if (mine !== generation) return;
      if (!data.stopRequested) message = "Запуск уже завершён: останавливать нечего.";
    } catch (error) {
      if (mine !== generation) return;
      message = `Не удалось остановить: ${describeError(error)}`;
    }
    run.stopping = false;
    await refresh(runId);
    // Said after the fresh status, which would otherwise clear it.
    if (message !== null && mine === generation) {
      run.error = message;
      render(runId);
    }
  }

  // Starts a launch preset in the background; resolves once the native side
  // replied. Throws the native error.
  async function start(request) {
    const mine = generation;
    const record = dataOf(await call("start_managed_command", { ...request, operationId: freshId(), runId: freshId() }));
    if (mine !== generation) return record;
    rememberItem(workspace.id, "runs", record.runId);
    runs.set(record.runId, { record, view: null, stopping: false, error: null, gone: false });
    render(record.runId);
    schedule();
    return record;
  }

  // Runs an earlier load of the page started: those still running are listed
  // again, with their stop button; ended ones are forgotten.
  async function restore(target) {
    const mine = generation;
    for (const runId of rememberedItems(target.id, "runs")) {
      let record = null;
      try {
        record = dataOf(await call("managed_command_status", { workspaceId: target.id, runId }));
      } catch {
        // Unknown to the native side now.
      }
      if (mine !== generation) return;
      if (record?.phase !== "running") {
        forgetItem(target.id, "runs", runId);
        continue;
      }
      runs.set(runId, { record, view: null, stopping: false, error: null, gone: false });
      render(runId);
      schedule();
    }
  }

  const node = h("section", { className: "background-runs-panel" }, h("h3", { text: "Фоновые запуски" }), empty, list);

  return {
    node,
    start,
    // Every run of this workspace, latest first: { runId, display, phase,
    // output } (output: what it printed so far, both streams).
    list: () =>
      [...runs.entries()].reverse().map(([runId, run]) => ({
        runId,
        display: run.record.display,
        phase: run.record.phase,
        output: `${run.record.stdout ?? ""}\n${run.record.stderr ?? ""}`,
      })),
    onChange: (listener) => listeners.add(listener),
    reset(nextWorkspace) {
      workspace = nextWorkspace;
      generation += 1;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      runs.clear();
      list.replaceChildren();
      empty.hidden = false;
      changed();
      if (workspace) restore(workspace);
    },
  };
}
