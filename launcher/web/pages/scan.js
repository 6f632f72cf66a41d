// The scan page: uploads 3D scans into the user's chat files, lists them, and starts the chats
// that turn a scan into a printable model or restore a broken part.
import { chat, upload } from '../api.js';
import * as G from '../lib/gallery.js';
import { f, locale, t } from '../lib/i18n.js';
import { h, spinner } from '../ui/dom.js';
import { icon } from '../ui/icons.js';
import { ask, toast } from '../ui/overlay.js';
import { openChat } from '../shell/nav.js';
import { S } from '../shell/store.js';
import { whoAmI } from './chatfiles.js';

const ACCEPT = G.SCAN_TYPES.map((x) => '.' + x).join(',');

async function loadScans() {
  const me = await whoAmI();
  if (!me.id) return { why: me.why, list: [] };
  const uid = me.id;
  // as the gallery reads them: a failed page keeps what came before it
  const { files } = await G.readFiles(chat);
  const list = files.map((file) => G.scanEntry(file, uid)).filter(Boolean);
  return { list: list.sort((a, b) => b.time - a.time) };
}

function reload(data) {
  loadScans().then((got) => {
    if (S.data !== data) return;
    Object.assign(data, got);
    if (S.page === 'scan') draw(data);
  });
}

function setMsg(data, text, frac) {
  data.msg = text;
  data.frac = frac;
  if (data.msgEl) data.msgEl.textContent = text;
  if (data.barEl) {
    data.barEl.hidden = frac === null;
    data.barEl.firstChild.style.width = ((frac || 0) * 100).toFixed(1) + '%';
  }
}

async function send(data, file) {
  const type = G.ext(file.name);
  if (!G.isScanType(type)) {
    toast(t('scBad', type));
    return;
  }
  setMsg(data, data.msg, 0);
  const form = new FormData();
  form.append('file', file, file.name);
  form.append('metadata', JSON.stringify({ tavro_scan: true }));
  // no text extraction: a mesh is not a document
  const r = await upload('/api/v1/files/?process=false', form, (p) => {
    if (p !== null) setMsg(data, t('scSending', file.name, Math.floor(p * 100)), p);
  });
  if (r.status === 0) {
    setMsg(data, t('error'), null);
    return;
  }
  if (r.status >= 300) {
    const d = r.data && r.data.detail;
    setMsg(data, typeof d === 'string' && d ? d : String(r.status), null);
    return;
  }
  setMsg(data, t('scDone'), null);
  toast(t('scDone'));
  reload(data);
}

function uploadCard(data) {
  const input = h('input', { type: 'file', accept: ACCEPT, hidden: true, on: { change: () => {
    if (input.files[0]) send(data, input.files[0]);
    input.value = '';
  } } });
  data.msgEl = h('div', { class: 'dim', text: data.msg });
  data.barEl = h('div', { class: 'bar', hidden: data.frac === null }, h('i', { style: 'width:' + ((data.frac || 0) * 100).toFixed(1) + '%' }));
  const card = h('section', { class: 'card drop-card' },
    h('div', { class: 'row-card' }, icon('upload', 'ic-md'),
      h('div', { class: 'grow' }, h('b', { text: t('scUp') }), h('div', { class: 'dim', text: t('scUpD') })),
      h('button', { class: 'btn btn-main', type: 'button', text: t('scPick'), on: { click: () => input.click() } })),
    data.msgEl, data.barEl, input);
  const files = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  card.addEventListener('dragover', (e) => {
    if (!files(e)) return;
    e.preventDefault();
    card.classList.add('over');
  });
  card.addEventListener('dragleave', () => card.classList.remove('over'));
  card.addEventListener('drop', (e) => {
    e.preventDefault();
    card.classList.remove('over');
    const file = e.dataTransfer.files[0];
    if (file) send(data, file);
  });
  return card;
}

async function removeScan(data, s) {
  if (!(await ask(t('scDel'), t('scDelQ', s.name), t('scDel'), true))) return;
  await chat('/api/v1/files/' + encodeURIComponent(s.id), { method: 'DELETE' }); // a failure shows in the list read again
  reload(data);
}

function scanRow(data, s) {
  return h('div', { class: 'job' }, icon('cube', 'ic-md'),
    h('div', { class: 'grow' }, h('b', { class: 'ell', title: s.name, text: s.name }),
      h('div', { class: 'dim', text: G.when(s.time, locale()) + ' · ' + f.gb(s.size) })),
    h('div', { class: 'acts' },
      h('button', { class: 'btn btn-sm btn-main', type: 'button', text: t('scPrint'), on: { click: () => openChat(G.newChatAddr(t('scAskPrint', s.id, s.name))) } }),
      h('button', { class: 'btn btn-sm', type: 'button', text: t('scFix'), on: { click: () => openChat(G.newChatAddr(t('scAskFix', s.id, s.name), false)) } }),
      h('button', { class: 'btn btn-x', type: 'button', title: t('scDel'), attrs: { 'aria-label': t('scDel') }, text: '✕', on: { click: () => removeScan(data, s) } })));
}

function scans(data) {
  let inner;
  if (data.list === null) inner = spinner();
  else if (data.why) inner = h('p', { class: 'dim', text: t({ login: 'scLogin', down: 'chatDown', error: 'scFailed' }[data.why]) });
  else if (!data.list.length) inner = h('p', { class: 'dim', text: t('scNone') });
  else inner = h('div', { class: 'jobs' }, data.list.map((s) => scanRow(data, s)));
  return h('section', { class: 'card' }, h('h3', { text: t('scMine') }), inner);
}

function phoneCard(doc) {
  if (!doc) return null;
  if (!doc.lan) return h('section', { class: 'card row-card' }, icon('phone', 'ic-md'), h('p', { class: 'grow dim', text: t('scLanOff') }));
  if (!doc.local) return null;
  const addr = String(doc.lan_url || '').replace(/\/+$/, '') + '/_tavro/scan';
  return h('section', { class: 'card row-card phone-card' },
    h('img', { class: 'qr', src: '/_tavro/api/qr.svg?path=/_tavro/scan', alt: '' }),
    h('div', { class: 'grow' }, h('b', { text: t('scPhone') }),
      h('p', { class: 'dim' }, h('span', { class: 'mono', text: addr }), ' · ' + t('scPhoneD'))));
}

function draw(data) {
  data.root.replaceChildren(
    h('h1', { text: t('scan') }),
    h('p', { class: 'dim', text: t('scanSub') }),
    h('div', { class: 'slots' },
      uploadCard(data),
    scans(data),
    h('section', { class: 'card' }, h('h3', { text: t('scHow') }),
      h('dl', { class: 'how' }, t('scHowItems').map(([title, text]) => [h('dt', { text: title }), h('dd', { class: 'dim', text })]))),
      phoneCard(S.doc)));
}

export default {
  icon: 'scan',
  redraw: 'always',
  render({ root, fresh, data }) {
    if (fresh) {
      Object.assign(data, { list: null, why: '', msg: t('scDrop'), frac: null });
      reload(data);
    }
    data.root = root;
    draw(data);
  },
};
