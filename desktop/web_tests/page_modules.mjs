// Loads the page's own modules (desktop/web/app) as the web view does, as ES
// modules: they are copied into a temporary folder marked as such, so that no
// file beside them has to exist only for the tests.

import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const desktop = fileURLToPath(new URL("..", import.meta.url));
const place = mkdtempSync(join(tmpdir(), "zarim-page-modules-"));
cpSync(join(desktop, "web", "app"), place, { recursive: true, filter: (p) => !p.endsWith(".css") });
writeFileSync(join(place, "package.json"), '{"type":"module"}\n');
process.on("exit", () => rmSync(place, { recursive: true, force: true }));

export function pageModule(name) {
  return import(pathToFileURL(join(place, name)).href);
}

// A source file of the native side, for the codes it can answer with.
export function nativeSource(relative) {
  return readFileSync(join(desktop, relative), "utf8");
}
