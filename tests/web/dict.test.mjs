// Both dictionaries hold the same keys, each with a non-empty value of the same kind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AREAS, DICT } from '../../launcher/web/dict/index.js';

const SAMPLE = ['1.0.47', 3, 'x', '12 GB'];

function nonEmpty(v) {
  if (typeof v === 'function') return typeof v(...SAMPLE) === 'string' && v(...SAMPLE).length > 0;
  if (typeof v === 'string') return v.trim().length > 0;
  if (Array.isArray(v)) return v.length > 0 && v.every(nonEmpty);
  return v !== null && typeof v === 'object' && Object.keys(v).length > 0 && Object.values(v).every(nonEmpty);
}

const shape = (v) => (Array.isArray(v) ? 'list' : typeof v === 'object' ? 'table:' + Object.keys(v).sort().join(',') : typeof v);

test('every area has the same keys in Russian and English, each non-empty and of the same kind', () => {
  for (const [area, d] of Object.entries(AREAS)) {
    assert.deepEqual(Object.keys(d.ru).sort(), Object.keys(d.en).sort(), area);
    for (const k of Object.keys(d.ru)) {
      assert.ok(nonEmpty(d.ru[k]), `${area}.ru.${k}`);
      assert.ok(nonEmpty(d.en[k]), `${area}.en.${k}`);
      assert.equal(shape(d.ru[k]), shape(d.en[k]), `${area}.${k}`);
      if (typeof d.ru[k] === 'function') assert.equal(d.ru[k].length, d.en[k].length, `${area}.${k} parameters`);
    }
  }
  assert.deepEqual(Object.keys(DICT.ru).sort(), Object.keys(DICT.en).sort());
});

test('the Russian table is Russian: no English text slipped in where a translation belongs', () => {
  const same = Object.keys(DICT.ru).filter((k) => typeof DICT.ru[k] === 'string' && DICT.ru[k] === DICT.en[k] && /[a-z]{4,}/i.test(DICT.en[k]));
  // product and unit names stay as they are
  assert.deepEqual(same.filter((k) => !/^(s_|gpu|vram|cpu|ram|stGpu)/.test(k)), []);
});

test('the status page names Linux tools and logs, not Windows ones', () => {
  for (const lang of ['ru', 'en']) {
    for (const [k, v] of Object.entries(DICT[lang])) {
      const text = typeof v === 'function' ? v(...SAMPLE) : typeof v === 'string' ? v : JSON.stringify(v);
      for (const word of ['Windows', 'HWiNFO', 'Program Files', 'Task Manager', 'диспетчер'])
        assert.ok(!text.includes(word), `${lang}.${k}: ${text}`);
    }
  }
});
