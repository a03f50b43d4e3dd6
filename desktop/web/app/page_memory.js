// What this page has open on the native side (its workspace, terminals, runs,
// browser sessions, a change awaiting its approval) and the tool tab shown,
// kept in the page's session storage. The native side has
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

// One value of the workspace's page state (the tool tab shown, an approval
// still awaited), or null.
export function rememberedValue(workspaceId, name) {
  const state = read();
  if (state?.workspaceId !== workspaceId) return null;
  return state.values?.[name] ?? null;
}

// Kept until forgotten; a value the storage cannot hold is not kept.
export function rememberValue(workspaceId, name, value) {
  const state = read();
  if (state?.workspaceId !== workspaceId) return;
  state.values = { ...state.values, [name]: value };
  write(state);
}

export function forgetValue(workspaceId, name) {
  const state = read();
  if (state?.workspaceId !== workspaceId || !state.values || !(name in state.values)) return;
  delete state.values[name];
  write(state);
}
