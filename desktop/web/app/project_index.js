// The project index of the open workspace: its state, a refresh, and text,
// reference and symbol search over the indexed lines.

import { h, formatTime } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";

const kinds = [
  ["text", "Текст"],
  ["reference", "Ссылки"],
  ["symbol", "Символы"],
];

function describeStatus(status) {
  if (status.state !== "ready") return "Индекс ещё не построен.";
  const parts = [
    `файлов: ${status.filesIndexed}`,
    `строк: ${status.linesIndexed}`,
    `символов: ${status.symbolsIndexed}`,
  ];
  if (status.filesReused > 0) parts.push(`без изменений: ${status.filesReused}`);
  if (status.filesSkipped > 0) parts.push(`пропущено: ${status.filesSkipped}`);
  if (status.truncated) parts.push("индекс неполный");
  if (status.updatedAt) parts.push(`обновлён ${formatTime(status.updatedAt)}`);
  return parts.join(" · ");
}

export function createProjectIndex({ onOpenMatch }) {
  const state = h("p", { className: "note index-state" });
  const refresh = h("button", { className: "button index-refresh", text: "Обновить индекс" });
  const rebuild = h("button", { className: "button index-rebuild", text: "Перестроить" });
  const query = h("input", { type: "search", className: "search-input", placeholder: "Найти в индексе…" });
  const kind = h("select", { className: "index-kind" }, ...kinds.map(([value, label]) => h("option", { value, text: label })));
  const caseSensitive = h("input", { type: "checkbox" });
  const prefix = h("input", { type: "text", className: "search-input index-prefix", placeholder: "Папка или файл (необязательно)" });
  const button = h("button", { type: "submit", className: "button", text: "Искать" });
  const summary = h("p", { className: "note" });
  const results = h("ul", { className: "matches index-matches" });
  let workspace = null;
  let generation = 0;
  let searchRequest = 0;

  function showError(node, prefixText, error) {
    node.textContent = `${prefixText}: ${describeError(error)}`;
    node.className = "note note-error";
  }

  async function loadStatus() {
    const mine = generation;
    try {
      const status = dataOf(await call("project_index_status", { workspaceId: workspace.id }));
      if (mine !== generation) return;
      state.textContent = describeStatus(status);
      state.className = "note index-state";
    } catch (error) {
      if (mine === generation) showError(state, "Состояние индекса неизвестно", error);
    }
  }

  async function runRefresh(force) {
    if (!workspace) return;
    const mine = generation;
    refresh.disabled = rebuild.disabled = true;
    state.textContent = "Индекс обновляется…";
    state.className = "note index-state";
    try {
      const status = dataOf(await call("refresh_project_index", { workspaceId: workspace.id, force }));
      if (mine !== generation) return;
      state.textContent = describeStatus(status);
    } catch (error) {
      if (mine === generation) showError(state, "Не удалось обновить индекс", error);
    } finally {
      if (mine === generation) refresh.disabled = rebuild.disabled = false;
    }
  }
  refresh.addEventListener("click", () => runRefresh(false));
  rebuild.addEventListener("click", () => runRefresh(true));

  async function runSearch(event) {
    event.preventDefault();
    if (!workspace) return;
    const text = query.value;
    if (text.trim() === "" && kind.value !== "symbol") return;
    const mine = ++searchRequest;
    summary.textContent = "Поиск…";
    summary.className = "note";
    results.replaceChildren();
    const request = {
      workspaceId: workspace.id,
      query: text,
      kind: kind.value,
      caseSensitive: caseSensitive.checked,
      maxResults: 500,
    };
    if (prefix.value.trim() !== "") request.pathPrefix = prefix.value;
    try {
      const data = dataOf(await call("search_project_index", request));
      if (mine !== searchRequest) return;
      const found = data.matches.length;
      const parts = [found === 0 ? "Ничего не найдено" : `Найдено: ${found}`, `просмотрено файлов: ${data.filesScanned}`];
      if (data.truncated) parts.push("результаты неполные");
      summary.textContent = parts.join(" · ");
      results.replaceChildren(
        ...data.matches.map((match) =>
          h(
            "li",
            {},
            h(
              "button",
              { className: "match", onclick: () => onOpenMatch(match.path, match.line) },
              h("span", { className: "match-place", text: `${match.path}:${match.line}:${match.column}` }),
              h("span", { className: "match-preview", text: match.preview }),
            ),
          ),
        ),
      );
    } catch (error) {
      if (mine === searchRequest) showError(summary, "Поиск по индексу не удался", error);
    }
  }

  const form = h(
    "form",
    { className: "search-form index-search-form", onsubmit: runSearch },
    query,
    kind,
    prefix,
    h("label", { className: "check" }, caseSensitive, "Учитывать регистр"),
    button,
  );
  const node = h(
    "section",
    { className: "panel project-index" },
    h("h2", { text: "Индекс проекта" }),
    h("div", { className: "index-bar" }, state, refresh, rebuild),
    form,
    summary,
    results,
  );

  return {
    node,
    reset(nextWorkspace) {
      workspace = nextWorkspace;
      generation += 1;
      searchRequest += 1;
      summary.textContent = "";
      results.replaceChildren();
      refresh.disabled = rebuild.disabled = false;
      state.textContent = "";
      if (workspace) loadStatus();
    },
  };
}
