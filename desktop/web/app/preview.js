// The main view area: one file of the workspace (text with line numbers, or
// an image), or a long output another tool hands it (a diff, a commit, a
// blame, a command's output).

import { h, formatSize, formatTime } from "./dom.js";
import { createChanges } from "./changes.js";
import { call, dataOf, describeError } from "./native.js";

const imageExtensions = new Set(["png", "jpg", "jpeg", "gif", "webp"]);
const maxRenderedLines = 20000;
// Read in full so that an edit replaces exactly what was shown.
const editableMaxBytes = 8388608;

function extensionOf(path) {
  const name = path.split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function createPreview({ onChanged } = {}) {
  const title = h("h2", { text: "Просмотр" });
  const meta = h("p", { className: "note" }, "Выберите файл слева или в результатах поиска.");
  const body = h("div", { className: "preview-body" });
  let workspace = null;
  let request = 0;
  let shownPath = null;
  const changes = createChanges({
    onChanged: (result) => {
      onChanged?.(result);
      // A new file is shown; a moved or deleted one is gone from its path; a
      // rewritten one is read again.
      if (result.sha256 && result.path && result.path !== shownPath && !result.sourcePath) return open(result.path);
      if (!shownPath) return undefined;
      if (result.path === shownPath && result.sha256) return open(shownPath);
      if (result.path === shownPath || result.sourcePath === shownPath) clear();
      return undefined;
    },
  });
  const node = h("section", { className: "panel preview" }, title, meta, changes.node, body);

  let shownOutput = null;

  function clear() {
    shownPath = null;
    shownOutput = null;
    title.textContent = "Просмотр";
    meta.textContent = "Выберите файл слева или в результатах поиска.";
    meta.className = "note";
    body.replaceChildren();
    changes.showFile(null);
  }

  function showText(file, line) {
    const facts = [file.encoding, formatSize(file.sizeBytes)];
    if (file.modifiedAt) facts.push(`изменён ${formatTime(file.modifiedAt)}`);
    if (file.truncated) facts.push("показано начало файла");
    meta.textContent = facts.join(" · ");
    meta.className = "note";
    const lines = file.content.split("\n");
    const shown = lines.slice(0, maxRenderedLines);
    const rows = shown.map((text, index) =>
      h(
        "div",
        { className: index + 1 === line ? "code-line code-line-hit" : "code-line" },
        h("span", { className: "code-no", text: String(index + 1) }),
        h("span", { className: "code-text", text: text || " " }),
      ),
    );
    const code = h("div", { className: "code" }, rows);
    if (lines.length > shown.length) {
      code.append(h("p", { className: "note", text: `Показаны первые ${maxRenderedLines} строк.` }));
    }
    body.replaceChildren(code);
    const hit = code.querySelector(".code-line-hit");
    if (hit) hit.scrollIntoView({ block: "center" });
  }

  function showImage(image) {
    meta.textContent = `${image.width} × ${image.height} · ${formatSize(image.sourceSizeBytes)}`;
    meta.className = "note";
    body.replaceChildren(
      h("img", { className: "preview-image", alt: image.filename, src: `data:image/png;base64,${image.contentBase64}` }),
    );
  }

  async function open(path, line) {
    if (!workspace) return;
    const mine = ++request;
    shownPath = path;
    shownOutput = null;
    changes.showFile(null);
    title.textContent = path;
    meta.textContent = "Загрузка…";
    meta.className = "note";
    body.replaceChildren();
    try {
      const request_ = { workspaceId: workspace.id, path };
      if (imageExtensions.has(extensionOf(path))) {
        const image = dataOf(await call("read_workspace_image", request_));
        if (mine === request) showImage(image);
      } else {
        const file = dataOf(await call("read_workspace_file", { ...request_, maxBytes: editableMaxBytes }));
        if (mine === request) {
          showText(file, line);
          changes.showFile(file);
        }
      }
    } catch (error) {
      if (mine !== request) return;
      meta.textContent = `Не удалось открыть файл: ${describeError(error)}`;
      meta.className = "note note-error";
    }
  }

  // Shows an output in place of the file; the handle updates it while it is
  // still the one shown (a later file or output replaces it).
  function showOutput(heading, facts, content, error = false) {
    request += 1;
    shownPath = null;
    changes.showFile(null);
    const handle = {
      update(nextFacts, nextContent, nextError = false) {
        if (shownOutput !== handle) return;
        meta.textContent = nextFacts;
        meta.className = nextError ? "note note-error" : "note";
        if (nextContent !== undefined) body.replaceChildren(...[nextContent].flat());
      },
    };
    shownOutput = handle;
    title.textContent = heading;
    handle.update(facts, content ?? [], error);
    node.scrollTop = 0;
    return handle;
  }

  return {
    node,
    open,
    showOutput,
    // The folder the file list shows: the changes offered without a file are for it.
    showDirectory(directory) {
      if (!shownPath) changes.showFolder(directory);
    },
    reset(nextWorkspace) {
      workspace = nextWorkspace;
      request += 1;
      changes.reset(nextWorkspace);
      clear();
      changes.resumePending();
    },
  };
}
