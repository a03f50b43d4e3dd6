// Text or regular-expression search in the open workspace: both answer the
// same matches, so one list shows either.

import { h } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";

export function createSearch({ onOpenMatch }) {
  const query = h("input", { type: "search", className: "search-input", placeholder: "Найти в файлах…" });
  const caseSensitive = h("input", { type: "checkbox" });
  const regex = h("input", { type: "checkbox", className: "search-regex" });
  const button = h("button", { type: "submit", className: "button", text: "Искать" });
  const summary = h("p", { className: "note" });
  const results = h("ul", { className: "matches" });
  let workspace = null;
  let request = 0;

  async function run(event) {
    event.preventDefault();
    // A pattern is used exactly as typed: blanks in it are part of it.
    const text = regex.checked ? query.value : query.value.trim();
    if (!workspace || text === "") return;
    const mine = ++request;
    summary.textContent = "Поиск…";
    summary.className = "note";
    results.replaceChildren();
    try {
      const common = { workspaceId: workspace.id, caseSensitive: caseSensitive.checked, maxResults: 500 };
      const data = dataOf(
        regex.checked
          ? await call("regex_search_workspace", { ...common, pattern: text })
          : await call("search_workspace", { ...common, query: text }),
      );
      if (mine !== request) return;
      const found = data.matches.length;
      const parts = [found === 0 ? "Ничего не найдено" : `Найдено: ${found}`, `просмотрено файлов: ${data.filesScanned}`];
      if (data.truncated) parts.push("поиск остановлен на пределе");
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
      if (mine !== request) return;
      summary.textContent = `Поиск не удался: ${describeError(error)}`;
      summary.className = "note note-error";
    }
  }

  const form = h(
    "form",
    { className: "search-form", onsubmit: run },
    query,
    h("label", { className: "check" }, caseSensitive, "Учитывать регистр"),
    h("label", { className: "check", title: "Регулярное выражение: одна строка, не длиннее 256 символов" }, regex, "Регулярное выражение"),
    button,
  );
  const node = h("section", { className: "panel search" }, h("h2", { text: "Поиск" }), form, summary, results);

  return {
    node,
    reset(nextWorkspace) {
      workspace = nextWorkspace;
      request += 1;
      summary.textContent = "";
      results.replaceChildren();
    },
  };
}
