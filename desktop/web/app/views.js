// Every view beyond the start screen, in the order they attach to it. The start
// screen (assets/app.js) paints first and loads this afterwards, so the page's
// first frame waits for two small scripts instead of this whole graph.

import "./main.js";
import "./access.js";
import "./computer.js";
