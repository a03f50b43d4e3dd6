// What this page has open on the native side (its workspace, terminals, runs,
// browser sessions), kept in the page's session storage. The native side has
// no command that lists them, so a page loaded again (its web process ended,
// or a reload) finds them here, asks the native side for each, and shows (or
// closes) what is still there instead of leaving it running unseen.

const key = "zarim.pageState";

function read() {
  try {
    const state = JSON.parse(sessionStorage.getItem(key) ?? "null");
    return state && typeof state.workspaceId === "string" ? state : null;
  } catch {
    return null;
  }
}

function write(state) {
  try {
    if (state === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, JSON.stringify(state));
  } catch {
    // Storage refused (full or disabled): a reload then starts empty.
  }
}

export function rememberedWorkspaceId() {
  return read()?.workspaceId ?? null;
}

// The workspace shown; its items are kept only while it stays the same one.
export function rememberWorkspace(workspaceId) {
  if (workspaceId === null) return write(null);
  if (read()?.workspaceId !== workspaceId) write({ workspaceId, items: {} });
  return undefined;
}

// The ids of one kind ("terminals", "runs", "shellRuns", "browserSessions")
// for the workspace; none when it is not the remembered one.
export function rememberedItems(workspaceId, kind) {
  const state = read();
  if (state?.workspaceId !== workspaceId) return [];
  const ids = state.items?.[kind];
  return Array.isArray(ids) ? ids.filter((id) => typeof id === "string") : [];
}

export function rememberItem(workspaceId, kind, id) {
  const state = read();
  if (state?.workspaceId !== workspaceId) return;
  const ids = rememberedItems(workspaceId, kind).filter((other) => other !== id);
  state.items = { ...state.items, [kind]: [...ids, id] };
  write(state);
}

export function forgetItem(workspaceId, kind, id) {
  const state = read();
  if (state?.workspaceId !== workspaceId) return;
  state.items = { ...state.items, [kind]: rememberedItems(workspaceId, kind).filter((other) => other !== id) };
  write(state);
}
