// A shell command in the open workspace: the exact text the user typed, run
// in the background by a system shell after the native confirmation, and its
// status polled until it ends. The page never sees the command run before
// the native side has shown its own dialog.

import { h } from "./dom.js";
import { createLiveStream } from "./live_output.js";
import { call, dataOf, describeError } from "./native.js";
import { forgetItem, rememberItem, rememberedItems } from "./page_memory.js";

const pollMs = 500;

const modes = [
  ["ask", "С подтверждением"],
  ["full", "Полный доступ"],
];

const phaseLabels = {
  running: "выполняется",
  completed: "завершено",
  failed: "с ошибкой",
  timed_out: "прервано по времени",
  stopped: "остановлено",
};

function freshId() {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function liveStream(title) {
  return createLiveStream(title, `${title} (последние байты)`);
}

// `present(title, facts, content)` shows the output in the main view area.
export function createShellRuns({ present }) {
  const command = h("textarea", {
    className: "search-input shell-run-command",
    rows: 3,
    placeholder: "Команда оболочки, например: npm test -- --watch=false",
    spellcheck: false,
  });
  const shell = h("select", { className: "shell-run-shell" }, h("option", { value: "bash", text: "bash" }), h("option", { value: "zsh", text: "zsh" }));
  const cwd = h("input", { type: "text", className: "search-input shell-run-cwd", placeholder: "Папка запуска (корень по умолчанию)" });
  const timeout = h("input", { type: "number", className: "search-input shell-run-timeout", min: 1, max: 1800, value: 120 });
  const mode = h("select", { className: "shell-run-mode" }, ...modes.map(([value, label]) => h("option", { value, text: label })));
  const start = h("button", { type: "submit", className: "button button-primary shell-run-start", text: "Выполнить" });
  const notice = h("p", { className: "note shell-run-status" });
  const stop = h("button", { type: "button", className: "button shell-run-stop", text: "Остановить", hidden: true });
  let place = null; // where the current run's output is shown
  let output = null; // its streams, built once per run and updated in place
  let workspace = null;
  let run = null; // { runId, timer }
  let generation = 0;

  function show(text, error = false) {
    notice.textContent = text;
    notice.className = error ? "note note-error shell-run-status" : "note shell-run-status";
  }

  stop.addEventListener("click", async () => {
    if (!run || !workspace) return;
    stop.disabled = true;
    try {
      await call("stop_command", { operationId: freshId(), workspaceId: workspace.id, runId: run.runId });
    } catch (error) {
      show(`Не удалось остановить: ${describeError(error)}`, true);
      stop.disabled = false;
    }
  });

  function render(record) {
    stop.hidden = record.phase !== "running";
    if (stop.hidden) stop.disabled = false;
    const parts = [phaseLabels[record.phase] ?? record.phase, `${record.durationMs} мс`];
    if (record.exitCode !== undefined) parts.push(`код ${record.exitCode}`);
    if (record.error) parts.push(describeError(record.error));
    const failed = record.isError && record.phase !== "stopped";
    show(`${record.shell}: ${parts.join(" · ")}`, failed);
    if (output === null) {
      output = { stdout: liveStream("Вывод"), stderr: liveStream("Поток ошибок (stderr)") };
      place?.update(notice.textContent, [h("div", { className: "command-output shell-run-output" }, output.stdout.node, output.stderr.node)], failed);
    } else {
      place?.update(notice.textContent, undefined, failed);
    }
    output.stdout.update(record.stdout, record.stdoutTruncated);
    output.stderr.update(record.stderr, record.stderrTruncated);
  }

  async function poll(mine) {
    if (run !== mine) return;
    try {
      const record = dataOf(await call("shell_command_status", { workspaceId: workspace.id, runId: mine.runId }));
      if (run !== mine) return;
      render(record);
      if (record.phase !== "running") {
        forgetItem(workspace.id, "shellRuns", mine.runId);
        run = null;
        start.disabled = false;
        return;
      }
    } catch (error) {
      if (run !== mine) return;
      show(`Состояние команды недоступно: ${describeError(error)}`, true);
      run = null;
      start.disabled = false;
      return;
    }
    mine.timer = setTimeout(() => poll(mine), pollMs);
  }

  // Shows a run (its command as the output's title, its output so far) and
  // polls it while it runs.
  function follow(record) {
    place = present(record.command.trim().split("\n")[0], "", []);
    output = null;
    render(record);
    if (record.phase !== "running") {
      start.disabled = false;
      return;
    }
    start.disabled = true;
    run = { runId: record.runId, timer: null };
    run.timer = setTimeout(() => poll(run), pollMs);
  }

  async function submit(event) {
    event.preventDefault();
    if (!workspace || run || command.value.trim() === "") return;
    const mine = generation;
    const seconds = Math.round(Number(timeout.value));
    const request = {
      operationId: freshId(),
      workspaceId: workspace.id,
      runId: `shell-${freshId()}`,
      shell: shell.value,
      command: command.value,
      permissionMode: mode.value,
    };
    if (cwd.value.trim() !== "") request.cwd = cwd.value;
    if (Number.isFinite(seconds) && seconds > 0) request.timeoutMs = seconds * 1000;
    start.disabled = true;
    show("Ожидается подтверждение в окне приложения…");
    try {
      const record = dataOf(await call("start_shell_command", request));
      if (mine !== generation) return;
      follow(record);
      if (run) rememberItem(workspace.id, "shellRuns", record.runId);
    } catch (error) {
      if (mine !== generation) return;
      show(`Команда не запущена: ${describeError(error)}`, true);
      start.disabled = false;
    }
  }

  // A command an earlier load of the page started and that still runs is
  // followed again.
  async function restore(target) {
    const mine = generation;
    for (const runId of rememberedItems(target.id, "shellRuns")) {
      let record = null;
      try {
        record = dataOf(await call("shell_command_status", { workspaceId: target.id, runId }));
      } catch {
        // Unknown to the native side now.
      }
      if (mine !== generation) return;
      if (record?.phase !== "running" || run) {
        forgetItem(target.id, "shellRuns", runId);
        continue;
      }
      // The form shows the command again, as it did before the reload.
      command.value = record.command;
      if ([...shell.options].some((option) => option.value === record.shell)) shell.value = record.shell;
      follow(record);
    }
  }

  const node = h(
    "section",
    { className: "panel shell-runs" },
    h("h2", { text: "Команда оболочки" }),
    h("form", { className: "command-form shell-run-form", onsubmit: submit }, command, cwd, shell, h("label", { className: "field" }, "Время, с", timeout), mode, start),
    notice,
    stop,
  );

  return {
    node,
    reset(nextWorkspace) {
      // Runs of a closed workspace end with it on the native side.
      if (run) clearTimeout(run.timer);
      run = null;
      workspace = nextWorkspace;
      generation += 1;
      start.disabled = false;
      place = null;
      output = null;
      stop.hidden = true;
      stop.disabled = false;
      show("");
      if (workspace) restore(workspace);
    },
  };
}
