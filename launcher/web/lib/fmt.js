// Sizes, durations and speeds as the pages write them. No DOM: node's tests import this.
import { DICT } from '../dict/index.js';

const KIB = 1024;
const MIB = 1024 * KIB;
const GIB = 1024 * MIB;

// The units are words of the dictionary, like every other text of the pages.
const units = (lang) => DICT[lang === 'en' ? 'en' : 'ru'].gbs;

// One decimal, with the language's decimal sign.
export function dec1(n, lang) {
  const s = n.toFixed(1);
  return lang === 'en' ? s : s.replace('.', ',');
}

// Bytes: GiB with one decimal from 1 GiB, whole MiB from 1 MiB, else whole KiB (at least 1).
export function gb(bytes, lang) {
  const n = Number(bytes);
  if (!(n > 0)) return '0';
  const u = units(lang);
  if (n >= GIB) return dec1(n / GIB, lang) + ' ' + u.gb;
  if (n >= MIB) return Math.round(n / MIB) + ' ' + u.mb;
  return Math.max(1, Math.round(n / KIB)) + ' ' + u.kb;
}

// Seconds as "~42 s", "~5 min" or "~2 h 5 min"; never below 0.
export function dur(seconds, lang) {
  const u = units(lang);
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  if (s < 60) return '~' + Math.max(1, s) + ' ' + u.s;
  const m = Math.round(s / 60);
  if (m < 60) return '~' + m + ' ' + u.min;
  return '~' + Math.floor(m / 60) + ' ' + u.h + ' ' + (m % 60) + ' ' + u.min;
}

// Tokens per second: one decimal under 10, else whole.
export function tps(v, lang) {
  const n = Number(v) || 0;
  return n < 10 ? dec1(n, lang) : String(Math.round(n));
}

// A fraction clamped to 0..1.
export function clamp01(x) {
  const n = Number(x);
  if (!(n > 0)) return 0;
  return n > 1 ? 1 : n;
}

// MiB as GB with one decimal ("12.3"), or rounded ("24") for totals.
export function mibGB(mib, lang, whole = false) {
  const g = (Number(mib) || 0) / 1024;
  return whole ? String(Math.round(g)) : dec1(g, lang);
}
