// The workspace's tools beside the file list: one panel shown at a time under
// a row of tabs, so that each gets the column's whole height and scrolls on
// its own instead of eight panels sharing (and clipping) it.

import { h } from "./dom.js";

// `onSelect(label)` hears each choice of a tab.
export function createTabs(items, { onSelect } = {}) {
  const bar = h("div", { className: "ws-tabs", attrs: { role: "tablist", "aria-label": "Инструменты" } });
  const area = h("div", { className: "ws-tool-area" });
  const tabs = items.map(({ label, panel }) => {
    const button = h("button", {
      type: "button",
      className: "ws-tab",
      text: label,
      // The label in bold as well, unseen: the column is as wide as the
      // chosen tab's bold label, so choosing a tab never moves the row.
      dataset: { label },
      attrs: { role: "tab", "aria-selected": "false" },
      onclick: () => {
        select(panel);
        onSelect?.(label);
      },
    });
    panel.setAttribute("role", "tabpanel");
    area.append(panel);
    bar.append(button);
    return { button, panel, label, available: true };
  });
  let current = null;

  // The tabs on two rows of equal count (the first one longer by one when the
  // count is odd), so that every label is seen whole and none stands alone.
  function arrange() {
    const shown = tabs.filter((tab) => tab.available).length;
    bar.style.setProperty("--tab-columns", String(Math.max(1, Math.ceil(shown / 2))));
  }

  function select(panel) {
    const chosen = tabs.find((tab) => tab.panel === panel && tab.available) ?? tabs.find((tab) => tab.available);
    current = chosen?.panel ?? null;
    for (const tab of tabs) {
      const on = tab.panel === current;
      tab.button.setAttribute("aria-selected", on ? "true" : "false");
      tab.button.classList.toggle("ws-tab-on", on);
      tab.panel.hidden = !on;
    }
  }

  arrange();
  select(tabs[0]?.panel);
  return {
    node: h("div", { className: "ws-tools" }, bar, area),
    select,
    // The tab of this label, when it is offered; false otherwise.
    selectLabel(label) {
      const tab = tabs.find((t) => t.label === label && t.available);
      if (tab) select(tab.panel);
      return !!tab;
    },
    selectedLabel: () => tabs.find((t) => t.panel === current)?.label ?? null,
    // A panel that has nothing to offer for this workspace loses its tab.
    setAvailable(panel, available) {
      const tab = tabs.find((t) => t.panel === panel);
      if (!tab) return;
      tab.available = available;
      tab.button.hidden = !available;
      arrange();
      if (!available && current === panel) select(null);
      else if (available && current === null) select(panel);
    },
  };
}
