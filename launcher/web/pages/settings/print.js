// The tab "3D printing": printers and slicers. Drawn into the settings page's body; until the
// printers tab is built it says so.
import { t } from '../../lib/i18n.js';
import { h } from '../../ui/dom.js';
import { icon } from '../../ui/icons.js';

// ctx: {body, data, doc}; body is the area under the tabs.
export function renderPrint({ body }) {
  body.replaceChildren(h('div', { class: 'card empty' }, icon('printer', 'ic-lg'), h('p', { class: 'dim', text: t('printSoon') })));
}

// Called when the settings page leaves the tab.
export function leavePrint() {}
