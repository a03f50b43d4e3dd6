// Allowlisted commands of the open workspace: the presets it can run, the
// runtimes found for it, the exact preview of one run and the run itself with
// its output. The page names a preset, never a program; the native side
// shows its own confirmation before anything runs. Launch presets may also be
// started in the background; those runs are listed below the form.

import { createBackgroundRuns, isLaunchPreset } from "./background_runs.js";
import { h } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";

const modes = [
  ["ask", "С подтверждением"],
  ["full", "Полный доступ"],
  ["review", "Только просмотр"],
];

const phaseLabels = {
  completed: "завершено",
  failed: "с ошибкой",
  timed_out: "прервано по времени",
  stopped: "остановлено",
  running: "выполняется",
};

function addStyleSheet() {
  if (document.querySelector('link[href="/app/commands.css"]')) return;
  document.head.append(h("link", { rel: "stylesheet", href: "/app/commands.css" }));
}

// A random UUID version 4 (randomUUID needs a secure context).
function freshId() {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function definition(term, value) {
  return [h("dt", { text: term }), h("dd", { text: value })];
}

// `present(title, facts, content)` shows the run's output in the main view area.
export function createCommands({ present }) {
  addStyleSheet();
  const runtimes = h("p", { className: "note command-runtimes" });
  const preset = h("select", { className: "command-preset" });
  const cwd = h("input", { type: "text", className: "search-input command-cwd", placeholder: "Папка запуска (корень по умолчанию)" });
  const mode = h("select", { className: "command-mode" }, ...modes.map(([value, label]) => h("option", { value, text: label })));
  const inspect = h("button", { type: "button", className: "button command-inspect", text: "Показать" });
  const run = h("button", { type: "submit", className: "button button-primary command-run", text: "Запустить" });
  const background = h("button", { type: "button", className: "button command-background", text: "В фоне", disabled: true });
  const backgroundRuns = createBackgroundRuns({ freshId });
  const notice = h("p", { className: "note" });
  const preview = h("dl", { className: "command-preview" });
  let workspace = null;
  let generation = 0;

  function showError(prefix, error) {
    notice.textContent = `${prefix}: ${describeError(error)}`;
    notice.className = "note note-error";
  }

  function request() {
    const r = { workspaceId: workspace.id, presetId: preset.value, permissionMode: mode.value };
    if (cwd.value.trim() !== "") r.cwd = cwd.value;
    return r;
  }

  async function loadPresets() {
    const mine = generation;
    try {
      const data = dataOf(await call("list_command_presets", { workspaceId: workspace.id }));
      if (mine !== generation) return;
      preset.replaceChildren(
        ...data.presets.map((p) =>
          h("option", {
            value: p.id,
            text: p.available ? p.display : `${p.display} — недоступно`,
            title: p.unavailableReason ?? data.executionBoundary,
            disabled: !p.available,
          }),
        ),
      );
      const first = data.presets.find((p) => p.available);
      if (first) preset.value = first.id;
      inspect.disabled = run.disabled = !first;
      background.disabled = !first || !isLaunchPreset(preset.value);
    } catch (error) {
      if (mine === generation) showError("Список команд недоступен", error);
    }
    try {
      const data = dataOf(await call("inspect_workspace_runtimes", { workspaceId: workspace.id }));
      if (mine !== generation) return;
      const names = { node: "Node.js", python: "Python" };
      runtimes.textContent = data.runtimes
        .map((r) => `${names[r.id] ?? r.id}: ${r.detected ? "найден" : "не найден"}`)
        .join(" · ");
    } catch (error) {
      if (mine === generation) runtimes.textContent = `Среды выполнения неизвестны: ${describeError(error)}`;
    }
  }

  function showPreview(p) {
    preview.replaceChildren(
      ...definition("Программа", p.program),
      ...definition("Аргументы", p.argv.length === 0 ? "(нет)" : p.argv.join(" ")),
      ...definition("Папка", p.cwd),
      ...definition("Время", `${p.timeoutMs} мс`),
      ...definition("SHA-256 действия", p.actionSha256),
      ...definition("Граница", p.executionBoundary),
    );
    notice.textContent = p.allowed ? "" : p.reasons.join(" ");
    notice.className = p.allowed ? "note" : "note note-error";
  }

  preset.addEventListener("change", () => {
    background.disabled = !isLaunchPreset(preset.value);
  });

  background.addEventListener("click", async () => {
    if (!workspace || !isLaunchPreset(preset.value)) return;
    const mine = generation;
    background.disabled = true;
    notice.textContent = "Запуск в фоне…";
    notice.className = "note";
    // What is left below belongs to an earlier run, not to this one.
    preview.replaceChildren();
    try {
      const r = await backgroundRuns.start(request());
      if (mine === generation) notice.textContent = `${r.display}: запущено в фоне (${r.runId}).`;
    } catch (error) {
      if (mine === generation) showError("Фоновый запуск не начат", error);
    } finally {
      if (mine === generation) background.disabled = !isLaunchPreset(preset.value);
    }
  });

  inspect.addEventListener("click", async () => {
    if (!workspace || !preset.value) return;
    const mine = generation;
    try {
      const p = dataOf(await call("inspect_command", request()));
      if (mine === generation) showPreview(p);
    } catch (error) {
      if (mine === generation) showError("Не удалось подготовить команду", error);
    }
  });

  async function runCommand(event) {
    event.preventDefault();
    if (!workspace || !preset.value) return;
    const mine = generation;
    run.disabled = inspect.disabled = true;
    notice.textContent = "Команда выполняется…";
    notice.className = "note";
    try {
      const r = dataOf(await call("run_command", { ...request(), operationId: freshId(), runId: freshId() }));
      if (mine !== generation) return;
      const parts = [phaseLabels[r.phase] ?? r.phase, `${r.durationMs} мс`];
      if (r.exitCode !== null) parts.push(`код ${r.exitCode}`);
      notice.textContent = `${r.display}: ${parts.join(" · ")}`;
      notice.className = r.isError && r.phase !== "stopped" ? "note note-error" : "note";
      const stream = (title, text, truncated) =>
        h(
          "section",
          { className: "command-stream" },
          h("h3", { text: truncated ? `${title} (не полностью)` : title }),
          h("pre", { text: text === "" ? "(пусто)" : text }),
        );
      present(r.display, notice.textContent, [
        h("div", { className: "command-output" }, stream("Вывод", r.stdout, r.stdoutTruncated), stream("Поток ошибок (stderr)", r.stderr, r.stderrTruncated)),
      ], notice.className.includes("note-error"));
    } catch (error) {
      if (mine === generation) showError("Команда не выполнена", error);
    } finally {
      if (mine === generation) run.disabled = inspect.disabled = false;
    }
  }

  const node = h(
    "section",
    { className: "panel commands" },
    h("h2", { text: "Команды" }),
    runtimes,
    h("form", { className: "command-form", onsubmit: runCommand }, preset, cwd, mode, inspect, run, background),
    notice,
    preview,
    backgroundRuns.node,
  );

  return {
    node,
    // The background runs, for the panels that act on one (the browser).
    backgroundRuns: { list: backgroundRuns.list, onChange: backgroundRuns.onChange },
    reset(nextWorkspace) {
      workspace = nextWorkspace;
      generation += 1;
      preset.replaceChildren();
      preview.replaceChildren();
      notice.textContent = runtimes.textContent = "";
      background.disabled = true;
      backgroundRuns.reset(workspace);
      if (workspace) loadPresets();
    },
  };
}
