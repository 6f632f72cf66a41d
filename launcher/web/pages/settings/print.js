// The tab "3D printing": printers and slicers, drawn into the settings page's body.
import { drawPrinters } from '../printers.js';

let shown = null;  // the page data of the tab on screen

// ctx: {body, data, doc}; body is the area under the tabs. Drawn once per fresh drawing: the
// tab keeps its own document and forms between the state polls.
export function renderPrint({ body, data }) {
  if (shown === data) return;
  shown = data;
  drawPrinters(body, { alive: () => shown === data });
}

// Called when the settings page leaves the tab: late answers are dropped.
export function leavePrint() {
  shown = null;
}
