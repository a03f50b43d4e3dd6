// The computer task of this page: its private scratch folder and the folders
// the user picked (for reading, or for reading and changing), and a read-only
// browser of the home folder and the whole disk. Mounted on the start view.

import { h } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";

const taskKey = "zarim.computerTaskId";

function addStyleSheet() {
  document.head.append(h("link", { rel: "stylesheet", href: "/app/computer.css" }));
}

// One task id per page storage, so that the scratch folder is the same after
// a restart.
function taskId() {
  let id = localStorage.getItem(taskKey);
  if (!id || !/^[A-Za-z0-9._-]{8,160}$/.test(id)) {
    id = `task-${crypto.randomUUID()}`;
    localStorage.setItem(taskKey, id);
  }
  return id;
}

const accessText = { read: "только чтение", readWrite: "чтение и изменение" };

function createBrowser(say) {
  const crumbs = h("div", { className: "cb-path" });
  const list = h("ul", { className: "entries cb-entries" });
  const more = h("button", { className: "button cb-more", text: "Показать ещё", hidden: true });
  const content = h("pre", { className: "cb-content", hidden: true });
  const node = h("section", { className: "panel cb" }, h("h2", { text: "Файлы компьютера" }), crumbs, list, more, content);
  let workspaceId = null;
  let nextPath = null;

  function entryRow(entry) {
    const isDir = entry.kind === "directory";
    const isProtected = entry.access === "protected";
    return h(
      "li",
      {},
      h(
        "button",
        {
          className: `entry ${isDir ? "entry-dir" : "entry-file"}${isProtected ? " cb-protected" : ""}`,
          title: isProtected ? "Защищено" : entry.path,
          disabled: isProtected,
          onclick: () => (isDir ? list_(entry.path) : readText(entry.path)),
        },
        h("span", { className: "entry-icon", text: isProtected ? "🔒" : isDir ? "▸" : "·" }),
        h("span", { className: "entry-name", text: entry.name }),
      ),
    );
  }

  function renderPath(path) {
    const parts = path.replace(/^computer:\/\//, "").split("/").filter(Boolean);
    const items = [h("button", { className: "crumb", text: "Компьютер", onclick: () => list_("computer://") })];
    parts.forEach((part, index) => {
      const target = `computer://${parts.slice(0, index + 1).join("/")}`;
      items.push(h("span", { className: "crumb-sep", text: "/" }));
      items.push(h("button", { className: "crumb", text: part, onclick: () => list_(target) }));
    });
    crumbs.replaceChildren(...items);
  }

  async function read(path, kind) {
    return dataOf(await call("read_computer_path", { workspaceId, path, kind }));
  }

  async function list_(path, append = false) {
    if (!workspaceId) return;
    try {
      const data = await read(path, "list");
      if (!append) {
        renderPath(data.path);
        list.replaceChildren();
        content.hidden = true;
      }
      list.append(...data.files.map(entryRow));
      nextPath = data.nextPath ?? null;
      more.hidden = nextPath === null;
    } catch (error) {
      say(`Не удалось открыть папку: ${describeError(error)}`, true);
    }
  }

  async function readText(path) {
    try {
      const data = await read(path, "text");
      content.textContent = data.content + (data.truncated ? "\n…" : "");
      content.hidden = false;
    } catch (error) {
      say(`Не удалось прочитать файл: ${describeError(error)}`, true);
    }
  }

  more.addEventListener("click", () => nextPath && list_(nextPath, true));

  return {
    node,
    open(id) {
      workspaceId = id;
      node.hidden = id === null;
      if (id) list_("computer://");
    },
  };
}

function createPanel() {
  const notice = h("p", { className: "notice" });
  const locations = h("ul", { className: "cb-locations" });
  const open = h("button", { className: "button button-primary", text: "Открыть задачу на компьютере" });
  const pickRead = h("button", { className: "button", text: "Папка для чтения…", hidden: true });
  const pickWrite = h("button", { className: "button", text: "Папка для изменения…", hidden: true });
  const close = h("button", { className: "button", text: "Закрыть задачу", hidden: true });
  const browser = createBrowser(say);
  browser.node.hidden = true;
  let task = null;

  function say(text, isError = false) {
    notice.textContent = text;
    notice.className = isError ? "notice notice-error" : "notice";
  }

  function show(summary) {
    task = summary;
    const open_ = summary !== null;
    open.hidden = open_;
    pickRead.hidden = pickWrite.hidden = close.hidden = !open_;
    locations.replaceChildren(
      ...(summary?.locations ?? []).map((location) =>
        h(
          "li",
          { className: "cb-location" },
          h("span", { className: "cb-label", text: location.label }),
          h("span", { className: "cb-access", text: accessText[location.access] ?? location.access }),
          location.id === summary.scratchLocationId
            ? null
            : h("button", {
                className: "button cb-revoke",
                text: "Убрать",
                onclick: () => busy(() => revoke(location.id)),
              }),
        ),
      ),
    );
    const scratch = summary?.locations.find((l) => l.id === summary.scratchLocationId);
    browser.open(scratch ? scratch.workspaceId : null);
  }

  async function busy(action) {
    say("");
    for (const b of [open, pickRead, pickWrite, close]) b.disabled = true;
    try {
      await action();
    } catch (error) {
      if (error?.code === "selection_cancelled") return;
      say(describeError(error), true);
    } finally {
      for (const b of [open, pickRead, pickWrite, close]) b.disabled = false;
    }
  }

  async function revoke(locationId) {
    await call("revoke_computer_location", { taskId: task.taskId, locationId });
    show(dataOf(await call("list_computer_locations", { taskId: task.taskId })));
  }

  open.addEventListener("click", () =>
    busy(async () => show(dataOf(await call("open_computer_task", { taskId: taskId() })))),
  );
  for (const [button, access] of [
    [pickRead, "read"],
    [pickWrite, "readWrite"],
  ]) {
    button.addEventListener("click", () =>
      busy(async () => show(dataOf(await call("pick_computer_location", { taskId: task.taskId, access })))),
    );
  }
  close.addEventListener("click", () =>
    busy(async () => {
      await call("close_computer_task", { taskId: task.taskId });
      show(null);
    }),
  );

  return h(
    "section",
    { className: "computer-task" },
    h("h2", { text: "Задача на компьютере" }),
    h("div", { className: "cb-actions" }, open, pickRead, pickWrite, close),
    locations,
    notice,
    browser.node,
  );
}

function mount() {
  const start = document.querySelector("#root .shell");
  if (!start) return;
  start.append(createPanel());
}

addStyleSheet();
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => queueMicrotask(mount), { once: true });
} else {
  setTimeout(mount, 0);
}
