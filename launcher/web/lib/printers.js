// The printers tab's reading of its form and of the preset list. No DOM.

// A number as typed: "," counts as the decimal point; anything unreadable is 0.
export function num(s) {
  const v = Number.parseFloat(String(s === undefined || s === null ? '' : s).trim().replace(',', '.'));
  return Number.isFinite(v) ? v : 0;
}

// A number as the form shows it: the language's decimal sign, empty for none.
export function shown(v, lang) {
  if (v === undefined || v === null || v === '') return '';
  const s = String(v);
  return lang === 'en' ? s : s.replace('.', ',');
}

// value moved by one step up (dir 1) or down (-1), on the step's grid and never below 0.
export function stepped(value, step, dir) {
  const places = (String(step).split('.')[1] || '').length;
  const next = Math.max(0, Math.round((num(value) + dir * step) / step) * step);
  return Number(next.toFixed(places));
}

// Nozzles are 0.1 to 2 mm: anything else typed there is a slip, not a nozzle.
export const NOZZLE_MIN = 0.1;
export const NOZZLE_MAX = 2;

// One nozzle size as typed, "0,4" or "0.4": {value} or {bad, why} with why "word" (not a number)
// or "range" (a number no nozzle has).
export function nozzleSize(typed) {
  const s = String(typed ?? '').trim();
  if (!/^(\d+([.,]\d*)?|[.,]\d+)$/.test(s)) return { bad: s, why: 'word' };
  const value = Number(s.replace(',', '.'));
  if (!(value >= NOZZLE_MIN && value <= NOZZLE_MAX)) return { bad: s, why: 'range' };
  return { value };
}

// A build volume size as typed, "220,5" or "220.5": {value} or {bad, why} with why "empty",
// "word" (not a number) or "range" (0 or less). The 3D tool takes no other size.
export function buildSize(typed) {
  const s = String(typed ?? '').trim();
  if (s === '') return { bad: s, why: 'empty' };
  if (!/^-?(\d+([.,]\d*)?|[.,]\d+)$/.test(s)) return { bad: s, why: 'word' };
  const value = Number(s.replace(',', '.'));
  // hundreds of digits read as Infinity, which JSON sends as null: no number in millimetres
  if (!Number.isFinite(value)) return { bad: s, why: 'word' };
  return value > 0 ? { value } : { bad: s, why: 'range' };
}

// A colour count as typed: a whole number from 1, as {value} or {bad, why} like buildSize.
export function colorCount(typed) {
  const s = String(typed ?? '').trim();
  if (s === '') return { bad: s, why: 'empty' };
  if (!/^-?\d+$/.test(s)) return { bad: s, why: 'word' };
  const value = Number(s);
  return value >= 1 && Number.isSafeInteger(value) ? { value } : { bad: s, why: 'range' };
}

// The installed nozzle: empty or 0 is none (a resin printer has none), else a nozzle size.
export function installedNozzle(typed) {
  const s = String(typed ?? '').trim();
  if (s === '' || /^0*([.,]0*)?$/.test(s)) return { value: 0 };
  return nozzleSize(s);
}

// The list of nozzles as typed: {list} or the first item refused ({bad, why}). Items are
// separated by ";", spaces, or a comma that a space follows or no digit surrounds, so "0,4, 0,6"
// in Russian and "0.4, 0.6" in English both read as two sizes; a comma between two digits is a
// decimal sign when it is the item's only one. "0,4,0,6" cannot be told apart and is refused (why "sep").
export function nozzleList(typed) {
  const list = [];
  for (const raw of String(typed ?? '').split(/[;\s]+/)) {
    const item = raw.replace(/^,+|,+$/g, '');
    if (!item) continue;
    const commas = (item.match(/,/g) || []).length;
    let parts = [item];
    if (commas > 1 && !item.includes('.')) return { bad: item, why: 'sep' };
    if (commas > 0 && item.includes('.')) parts = item.split(',').filter(Boolean); // "0.4,0.6"
    for (const part of parts) {
      const n = nozzleSize(part);
      if (n.bad !== undefined) return n;
      if (!list.includes(n.value)) list.push(n.value);
    }
  }
  return { list };
}

// The nozzles as the form shows them: the language's decimal sign, and in Russian, where the
// comma is that sign, "; " between them.
export const nozzlesShown = (list, lang) =>
  (Array.isArray(list) ? list : []).map((v) => shown(v, lang)).join(lang === 'en' ? ', ' : '; ');

export const textList = (s) => String(s || '').split(',').map((x) => x.trim()).filter(Boolean);

// A name the launcher refuses: nothing but spaces, tabs and line breaks (other blanks count
// as a name there, so they count here too).
export const blankName = (s) => /^[ \t\r\n]*$/.test(String(s ?? ''));

// A profile to fill the form with when none is picked: "My own printer".
export const OWN = Object.freeze({
  id: '', logo: '', name: '', type: 'fdm', build: [220, 220, 250], nozzle: 0.4, nozzles: [], colors: 1,
  materials: [], enclosed: false, slicer: 'orca-slicer', notes: '',
});

// The first of the form's number fields that holds no value its reader takes: {field, bad, why}
// with field "build0".."build2", "colors", "nozzle" (the installed one) or "nozzles" (the list);
// null when every one reads.
export function formFault(fields) {
  for (const i of [0, 1, 2]) {
    const size = buildSize((fields.build || [])[i]);
    if (size.bad !== undefined) return { field: 'build' + i, ...size };
  }
  const colors = colorCount(fields.colors);
  if (colors.bad !== undefined) return { field: 'colors', ...colors };
  const one = installedNozzle(fields.nozzle);
  if (one.bad !== undefined) return { field: 'nozzle', ...one };
  const many = nozzleList(fields.nozzles);
  return many.bad !== undefined ? { field: 'nozzles', ...many } : null;
}

// The profile the form sends, its fields checked first by formFault. base is the profile
// or preset it was opened with: its own slicer arguments go back unchanged (the form has no field for them).
export function profileOf(fields, base = {}) {
  const build = [0, 1, 2].map((i) => buildSize((fields.build || [])[i]).value ?? 0);
  return {
    id: String(fields.id || ''),
    logo: String(fields.logo || ''),
    name: String(fields.name || ''),
    type: fields.type === 'resin' ? 'resin' : 'fdm',
    build,
    nozzle: installedNozzle(fields.nozzle).value ?? 0,
    nozzles: nozzleList(fields.nozzles).list ?? [],
    materials: textList(fields.materials),
    colors: colorCount(fields.colors).value ?? 1,
    enclosed: Boolean(fields.enclosed),
    slicer: String(fields.slicer || ''),
    notes: String(fields.notes || ''),
    slicer_args: Array.isArray(base.slicer_args) ? base.slicer_args.slice() : [],
  };
}

// The preset list grouped by brand in order of first appearance: [{brand, items: [{index, label}]}].
export function presetGroups(presets, words = { fdm: 'FDM', resin: 'Resin' }) {
  const groups = [];
  (presets || []).forEach((p, index) => {
    const brand = String(p.brand || '');
    let g = groups.find((x) => x.brand === brand);
    if (!g) {
      g = { brand, items: [] };
      groups.push(g);
    }
    const size = (Array.isArray(p.build) ? p.build : []).map((x) => Math.round(Number(x) || 0)).join('×');
    g.items.push({ index, label: [p.name, p.type === 'resin' ? words.resin : words.fdm, size].join(' · ') });
  });
  return groups;
}

// The form's starting profile: a preset (without an id), "My own printer" (-1), or a profile.
export function formStart(presets, index) {
  const p = index >= 0 && presets && presets[index];
  if (!p) return { ...OWN };
  const { brand: _b, ...rest } = p;
  return { ...OWN, ...rest, id: '' };
}

// The tile letter of a printer without a logo.
export const letter = (name) => (String(name || '').trim()[0] || '?').toUpperCase();

// "true" in any case switches the slicer opening on.
export const autoOpenOn = (v) => String(v || '').toLowerCase() === 'true';
