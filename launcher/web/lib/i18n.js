// The dictionary in use and the page's language. No DOM.
import { DICT } from '../dict/index.js';
import * as F from './fmt.js';

let cur = 'ru';

export const lang = () => cur;
// "en" is English, anything else Russian; true when the language changed.
export function setLang(l) {
  const next = l === 'en' ? 'en' : 'ru';
  const changed = next !== cur;
  cur = next;
  return changed;
}
export const locale = () => (cur === 'en' ? 'en-US' : 'ru-RU');

// A text of the dictionary; a text with parameters is a function of them.
export function t(key, ...args) {
  const v = DICT[cur][key];
  if (typeof v === 'function') return v(...args);
  return v === undefined ? key : v;
}

// Sizes, durations and speeds in the page's language.
export const f = {
  gb: (n) => F.gb(n, cur),
  dur: (s) => F.dur(s, cur),
  tps: (v) => F.tps(v, cur),
  dec1: (n) => F.dec1(n, cur),
};
