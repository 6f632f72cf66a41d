// The settings page: six tabs drawn from the launcher's schema. Most fields edit a draft that is
// saved together; live fields save at once; action fields send actions. The model choices and
// the catalog block live in settings/models.js, the tab "print" in settings/print.js.
import { api } from '../api.js';
import { t } from '../lib/i18n.js';
import { SETTINGS_TABS } from '../lib/routes.js';
import { advancedOpen, fieldDesc, MODEL_TYPES, optionGroups, sections, toggleOn, unsavedKeys } from '../lib/settings.js';
import { h, isDark, logo, relogo, setText, showEl, spinner, swap } from '../ui/dom.js';
import { icon } from '../ui/icons.js';
import { ask, toast } from '../ui/overlay.js';
import { askUpdate } from '../shell/bar.js';
import { S } from '../shell/store.js';
import * as models from './settings/models.js';
import { leavePrint, renderPrint } from './settings/print.js';
import { promptControl } from './settings/prompt.js';

// Which "Advanced" groups the user opened or closed, by tab and section, while the page lives.
const advToggled = new Map();

// Actions whose button follows a background job of the state document.
const JOB_OF = { update_llm: 'llm', update_models: 'models' };

const PENDING_MS = 3000;

const alive = (data) => S.page === 'settings' && S.data === data;
const val = (data, key) => String(data.draft[key] ?? '');
const saveLabel = () => (S.doc && (S.doc.phase === 'running' || S.doc.phase === 'error') ? t('saveRestart') : t('save'));

function tabs(tab) {
  return h('nav', { class: 'subtabs wrap' }, SETTINGS_TABS.map((x) => h('a', {
    class: ['subtab', x === tab && 'on'], href: '/_tavro/settings/' + x, data: { page: 'settings', tab: x },
    attrs: x === tab ? { 'aria-current': 'page' } : {}, text: t('k_tabs')[x],
  })));
}

// ---- loading and saving ----

// again: the look after "pending", which draws the form only when the answer differs from the
// one drawn (an unchanged form keeps an open list, the focus and the caret).
async function loadSettings(data, fresh, again = false) {
  let r;
  try {
    r = await api('settings');
  } catch (e) {
    if (!alive(data)) return;
    data.body.replaceChildren(h('div', { class: 'card' }, h('p', { class: e.status === 403 ? 'dim' : 'tone-bad', text: e.status === 403 ? t('needAdmin') : e.message })));
    if (data.catalog) {
      swap(data.catalog, null);
      data.parts = null;
    }
    return;
  }
  if (!alive(data)) return;
  const sig = JSON.stringify([r.pages, r.values, r.local]);
  const same = again && sig === data.formSig;
  data.formSig = sig;
  data.pages = Array.isArray(r.pages) ? r.pages : [];
  data.saved = r.values || {};
  data.local = Boolean(r.local);
  if (fresh || !data.draft || !Object.keys(data.draft).length) data.draft = { ...data.saved };
  clearTimeout(data.pendingTimer);
  if (r.pending && data.tab === 'chat') {
    // the OpenRouter list is still loading: draw again once it may have come
    data.pendingTimer = setTimeout(() => {
      if (alive(data) && data.tab === 'chat' && !unsavedKeys(data.draft, data.saved).length) loadSettings(data, false, true);
    }, PENDING_MS);
  }
  if (same) return;
  drawForm(data);
  models.load(data);
}

async function save(data, keys) {
  if (!keys.length) return;
  const values = Object.fromEntries(keys.map((k) => [k, val(data, k)]));
  let r;
  try {
    r = await api('settings', { values });
  } catch (e) {
    toast(e.message); // the draft stays
    return;
  }
  toast(r.restart ? t('restarting') : keys.length === 1 ? t('applied') : t('saved'));
  Object.assign(data.saved, values);
  if (keys.includes('LANGUAGE')) {
    // the application and the chat come back in the new language
    setTimeout(() => location.reload(), 600);
    return;
  }
  try {
    const again = await api('settings');
    data.pages = Array.isArray(again.pages) ? again.pages : data.pages;
    data.saved = again.values || data.saved;
    data.local = Boolean(again.local);
  } catch { /* the form is drawn from what was saved */ }
  if (!alive(data)) return;
  for (const k of keys) data.draft[k] = String(data.saved[k] ?? '');
  drawForm(data);
}

async function runAction(data, field, btn, desc) {
  if (field.action === 'exit' && !(await ask(t('settings'), field.desc || '', field.button || field.label, true))) return;
  btn.disabled = true;
  let r;
  try {
    r = await api('action', { op: field.action, ...(field.key ? { key: val(data, field.key) } : {}) });
  } catch (e) {
    toast(e.message);
  }
  btn.disabled = false;
  if (!r) return;
  if (r.msg) setText(desc, r.msg);
  if (r.update) {
    if (S.doc) S.doc.update = r.update;
    askUpdate(r.update);
  }
  followJobs(data);
}

// ---- the form ----

function refreshBar(data) {
  if (!data.saveBar) return;
  const n = unsavedKeys(data.draft, data.saved).length;
  showEl(data.saveBar, n > 0);
  setText(data.saveBar.querySelector('[data-save]'), saveLabel());
}

// The description, job text and button of action fields that follow a background job.
function followJobs(data) {
  const job = (S.doc && S.doc.job) || {};
  for (const a of data.jobFields || []) {
    if (job.name !== JOB_OF[a.field.action] || !job.text) continue;
    setText(a.desc, job.text);
    a.btn.disabled = Boolean(job.running) || a.locked;
  }
}

function control(data, field, locked) {
  const key = field.key || '';
  const value = val(data, key);
  const changed = (v) => {
    data.draft[key] = v;
    if (field.live) save(data, [key]);
    else drawForm(data);
  };
  const aria = { 'aria-label': field.label || key };
  switch (field.type) {
    case 'select':
      return h('select', { class: 'inp', disabled: locked, data: { key }, attrs: aria, on: { change: (e) => changed(e.target.value) } },
        optionGroups(field.options).map((g) => {
          const opts = g.options.map((o) => h('option', { value: String(o.v ?? ''), text: String(o.l ?? o.v ?? ''), selected: String(o.v ?? '') === value }));
          return g.group ? h('optgroup', { label: g.group }, opts) : opts;
        }));
    case 'toggle':
      return h('label', { class: 'switch' },
        h('input', { type: 'checkbox', checked: toggleOn(value, key), disabled: locked, data: { key }, attrs: { role: 'switch', ...aria },
          on: { change: (e) => changed(e.target.checked ? 'True' : 'False') } }),
        h('span', { class: 'knob' }));
    case 'text':
    case 'number':
    case 'secret': {
      const input = h('input', {
        class: 'inp', type: field.type === 'secret' ? 'password' : field.type, value, placeholder: field.ph || '', disabled: locked,
        autocomplete: field.type === 'secret' ? 'new-password' : 'off', spellcheck: false, data: { key }, attrs: { ...aria, autocapitalize: 'off' },
        on: {
          input: (e) => {
            data.draft[key] = e.target.value;
            if (!field.live) refreshBar(data);
          },
          change: () => { if (field.live) save(data, [key]); },
          keydown: (e) => {
            if (e.key !== 'Enter' || field.live) return;
            const keys = unsavedKeys(data.draft, data.saved);
            if (keys.length) {
              e.preventDefault();
              save(data, keys);
            }
          },
        },
      });
      if (field.type !== 'secret') return input;
      const eye = h('button', { type: 'button', class: 'btn btn-x eye', title: t('show'), attrs: { 'aria-label': t('show') }, on: { click: () => {
        input.type = input.type === 'password' ? 'text' : 'password';
        eye.classList.toggle('on', input.type === 'text');
      } } }, icon('eye'));
      return h('div', { class: 'secret' }, input, eye);
    }
    case 'prompt':
      return promptControl(field, () => { if (alive(data)) loadSettings(data, false); });
    default:
      return null; // "action" and "info" have only their button
  }
}

function fieldNode(data, field) {
  const locked = Boolean(field.local && !data.local);
  const tip = locked ? t('localOnly') : undefined;
  let ctl;
  let desc;
  if (MODEL_TYPES.includes(field.type)) {
    const c = models.choice(field, data);
    ctl = c.slot;
    desc = c.desc;
  } else {
    ctl = control(data, field, locked);
    desc = h('div', { class: 'dim small pre fdesc', text: fieldDesc(field, val(data, field.key || '')) });
  }
  let btn = null;
  if (field.action) {
    btn = h('button', { type: 'button', class: 'btn btn-sm', disabled: locked, title: tip, data: { act: field.action }, text: field.button || field.label || '' });
    btn.addEventListener('click', () => runAction(data, field, btn, desc));
    if (JOB_OF[field.action]) data.jobFields.push({ field, btn, desc, locked });
  }
  const rows = Array.isArray(field.rows) && field.rows.length
    ? h('dl', { class: 'kv frows' }, field.rows.map((r) => [h('dt', { text: r.k || '' }), h('dd', { class: r.tone ? 'tone-' + r.tone : '', text: r.v || '' })]))
    : null;
  const wide = field.type === 'styles' || field.type === 'prompt';
  return h('div', { class: ['field', locked && 'locked'], title: tip, data: { field: field.key || field.action || field.label || '' } },
    h('div', { class: 'f-main' }, field.logo ? logo(field.logo) : icon(field.icon || 'info', 'f-ic'),
      h('div', { class: 'grow' }, h('b', { class: 'f-label', text: field.label || '' }), rows, desc)),
    ctl || btn ? h('div', { class: ['f-ctl', wide && 'f-ctl-wide'] }, ctl, btn) : null);
}

function phoneCard(data) {
  if (data.tab !== 'net' || val(data, 'BIND_HOST') !== '0.0.0.0' || String(data.saved.BIND_HOST ?? '') !== '0.0.0.0') return null;
  const addr = (S.doc && S.doc.lan_url) || '';
  return h('section', { class: 'card row-card phone' },
    h('img', { class: 'qr', alt: '', src: '/_tavro/api/qr.svg' }),
    h('div', { class: 'grow' }, h('b', { text: t('phone') }), h('p', { class: 'dim', text: addr + ' · ' + t('phoneD') })));
}

function drawForm(data) {
  if (!alive(data)) return;
  const page = data.pages.find((p) => p.id === data.tab);
  const focused = document.activeElement && data.body.contains(document.activeElement) ? document.activeElement : null;
  const again = focused && (focused.dataset.key ? `[data-key="${CSS.escape(focused.dataset.key)}"]` : focused.dataset.act ? `[data-act="${CSS.escape(focused.dataset.act)}"]` : '');
  data.choices = {};
  data.jobFields = [];
  if (!page) {
    data.body.replaceChildren();
    data.saveBar = null;
    return;
  }
  const kids = [];
  for (const g of sections(page.fields)) {
    const id = data.tab + '|' + g.section;
    const open = advToggled.has(id) ? advToggled.get(id) : advancedOpen(g, data.saved);
    if (g.section) kids.push(h('h4', { text: g.section }));
    const fields = g.plain.concat(open ? g.advanced : []).map((fl) => fieldNode(data, fl));
    const more = g.advanced.length ? h('button', {
      type: 'button', class: 'btn btn-sm adv', attrs: { 'aria-expanded': String(open) }, data: { act: 'adv:' + g.section },
      text: open ? t('advHide') : t('advShow', g.advanced.length),
      on: { click: () => { advToggled.set(id, !open); drawForm(data); } },
    }) : null;
    kids.push(h('section', { class: 'card fields' }, fields, more));
  }
  data.phone = h('div', { class: 'slot' });
  swap(data.phone, phoneCard(data));
  data.saveBar = h('div', { class: 'savebar', hidden: true },
    h('span', { class: 'grow', text: t('unsaved') }),
    h('button', { type: 'button', class: 'btn', text: t('revert'), on: { click: () => { data.draft = { ...data.saved }; drawForm(data); } } }),
    h('button', { type: 'button', class: 'btn btn-main', data: { save: '' }, on: { click: () => save(data, unsavedKeys(data.draft, data.saved)) } }));
  data.body.replaceChildren(h('div', { class: 'slots' }, data.phone, kids), data.saveBar);
  refreshBar(data);
  followJobs(data);
  const el = again && data.body.querySelector(again);
  if (el) el.focus();
}

// ---- the page ----

function afresh({ root, tab, data }) {
  data.tab = tab;
  data.root = root;
  data.dark = isDark();
  data.draft = {};
  data.saved = {};
  data.pages = [];
  data.body = h('div', { class: 'set-body' }, spinner());
  const catalog = tab === 'catalog' ? models.catalogBlock(data) : null;
  root.replaceChildren(...[h('h1', { text: t('settings') }), tabs(tab), catalog, data.body].filter(Boolean));
  if (tab === 'print') {
    renderPrint({ body: data.body, data, doc: S.doc });
    return;
  }
  models.attach(data);
  loadSettings(data, true);
}

// After a state document: what follows the launcher without a new form.
function follow(data) {
  if (!data.saveBar) return;
  refreshBar(data);
  followJobs(data);
  if (data.phone) swap(data.phone, phoneCard(data));
}

// The theme changed under the page: the form is drawn again from its draft, so nothing typed is
// lost. The printers tab keeps its open forms and only its logos change.
function retheme(data) {
  data.dark = isDark();
  if (data.tab === 'print') relogo(data.body);
  else if (data.saveBar) drawForm(data);
}

let current = null;

export default {
  icon: 'settings',
  redraw: 'always',
  onState: true,
  wide: (tab) => tab === 'catalog',
  fast: (tab) => tab === 'catalog',
  render(ctx) {
    if (ctx.fresh || !ctx.data.root) {
      current = ctx.data;
      afresh(ctx);
    } else if (ctx.data.dark !== isDark()) retheme(ctx.data);
    else if (ctx.tab === 'print') renderPrint({ body: ctx.data.body, data: ctx.data, doc: ctx.doc });
    else follow(ctx.data);
  },
  leave() {
    if (!current) return;
    clearTimeout(current.pendingTimer);
    models.stop(current);
    if (current.tab === 'print') leavePrint();
    current = null;
  },
};
