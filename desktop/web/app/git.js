// The repository panel of the open workspace: status, the diff of one path or
// of every change, the recent commits (each can be shown) and the blame of a
// line range. Shown only when the workspace root is a repository's top level.

import { h, formatTime } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";

const statusNames = {
  M: "изменён",
  A: "добавлен",
  D: "удалён",
  R: "переименован",
  C: "скопирован",
  U: "конфликт",
  T: "тип изменён",
  "?": "новый",
  "!": "игнорируется",
};

function describeEntry(entry) {
  const staged = entry.indexStatus !== " " && entry.indexStatus !== "?";
  const changed = entry.worktreeStatus !== " ";
  const words = [];
  if (staged) words.push(`${statusNames[entry.indexStatus] ?? entry.indexStatus} в индексе`);
  if (changed) words.push(statusNames[entry.worktreeStatus] ?? entry.worktreeStatus);
  return words.join(", ");
}

function describeStatus(status) {
  const parts = [status.branch ? `ветка ${status.branch}` : "HEAD отсоединён"];
  if (status.head) parts.push(status.head.slice(0, 10));
  else parts.push("коммитов пока нет");
  if (status.upstream) {
    parts.push(`→ ${status.upstream}`);
    if (status.ahead > 0) parts.push(`впереди на ${status.ahead}`);
    if (status.behind > 0) parts.push(`позади на ${status.behind}`);
  }
  parts.push(status.clean ? "изменений нет" : `изменений: ${status.entries.length}`);
  if (status.sensitivePathsOmitted > 0) parts.push(`скрыто защищённых путей: ${status.sensitivePathsOmitted}`);
  return parts.join(" · ");
}

// Unified diff (or a shown commit) as lines coloured by their first character.
function renderPatch(text) {
  return h(
    "div",
    { className: "code repo-patch" },
    text.split("\n").map((line) => {
      let kind = "";
      if (line.startsWith("+++") || line.startsWith("---") || line.startsWith("diff ")) kind = " patch-file";
      else if (line.startsWith("@@")) kind = " patch-hunk";
      else if (line.startsWith("+")) kind = " patch-add";
      else if (line.startsWith("-")) kind = " patch-del";
      return h("div", { className: `code-line${kind}` }, h("span", { className: "code-text", text: line || " " }));
    }),
  );
}

// `git blame --line-porcelain`: a header line per source line ("<commit>
// <original line> <final line> ..."), its attributes, then the text after a tab.
function parseBlame(text) {
  const rows = [];
  let current = null;
  for (const line of text.split("\n")) {
    const header = /^([0-9a-f]{40,64}) \d+ (\d+)/.exec(line);
    if (header) {
      current = { commit: header[1], line: Number(header[2]), author: "", time: "", summary: "" };
    } else if (current && line.startsWith("\t")) {
      rows.push({ ...current, text: line.slice(1) });
      current = null;
    } else if (current && line.startsWith("author ")) {
      current.author = line.slice(7);
    } else if (current && line.startsWith("author-time ")) {
      current.time = new Date(Number(line.slice(12)) * 1000).toISOString();
    } else if (current && line.startsWith("summary ")) {
      current.summary = line.slice(8);
    }
  }
  return rows;
}

function renderBlame(rows) {
  return h(
    "div",
    { className: "code repo-blame" },
    rows.map((row) =>
      h(
        "div",
        { className: "code-line", title: `${row.summary}\n${formatTime(row.time)}` },
        h("span", { className: "blame-commit", text: row.commit.slice(0, 8) }),
        h("span", { className: "blame-author", text: row.author }),
        h("span", { className: "code-no", text: String(row.line) }),
        h("span", { className: "code-text", text: row.text || " " }),
      ),
    ),
  );
}

// `present(title, facts, content)` shows a result in the main view area and
// returns a handle whose update(facts, content, isError) changes it there.
export function createRepository({ present }) {
  const state = h("p", { className: "note repo-state" });
  const refresh = h("button", { className: "button repo-refresh", text: "Обновить" });
  const showWorktree = h("button", { className: "button repo-diff-all", text: "Все изменения" });
  const showStaged = h("button", { className: "button repo-diff-staged", text: "Индекс" });
  const entries = h("ul", { className: "matches repo-entries" });
  const commits = h("ul", { className: "matches repo-commits" });
  const commitsNote = h("p", { className: "note" });
  const blamePath = h("input", { type: "text", className: "search-input repo-blame-path", placeholder: "Файл" });
  const blameStart = h("input", { type: "number", className: "search-input repo-line", min: "1", value: "1" });
  const blameEnd = h("input", { type: "number", className: "search-input repo-line", min: "1", value: "50" });
  let workspace = null;
  let generation = 0;
  let shown = 0;

  function showError(node, prefixText, error) {
    node.textContent = `${prefixText}: ${describeError(error)}`;
    node.className = "note note-error";
  }

  // One result at a time, in the main view area; a later request wins.
  async function show(title, load, render) {
    if (!workspace) return;
    const mine = ++shown;
    const place = present(title, "Загрузка…", []);
    try {
      const { node, note } = render(dataOf(await load()));
      if (mine !== shown) return;
      place.update(note, node);
    } catch (error) {
      if (mine === shown) place.update(`Не удалось получить данные git: ${describeError(error)}`, [], true);
    }
  }

  function showDiff(path, staged) {
    const request = { workspaceId: workspace.id, staged };
    if (path) request.path = path;
    const title = `${path ?? "Все изменения"}${staged ? " (индекс)" : ""}`;
    show(title, () => call("git_diff", request), (data) => ({
      node: data.diff === "" ? h("p", { className: "note", text: "Различий нет." }) : renderPatch(data.diff),
      note: data.truncated ? "Показано начало различий." : "",
    }));
  }

  function showCommit(commit) {
    show(
      `${commit.shortHash} ${commit.subject}`,
      () => call("git_inspect", { workspaceId: workspace.id, operation: "show", revision: commit.hash }),
      (data) => ({ node: renderPatch(data.output), note: data.truncated ? "Показано начало коммита." : "" }),
    );
  }

  function showBlame(event) {
    event.preventDefault();
    const path = blamePath.value.trim();
    const startLine = Number(blameStart.value);
    const endLine = Number(blameEnd.value);
    if (!workspace || path === "") return;
    show(
      `${path}:${startLine}-${endLine}`,
      () => call("git_inspect", { workspaceId: workspace.id, operation: "blame", path, startLine, endLine }),
      (data) => ({ node: renderBlame(parseBlame(data.output)), note: data.truncated ? "Показана часть строк." : "" }),
    );
  }

  async function loadStatus() {
    const mine = generation;
    state.textContent = "Загрузка…";
    state.className = "note repo-state";
    try {
      const status = dataOf(await call("git_status", { workspaceId: workspace.id }));
      if (mine !== generation) return;
      state.textContent = describeStatus(status);
      entries.replaceChildren(
        ...status.entries.map((entry) => {
          const stagedOnly = entry.worktreeStatus === " ";
          const untracked = entry.indexStatus === "?";
          return h(
            "li",
            {},
            h(
              "button",
              {
                className: "match repo-entry",
                disabled: untracked,
                title: untracked ? "Новый файл ещё не отслеживается" : "Показать различия",
                onclick: () => showDiff(entry.path, stagedOnly),
              },
              h("span", {
                className: "match-place",
                text: entry.originalPath ? `${entry.originalPath} → ${entry.path}` : entry.path,
              }),
              h("span", { className: "match-preview repo-entry-state", text: describeEntry(entry) }),
            ),
          );
        }),
      );
    } catch (error) {
      if (mine === generation) showError(state, "Состояние репозитория неизвестно", error);
    }
  }

  async function loadCommits() {
    const mine = generation;
    commitsNote.textContent = "";
    try {
      const data = dataOf(await call("git_log", { workspaceId: workspace.id, limit: 30 }));
      if (mine !== generation) return;
      commits.replaceChildren(
        ...data.commits.map((commit) =>
          h(
            "li",
            {},
            h(
              "button",
              { className: "match repo-commit", onclick: () => showCommit(commit) },
              h("span", { className: "match-place", text: commit.subject }),
              h("span", { className: "match-preview", title: commit.hash, text: `${commit.authorName} · ${formatTime(commit.authoredAt)} · коммит ${commit.shortHash}` }),
            ),
          ),
        ),
      );
    } catch (error) {
      // A repository without commits has no log: not an error worth red text.
      if (mine !== generation) return;
      commits.replaceChildren();
      if (error?.code === "git_failed") commitsNote.textContent = "Коммитов пока нет.";
      else showError(commitsNote, "История недоступна", error);
    }
  }

  function reload() {
    if (!workspace) return;
    generation += 1;
    loadStatus();
    loadCommits();
  }

  refresh.addEventListener("click", reload);
  showWorktree.addEventListener("click", () => workspace && showDiff(null, false));
  showStaged.addEventListener("click", () => workspace && showDiff(null, true));

  const node = h(
    "section",
    { className: "panel repository" },
    h("h2", { text: "Репозиторий" }),
    h("div", { className: "index-bar" }, state, refresh),
    h("div", { className: "repo-actions" }, showWorktree, showStaged),
    entries,
    h("h3", { text: "Последние коммиты" }),
    commitsNote,
    commits,
    h("h3", { text: "Авторы строк" }),
    h("form", { className: "search-form repo-blame-form", onsubmit: showBlame }, blamePath,
      h("label", { className: "field" }, "Со строки", blameStart), h("label", { className: "field" }, "по", blameEnd),
      h("button", { type: "submit", className: "button", text: "Показать" })),
  );

  return {
    node,
    refresh: reload,
    reset(nextWorkspace) {
      workspace = nextWorkspace?.isGitRepository ? nextWorkspace : null;
      shown += 1;
      state.textContent = "";
      entries.replaceChildren();
      commits.replaceChildren();
      commitsNote.textContent = "";
      if (workspace) reload();
      else generation += 1;
    },
  };
}
