// The top bar: page tabs, game-pause and download pills, the update button, the busy
// indicator, and the news window of a new version. Elements change only when their text does.
import { act, chat, token } from '../api.js';
import { busyState, changes, download, viewerLookup, viewerName } from '../lib/studio.js';
import { PAGES as ORDER, pageAddress } from '../lib/routes.js';
import { f, lang, t } from '../lib/i18n.js';
import { $, h, setAttr, setText, showEl } from '../ui/dom.js';
import { icon } from '../ui/icons.js';
import { ask, asking } from '../ui/overlay.js';
import { S, hooks } from './store.js';

let tabsFor = '';
let tabIcons = {}; // the tabs' icons by page, handed over by the entry

function tabs() {
  const key = S.page + '|' + lang();
  if (key === tabsFor) return;
  tabsFor = key;
  for (const id of ['tabs', 'bottom']) {
    $(id).replaceChildren(...ORDER.map((p) => h('a', {
      class: ['tab', p === S.page && 'on'],
      href: pageAddress(p, ''),
      data: { page: p },
      attrs: p === S.page ? { 'aria-current': 'page' } : {},
    }, icon(tabIcons[p]), h('span', { text: t(p) }))));
  }
}

// Asks before the launcher downloads and installs version u.version.
export async function askUpdate(u) {
  const v = String(u.version || '');
  const body = t('updConfirm', v) + (u.notes ? '\n\n' + u.notes : '');
  if (await ask(t('updTitle', v), body, t('update', v))) act('update');
}

export function refreshBar() {
  tabs();
  const doc = S.doc;
  if (!doc) return;
  showEl($('pPause'), Boolean(doc.pause));
  if (doc.pause) setText($('tPause'), t('paused', doc.pause));

  const d = doc.download;
  showEl($('pDl'), Boolean(d));
  if (d) {
    const { frac, pct } = download(d, t, f);
    setAttr($('rDl'), 'stroke-dashoffset', (50.27 * (1 - frac)).toFixed(2));
    setText($('tDl'), pct + '%' + (innerWidth > 900 && d.name ? ' · ' + d.name : ''));
    setAttr($('pDl'), 'title', d.name || '');
  }

  const u = doc.update && doc.local ? doc.update : null;
  showEl($('bUpdate'), Boolean(u));
  if (u) setText($('bUpdate'), t('update', u.version));
}

const viewerAsk = viewerLookup();

// As soon as the chat's page has stored its sign-in token: without one there is nobody to look
// up (the chat would only refuse). A chat that did not answer, or refused an expired token, is
// asked again at a later poll (viewerLookup); a page that said "sign in" meanwhile is drawn
// again once the user is known.
async function lookUpViewer() {
  const tok = token();
  if (!tok || !viewerAsk.mayAsk(tok)) return;
  viewerAsk.asked(tok);
  const r = await chat('/api/v1/auths/', { token: tok });
  viewerAsk.answered(r.ok ? 200 : r.status);
  if (!r.ok) return;
  S.viewer = { name: viewerName(r.data, lang()), id: String(r.data.id || ''), token: tok };
  refreshBusy();
  if (hooks.viewerKnown) hooks.viewerKnown();
}

let busySig = '';

export function refreshBusy() {
  lookUpViewer();
  const doc = S.doc;
  if (!doc) return;
  const b = busyState(doc, t, f, innerWidth > 760);
  const bar = b.bar === null ? '' : b.bar.toFixed(2);
  const sig = [b.tone, b.text, bar, b.tip].join('|');
  if (sig === busySig) return;
  busySig = sig;
  $('dBusy').className = 'dot' + (b.tone ? ' dot-' + b.tone : '');
  setText($('tBusy'), b.text);
  setAttr($('pBusy'), 'title', b.tip);
  showEl($('prBusy'), bar !== '');
  if (bar !== '') $('prBusy').firstElementChild.style.width = (Number(bar) * 100).toFixed(0) + '%';
}

// The news of a new version, once per version in each browser, for the local user.
export function offerNews(doc) {
  if (!doc.update || !doc.local) return;
  const v = String(doc.update.version || '');
  try {
    if (localStorage.getItem('tavroNewSeen') === v || S.welcomeOpening || !$('welcome').hidden || asking()) return;
    localStorage.setItem('tavroNewSeen', v);
  } catch {
    return; // without storage the window would come back at every poll
  }
  const u = doc.update;
  const back = document.activeElement;
  const close = () => {
    $('whatsnew').hidden = true;
    if (back && back.isConnected) back.focus();
  };
  const box = h('div', { class: 'win' },
    h('h3', { text: t('updTitle', v) }),
    u.notes ? h('p', { class: 'pre', text: u.notes }) : null,
    h('div', { class: 'news' }, changes(u).map((c) => [h('h4', { text: c.head }), h('ul', {}, c.items.map((x) => h('li', { text: x })))])),
    h('p', { class: 'dim', text: t('updConfirm', v) }),
    h('div', { class: 'acts' },
      h('button', { class: 'btn', text: t('later'), on: { click: close } }),
      h('button', { class: 'btn btn-main', text: t('update', v), on: { click: () => { close(); act('update'); } } })));
  $('whatsnew').replaceChildren(box);
  $('whatsnew').hidden = false;
  box.querySelector('button').focus();
}

export function startBar(icons) {
  tabIcons = icons;
  $('bUpdate').addEventListener('click', () => S.doc && S.doc.update && askUpdate(S.doc.update));
  addEventListener('resize', () => { refreshBar(); refreshBusy(); });
}
