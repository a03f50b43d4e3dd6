// The file list of the open workspace: one directory at a time, with a path
// bar to go back up.

import { h, formatSize } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";

export function createFileBrowser({ onOpenFile, onShowDirectory }) {
  const crumbs = h("nav", { className: "crumbs", attrs: { "aria-label": "Путь" } });
  const list = h("ul", { className: "entries" });
  const note = h("p", { className: "note" });
  const node = h("section", { className: "panel files" }, h("h2", { text: "Файлы" }), crumbs, list, note);
  let workspace = null;
  let shownDirectory = "";
  let request = 0;

  function renderCrumbs(directory) {
    const parts = directory === "" ? [] : directory.split("/");
    const items = [h("button", { className: "crumb", text: workspace.name, onclick: () => show("") })];
    parts.forEach((part, index) => {
      const target = parts.slice(0, index + 1).join("/");
      items.push(h("span", { className: "crumb-sep", text: "/" }));
      items.push(h("button", { className: "crumb", text: part, onclick: () => show(target) }));
    });
    crumbs.replaceChildren(...items);
  }

  function entryRow(entry) {
    const isDir = entry.kind === "directory";
    return h(
      "li",
      {},
      h(
        "button",
        {
          className: `entry ${isDir ? "entry-dir" : "entry-file"}`,
          title: entry.path,
          onclick: () => (isDir ? show(entry.path) : onOpenFile(entry.path)),
        },
        h("span", { className: "entry-icon", text: isDir ? "▸" : "·" }),
        h("span", { className: "entry-name", text: entry.name }),
        isDir ? null : h("span", { className: "entry-size", text: formatSize(entry.sizeBytes ?? 0) }),
      ),
    );
  }

  async function show(directory) {
    if (!workspace) return;
    const mine = ++request;
    shownDirectory = directory;
    renderCrumbs(directory);
    onShowDirectory?.(directory);
    note.textContent = "Загрузка…";
    note.className = "note";
    try {
      const data = dataOf(
        await call("list_workspace_files", { workspaceId: workspace.id, directory, maxEntries: 2000 }),
      );
      if (mine !== request) return;
      const entries = [...data.entries].sort(
        (a, b) => (a.kind === b.kind ? a.name.localeCompare(b.name, "ru") : a.kind === "directory" ? -1 : 1),
      );
      list.replaceChildren(...entries.map(entryRow));
      note.textContent = entries.length === 0 ? "Папка пуста." : data.truncated ? "Показаны не все файлы." : "";
    } catch (error) {
      if (mine !== request) return;
      // The folder shown is gone (deleted here or outside): its parent is shown.
      if (directory !== "" && ["directory_not_found", "file_not_found", "parent_directory_missing"].includes(error?.code)) {
        show(directory.split("/").slice(0, -1).join("/"));
        return;
      }
      list.replaceChildren();
      note.textContent = `Не удалось прочитать папку: ${describeError(error)}`;
      note.className = "note note-error";
    }
  }

  return {
    node,
    open(nextWorkspace) {
      workspace = nextWorkspace;
      list.replaceChildren();
      if (workspace) show("");
    },
    refresh: () => show(shownDirectory),
  };
}
