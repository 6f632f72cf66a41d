// The system prompt field: view, export, import and restore, and the prompt window.
import { api } from '../../api.js';
import { locale, t } from '../../lib/i18n.js';
import { PROMPT_MAX, base64Of, exportName, importWarnings, promptCounts } from '../../lib/settings.js';
import { $, h, setText } from '../../ui/dom.js';
import { ask, toast } from '../../ui/overlay.js';

const close = () => { $('pmodal').hidden = true; };

// The window: two views of the text, its counts, the notes and the buttons (the first one is
// what Escape presses).
function showWindow(title, p, notes, buttons) {
  const views = [['applied', 'pApplied'], ['template', 'pTemplate']];
  const pre = h('pre', { class: 'raw prompt-text' });
  const count = h('div', { class: 'dim small' });
  const pick = (key) => {
    const text = String(p[key] || '');
    const c = promptCounts(text, locale());
    setText(count, t('pStats', c.chars, c.lines));
    setText(pre, text);
  };
  const name = 'pview' + Date.now();
  const radios = h('div', { class: 'seg', attrs: { role: 'radiogroup' } }, views.map(([key, label], i) =>
    h('label', { class: 'seg-b' },
      h('input', { type: 'radio', name, value: key, checked: i === 0, on: { change: () => pick(key) } }),
      h('span', { text: t(label) }))));
  pick('applied');
  $('pmodal').replaceChildren(h('div', { class: 'win win-wide', attrs: { role: 'dialog', 'aria-modal': 'true' } },
    h('div', { class: 'acts acts-top' }, buttons),
    h('h3', { text: title }),
    radios, count, pre,
    notes.map((k) => h('p', { class: 'warn small', text: t(k) }))));
  $('pmodal').hidden = false;
  const first = $('pmodal').querySelector('button');
  if (first) first.focus();
}

async function view() {
  try {
    const p = await api('prompt');
    showWindow(t('pTitle'), p, [], [h('button', { type: 'button', class: 'btn', text: t('close'), on: { click: close } })]);
  } catch (e) {
    toast(e.message);
  }
}

async function exportFile() {
  let p;
  try {
    p = await api('prompt');
  } catch (e) {
    return toast(e.message);
  }
  const url = URL.createObjectURL(new Blob([String(p.template || '')], { type: 'text/markdown;charset=utf-8' }));
  const a = h('a', { download: exportName(new Date()) });
  a.href = url; // a blob address of our own, not from data
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function importFile(file, redraw) {
  if (!file) return;
  if (file.size > PROMPT_MAX) return toast(t('pTooBig'));
  let bytes, p;
  try {
    // the bytes as they are on the disk: read as text, a file that is not UTF-8 would reach the
    // launcher with replacement characters, past the check that refuses it
    bytes = base64Of(new Uint8Array(await file.arrayBuffer()));
    p = await api('prompt', { op: 'preview', bytes });
  } catch (e) {
    return toast(e.message);
  }
  const text = String(p.template || ''); // the text as the launcher read it, without the mark
  const apply = async () => {
    close();
    try {
      const r = await api('prompt', { op: 'save', bytes });
      toast(r.msg);
    } catch (e) {
      toast(e.message);
    }
    redraw();
  };
  showWindow(t('pNewTitle', file.name), p, importWarnings(text, p.source), [
    h('button', { type: 'button', class: 'btn', text: t('cancel'), on: { click: close } }),
    h('button', { type: 'button', class: 'btn btn-main', text: t('pApply'), on: { click: apply } }),
  ]);
}

async function restore(redraw) {
  if (!(await ask(t('pReset'), t('pResetQ'), t('pReset'), true))) return;
  try {
    const r = await api('prompt', { op: 'reset', text: '' });
    toast(r.msg);
  } catch (e) {
    toast(e.message);
  }
  redraw();
}

// The field's buttons; redraw draws the settings again after a change.
export function promptControl(field, redraw) {
  const chooser = h('input', { type: 'file', hidden: true, accept: '.md,.txt,text/markdown,text/plain', on: { change: (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    importFile(file, redraw);
  } } });
  const b = (label, run, cls) => h('button', { type: 'button', class: ['btn', 'btn-sm', cls], text: label, on: { click: run } });
  return h('div', { class: 'btns' },
    b(t('pView'), view),
    b(t('pExport'), exportFile),
    b(t('pImport'), () => chooser.click()),
    field.state === 'override' ? b(t('pReset'), () => restore(redraw), 'btn-danger') : null,
    chooser);
}
