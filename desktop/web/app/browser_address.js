// The site address of the browser panel's form: which one belongs to the
// background run chosen beside it. A run's site says its address only in its
// output ("serving http://127.0.0.1:5173/", "Local: http://localhost:3000/"),
// and a session opens only on http://127.0.0.1:port of the run that listens
// there: an address kept from another run would be refused.

export const bareAddress = "http://127.0.0.1:";

// Colours and other terminal escapes split an address in two ("localhost:" in
// one colour, the port in another).
const escapes = /\x1b\[[0-9;?]*[A-Za-z]/g;
const loopbackAddress = /\bhttps?:\/\/(?:127\.0\.0\.1|localhost):(\d{1,5})(?![\d])/;

// The first loopback address the output names, as the session's origin; null
// when it names none (yet).
export function announcedAddress(output) {
  const found = loopbackAddress.exec(String(output ?? "").replace(escapes, ""));
  if (!found) return null;
  const port = Number(found[1]);
  return port >= 1 && port <= 65535 ? `${bareAddress}${port}` : null;
}

// The addresses of the form, run by run: what the user wrote for a run (so
// that choosing another run and then this one again brings it back), and
// what each run's output announced (its first lines may later be cut from
// the output shown). { typed: [[runId, address], …], announced: [[runId,
// address], …] (oldest first), early: the address written while no run
// could be chosen, or null }. Kept with the workspace across a reload, as
// this plain object.
export const emptyAddressMemory = Object.freeze({ typed: [], announced: [], early: null });

// Runs come and go; the addresses of the latest ones are enough.
const keptRuns = 16;

function withEntry(list, runId, address) {
  const kept = list.filter(([id]) => id !== runId);
  kept.push([runId, address]);
  return kept.slice(-keptRuns);
}

function entryOf(list, runId) {
  return list.find(([id]) => id === runId)?.[1] ?? null;
}

// `memory` once the user wrote `address` for `runId` (null: no run to choose).
export function addressTyped(memory, runId, address) {
  if (runId === null) return { ...memory, early: address };
  return { ...memory, typed: withEntry(memory.typed, runId, address), early: null };
}

// `memory` once `runId`'s output announced `address`; the first one a run
// announces is its site's.
export function addressAnnounced(memory, runId, address) {
  if (address === null || entryOf(memory.announced, runId) !== null) return memory;
  return { ...memory, announced: withEntry(memory.announced, runId, address) };
}

// The address `runId` announced, as kept; null when none was seen.
export function announcedFor(memory, runId) {
  return entryOf(memory.announced, runId);
}

// `memory` once `runId` is chosen: an address written before any run could be
// chosen is that run's, unless something was written for it already.
export function runChosen(memory, runId) {
  if (runId === null || memory.early === null) return memory;
  if (entryOf(memory.typed, runId) !== null) return { ...memory, early: null };
  return addressTyped(memory, runId, memory.early);
}

// The address the form shows with `runId` chosen: what was written for it,
// else the address its output announced, else the bare address to complete.
// With no run to choose, what was written without one.
export function addressFor(memory, runId) {
  if (runId === null) return memory.early ?? bareAddress;
  return entryOf(memory.typed, runId) ?? entryOf(memory.announced, runId) ?? bareAddress;
}

function validEntries(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((entry) => Array.isArray(entry) && entry.length === 2 && typeof entry[0] === "string" && typeof entry[1] === "string")
    .slice(-keptRuns);
}

// The memory as kept in the page's storage, checked; the empty memory when
// nothing valid was kept. The form of an earlier version of the page
// ({ runId, address, typed }) is taken too.
export function restoredAddressMemory(kept) {
  if (kept === null || typeof kept !== "object") return emptyAddressMemory;
  if (Array.isArray(kept.typed) || Array.isArray(kept.announced)) {
    return { typed: validEntries(kept.typed), announced: validEntries(kept.announced), early: typeof kept.early === "string" ? kept.early : null };
  }
  if (typeof kept.address === "string" && (kept.runId === null || typeof kept.runId === "string")) {
    if (kept.typed === true) return addressTyped(emptyAddressMemory, kept.runId, kept.address);
    if (kept.runId !== null && kept.address !== bareAddress) return addressAnnounced(emptyAddressMemory, kept.runId, kept.address);
  }
  return emptyAddressMemory;
}
