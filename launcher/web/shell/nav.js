// Navigation between the pages, and drawing the page shown.
import { fixedAddress, pageAddress, readAddress, target } from '../lib/routes.js';
import { $, h } from '../ui/dom.js';
import { openChat as showInFrame, setTitle } from './frame.js';
import { refreshBar, refreshBusy } from './bar.js';
import { S, hooks } from './store.js';

let pages = {}; // the application's pages by name, handed over by the entry
let shown = null; // the page module drawn now

const pageOf = () => (S.page === 'chat' ? null : pages[S.page]);

function draw(fresh) {
  const p = pageOf();
  if (!p || !S.root) return;
  if (!fresh && p.redraw === 'fresh') return;
  p.render({ root: S.root, tab: S.tab, fresh, data: S.data, doc: S.doc });
}

// Draws the current page afresh (or hides the page area on the chat).
export function show() {
  if (hooks.closeViewer) hooks.closeViewer();
  refreshBusy();
  refreshBar();
  setTitle();
  if (shown && shown.leave) shown.leave();
  const p = pageOf();
  shown = p;
  const area = $('page');
  S.data = {};
  // the chat frame stays loaded under the page, out of the Tab order and of screen readers
  $('chat').inert = Boolean(p);
  $('chatOff').inert = Boolean(p);
  if (!p) {
    area.hidden = true;
    area.replaceChildren();
    S.root = null;
    return;
  }
  S.root = h('div', { class: ['pg', p.wide && p.wide(S.tab) && 'pg-wide'] });
  area.replaceChildren(S.root);
  area.hidden = false;
  area.scrollTop = 0;
  draw(true);
}

// Draws the current page again from its data.
export const render = () => draw(false);

// After a state document: the page again when it asks for every document.
export function renderOnState() {
  const p = pageOf();
  if (p && p.onState) draw(false);
}

// Polls come every 1.5 s on pages that show live figures.
export function fast() {
  const p = pageOf();
  return Boolean(p && p.fast && p.fast(S.tab));
}

export function go(page, tab = '') {
  const tg = target(page, tab);
  const addr = tg.page === 'chat' ? S.chatAddr || '/' : pageAddress(tg.page, tg.tab);
  // the fragment is the chat's own place in the page: only a new path or query is a new entry
  if (addr.split('#')[0] !== location.pathname + location.search) history.pushState(null, '', addr);
  S.page = tg.page;
  S.tab = tg.tab;
  show();
}

// The page and tab of the address bar; an old address is replaced by the page's own.
export function fromAddress() {
  const { page, tab } = readAddress(location.pathname);
  const own = fixedAddress(location.pathname);
  if (own) history.replaceState(null, '', own);
  S.page = page;
  S.tab = tab;
}

// table: the pages by name (pages/index.js); the pages import navigation, never the reverse.
export function startNavigation(table) {
  pages = table;
  // an element naming a page navigates there instead of following its link
  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element && e.target.closest('[data-page]');
    if (!el || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    go(el.dataset.page, el.dataset.tab || '');
  });
  window.addEventListener('popstate', () => {
    fromAddress();
    show();
  });
}

// Shows a chat address in the frame and goes to the chat page (the gallery's "Open the chat").
export const openChat = (addr) => showInFrame(addr, go);
