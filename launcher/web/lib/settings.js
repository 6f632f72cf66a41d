// The settings form and the model catalog without a DOM: which keys are unsaved, how fields
// group, what the lists show. node's tests import this.

// Keys the model operations change; the form never saves them.
export const MODEL_KEYS = ['LOCAL_MODEL', 'IMAGE_MODEL', 'STYLE_TAGS', 'MODELS_ADDED', 'MODELS_REMOVED'];

// Field types whose control comes from the models document.
export const MODEL_TYPES = ['llm', 'image', 'styles'];

// The largest file the prompt import reads.
export const PROMPT_MAX = 512 * 1024;

const str = (v) => (v === undefined || v === null ? '' : String(v));

// The draft keys that differ from the saved values, in draft order.
export function unsavedKeys(draft, saved) {
  return Object.keys(draft || {}).filter((k) =>
    !k.startsWith('_') && !MODEL_KEYS.includes(k) && str(draft[k]) !== str((saved || {})[k]));
}

// Fields by "section", sections in order of first appearance: [{section, plain, advanced}].
export function sections(fields) {
  const out = [];
  const by = new Map();
  for (const f of fields || []) {
    const name = str(f.section);
    let g = by.get(name);
    if (!g) {
      g = { section: name, plain: [], advanced: [] };
      by.set(name, g);
      out.push(g);
    }
    (f.advanced ? g.advanced : g.plain).push(f);
  }
  return out;
}

// A group's "Advanced" starts open when one of its advanced fields has a saved value.
export const advancedOpen = (group, saved) => group.advanced.some((f) => f.key && str((saved || {})[f.key]).trim() !== '');

// Options of a list: those without a group first, then one group per "g" in order of first
// appearance: [{group: '', options}, {group: 'Recommended', options}, ...].
export function optionGroups(options) {
  const loose = [];
  const groups = [];
  const by = new Map();
  for (const o of options || []) {
    const g = str(o.g);
    if (!g) {
      loose.push(o);
      continue;
    }
    if (!by.has(g)) {
      by.set(g, []);
      groups.push({ group: g, options: by.get(g) });
    }
    by.get(g).push(o);
  }
  return [{ group: '', options: loose }, ...groups].filter((g) => g.options.length);
}

// The description under a field: the selected option's "d", a blank, the field's "desc".
export function fieldDesc(field, value) {
  const opt = field.type === 'select' ? (field.options || []).find((o) => str(o.v) === str(value)) : null;
  return [opt && opt.d, field.desc].filter(Boolean).join(' ');
}

// Each switch by the rule the launcher reads it with: a safety switch is off only for an off word, GPU_PAUSE and
// LEARNING are on unless "false", any other is on only for "true", "1" or "yes" as written.
const SAFETY_SWITCHES = new Set(['PC_CONFIRM', 'WEBUI_AUTH']);
const ON_UNLESS_FALSE = new Set(['GPU_PAUSE', 'LEARNING']);

export function toggleOn(v, key) {
  const raw = str(v).toLowerCase();
  const word = raw.trim();
  if (SAFETY_SWITCHES.has(key)) return !['false', '0', 'no', 'off'].includes(word);
  if (ON_UNLESS_FALSE.has(key)) return word !== 'false';
  return ['true', '1', 'yes'].includes(raw);
}

// A tab whose drawing needs the models document.
export function modelsTab(tab, pages) {
  if (tab === 'catalog') return true;
  const p = (pages || []).find((x) => x.id === tab);
  return Boolean(p && (p.fields || []).some((f) => MODEL_TYPES.includes(f.type)));
}

// The catalog rows the search text and the filter ("all", "inst", "work", "not") let through.
export function filterRows(rows, search, filter) {
  const q = str(search).trim().toLowerCase();
  return (rows || []).filter((r) => {
    if (q && !(str(r.name) + ' ' + str(r.styles)).toLowerCase().includes(q)) return false;
    switch (filter) {
      case 'inst': return Boolean(r.installed);
      case 'work': return r.action === 'cancel' || r.action === 'retry' || r.color === 'accent';
      case 'not': return !r.installed && r.action === 'download';
      default: return true;
    }
  });
}

// The question of "Download all", or null when there is nothing to fetch.
// gb writes bytes; free space below 0 is unknown ("—") and never "not enough".
export function downloadAllQuestion(all, disk, gb, t) {
  const count = Number((all || {}).count) || 0;
  if (!count) return null;
  const size = Number(all.size) || 0;
  const free = Number((disk || {}).free);
  const known = free >= 0;
  let body = t('dlAllQ', count, gb(size), known ? gb(free) : '—', Number(all.unknown) > 0);
  if (known && size > free) body += '\n\n' + t('noRoom');
  return body;
}

// The entries of the local-model list: "auto" first, then one per option.
export function llmEntries(llm, t, gbWord) {
  const l = llm || {};
  const out = [{ v: 'auto', label: t('auto', str(l.auto_name)), on: Boolean(l.auto) }];
  for (const o of l.options || []) {
    let label = str(o.name || o.tag);
    if (Number(o.size_gb) > 0) label += ' · ~' + o.size_gb + ' ' + gbWord;
    if (o.installed) label += ' ✓';
    out.push({ v: str(o.tag), label, on: !l.auto && str(o.tag) === str(l.current) });
  }
  return out;
}

// The option in force, for its source page and description.
export const llmEffective = (llm) => ((llm && llm.options) || []).find((o) => str(o.tag) === str(llm.effective)) || null;

// Up to three lines under the local-model list.
export function llmDesc(llm) {
  const l = llm || {};
  const eff = llmEffective(l);
  return [l.auto ? l.why : '', l.state, eff && eff.desc].map(str).filter((s) => s.trim()).join('\n');
}

// What a rebuilt choice would show; the description of "llm" is not part of it.
export function choiceSig(type, doc) {
  const d = doc || {};
  if (type === 'llm') {
    const l = d.llm || {};
    const eff = llmEffective(l);
    return JSON.stringify([l.current, l.effective, l.auto_name, l.auto, eff && eff.source,
      (l.options || []).map((o) => [o.tag, Boolean(o.installed)])]);
  }
  return JSON.stringify(type === 'image' ? d.image || null : d.tags || null);
}

// "12,345 characters · 7 lines" parts for the prompt window.
export function promptCounts(text, loc) {
  const s = str(text);
  return { chars: s.length.toLocaleString(loc), lines: (s.split('\n').length).toLocaleString(loc) };
}

// The notes of an imported prompt, as dictionary keys.
export function importWarnings(text, source) {
  const s = str(text);
  const out = ['pReplaces'];
  if (source === 'local') out.push('pLocalOff');
  if (!s.includes('{{MODELS}}')) out.push('pNoModels');
  if (!s.includes('{{REPLY_LANGUAGE}}')) out.push('pNoLang');
  return out;
}

// Bytes (a Uint8Array) as base64. A file read as a data address would give "data:" alone when it
// is empty; read by parts, so a 512 KB file does not pass its every byte as an argument at once.
export function base64Of(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// The export's file name for a moment, by the universal date.
export function exportName(when) {
  const d = when instanceof Date ? when : new Date(when);
  return 'tavro-system-prompt-' + d.toISOString().slice(0, 10) + '.md';
}

// The last part of a relative name ("a/b/c.safetensors" -> "c.safetensors").
export const baseName = (name) => str(name).split(/[/\\]/).pop();
