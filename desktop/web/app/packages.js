// The instruction packages: the catalog, switching a package on or off,
// removing an imported one, importing a folder, and reading a skill's files.
// Every change is confirmed natively; a cancelled import answers null.

import { h } from "./dom.js";
import { call, describeError } from "./native.js";

const reasons = {
  dependency_cycle: "циклическая зависимость",
  dependency_depth_exceeded: "слишком глубокие зависимости",
  dependency_missing: "нет зависимости",
  dependency_version_mismatch: "другая версия зависимости",
  dependency_disabled: "зависимость выключена",
  dependency_unavailable: "зависимость недоступна",
};

export function createPackages() {
  const list = h("ul", { className: "packages-list" });
  const notice = h("p", { className: "notice" });
  const reader = h("pre", { className: "package-resource", hidden: true });
  const importButton = h("button", { className: "button packages-import", text: "Импортировать папку…" });

  function fail(error) {
    notice.textContent = describeError(error);
    notice.className = "notice notice-error";
  }

  async function change(action) {
    notice.textContent = "";
    notice.className = "notice";
    try {
      const catalog = await action();
      if (catalog) render(catalog);
    } catch (error) {
      fail(error);
    }
  }

  async function read(skill, resource) {
    try {
      const reply = await call("read_skill_resource", { skillId: skill.id, revision: skill.revision, resource });
      reader.textContent = reply.content;
      reader.hidden = false;
      notice.textContent = "";
      notice.className = "notice";
    } catch (error) {
      fail(error);
    }
  }

  function packageItem(pkg) {
    const facts = [`${pkg.id} ${pkg.version}`, pkg.source === "builtin" ? "встроенный" : "импортированный"];
    if (pkg.available === false) facts.push(`недоступен: ${reasons[pkg.unavailableReason] ?? pkg.unavailableReason}`);
    const toggle = h("button", {
      className: "button package-toggle",
      text: pkg.enabled ? "Выключить" : "Включить",
      onclick: () =>
        change(() =>
          call("set_skill_package_enabled", { packageId: pkg.id, revision: pkg.revision, enabled: !pkg.enabled }),
        ),
    });
    const actions = [toggle];
    if (pkg.source === "installed") {
      actions.push(
        h("button", {
          className: "button package-remove",
          text: "Удалить",
          onclick: () => change(() => call("remove_skill_package", { packageId: pkg.id, revision: pkg.revision })),
        }),
      );
    }
    const skills = pkg.skills.map((skill) =>
      h(
        "li",
        { className: "package-skill" },
        h("button", { className: "link", text: skill.name, title: skill.description, onclick: () => read(skill) }),
        ...skill.resources.map((resource) =>
          h("button", { className: "link package-skill-resource", text: resource, onclick: () => read(skill, resource) }),
        ),
      ),
    );
    return h(
      "li",
      { className: `package${pkg.enabled ? "" : " package-disabled"}` },
      h("div", { className: "package-head" }, h("strong", { text: pkg.title }), h("span", { className: "package-facts", text: facts.join(" · ") })),
      h("p", { className: "package-description", text: pkg.description }),
      h("ul", { className: "package-skills" }, ...(pkg.enabled && pkg.available !== false ? skills : [])),
      h("div", { className: "package-actions" }, ...actions),
    );
  }

  function render(catalog) {
    shownIds = new Set(catalog.packages.map((pkg) => pkg.id));
    list.replaceChildren(...catalog.packages.map(packageItem));
  }

  async function refresh() {
    try {
      render(await call("list_skill_packages", {}));
    } catch (error) {
      fail(error);
    }
  }

  let shownIds = new Set();
  importButton.addEventListener("click", () =>
    change(async () => {
      const before = shownIds;
      const catalog = await call("pick_and_install_skill_package", {});
      if (!catalog) return null;
      const added = catalog.packages.filter((pkg) => !before.has(pkg.id));
      // Said after the list is drawn, which clears the notice.
      queueMicrotask(() => {
        notice.textContent =
          added.length === 0 ? "Пакет импортирован." : `Импортирован пакет «${added.map((pkg) => pkg.title).join("», «")}».`;
        notice.className = "notice packages-imported";
      });
      return catalog;
    }),
  );

  const node = h(
    "section",
    { className: "packages" },
    h("header", { className: "packages-bar" }, h("h2", { text: "Инструкции" }), importButton),
    notice,
    list,
    reader,
  );
  return { node, refresh };
}
