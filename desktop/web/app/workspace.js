// The open workspace and the folders opened before (kept in this page's
// storage so that they can be reopened after a restart).

import { call, dataOf } from "./native.js";
import { rememberWorkspace, rememberedWorkspaceId } from "./page_memory.js";

const recentKey = "zarim.recentWorkspaces";
const recentLimit = 8;

const listeners = new Set();
let current = null;

export function currentWorkspace() {
  return current;
}

export function onWorkspaceChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function setWorkspace(workspace) {
  current = workspace;
  rememberWorkspace(workspace?.id ?? null);
  if (workspace) remember(workspace);
  for (const listener of listeners) listener(current);
}

export function recentWorkspaces() {
  try {
    const list = JSON.parse(localStorage.getItem(recentKey) ?? "[]");
    return Array.isArray(list) ? list.filter((item) => typeof item?.root === "string") : [];
  } catch {
    return [];
  }
}

function remember(workspace) {
  const entry = { root: workspace.root, name: workspace.name, openedAt: workspace.openedAt };
  const list = [entry, ...recentWorkspaces().filter((item) => item.root !== workspace.root)];
  localStorage.setItem(recentKey, JSON.stringify(list.slice(0, recentLimit)));
}

export function forgetRecent(root) {
  localStorage.setItem(recentKey, JSON.stringify(recentWorkspaces().filter((item) => item.root !== root)));
}

// Resolves with the opened workspace, or null when the picker was cancelled.
export async function pickAndOpen() {
  const data = dataOf(await call("pick_and_open_workspace", {}));
  if (!data?.workspace) return null;
  setWorkspace(data.workspace);
  return data.workspace;
}

export async function reopen(root) {
  const data = dataOf(await call("reopen_workspace", { path: root }));
  setWorkspace(data.workspace);
  return data.workspace;
}

export async function closeCurrent() {
  if (!current) return;
  const id = current.id;
  try {
    await call("close_workspace", { workspaceId: id });
  } finally {
    if (current?.id === id) setWorkspace(null);
  }
}

// The workspace an earlier load of this page had open, when the native side
// still has it: shown again. Resolves with it, or null.
export async function restoreWorkspace() {
  const id = rememberedWorkspaceId();
  if (id === null || current !== null) return null;
  try {
    const data = dataOf(await call("inspect_workspace", { workspaceId: id }));
    if (current !== null || data?.workspace?.id !== id) return null;
    setWorkspace(data.workspace);
    return data.workspace;
  } catch {
    // Closed meanwhile (or revoked): nothing of it is left to show.
    if (current === null) rememberWorkspace(null);
    return null;
  }
}
