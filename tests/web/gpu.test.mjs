// The GPU tab's rows as the report gives them: the power row's form, missing values, AMD.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setLang, t } from '../../launcher/web/lib/i18n.js';
import { gpuView } from '../../launcher/web/lib/gpu.js';

const inLang = (lang, fn) => { setLang(lang); try { return fn(); } finally { setLang('ru'); } };
const rows = (view) => Object.fromEntries(view.groups.flatMap((g) => g.rows).map((r) => [r.label, r]));

const NVIDIA = {
  vendor: 'nvidia', verdict: 'ok',
  values: {
    name: 'NVIDIA GeForce RTX 4090', driver_version: '566.36', vbios_version: '95.02.18',
    'temperature.gpu': '41', 'temperature.memory': 'N/A', 'power.draw': '287.40', 'power.limit': '450.00',
    'power.max_limit': '600.00', 'clocks.sm': '2520', 'clocks.max.sm': '3105', 'clocks.mem': '10501', 'clocks.max.mem': '10501',
    'utilization.gpu': '64', 'memory.used': '15800', 'memory.total': '24564',
    'clocks_event_reasons.sw_power_cap': 'Active', 'clocks_event_reasons.hw_slowdown': 'Not Active',
    'ecc.mode.current': '[Not Supported]',
  },
  banks: { Max: 192, Low: 1 },
};

test('NVIDIA rows: "draw W / limit W", a missing memory temperature, reasons and banks', () => {
  const r = inLang('en', () => rows(gpuView(NVIDIA, t)));
  assert.equal(r.Power.value, '287.40 W / 450.00 W');
  assert.equal(r.Power.hint, 'can go up to 600.00 W');
  assert.equal(r.Temperature.value, '41 °C');
  assert.match(r.Temperature.hint, /memory temperature of GeForce cards: the Linux driver does not show it/);
  assert.equal(r['GPU clock'].value, '2520 / 3105 MHz');
  assert.equal(r['GPU clock'].hint, 'memory: 10501 / 10501 MHz');
  assert.equal(r.Load.value, '64 % · VRAM 15800 / 24564 MiB');
  assert.equal(r['What limits the clocks'].value, 'power limit');
  assert.equal(r.ECC.value, '—');
  assert.equal(r['Spare rows per bank'].value, 'Max 192 · High 0 · Partial 0 · Low 1 · None 0');
  // the failed replacements are part of the row even when the report leaves them out
  assert.equal(r['Waiting to be replaced'].value, '— · replacement failed: —');
  const rowsOf = inLang('en', () => rows(gpuView({ ...NVIDIA, values: { ...NVIDIA.values, 'remapped_rows.pending': 'No', 'remapped_rows.failure': 'No' } }, t)));
  assert.equal(rowsOf['Waiting to be replaced'].value, 'No · replacement failed: No');
  const ru = inLang('ru', () => rows(gpuView(NVIDIA, t)));
  assert.equal(ru['Мощность'].value, '287.40 Вт / 450.00 Вт');
  // one figure missing still shows the other with its unit
  const half = inLang('en', () => rows(gpuView({ ...NVIDIA, values: { ...NVIDIA.values, 'power.limit': 'N/A' } }, t)));
  assert.equal(half.Power.value, '287.40 W / —');
});

test('AMD: no clock reasons, the ECC line, the fan only with figures', () => {
  const amd = { vendor: 'amd', verdict: 'warn', values: { 'temperature.gpu': '55', 'temperature.max': '110', 'power.percent': '40', 'fan.rpm': '0', 'fan.max_rpm': '0' } };
  const v = inLang('en', () => gpuView(amd, t));
  const r = rows(v);
  assert.equal(r['What limits the clocks'], undefined);
  assert.equal(r['Fan · state'], undefined);
  assert.equal(r.ECC.value, 'none: Radeon video memory has no ECC, its errors are not visible');
  assert.equal(r.Temperature.hint, 'limit 110 °C');
  assert.equal(v.driver, 'AMD Adrenalin driver —');
  assert.deepEqual(v.badge, { tone: 'warn', text: 'Has problems' });
});

test('the events\' note: a log read without driver errors, and a log that could not be read', () => {
  for (const [days, en, ru] of [
    [{}, 'No driver errors in the log', 'В журнале нет ошибок драйвера'],
    [{ '2001-01-01': 1 }, 'No driver errors in the log', 'В журнале нет ошибок драйвера'],
    [null, 'The log could not be read: driver errors are unknown', 'Журнал не удалось прочитать: ошибки драйвера неизвестны'],
    [undefined, 'The log could not be read: driver errors are unknown', 'Журнал не удалось прочитать: ошибки драйвера неизвестны'],
  ]) {
    const rep = { ...NVIDIA, events: null, days };
    assert.equal(inLang('en', () => gpuView(rep, t)).noEvents, en, JSON.stringify(days));
    assert.equal(inLang('ru', () => gpuView(rep, t)).noEvents, ru, JSON.stringify(days));
  }
});

test('a card whose nvidia-smi failed: its name, driver and memory from the system, the failure as the finding', () => {
  const rep = {
    vendor: 'nvidia', verdict: 'warn', error: 'nvidia-smi: exit status 18',
    values: { name: 'NVIDIA GeForce RTX 4090', driver_version: '580.95.05', 'memory.total': '24576' },
    findings: ['nvidia-smi: exit status 18'], events: [], days: {},
  };
  const v = inLang('en', () => gpuView(rep, t));
  assert.equal(v.name, 'NVIDIA GeForce RTX 4090');
  assert.match(v.driver, /580\.95\.05/);
  assert.deepEqual(v.findings, ['nvidia-smi: exit status 18']);
  assert.equal(v.badge.tone, 'warn');
  assert.equal(v.noEvents, 'No driver errors in the log');
  assert.match(rows(v).Load.value, /\/ 24/);  // the memory the system gave, where used is unknown
  assert.equal(rows(v)['What limits the clocks'].value, '—');  // nothing read, so never "none"
});
