// The status page's GPU tab: the card's health report, asked at most every 10 seconds.
import { api } from '../api.js';
import { gpuView } from '../lib/gpu.js';
import { lang, t } from '../lib/i18n.js';
import { copyText, h, isDark, setText, spinner, swap } from '../ui/dom.js';
import { icon } from '../ui/icons.js';
import { toast } from '../ui/overlay.js';
import { head } from './status-head.js';

// The request gate lives until the tab is drawn in another language or theme.
const G = { skel: '', busy: false, last: 0, rep: null, err: '' };

function skeleton(root) {
  const el = {
    head: h('section', { class: 'card gpu-head' }, spinner()),
    body: h('div', { class: 'gpu-body', hidden: true }),
    rows: h('section', { class: 'card' }),
    events: h('section', { class: 'card' }),
    rawTitle: h('summary'),
    rawAt: h('p', { class: 'dim small' }),
    raw: h('pre', { class: 'raw' }),
  };
  const copy = h('button', { class: 'btn btn-sm', text: t('gCopy'), on: { click: async () => {
    toast(t((await copyText(el.raw.textContent)) ? 'gCopied' : 'gCopyFail'));
  } } });
  el.body.append(el.rows, h('h4', { text: t('gEvents') }), el.events,
    h('details', { class: 'card raw-block' }, el.rawTitle, h('div', { class: 'raw-acts' }, copy, el.rawAt), el.raw));
  root.replaceChildren(...head('gpu'), el.head, el.body);
  return el;
}

function fill(el) {
  if (G.err || !G.rep) {
    if (G.err) swap(el.head, h('p', { class: 'dim', text: G.err }));
    el.body.hidden = true;
    return;
  }
  const v = gpuView(G.rep, t);
  swap(el.head, h('div', {},
    h('div', { class: 'card-head' }, icon('gpu', 'ic-md'), h('div', { class: 'grow' }, h('b', { text: v.name }), h('div', { class: 'dim', text: v.driver })),
      h('span', { class: ['badge', v.badge.tone && 'tone-' + v.badge.tone], text: v.badge.text })),
    v.findings.length ? h('ul', { class: 'findings' }, v.findings.map((x) => h('li', { text: x }))) : null));
  swap(el.rows, h('div', {}, v.groups.map((g) => [h('h4', { text: g.title }), h('dl', { class: 'kv' }, g.rows.map((r) => [
    h('dt', { text: r.label }), h('dd', {}, h('span', { text: r.value }), r.hint ? h('small', { class: 'dim', text: r.hint }) : null)]))])));
  swap(el.events, h('div', {},
    v.days ? h('p', { class: 'dim', text: v.days }) : null,
    v.events.length ? v.events.map((e) => h('div', { class: 'event' }, h('div', { text: e.text }), h('div', { class: 'dim small', text: e.line })))
      : h('p', { class: 'dim', text: v.noEvents })));
  setText(el.rawTitle, v.rawTitle);
  setText(el.rawAt, v.at);
  setText(el.raw, v.raw); // only when it changed, so an open report keeps its scroll position
  el.body.hidden = false;
}

async function ask(data) {
  G.busy = true;
  try {
    const rep = await api('gpu');
    if (rep.reading) {
      // the first report is still being read: the spinner stays, asked again at the next poll
      G.busy = false;
      G.last = Date.now() - 9000;
      return;
    }
    G.rep = rep;
    // a card whose tool failed still has what the system shows of it: the failure is its finding
    G.err = rep.error && !(rep.values && typeof rep.values === 'object') ? String(rep.error) : '';
  } catch (e) {
    G.rep = null;
    G.err = e.message;
  }
  G.busy = false;
  G.last = Date.now();
  if (data.gpu) fill(data.gpu);
}

export function renderGpu({ root, data }) {
  const skel = lang() + '|' + isDark();
  if (G.skel !== skel) Object.assign(G, { skel, busy: false, last: 0, rep: null, err: '' });
  if (!data.gpu || data.gpuSkel !== skel) {
    data.gpuSkel = skel;
    data.gpu = skeleton(root);
  }
  if (G.rep || G.err) fill(data.gpu);
  if (!G.busy && Date.now() - G.last >= 10000) ask(data);
}
