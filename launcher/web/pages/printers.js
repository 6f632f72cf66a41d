// The settings tab "print": the user's printer profiles (add from a preset or by hand, edit,
// delete, the default one) and the known slicers, from the panel's printers document.
//
// drawPrinters(root, ctx) draws the whole tab into root (an element of the settings page).
// ctx is optional: {alive: () => boolean} tells whether the tab is still shown; answers that come
// after it returned false are dropped. Every change ends with a new GET of the document.
import { act, api } from '../api.js';
import * as P from '../lib/printers.js';
import { lang, t } from '../lib/i18n.js';
import { h, logo, spinner } from '../ui/dom.js';
import { icon } from '../ui/icons.js';
import { ask, toast } from '../ui/overlay.js';

export function drawPrinters(root, ctx = {}) {
  const alive = () => !ctx.alive || ctx.alive();
  const tab = {
    root, alive, failed: false,
    printers: h('section', { class: 'card pr-sec' }, spinner()),
    slicers: h('section', { class: 'card pr-sec' }, spinner()),
  };
  root.replaceChildren(h('div', { class: 'slots' }, tab.printers, tab.slicers));
  printersSection(tab, {});
  slicersSection(tab);
}

// The document, or null after the tab's body was replaced by the failure.
async function load(tab) {
  try {
    const doc = await api('printers');
    return tab.alive() && !tab.failed ? doc : null;
  } catch (e) {
    if (!tab.alive() || tab.failed) return null;
    tab.failed = true;
    // the server words its refusal; the status tells a missing right from other failures
    const text = e.status === 403 || e.message === '403' ? t('needAdmin') : e.message;
    tab.root.replaceChildren(h('div', { class: 'card empty' }, icon('lock', 'ic-lg'), h('p', { class: 'dim', text })));
    return null;
  }
}

// A change sent to the printers route: its failure as a toast; the section is drawn again either way.
async function send(body) {
  try {
    await api('printers', body);
    return true;
  } catch (e) {
    toast(e.message);
    return false;
  }
}

const tile = (p) => (p.logo ? logo(p.logo, 'pr-logo') : h('span', { class: 'pr-letter', text: P.letter(p.name) }));

// view: {edit: id} for the form of a profile, {adding: true, preset: n} for a new one.
async function printersSection(tab, view) {
  const doc = await load(tab);
  if (!doc) return;
  const el = tab.printers;
  const list = Array.isArray(doc.printers) ? doc.printers : [];
  const presets = Array.isArray(doc.presets) ? doc.presets : [];
  const redraw = (next) => printersSection(tab, next);
  const kids = [h('h3', { text: t('printers') })];
  if (doc.error) kids.push(h('div', { class: 'card pr-error', text: doc.error }));
  for (const p of list) {
    const isDefault = p.id === doc.default;
    const card = h('div', { class: ['pr-card', isDefault && 'on'] },
      h('div', { class: 'row-card' }, tile(p),
        h('div', { class: 'grow' }, h('b', { text: p.name || '' }),
          h('div', { class: 'dim', text: p.summary || '' }),
          p.notes ? h('div', { class: 'dim pre', text: p.notes }) : null),
        h('div', { class: 'acts' },
          isDefault ? h('span', { class: 'badge tone-ok', text: '✓ ' + t('defaultPrinter') })
            : h('button', { class: 'btn btn-sm', type: 'button', text: t('makeDefault'), on: { click: async () => {
              await send({ op: 'default', id: p.id });
              redraw({});
            } } }),
          h('button', { class: 'btn btn-sm', type: 'button', text: t('edit'), on: { click: () => redraw(view.edit === p.id ? {} : { edit: p.id }) } }))),
      view.edit === p.id ? form(tab, doc, p, redraw) : null);
    kids.push(card);
  }
  if (view.adding) {
    const pick = h('select', { class: 'pr-input', attrs: { 'aria-label': t('addPrinter') }, on: { change: () => redraw({ adding: true, preset: Number(pick.value) }) } },
      h('option', { value: '-1', text: t('ownPrinter') }),
      P.presetGroups(presets, { fdm: t('fdm'), resin: t('resin') }).map((g) =>
        h('optgroup', { label: g.brand }, g.items.map((it) => h('option', { value: String(it.index), text: it.label })))));
    pick.value = String(view.preset ?? -1);
    kids.push(h('div', { class: 'pr-card pr-new' },
      h('div', { class: 'row-card' }, icon('printer', 'ic-md'),
        h('div', { class: 'grow' }, h('b', { text: t('addPrinter') }), h('div', { class: 'dim', text: t('presetNote') }))),
      pick,
      form(tab, doc, P.formStart(presets, view.preset ?? -1), redraw)));
  }
  kids.push(h('div', { class: 'acts pr-tools' },
    view.adding ? null : h('button', { class: 'btn btn-sm', type: 'button', text: t('addPrinter'), on: { click: () => redraw({ adding: true, preset: -1 }) } }),
    h('button', { class: 'btn btn-sm', type: 'button', text: t('printersFile'), disabled: !doc.local, title: doc.local ? undefined : t('localOnly'),
      on: { click: () => act('open:printers') } })));
  el.replaceChildren(...kids);
  const first = el.querySelector('.pr-form input[name="name"]');
  if (first) first.focus();
}

function field(label, input) {
  return h('label', { class: 'pr-field' }, h('span', { class: 'dim', text: label }), input);
}

// A number field that takes a decimal comma as well as a point (a browser's number input refuses
// "0,4" under some locales): a text input with the decimal keyboard, whose arrow keys step.
function numInput(name, value, step) {
  const input = h('input', {
    class: 'pr-input', name, value: P.shown(value, lang()), autocomplete: 'off', spellcheck: false,
    attrs: { inputmode: 'decimal', 'data-step': step },
    on: { input: () => input.setCustomValidity(''), keydown: (e) => {
      if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
      e.preventDefault();
      input.value = P.shown(P.stepped(input.value, Number(step), e.key === 'ArrowUp' ? 1 : -1), lang());
    } },
  });
  return input;
}

const AXES = ['X', 'Y', 'Z'];

function faultText(fault) {
  if (fault.field.startsWith('build')) return t('sizeBad', AXES[Number(fault.field.slice(5))], fault.bad, fault.why);
  return fault.field === 'colors' ? t('colorsBad', fault.bad, fault.why) : t('nozzleBad', fault.bad, fault.why);
}

function form(tab, doc, p, redraw) {
  const slicers = Array.isArray(doc.slicers) ? doc.slicers : [];
  const build = Array.isArray(p.build) ? p.build : [];
  const text = (name, value) => h('input', { class: 'pr-input', name, value: String(value ?? '') });
  const type = h('select', { class: 'pr-input', name: 'type' }, h('option', { value: 'fdm', text: t('fdm') }), h('option', { value: 'resin', text: t('resin') }));
  type.value = p.type === 'resin' ? 'resin' : 'fdm';
  const slicer = h('select', { class: 'pr-input', name: 'slicer' }, h('option', { value: '', text: t('otherSlicer') }),
    slicers.map((s) => h('option', { value: String(s.ID || ''), text: String(s.Name || s.ID || '') })));
  slicer.value = String(p.slicer || '');
  const enclosed = h('input', { type: 'checkbox', name: 'enclosed', checked: Boolean(p.enclosed) });
  const f = h('form', { class: 'pr-form', on: { submit: (e) => e.preventDefault() } },
    h('input', { type: 'hidden', name: 'id', value: String(p.id || '') }),
    h('input', { type: 'hidden', name: 'logo', value: String(p.logo || '') }),
    field(t('name'), h('input', { class: 'pr-input', name: 'name', required: true, value: String(p.name || ''),
      on: { input: (e) => e.target.setCustomValidity('') } })),
    h('div', { class: 'pr-row' }, field(t('type'), type), field(t('slicer'), slicer)),
    field(t('build'), h('div', { class: 'pr-row pr-build' }, [0, 1, 2].map((i) => numInput('build' + i, build[i], '0.01')))),
    h('div', { class: 'pr-row' },
      field(t('nozzle'), numInput('nozzle', p.nozzle, '0.05')),
      // a plain keyboard: a phone's decimal one has neither the space nor ";" that separate the sizes
      field(t('nozzles'), h('input', { class: 'pr-input', name: 'nozzles', value: P.nozzlesShown(p.nozzles, lang()), autocomplete: 'off',
        spellcheck: false, on: { input: (e) => e.target.setCustomValidity('') } })),
      field(t('colors'), numInput('colors', p.colors ?? 1, '1'))),
    field(t('materials'), text('materials', (Array.isArray(p.materials) ? p.materials : []).join(', '))),
    field(t('notes'), h('textarea', { class: 'pr-input pr-notes', name: 'notes', rows: 3, value: String(p.notes ?? '') })),
    h('label', { class: 'pr-check' }, enclosed, h('span', { text: t('enclosed') })));
  const value = (name) => f.elements[name].value;
  const saveBtn = h('button', { class: 'btn btn-sm btn-main', type: 'button', text: t('save'), on: { click: () => save() } });
  const save = async () => {
    // one save at a time: a second click while the first runs would make a second printer
    if (saveBtn.disabled) return;
    const name = f.elements.name;
    if (P.blankName(name.value)) {
      // blanks pass "required" without a word: say what is missing
      name.setCustomValidity(t('nameNeeded'));
      name.focus();
      toast(t('nameNeeded'));
      return;
    }
    const fields = {
      id: value('id'), logo: value('logo'), name: value('name'), type: value('type'),
      build: [value('build0'), value('build1'), value('build2')], nozzle: value('nozzle'), nozzles: value('nozzles'),
      materials: value('materials'), colors: value('colors'), enclosed: enclosed.checked, slicer: value('slicer'), notes: value('notes'),
    };
    const fault = P.formFault(fields);
    if (fault) {
      // what the 3D tool cannot take (no size, no nozzle, no colour count): the field says why, nothing is sent
      const input = f.elements[fault.field];
      const why = faultText(fault);
      input.setCustomValidity(why);
      input.focus();
      toast(why);
      return;
    }
    const profile = P.profileOf(fields, p);
    // a refused save keeps the form and what was typed in it
    saveBtn.disabled = true;
    const saved = await send({ op: 'save', printer: profile });
    saveBtn.disabled = false;
    if (saved) {
      toast(t('saved'));
      redraw({});
    }
  };
  f.append(h('div', { class: 'acts' },
    p.id ? h('button', { class: 'btn btn-sm btn-danger', type: 'button', text: t('del'), on: { click: async () => {
      if (!(await ask(t('del'), t('delPrinterQ', p.name || ''), t('del'), true))) return;
      await send({ op: 'delete', id: p.id });
      redraw({});
    } } }) : null,
    h('span', { class: 'gap' }),
    h('button', { class: 'btn btn-sm', type: 'button', text: t('cancel'), on: { click: () => redraw({}) } }),
    saveBtn));
  return f;
}

async function slicersSection(tab) {
  const doc = await load(tab);
  if (!doc) return;
  const again = () => slicersSection(tab);
  const rows = (Array.isArray(doc.slicers) ? doc.slicers : []).map((s) => {
    const users = Array.isArray(s.Users) && s.Users.length ? ' · ' + t('forPr', s.Users.join(', ')) : '';
    const line = (s.Exe ? t('installed', s.Exe) : t('notInstalled')) + users;
    const button = s.Exe
      ? h('button', { class: 'btn btn-sm', type: 'button', text: t('open'), disabled: !doc.local, title: doc.local ? undefined : t('localOnly'), on: { click: () => act('slicer', { arg: s.ID }) } })
      : h('button', { class: 'btn btn-sm', type: 'button', text: t('a_download'), on: { click: () => act('slicer', { arg: s.ID }) } });
    return h('div', { class: 'job' }, s.Logo ? logo(s.Logo, 'pr-logo') : icon('printer', 'ic-md'),
      h('div', { class: 'grow' }, h('b', { text: s.Name || s.ID || '' }), h('div', { class: 'dim ell', title: line, text: line })), button);
  });
  const on = P.autoOpenOn(doc.auto_open);
  const toggle = h('button', { class: ['pr-switch', on && 'on'], type: 'button', attrs: { role: 'switch', 'aria-checked': String(on), 'aria-label': t('autoOpen') }, on: { click: async () => {
    try {
      await api('settings', { values: { AUTO_OPEN_SLICER: on ? 'False' : 'True' } });
      toast(t('applied'));
    } catch (e) {
      toast(e.message);
    }
    again();
  } } }, h('i'));
  tab.slicers.replaceChildren(
    h('h3', { text: t('slicers') }),
    h('div', { class: 'jobs' }, rows),
    h('div', { class: 'row-card pr-line' }, h('div', { class: 'grow' }, h('b', { text: t('autoOpen') }), h('div', { class: 'dim', text: t('autoOpenD') })), toggle),
    h('div', { class: 'row-card pr-line' }, h('div', { class: 'grow' }, h('b', { text: t('prints') }), h('div', { class: 'dim', text: t('printsD') })),
      h('button', { class: 'btn btn-sm', type: 'button', text: t('open'), disabled: !doc.local, title: doc.local ? undefined : t('localOnly'), on: { click: () => act('open:prints') } })),
    h('div', { class: 'acts pr-tools' }, h('span', { class: 'dim grow', text: t('rescanD') }),
      h('button', { class: 'btn btn-sm', type: 'button', text: t('rescan'), on: { click: async () => {
        await act('slicers_rescan');
        again();
      } } })));
}
