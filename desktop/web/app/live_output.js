// One stream of a command's output while the command runs: what arrives is
// appended to what is shown, never rebuilt under the reader, so that the
// place a reader scrolled to stays put; a reader at the end follows what
// arrives, as a terminal does.

import { h } from "./dom.js";

// How close to the end (in pixels) still counts as reading the end.
const endSlack = 8;

export function createLiveStream(title, truncatedTitle) {
  const heading = h("h3", { text: title });
  const text = h("pre");
  const node = h("section", { className: "command-stream" }, heading, text);
  let shown = null; // the output shown; null before the first

  const atEnd = () => text.scrollHeight - text.scrollTop - text.clientHeight <= endSlack;

  return {
    node,
    update(output, truncated) {
      const wanted = truncated ? truncatedTitle : title;
      if (heading.textContent !== wanted) heading.textContent = wanted;
      if (output === shown) return;
      const follow = shown === null || atEnd();
      if (shown !== null && shown !== "" && output.startsWith(shown)) {
        text.append(output.slice(shown.length));
      } else {
        // The kept tail moved on (or the first output replaces "(пусто)"):
        // the text is set again, at the same scroll offset.
        const top = text.scrollTop;
        text.textContent = output === "" ? "(пусто)" : output;
        text.scrollTop = top;
      }
      shown = output;
      if (follow) text.scrollTop = text.scrollHeight;
    },
  };
}
