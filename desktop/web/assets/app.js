// Mounts the interface into #root. Views for each group of commands are added as
// the native side grows; this shell view shows that the page and the bridge work.

import { bridgeAvailable, invoke } from "./ipc.js";
import "/app/main.js";
import "/app/access.js";
import "/app/computer.js";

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
    const platform = await invoke("get_client_platform");
    line.textContent = `Приложение на связи, платформа: ${platform}.`;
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
}

mount(document.getElementById("root"));
