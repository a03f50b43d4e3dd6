// An interactive terminal in the open workspace: the shell's output polled
// from a byte cursor, a line of input sent as typed, resize with the panel.
// Output is shown as text; terminal control sequences are left out.

import { h } from "./dom.js";
import { call, dataOf, describeError } from "./native.js";
import { forgetItem, rememberItem, rememberedItems } from "./page_memory.js";

const pollMs = 250;
const maxShownChars = 400_000;
// CSI and OSC sequences, and the other control characters but tab and line feed.
const controlSequence = /\u001b\[[0-9;?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(\u0007|\u001b\\)|\u001b[()][0-9A-Za-z]|\u001b[=>78]|[\u0000-\u0008\u000b-\u001f\u007f]/g;

function newSessionId() {
  return `term-${crypto.randomUUID()}`;
}

export function createTerminal() {
  const shell = h("select", { className: "terminal-shell" }, h("option", { value: "bash", text: "bash" }), h("option", { value: "zsh", text: "zsh" }));
  const open = h("button", { className: "button terminal-open", text: "Открыть терминал" });
  const close = h("button", { className: "button terminal-close", text: "Закрыть", hidden: true });
  const state = h("p", { className: "note" });
  const screen = h("pre", { className: "terminal-screen", hidden: true });
  const input = h("input", { className: "terminal-input", placeholder: "Команда и Enter…", hidden: true });
  let workspace = null;
  let session = null; // { id, cursor, timer }

  function show(text, error = false) {
    state.textContent = text;
    state.className = error ? "note note-error" : "note";
  }

  function append(output) {
    if (!output) return;
    const text = screen.textContent + output.replace(/\r\n/g, "\n").replace(controlSequence, "");
    screen.textContent = text.length > maxShownChars ? text.slice(text.length - maxShownChars) : text;
    screen.scrollTop = screen.scrollHeight;
  }

  function size() {
    const cols = Math.max(20, Math.min(400, Math.floor((screen.clientWidth || 640) / 8)));
    return { cols, rows: 24 };
  }

  async function poll() {
    if (!session) return;
    const mine = session;
    try {
      const status = await call("terminal_session_status", { workspaceId: workspace.id, sessionId: mine.id, cursor: mine.cursor });
      if (session !== mine) return;
      append(status.output);
      mine.cursor = status.cursor;
      if (!status.active) {
        show(status.exitCode === null ? "Оболочка завершилась." : `Оболочка завершилась с кодом ${status.exitCode}.`);
        input.disabled = true;
      }
    } catch (error) {
      if (session !== mine) return;
      show(`Терминал недоступен: ${describeError(error)}`, true);
    }
    if (session === mine) mine.timer = setTimeout(poll, pollMs);
  }

  function attach(id, output, cursor) {
    session = { id, cursor: 0, timer: null };
    screen.textContent = "";
    screen.hidden = input.hidden = close.hidden = false;
    input.disabled = false;
    open.hidden = shell.hidden = true;
    append(output);
    session.cursor = cursor;
    session.timer = setTimeout(poll, pollMs);
  }

  // The terminals an earlier load of the page opened: the first one still
  // running is shown again; the others are closed, as nothing shows them.
  async function restore(target) {
    for (const id of rememberedItems(target.id, "terminals")) {
      let status = null;
      try {
        status = await call("terminal_session_status", { workspaceId: target.id, sessionId: id, cursor: 0 });
      } catch {
        forgetItem(target.id, "terminals", id);
        continue;
      }
      if (workspace !== target) return;
      if (status.active && !session) {
        attach(id, status.output, status.cursor);
        show("Терминал, открытый до перезагрузки страницы.");
        continue;
      }
      forgetItem(target.id, "terminals", id);
      await call("close_terminal_session", { workspaceId: target.id, sessionId: id }).catch(() => {});
    }
  }

  async function start() {
    if (!workspace || session) return;
    open.disabled = true;
    show("");
    const id = newSessionId();
    try {
      const reply = dataOf(await call("open_terminal_session", { workspaceId: workspace.id, sessionId: id, shell: shell.value, ...size() }));
      rememberItem(workspace.id, "terminals", reply.sessionId);
      attach(reply.sessionId, reply.output, reply.cursor);
      input.focus();
    } catch (error) {
      show(`Не удалось открыть терминал: ${describeError(error)}`, true);
    } finally {
      open.disabled = false;
    }
  }

  async function stop() {
    const mine = session;
    session = null;
    if (mine) clearTimeout(mine.timer);
    screen.hidden = input.hidden = close.hidden = true;
    open.hidden = shell.hidden = false;
    if (!mine || !workspace) return;
    try {
      forgetItem(workspace.id, "terminals", mine.id);
      await call("close_terminal_session", { workspaceId: workspace.id, sessionId: mine.id });
      show("Терминал закрыт.");
    } catch (error) {
      show(`Не удалось закрыть терминал: ${describeError(error)}`, true);
    }
  }

  input.addEventListener("keydown", async (event) => {
    if (!session) return;
    let data = null;
    if (event.key === "Enter") data = `${input.value}\r`;
    else if (event.key === "c" && event.ctrlKey) data = "\u0003";
    else if (event.key === "d" && event.ctrlKey) data = "\u0004";
    if (data === null) return;
    event.preventDefault();
    input.value = "";
    try {
      await call("write_terminal_session", { workspaceId: workspace.id, sessionId: session.id, data });
    } catch (error) {
      show(`Ввод не доставлен: ${describeError(error)}`, true);
    }
  });
  open.addEventListener("click", start);
  close.addEventListener("click", stop);

  const node = h(
    "section",
    { className: "panel terminal" },
    h("h2", { text: "Терминал" }),
    // The state beside the buttons: a line of its own would take the height
    // the screen and the input line need in a small window.
    h("div", { className: "terminal-bar" }, shell, open, close, state),
    screen,
    input,
  );

  return {
    node,
    reset(nextWorkspace) {
      // The native side closes the previous workspace's terminals with it.
      if (session) clearTimeout(session.timer);
      session = null;
      workspace = nextWorkspace;
      screen.textContent = "";
      screen.hidden = input.hidden = close.hidden = true;
      open.hidden = shell.hidden = false;
      show("");
      if (workspace) restore(workspace);
    },
  };
}
