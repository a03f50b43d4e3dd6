// Authority over the open workspace: full access (asked natively, never
// answered by this page), a fresh look at the workspace, and withdrawing every
// local authority of the session at once. Attaches to the workspace bar that
// main.js builds.

import { h } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";
import { closeCurrent, currentWorkspace, onWorkspaceChange } from "./workspace.js";

function addStyleSheet() {
  document.head.append(h("link", { rel: "stylesheet", href: "/app/access.css" }));
}

function formatCount(count, one, few, many) {
  const n = Number(count);
  const mod10 = n % 10;
  const mod100 = n % 100;
  const word = mod10 === 1 && mod100 !== 11 ? one : mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14) ? few : many;
  return `${n} ${word}`;
}

function createControls() {
  let fullAccess = false;
  const notice = h("span", { className: "ws-access-notice", attrs: { role: "status" } });
  // Both labels in the button, one of them unseen: the button keeps one
  // width whichever it shows, and nothing beside it moves.
  const enableLabel = h("span", { className: "ws-access-label", text: "Включить полный доступ…" });
  const disableLabel = h("span", { className: "ws-access-label", text: "Выключить полный доступ" });
  const toggle = h("button", { className: "button ws-access-toggle" }, enableLabel, disableLabel);
  const inspect = h("button", { className: "button", text: "Сведения" });
  // No tooltip: the confirmation opens under the pointer, and a tooltip
  // appearing there (a window of its own) would take the click meant for
  // «Отозвать». The confirmation itself says what revoking does.
  const revoke = h("button", { className: "button ws-access-revoke", text: "Отозвать все разрешения" });

  function say(text, isError = false) {
    notice.textContent = text;
    notice.classList.toggle("ws-access-error", isError);
  }

  function render() {
    enableLabel.classList.toggle("ws-access-label-unseen", fullAccess);
    disableLabel.classList.toggle("ws-access-label-unseen", !fullAccess);
    toggle.classList.toggle("ws-access-on", fullAccess);
    // Nor a tooltip of its neighbour while the confirmation is open.
    toggle.title = confirming()
      ? ""
      : fullAccess
        ? "Снова спрашивать перед изменениями и командами"
        : "Приложение попросит подтверждение в системном окне";
  }

  async function busy(button, action) {
    button.disabled = true;
    say("");
    try {
      await action();
    } catch (error) {
      say(describeError(error), true);
    } finally {
      button.disabled = false;
    }
  }

  toggle.addEventListener("click", () =>
    busy(toggle, async () => {
      const workspace = currentWorkspace();
      if (!workspace) return;
      say("");
      const command = fullAccess ? "disable_workspace_full_access" : "enable_workspace_full_access";
      try {
        const data = dataOf(await call(command, { workspaceId: workspace.id }));
        if (currentWorkspace()?.id !== workspace.id) return;
        fullAccess = data.enabled === true;
        say(fullAccess ? "Полный доступ включён до закрытия папки." : "Полный доступ выключен.");
      } catch (error) {
        if (error?.code === "full_access_denied") {
          say("Полный доступ не включён.");
          return;
        }
        throw error;
      } finally {
        render();
      }
    }),
  );

  inspect.addEventListener("click", () =>
    busy(inspect, async () => {
      const workspace = currentWorkspace();
      if (!workspace) return;
      const data = dataOf(await call("inspect_workspace", { workspaceId: workspace.id }));
      const stats = data.statistics;
      const parts = [formatCount(stats.files, "файл", "файла", "файлов")];
      if (stats.truncated) parts[0] += " (не все)";
      parts.push(formatCount(stats.directories, "папка", "папки", "папок"));
      const info = data.workspace;
      if (info.isGitRepository) {
        const head = info.head ? info.head.slice(0, 12) : "без коммитов";
        parts.push(info.branch ? `git: ${info.branch}, ${head}` : `git: ${head}`);
      }
      say(parts.join(" · "));
    }),
  );

  // Revoking closes the folder and stops every run: asked here first, over
  // the content below the bar, so that a stray click costs nothing and
  // nothing moves.
  const confirmRevoke = h("span", { className: "ws-access-confirm", hidden: true, attrs: { role: "alertdialog" } },
    h("span", { text: "Закрыть все папки, выключить полный доступ и остановить все процессы?" }),
    h("button", { className: "button ws-access-revoke-confirm", text: "Отозвать", onclick: () => { showConfirm(false); revokeAll(); } }),
    h("button", { className: "button ws-access-revoke-cancel", text: "Отмена", onclick: () => showConfirm(false) }),
  );
  function confirming() {
    return !confirmRevoke.hidden;
  }
  function showConfirm(open) {
    confirmRevoke.hidden = !open;
    render();
  }
  revoke.addEventListener("click", () => {
    say("");
    showConfirm(!confirming());
  });

  const revokeAll = () =>
    busy(revoke, async () => {
      const data = dataOf(await call("revoke_local_authorities"));
      fullAccess = false;
      render();
      // The page's workspace is gone on the native side; forget it here too.
      await closeCurrent().catch(() => {});
      // The bar has gone with the workspace: the start view tells what was done.
      const told = document.querySelector("#root .shell > .notice") ?? notice;
      if (told !== notice) told.className = "notice";
      told.textContent =
        `Отозвано: ${formatCount(data.revokedWorkspaces, "папка", "папки", "папок")}, ` +
        `остановлено ${formatCount(data.stoppedProcesses, "процесс", "процесса", "процессов")}.`;
    });

  render();
  return {
    node: h("div", { className: "ws-access" }, toggle, inspect, revoke, confirmRevoke, notice),
    reset() {
      fullAccess = false;
      showConfirm(false);
      say("");
    },
  };
}

function attach() {
  const controls = createControls();
  onWorkspaceChange((workspace) => {
    controls.reset();
    if (!workspace) return;
    const bar = document.querySelector(".ws-bar");
    if (bar && !bar.contains(controls.node)) bar.insertBefore(controls.node, bar.lastElementChild);
  });
}

addStyleSheet();
attach();
