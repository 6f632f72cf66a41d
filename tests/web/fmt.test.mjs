// Sizes, durations and speeds as the pages write them, in both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dur, gb, tps } from '../../launcher/web/lib/fmt.js';

const GiB = 2 ** 30;
const MiB = 2 ** 20;

test('sizes: GiB with one decimal, whole MiB, whole KiB of at least 1, zero as 0', () => {
  const cases = [
    [0, '0', '0'],
    [-5, '0', '0'],
    [1, '1 КБ', '1 KB'],
    [1536, '2 КБ', '2 KB'],
    [MiB - 1, '1024 КБ', '1024 KB'],
    [MiB, '1 МБ', '1 MB'],
    [700.4 * MiB, '700 МБ', '700 MB'],
    [GiB, '1,0 ГБ', '1.0 GB'],
    [12.34 * GiB, '12,3 ГБ', '12.3 GB'],
  ];
  for (const [n, ru, en] of cases) {
    assert.equal(gb(n, 'ru'), ru, `ru ${n}`);
    assert.equal(gb(n, 'en'), en, `en ${n}`);
  }
});

test('durations: seconds under a minute, minutes under an hour, then hours and minutes', () => {
  const cases = [
    [-3, '~1 с', '~1 s'],
    [0, '~1 с', '~1 s'],
    [0.4, '~1 с', '~1 s'],
    [42.4, '~42 с', '~42 s'],
    [59.6, '~1 мин', '~1 min'],
    [89, '~1 мин', '~1 min'],
    [90, '~2 мин', '~2 min'],
    [3569, '~59 мин', '~59 min'],
    [3570, '~1 ч 0 мин', '~1 h 0 min'],
    [7500, '~2 ч 5 мин', '~2 h 5 min'],
  ];
  for (const [s, ru, en] of cases) {
    assert.equal(dur(s, 'ru'), ru, `ru ${s}`);
    assert.equal(dur(s, 'en'), en, `en ${s}`);
  }
});

test('speeds: one decimal under 10 tokens a second, whole above', () => {
  assert.equal(tps(9.94, 'en'), '9.9');
  assert.equal(tps(9.94, 'ru'), '9,9');
  assert.equal(tps(10, 'en'), '10');
  assert.equal(tps(42.6, 'ru'), '43');
  assert.equal(tps(0, 'en'), '0.0');
});
