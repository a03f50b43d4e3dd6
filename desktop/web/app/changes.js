// Previewing and approving changes to the open workspace: edit a text file
// against the exact content that was read, delete it, move it, create a
// folder or delete an empty one. Every change is first shown as the native side plans it (the diff,
// or the inspect command's pinned facts and action digest); applying it then
// goes through the native approval of the chosen permission mode, which the
// page cannot answer.

import { h } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";
import { forgetValue, rememberValue, rememberedValue } from "./page_memory.js";

const modes = [
  ["ask", "Спрашивать"],
  ["trusted", "Доверенный"],
  ["full", "Полный доступ"],
];

// A fresh idempotency key: a retry of the same attempt reuses it.
function newOperationId() {
  return `ui-${crypto.randomUUID()}`;
}

// What the panel says once a change is done, by its kind: kept by name with a
// change awaiting its approval, so that a page loaded again says it too.
const doneTexts = {
  written: (result) => `Файл записан (${result.bytesWritten} Б, действие ${result.actionSha256.slice(0, 12)}…).`,
  created: (result) => `Файл создан (${result.bytesWritten} Б, действие ${result.actionSha256.slice(0, 12)}…).`,
  deleted: () => "Файл удалён.",
  moved: () => "Файл перемещён.",
  folderCreated: () => "Папка создана.",
  folderDeleted: () => "Папка удалена.",
};

// While its approval is open the native side refuses the same operation as
// in progress; asked again this often until it has an outcome.
const pendingPollMs = 1000;

// Line diff by longest common subsequence, bounded: larger inputs are shown
// as a whole replacement.
export function diffLines(before, after) {
  const a = before.split("\n");
  const b = after.split("\n");
  if (a.length * b.length > 4_000_000) {
    return [...a.map((text) => ({ kind: "del", text })), ...b.map((text) => ({ kind: "add", text }))];
  }
  const table = Array.from({ length: a.length + 1 }, () => new Uint32Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i -= 1) {
    for (let j = b.length - 1; j >= 0; j -= 1) {
      table[i][j] = a[i] === b[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
    }
  }
  const out = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      out.push({ kind: "same", text: a[i] });
      i += 1;
      j += 1;
    } else if (table[i + 1][j] >= table[i][j + 1]) {
      out.push({ kind: "del", text: a[i] });
      i += 1;
    } else {
      out.push({ kind: "add", text: b[j] });
      j += 1;
    }
  }
  while (i < a.length) out.push({ kind: "del", text: a[i++] });
  while (j < b.length) out.push({ kind: "add", text: b[j++] });
  return out;
}

function diffView(lines) {
  const marks = { same: " ", del: "−", add: "+" };
  return h(
    "div",
    { className: "code diff" },
    lines.map((line) =>
      h(
        "div",
        { className: `code-line diff-${line.kind}` },
        h("span", { className: "code-no", text: marks[line.kind] }),
        h("span", { className: "code-text", text: line.text || " " }),
      ),
    ),
  );
}

// The facts an inspect command pinned, as label/value rows.
function planView(rows) {
  return h(
    "dl",
    { className: "plan" },
    rows.flatMap(([label, value]) => [h("dt", { text: label }), h("dd", { text: String(value) })]),
  );
}

export function createChanges({ onChanged }) {
  const title = h("h3", { text: "Изменения" });
  const mode = h(
    "select",
    { className: "change-mode", title: "Режим разрешений" },
    modes.map(([value, label]) => h("option", { value, text: label })),
  );
  const actions = h("div", { className: "change-actions" });
  const body = h("div", { className: "change-body" });
  const status = h("p", { className: "note" });
  const node = h("section", { className: "changes", hidden: true }, h("div", { className: "change-head" }, title, mode), actions, body, status);
  let workspace = null;
  let file = null; // the text read in full: path, content, sha256
  const awaiting = new Map(); // workspace -> how many of its changes await their approval

  function say(text, error = false) {
    status.textContent = text;
    status.className = error ? "note note-error" : "note";
  }

  function button(text, onclick, primary = false) {
    return h("button", { className: primary ? "button button-primary" : "button", text, onclick });
  }

  // Runs one approved change; the native dialog (if the mode asks) is answered
  // by the user. The exact request, its operationId included, is kept until
  // the answer: a page loaded again while the dialog is open sends it again,
  // and the native side answers it from the operation's receipt (the stored
  // result, or the refusal) instead of running it twice.
  async function apply(command, request, done) {
    const pending = { command, request: { ...request, operationId: newOperationId(), permissionMode: mode.value }, done };
    rememberValue(workspace.id, "pendingChange", pending);
    await settle(pending);
  }

  async function settle(pending) {
    const mine = workspace;
    say("Ожидается подтверждение…");
    awaiting.set(mine, (awaiting.get(mine) ?? 0) + 1);
    try {
      await settleAwaited(pending, mine);
    } finally {
      const left = awaiting.get(mine) - 1;
      if (left > 0) awaiting.set(mine, left);
      else awaiting.delete(mine);
    }
  }

  async function settleAwaited(pending, mine) {
    let result;
    for (;;) {
      try {
        result = dataOf(await call(pending.command, pending.request));
        break;
      } catch (error) {
        if (workspace !== mine) return;
        if (error?.code === "operation_in_progress") {
          await new Promise((resolve) => setTimeout(resolve, pendingPollMs));
          if (workspace !== mine) return;
          continue;
        }
        forgetValue(mine.id, "pendingChange");
        say(`Изменение не применено: ${describeError(error)}`, true);
        return;
      }
    }
    forgetValue(mine.id, "pendingChange");
    if (workspace !== mine) return;
    body.replaceChildren();
    // The views show the change first (reading a file again resets this
    // panel); what was done is said once they have.
    try {
      await onChanged?.(result);
    } finally {
      say((doneTexts[pending.done] ?? (() => ""))(result));
    }
  }

  function confirmRow(label, onclick) {
    return h("div", { className: "change-confirm" }, button(label, onclick, true), button("Отмена", () => body.replaceChildren()));
  }

  function startEdit() {
    const editor = h("textarea", { className: "change-editor", spellcheck: false, value: file.content });
    const show = button("Показать изменения", () => {
      if (editor.value === file.content) return say("Текст не изменён.");
      const proposed = editor.value;
      body.replaceChildren(
        diffView(diffLines(file.content, proposed)),
        confirmRow("Применить изменение", () =>
          apply(
            "apply_full_file_change",
            { workspaceId: workspace.id, path: file.path, content: proposed, expectedSha256: file.sha256 },
            "written",
          ),
        ),
      );
      say("Проверьте изменения перед применением.");
    });
    body.replaceChildren(editor, h("div", { className: "change-confirm" }, show));
    say("");
  }

  async function inspectThen(inspectCommand, request, rowsOf, label, executeCommand, done) {
    say("Проверка…");
    try {
      const plan = dataOf(await call(inspectCommand, { ...request, permissionMode: mode.value }));
      body.replaceChildren(
        planView(rowsOf(plan)),
        confirmRow(label, () => apply(executeCommand, request, done)),
      );
      say("Изменение будет проверено ещё раз после подтверждения.");
    } catch (error) {
      body.replaceChildren();
      say(`Изменение невозможно: ${describeError(error)}`, true);
    }
  }

  function startDelete() {
    inspectThen(
      "inspect_delete_workspace_file",
      { workspaceId: workspace.id, path: file.path, expectedSha256: file.sha256 },
      (plan) => [
        ["Файл", plan.path],
        ["SHA-256", plan.expectedSha256],
        ["Объект", plan.sourceIdentity],
        ["Действие", plan.actionSha256],
      ],
      "Удалить файл",
      "delete_workspace_file",
      "deleted",
    );
  }

  function startMove() {
    const target = h("input", { className: "change-input", value: file.path, attrs: { "aria-label": "Новый путь" } });
    body.replaceChildren(
      target,
      h(
        "div",
        { className: "change-confirm" },
        button("Проверить перемещение", () =>
          inspectThen(
            "inspect_move_workspace_path",
            { workspaceId: workspace.id, sourcePath: file.path, destinationPath: target.value, kind: "file", expectedSha256: file.sha256 },
            (plan) => [
              ["Откуда", plan.sourcePath],
              ["Куда", plan.destinationPath],
              ["SHA-256", plan.expectedSha256],
              ["Объект", plan.sourceIdentity],
              ["Действие", plan.actionSha256],
            ],
            "Переместить",
            "move_workspace_path",
            "moved",
          ),
        ),
      ),
    );
  }

  // A new file goes through the same write as an edit, with no version to
  // match: the native side refuses it when the path already exists.
  function startCreateFile(directory) {
    const path = h("input", { className: "change-input change-new-path", value: directory ? `${directory}/` : "", attrs: { "aria-label": "Путь нового файла" } });
    const editor = h("textarea", { className: "change-editor", spellcheck: false, attrs: { "aria-label": "Текст нового файла" } });
    const show = button("Показать файл", () => {
      const target = path.value.trim();
      if (target === "" || target.endsWith("/")) return say("Укажите имя файла.", true);
      const content = editor.value;
      body.replaceChildren(
        planView([["Новый файл", target]]),
        diffView(content === "" ? [] : diffLines("", content).filter((line) => line.kind === "add")),
        confirmRow("Создать файл", () =>
          apply(
            "apply_full_file_change",
            { workspaceId: workspace.id, path: target, content },
            "created",
          ),
        ),
      );
      say("Проверьте файл перед созданием.");
    });
    body.replaceChildren(path, editor, h("div", { className: "change-confirm" }, show));
    say("");
  }

  function startCreateFolder(directory) {
    const name = h("input", { className: "change-input", value: directory ? `${directory}/` : "", attrs: { "aria-label": "Новая папка" } });
    body.replaceChildren(
      name,
      h(
        "div",
        { className: "change-confirm" },
        button("Проверить", () =>
          inspectThen(
            "inspect_create_workspace_directory",
            { workspaceId: workspace.id, path: name.value },
            (plan) => [
              ["Папка", plan.path],
              ["Родитель", plan.parentIdentity],
              ["Действие", plan.actionSha256],
            ],
            "Создать папку",
            "create_workspace_directory",
            "folderCreated",
          ),
        ),
      ),
    );
  }

  // Only an empty folder: the native side checks it is one, and again after
  // the approval.
  function startDeleteFolder(directory) {
    const name = h("input", { className: "change-input change-delete-dir", value: directory, attrs: { "aria-label": "Пустая папка" } });
    body.replaceChildren(
      name,
      h(
        "div",
        { className: "change-confirm" },
        button("Проверить", () =>
          inspectThen(
            "inspect_delete_empty_workspace_directory",
            { workspaceId: workspace.id, path: name.value.trim().replace(/\/+$/, "") },
            (plan) => [
              ["Папка", plan.path],
              ["Объект", plan.sourceIdentity],
              ["Пуста", plan.empty ? "да" : "нет"],
              ["Действие", plan.actionSha256],
            ],
            "Удалить папку",
            "delete_empty_workspace_directory",
            "folderDeleted",
          ),
        ),
      ),
    );
    say("");
  }

  const folderActions = (directory) => [
    button("Новый файл…", () => startCreateFile(directory)),
    button("Новая папка…", () => startCreateFolder(directory)),
    button("Удалить пустую папку…", () => startDeleteFolder(directory)),
  ];

  return {
    node,
    reset(nextWorkspace) {
      workspace = nextWorkspace;
      file = null;
      node.hidden = !workspace;
      actions.replaceChildren(...(workspace ? folderActions("") : []));
      body.replaceChildren();
      say("");
    },
    // A change an earlier load of the page was waiting on: its outcome, as
    // that page would have said it.
    resumePending() {
      const pending = workspace ? rememberedValue(workspace.id, "pendingChange") : null;
      if (pending && typeof pending.command === "string" && pending.request?.workspaceId === workspace.id) settle(pending);
      else if (workspace) forgetValue(workspace.id, "pendingChange");
    },
    showFolder(directory) {
      if (!workspace || file) return;
      actions.replaceChildren(...folderActions(directory));
    },
    // A text file shown whole in the preview can be changed.
    showFile(textFile) {
      file = textFile && !textFile.truncated ? textFile : null;
      body.replaceChildren();
      // An approval still awaited stays said whatever is shown.
      say(textFile?.truncated ? "Файл показан не полностью: изменение недоступно." : awaiting.has(workspace) ? "Ожидается подтверждение…" : "");
      const directory = file ? file.path.split("/").slice(0, -1).join("/") : "";
      const items = folderActions(directory);
      if (file) items.unshift(button("Изменить", startEdit), button("Переместить…", startMove), button("Удалить…", startDelete));
      actions.replaceChildren(...items);
    },
  };
}
