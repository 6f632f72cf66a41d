// The models document on the settings page: the three model choices among the fields, the
// model catalog block of the tab "catalog", its 2-second polling, and the welcome window.
import { act, api } from '../../api.js';
import { f, t } from '../../lib/i18n.js';
import {
  baseName, choiceSig, downloadAllQuestion, filterRows, llmDesc, llmEffective, llmEntries, modelsTab,
} from '../../lib/settings.js';
import { $, dot, h, setText, showEl, spinner, swap } from '../../ui/dom.js';
import { icon } from '../../ui/icons.js';
import { ask, toast } from '../../ui/overlay.js';
import { go } from '../../shell/nav.js';
import { S, hooks } from '../../shell/store.js';
import { bar } from '../status.js';

let shown = null; // the settings page data while a tab of it is shown

const POLL_MS = 2000;

const isModelsTab = (data) => shown === data && modelsTab(data.tab, data.pages);

export function stop(data) {
  if (!data) return;
  clearTimeout(data.timer);
  data.timer = 0;
  if (shown === data) shown = null;
}

export function attach(data) {
  shown = data;
}

// Loads the models document and draws what changed; every 2 s while a models tab is shown.
export async function load(data) {
  clearTimeout(data.timer);
  data.timer = 0;
  if (!isModelsTab(data)) return;
  const seq = (data.seq = (data.seq || 0) + 1);
  let doc;
  try {
    doc = await api('models');
  } catch (e) {
    if (shown !== data || seq !== data.seq) return;
    if (data.catalog && e.status !== 403) swap(data.catalog, h('section', { class: 'card' }, h('p', { class: 'tone-bad', text: e.message })));
    return; // no further polls after a failure
  }
  if (!isModelsTab(data) || seq !== data.seq) return;
  data.models = doc;
  refresh(data);
  data.timer = setTimeout(() => load(data), POLL_MS);
}

// Loads again the page shown now (the welcome window's "Done").
export const reload = () => shown && load(shown);

// A model operation; its message or failure as a toast, then a fresh load. refused() runs on a
// failure, before that load.
async function op(data, name, id, refused) {
  let ok = true;
  try {
    const r = await api('models', { op: name, id: String(id ?? '') });
    if (r.msg) toast(r.msg);
  } catch (e) {
    ok = false;
    toast(e.message);
    if (refused) refused();
  }
  if (data) load(data);
  return ok;
}

// A button that disables itself while its work runs.
function busyButton(props, run) {
  return h('button', { type: 'button', ...props, on: { click: async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    try {
      await run();
    } finally {
      b.disabled = false;
    }
  } } });
}

// A button that only works on the studio's own computer, switched off elsewhere with the reason.
function localButton(b, local) {
  if (!local) {
    b.disabled = true;
    b.title = t('localOnly');
  }
  return b;
}

// ---- choices among the settings fields ----

// The control of an "llm", "image" or "styles" field: a spinner until the first document.
export function choice(field, data) {
  const slot = h('div', { class: 'choice', data: { choice: field.type } }, spinner('spin-sm'));
  const desc = h('div', { class: 'dim small pre fdesc' });
  data.choices = data.choices || {};
  data.choices[field.type] = { field, slot, desc, sig: null };
  if (data.models) drawChoice(data, data.choices[field.type]);
  return { slot, desc };
}

function drawChoice(data, c) {
  const doc = data.models;
  const type = c.field.type;
  const sig = choiceSig(type, doc);
  const list = c.slot.querySelector('select');
  const focused = Boolean(list) && document.activeElement === list;
  if (type === 'llm') setText(c.desc, llmDesc(doc.llm));
  // after a refused pick the list shows the server's value even unchanged and focused
  const again = c.again;
  if (sig === c.sig && !again) return;
  // an open list must not close under the user
  if (focused && !again) return;
  c.sig = sig;
  c.again = false;
  if (type === 'llm') drawLLM(data, c, doc.llm || {});
  else if (type === 'image') drawImage(data, c, doc.image || {});
  else drawStyles(data, c, doc.tags || []);
  const now = focused && c.slot.querySelector('select');
  if (now) now.focus();
}

// A pick from a list. A refusal leaves the server's value, and with it the document, as it was,
// so the next document redraws the list from it.
const pick = (data, c, name, value) => op(data, name, value, () => { c.again = true; });

function drawLLM(data, c, llm) {
  const sel = h('select', { class: 'inp', attrs: { 'aria-label': c.field.label || '' }, on: { change: (e) => pick(data, c, 'llm', e.target.value) } },
    llmEntries(llm, t, t('gbs').gb).map((o) => h('option', { value: o.v, text: o.label, selected: o.on })));
  const eff = llmEffective(llm);
  const src = eff && eff.source ? h('a', { class: 'btn btn-sm', href: eff.source, target: '_blank', rel: 'noopener', text: t('source') }) : null;
  c.slot.replaceChildren(h('div', { class: 'choice-row' }, sel, src));
}

function drawImage(data, c, img) {
  const opts = img.options || [];
  const sel = h('select', { class: 'inp', attrs: { 'aria-label': c.field.label || '' }, on: { change: (e) => pick(data, c, 'image', e.target.value) } },
    opts.map((o) => h('option', { value: o.id, text: String(o.name || o.id) + (o.installed ? ' ✓' : ''), selected: o.id === img.current })));
  c.slot.replaceChildren(sel);
  const cur = opts.find((o) => o.id === img.current);
  setText(c.desc, (cur && cur.desc) || c.field.desc || '');
}

// Style chips; a click toggles at once and sends "style". onFail(chip) undoes the toggle.
function chips(tags, send, withSizes) {
  return h('div', { class: 'chips' }, tags.map((tg) => {
    const chip = h('button', {
      type: 'button', class: ['chip', tg.on && 'on'], attrs: { 'aria-pressed': String(Boolean(tg.on)) },
      title: withSizes && Array.isArray(tg.models) ? tg.models.join(', ') : undefined,
    }, h('span', { text: tg.label || tg.id }),
    withSizes && Number(tg.size_gb) > 0 ? h('small', { class: 'dim', text: '~' + Math.round(tg.size_gb) + ' ' + t('gbs').gb }) : null);
    const flip = () => {
      const on = !chip.classList.contains('on');
      chip.classList.toggle('on', on);
      chip.setAttribute('aria-pressed', String(on));
    };
    chip.addEventListener('click', async () => {
      flip();
      if (!(await send(tg.id))) flip();
    });
    return chip;
  }));
}

function drawStyles(data, c, tags) {
  c.slot.replaceChildren(chips(tags, (id) => op(data, 'style', id), false));
  setText(c.desc, c.field.desc || '');
}

// ---- the catalog block ----

// The block's frame; its cards are filled by refresh.
export function catalogBlock(data) {
  data.search = data.search || '';
  data.filter = data.filter || 'all';
  const el = h('div', { class: 'slots catalog' });
  data.catalog = el;
  data.parts = null;
  return el;
}

function frame(data) {
  const p = {
    comps: h('div', { class: 'slot' }),
    disk: h('div', { class: 'dim small' }),
    gone: h('p', { class: 'warn', hidden: true }),
    goneText: h('span'),
    rows: h('div', { class: 'mrows' }),
    unused: h('div', { class: 'slot' }),
  };
  const filters = h('div', { class: 'seg', attrs: { role: 'group' } }, [['all', 'fAll'], ['inst', 'fInst'], ['work', 'fWork'], ['not', 'fNot']].map(([v, k]) =>
    h('button', { type: 'button', class: ['seg-b', data.filter === v && 'on'], attrs: { 'aria-pressed': String(data.filter === v) }, data: { filter: v }, text: t(k), on: { click: (e) => {
      data.filter = v;
      for (const b of filters.children) {
        b.classList.toggle('on', b.dataset.filter === v);
        b.setAttribute('aria-pressed', String(b.dataset.filter === v));
      }
      drawRows(data, p);
      e.currentTarget.focus();
    } } })));
  const search = h('input', { class: 'inp', type: 'search', placeholder: t('search'), value: data.search, autocomplete: 'off', spellcheck: false,
    attrs: { 'aria-label': t('search') }, on: { input: (e) => { data.search = e.target.value; drawRows(data, p); } } });
  const link = h('input', { class: 'inp grow', type: 'text', placeholder: t('hfPh'), autocomplete: 'off', spellcheck: false, attrs: { 'aria-label': t('hfPh') } });
  const add = busyButton({ class: 'btn', text: t('add') }, async () => {
    const l = link.value.trim();
    if (!l) return;
    const r = await act('hf_add', { link: l });
    if (r) {
      link.value = '';
      load(data);
    }
  });
  link.addEventListener('keydown', (e) => { if (e.key === 'Enter') add.click(); });
  // the disk at the folder now is the one she means: downloads go there from now on
  const useDisk = busyButton({ class: 'btn btn-sm', text: t('diskUse') }, async () => {
    if (await ask(t('diskUse'), t('diskUseQ', (data.models && data.models.disk && data.models.disk.dir) || ''), t('diskUse'))) {
      if (await act('models_disk')) load(data);
    }
  });
  p.gone.replaceChildren(p.goneText, ' ', useDisk);
  const all = h('section', { class: 'card' },
    h('div', { class: 'card-head' }, icon('models', 'ic-md'), h('div', { class: 'grow' }, h('b', { text: t('allModels') }), p.disk),
      h('button', { type: 'button', class: 'btn btn-sm', text: t('dlAll'), on: { click: () => downloadAll(data) } }),
      // the folder opens on the studio's computer only: elsewhere the button says so instead of failing
      localButton(busyButton({ class: 'btn btn-sm', text: t('folder') }, () => act('open:models')), data.models && data.models.local)),
    p.gone,
    h('div', { class: 'tools' }, search, filters),
    p.rows,
    h('div', { class: 'tools add' }, link, add));
  data.catalog.replaceChildren(p.comps, all, p.unused);
  return p;
}

async function downloadAll(data) {
  const doc = data.models;
  if (!doc) return;
  const body = downloadAllQuestion(doc.all, doc.disk, f.gb, t);
  if (body === null) return toast(t('allDone'));
  if (await ask(t('dlAll'), body, t('dlAll'))) op(data, 'download_all', '');
}

const progress = (x) => (Number(x) > 0 ? bar(Number(x)) : null);

function components(list) {
  if (!list.length) return null;
  return h('section', { class: 'card' },
    h('div', { class: 'card-head' }, icon('chip', 'ic-md'), h('div', { class: 'grow' }, h('b', { text: t('comps') }), h('div', { class: 'dim small', text: t('compsNote') }))),
    list.map((c) => h('div', { class: 'mrow' }, dot(c.color),
      h('div', { class: 'grow' }, h('div', {}, h('b', { text: c.name || '' }), h('span', { class: 'dim', text: c.desc ? ' · ' + c.desc : '' })),
        h('div', { class: 'dim small', text: c.state || '' }), progress(c.progress)))));
}

const ACTIONS = { download: ['a_download', ''], cancel: ['a_cancel', ''], delete: ['a_delete', 'btn-danger'], retry: ['a_retry', ''] };

function rowNode(data, r) {
  const a = ACTIONS[r.action];
  const btn = a ? busyButton({ class: ['btn', 'btn-sm', a[1]], text: t(a[0]), data: { op: r.action } }, async () => {
    if (r.action === 'delete' && !(await ask(t('a_delete'), t('delQ', r.name || r.id), t('a_delete'), true))) return;
    await op(data, r.action, r.id);
  }) : null;
  return h('div', { class: 'mrow', data: { id: r.id } }, dot(r.color),
    h('div', { class: 'grow' }, h('div', {}, h('b', { text: r.name || r.id || '' }), r.styles ? h('span', { class: 'dim', text: ' · ' + r.styles }) : null),
      h('div', { class: 'dim small', text: r.state || '' }), progress(r.progress)),
    btn);
}

function drawRows(data, p) {
  const rows = filterRows((data.models || {}).rows, data.search, data.filter);
  swap(p.rows, rows.length ? h('div', {}, rows.map((r) => rowNode(data, r))) : h('p', { class: 'dim', text: '—' }));
}

function unused(data, files, why) {
  // a list that cannot be read: no file can be called unused, and the page says why
  if (why) {
    return h('section', { class: 'card' },
      h('div', { class: 'card-head' }, icon('file', 'ic-md'), h('div', { class: 'grow' }, h('b', { text: t('unusedT') }),
        h('div', { class: 'dim small', text: String(why) }))));
  }
  if (!files.length) return null;
  const total = files.reduce((s, x) => s + (Number(x.size) || 0), 0);
  return h('section', { class: 'card' },
    h('div', { class: 'card-head' }, icon('file', 'ic-md'), h('div', { class: 'grow' }, h('b', { text: t('unusedT') }),
      h('div', { class: 'dim small', text: t('unusedSub', files.length, f.gb(total)) })),
    busyButton({ class: 'btn btn-sm btn-danger', text: t('unusedAll') }, async () => {
      if (await ask(t('unusedT'), t('unusedAllQ', files.length, f.gb(total)), t('unusedAll'), true)) await op(data, 'unused_all', '');
    })),
    files.map((x) => h('div', { class: 'mrow' }, icon('file'),
      h('div', { class: 'grow' }, h('b', { class: 'ell', title: x.path || '', text: baseName(x.name) }),
        h('div', { class: 'dim small ell', text: (x.name || '') + ' · ' + f.gb(x.size) })),
      busyButton({ class: 'btn btn-sm btn-danger', text: t('a_delete') }, async () => {
        if (await ask(t('a_delete'), t('unusedQ', baseName(x.name)), t('a_delete'), true)) await op(data, 'unused', x.key || x.path);
      }))));
}

function refresh(data) {
  const doc = data.models;
  for (const c of Object.values(data.choices || {})) if (c.slot.isConnected) drawChoice(data, c);
  if (!data.catalog || !data.catalog.isConnected) return;
  if (!data.parts) data.parts = frame(data);
  const p = data.parts;
  swap(p.comps, components(doc.components || []));
  const d = doc.disk || {};
  setText(p.disk, t('disk', f.gb(d.used), Number(d.free) >= 0 ? f.gb(d.free) : '—', d.dir || ''));
  showEl(p.gone, !!d.absent);
  setText(p.goneText, d.absent ? t('diskGone', d.dir || '') : '');
  drawRows(data, p);
  swap(p.unused, unused(data, doc.unused || [], doc.unused_error));
}

// ---- the welcome window ----

async function welcome() {
  let doc;
  try {
    doc = await api('models');
  } catch {
    S.welcomeOpened = false; // a later state document tries again
    return;
  }
  const win = $('welcome');
  const again = h('input', { type: 'checkbox', checked: true });
  const finish = async (all) => {
    win.hidden = true;
    if (again.checked) {
      try {
        await api('models', { op: 'welcome', id: '' });
      } catch (e) {
        toast(e.message);
      }
    }
    if (all) go('settings', 'catalog');
    else reload();
  };
  const busy = S.doc && S.doc.phase === 'busy';
  win.replaceChildren(h('div', { class: 'win win-wide', attrs: { role: 'dialog', 'aria-modal': 'true' } },
    h('h3', { text: t('wTitle') }),
    h('p', { text: t('wText') }),
    busy ? h('p', { class: 'warn', text: t('wInstall') }) : null,
    chips(doc.tags || [], (id) => op(null, 'style', id), true),
    h('p', { class: 'dim small', text: t('wNone') }),
    h('label', { class: 'check' }, again, h('span', { text: t('wHide') })),
    h('div', { class: 'acts' },
      h('button', { type: 'button', class: 'btn', text: t('wModels'), on: { click: () => finish(true) } }),
      h('button', { type: 'button', class: 'btn btn-main', text: t('wDone'), on: { click: () => finish(false) } }))));
  win.hidden = false;
  const first = win.querySelector('.chip, button');
  if (first) first.focus();
}

hooks.welcome = welcome;
