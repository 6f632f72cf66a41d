// The toast and the confirmation dialog of index.html.
import { t } from '../lib/i18n.js';
import { $, h } from './dom.js';

let toastTimer = 0;

// Shows msg for 3.2 s; a new toast replaces the old one and restarts the time.
export function toast(msg) {
  if (!msg) return;
  const el = $('toast');
  el.textContent = String(msg);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 3200);
}

let pending = null;
let back = null; // the element that had the focus before the question

export const asking = () => pending !== null;

function settle(v) {
  if (!pending) return;
  const done = pending;
  pending = null;
  $('modal').hidden = true;
  if (back && back.isConnected) back.focus();
  back = null;
  done(v);
}

// Resolves true on yes, false on "Cancel" or Escape.
export function ask(title, body, yes, danger = false) {
  settle(false);
  back = document.activeElement;
  $('mTitle').textContent = String(title || '');
  $('mBody').textContent = String(body || '');
  const no = h('button', { class: 'btn', text: t('cancel'), on: { click: () => settle(false) } });
  const ok = h('button', { class: ['btn', danger ? 'btn-danger' : 'btn-main'], text: yes || t('yes'), on: { click: () => settle(true) } });
  $('mActs').replaceChildren(no, ok);
  $('modal').hidden = false;
  ok.focus();
  return new Promise((resolve) => { pending = resolve; });
}

export const cancelAsk = () => settle(false);
