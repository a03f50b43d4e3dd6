// Mounts the interface into #root: the start screen first, which shows that the
// page and the bridge work, then every other view (/app/views.js). The views
// are loaded only after the start screen is in place: the first frame needs
// none of them, and as static imports their whole graph (a score of scripts,
// fetched level by level) would stand between the page and its first paint.

import { bridgeAvailable, invoke } from "./ipc.js";

function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

async function describePlatform(line) {
  if (!bridgeAvailable()) {
    line.textContent = "Мост к приложению недоступен.";
    line.classList.add("status-error");
    return;
  }
  try {
    // The answer names the platform family the interface is written for, not
    // this machine's system: it is not shown.
    await invoke("get_client_platform");
    line.textContent = "Приложение на связи.";
  } catch (error) {
    line.textContent = `Приложение не ответило: ${error?.message ?? error}`;
    line.classList.add("status-error");
  }
}

function mount(root) {
  const status = element("p", { className: "status" }, "Подключение к приложению…");
  root.replaceChildren(
    element(
      "main",
      { className: "shell" },
      element("img", { className: "logo", src: "/assets/zarim-icon-512.png", alt: "" }),
      element("h1", {}, "zarim Code"),
      element("p", { className: "lead" }, "Откройте папку проекта, чтобы начать работу."),
      status,
    ),
  );
  describePlatform(status);
  return root.firstElementChild;
}

function loadViews(shell) {
  import("/app/views.js").catch((error) => {
    shell.append(element("p", { className: "status status-error" }, `Интерфейс не загрузился: ${error?.message ?? error}`));
  });
}

loadViews(mount(document.getElementById("root")));
