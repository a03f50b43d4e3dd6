// The workspace views: open, reopen and close a folder, browse and preview its
// files, search it and its project index, and look at its repository. Mounted beside the start view once the page has loaded.
//
// <html data-native-ready="1"> marks the first answer from the native side
// ("error" when there was none). The end-to-end test of the shell waits for it
// and drives these views by their class names (.start-actions, .ws-close,
// .entries, .search-form, .matches, .recent-open): keep them when restyling.

import { h, formatTime } from "./dom.js";
import { createBrowser } from "./browser.js";
import { createCommands } from "./commands.js";
import { createFileBrowser } from "./files.js";
import { call, describeError, isCancellation } from "./native.js";
import { createPackages } from "./packages.js";
import { rememberValue, rememberedValue } from "./page_memory.js";
import { createReceipts } from "./receipts.js";
import { createPreview } from "./preview.js";
import { createProjectIndex } from "./project_index.js";
import { createRepository } from "./git.js";
import { createSearch } from "./search.js";
import { createShellRuns } from "./shell_runs.js";
import { createTabs } from "./tabs.js";
import { createTerminal } from "./terminal.js";
import {
  closeCurrent,
  currentWorkspace,
  forgetRecent,
  onWorkspaceChange,
  pickAndOpen,
  recentWorkspaces,
  reopen,
  restoreWorkspace,
} from "./workspace.js";

// A folder shown without a repository may hold one that git could not run
// in (every confined run there refused, say with TMPDIR in a folder no run
// may be given): the page says why rather than leaving the repository tab
// silently out. A folder that holds none answers git_repository_required.
async function explainMissingRepository(workspace, notice) {
  try {
    await call("git_status", { workspaceId: workspace.id });
    return;
  } catch (error) {
    const code = error?.code;
    if (code === "git_repository_required" || code === "workspace_not_open" || code === "git_unavailable") return;
    if (currentWorkspace()?.id !== workspace.id || notice.textContent !== "") return;
    notice.textContent = `Сведения git не показаны: ${describeError(error)}`;
    notice.className = "notice notice-error";
  }
}

function addStyleSheet() {
  document.head.append(h("link", { rel: "stylesheet", href: "/app/app.css" }));
}

// A file dropped on the window would otherwise replace the page.
function keepDropsInThePage() {
  for (const type of ["dragover", "drop"]) window.addEventListener(type, (event) => event.preventDefault());
}

function startActions(notice) {
  const recent = h("ul", { className: "recent" });
  const open = h("button", { className: "button button-primary", text: "Открыть папку…" });

  async function attempt(action) {
    notice.textContent = "";
    notice.className = "notice";
    open.disabled = true;
    try {
      await action();
    } catch (error) {
      // A "no" in the native dialog is the user's answer, not a failure.
      const declined = isCancellation(error);
      notice.textContent = `${declined ? "Папка не открыта" : "Не удалось открыть папку"}: ${describeError(error)}`;
      notice.className = declined ? "notice" : "notice notice-error";
    } finally {
      open.disabled = false;
    }
  }
  open.addEventListener("click", () => attempt(pickAndOpen));

  function renderRecent() {
    const items = recentWorkspaces();
    recent.replaceChildren(
      ...(items.length === 0 ? [] : [h("li", { className: "recent-title", text: "Недавние папки" })]),
      ...items.map((item) =>
        h(
          "li",
          { className: "recent-item" },
          h(
            "button",
            { className: "recent-open", title: item.root, onclick: () => attempt(() => reopen(item.root)) },
            h("span", { className: "recent-name", text: item.name }),
            h("span", { className: "recent-root", text: item.root }),
          ),
          h("button", {
            className: "recent-forget",
            title: "Убрать из списка",
            text: "×",
            onclick: () => {
              forgetRecent(item.root);
              renderRecent();
            },
          }),
        ),
      ),
    );
  }
  renderRecent();
  return { node: h("div", { className: "start-actions" }, open, recent), renderRecent };
}

function workspaceView() {
  const name = h("strong", { className: "ws-name" });
  const facts = h("span", { className: "ws-facts" });
  const notice = h("p", { className: "notice" });
  const close = h("button", { className: "button ws-close", text: "Закрыть папку" });
  let files = null;
  let repository = null;
  // What a change did shows at once in the file list and the repository.
  const preview = createPreview({
    onChanged: () => {
      files?.refresh();
      repository?.refresh();
    },
  });
  files = createFileBrowser({ onOpenFile: (path) => preview.open(path), onShowDirectory: (path) => preview.showDirectory(path) });
  const search = createSearch({ onOpenMatch: (path, line) => preview.open(path, line) });
  const projectIndex = createProjectIndex({ onOpenMatch: (path, line) => preview.open(path, line) });
  const terminal = createTerminal();
  const present = (title, facts, content, error) => preview.showOutput(title, facts, content, error);
  repository = createRepository({ present });
  const commands = createCommands({ present });
  const shellRuns = createShellRuns({ present });
  const browser = createBrowser({ runs: commands.backgroundRuns });
  // The tab shown is kept with the workspace, so that a page loaded again
  // comes back on it.
  const rememberTab = (label) => {
    const workspace = currentWorkspace();
    if (workspace && label) rememberValue(workspace.id, "tab", label);
  };
  const tools = createTabs([
    { label: "Поиск", panel: search.node },
    { label: "Индекс", panel: projectIndex.node },
    { label: "Репозиторий", panel: repository.node },
    { label: "Команды", panel: commands.node },
    { label: "Оболочка", panel: shellRuns.node },
    { label: "Браузер", panel: browser.node },
    { label: "Терминал", panel: terminal.node },
  ], { onSelect: rememberTab });
  close.addEventListener("click", async () => {
    try {
      await closeCurrent();
    } catch (error) {
      notice.textContent = `Не удалось закрыть папку: ${describeError(error)}`;
      notice.className = "notice notice-error";
    }
  });
  const node = h(
    "div",
    { className: "workspace-view", hidden: true },
    h("header", { className: "ws-bar" }, h("div", { className: "ws-title" }, name, facts), close),
    notice,
    h("div", { className: "ws-body" }, h("div", { className: "ws-side" }, files.node, tools.node), preview.node),
  );
  return {
    node,
    show(workspace) {
      name.textContent = workspace.name;
      const parts = [workspace.root];
      if (workspace.isGitRepository) parts.push(workspace.branch ? `ветка ${workspace.branch}` : "git");
      parts.push(`открыта ${formatTime(workspace.openedAt)}`);
      facts.textContent = parts.join(" · ");
      notice.textContent = "";
      notice.className = "notice";
      if (!workspace.isGitRepository) explainMissingRepository(workspace, notice);
      files.open(workspace);
      preview.reset(workspace);
      search.reset(workspace);
      projectIndex.reset(workspace);
      terminal.reset(workspace);
      repository.reset(workspace);
      tools.setAvailable(repository.node, workspace.isGitRepository === true);
      if (!tools.selectLabel(rememberedValue(workspace.id, "tab"))) rememberTab(tools.selectedLabel());
      commands.reset(workspace);
      shellRuns.reset(workspace);
      browser.reset(workspace);
    },
  };
}

async function announceVersion(footer) {
  try {
    const version = await call("plugin:app|version");
    footer.textContent = `Версия ${version}`;
    document.documentElement.dataset.nativeReady = "1";
  } catch (error) {
    footer.textContent = `Приложение не ответило: ${describeError(error)}`;
    document.documentElement.dataset.nativeReady = "error";
  }
}

function mount() {
  const root = document.getElementById("root");
  const start = root.querySelector(".shell") ?? root.appendChild(h("main", { className: "shell" }));
  const notice = h("p", { className: "notice" });
  const actions = startActions(notice);
  const footer = h("p", { className: "version" });
  const packages = createPackages();
  const receipts = createReceipts();
  start.append(actions.node, notice, receipts.node, packages.node, footer);
  packages.refresh();
  receipts.load();
  const view = workspaceView();
  root.append(view.node);
  onWorkspaceChange((workspace) => {
    start.hidden = workspace !== null;
    view.node.hidden = workspace === null;
    if (workspace) view.show(workspace);
    else actions.renderRecent();
  });
  announceVersion(footer);
  restoreWorkspace();
}

addStyleSheet();
keepDropsInThePage();
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", mount, { once: true });
} else {
  queueMicrotask(mount);
}
