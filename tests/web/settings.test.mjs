// The settings form's and the model catalog's logic without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../../launcher/web/lib/settings.js';
import { DICT } from '../../launcher/web/dict/index.js';
import { gb } from '../../launcher/web/lib/fmt.js';

const en = (k, ...a) => (typeof DICT.en[k] === 'function' ? DICT.en[k](...a) : DICT.en[k]);

test('unsaved keys: changed values only, never "_" keys or model keys; a missing value is empty', () => {
  const saved = { PANEL_PORT: '8081', THINKING: 'False', EMPTY: '' };
  const draft = { PANEL_PORT: '8090', THINKING: 'False', EMPTY: '', NEW: '', _autostart: 'True', LOCAL_MODEL: 'x', STYLE_TAGS: 'a', OTHER: 'y' };
  assert.deepEqual(L.unsavedKeys(draft, saved), ['PANEL_PORT', 'OTHER']);
  assert.deepEqual(L.unsavedKeys({}, saved), []);
});

test('sections keep their first order; advanced fields open the group only with a saved value', () => {
  const fields = [
    { key: 'A', section: 'GPU' }, { key: 'B', section: '3D' }, { key: 'C', section: 'GPU', advanced: true },
    { key: 'D', section: 'GPU' }, { section: '' },
  ];
  const g = L.sections(fields);
  assert.deepEqual(g.map((x) => [x.section, x.plain.map((f) => f.key), x.advanced.map((f) => f.key)]),
    [['GPU', ['A', 'D'], ['C']], ['3D', ['B'], []], ['', [undefined], []]]);
  assert.equal(L.advancedOpen(g[0], { C: '' }), false);
  assert.equal(L.advancedOpen(g[0], { C: '  ' }), false);
  assert.equal(L.advancedOpen(g[0], { C: '--lowvram' }), true);
});

test('options without a group come first, then groups in order of first appearance; the description leads with the option\'s', () => {
  const opts = [{ v: 'a', g: 'Recommended' }, { v: 'b' }, { v: 'c', g: 'x-ai' }, { v: 'd', g: 'Recommended' }, { v: 'e' }];
  assert.deepEqual(L.optionGroups(opts).map((g) => [g.group, g.options.map((o) => o.v)]),
    [['', ['b', 'e']], ['Recommended', ['a', 'd']], ['x-ai', ['c']]]);
  assert.deepEqual(L.optionGroups([{ v: 'a', g: 'G' }]).map((g) => g.group), ['G']);
  const field = { type: 'select', desc: 'Field.', options: [{ v: 'gpu', d: 'Fastest.' }, { v: 'ram' }] };
  assert.equal(L.fieldDesc(field, 'gpu'), 'Fastest. Field.');
  assert.equal(L.fieldDesc(field, 'ram'), 'Field.');
  assert.equal(L.fieldDesc({ type: 'toggle' }, ''), '');
});

test('a switch shows as the launcher reads it: a safety switch is off only for an off word', () => {
  const cases = [
    // [key, value, shown on]
    ['PC_CONFIRM', '"True"', true], ['PC_CONFIRM', 'on', true], ['PC_CONFIRM', '1', true], ['PC_CONFIRM', 'yes', true],
    ['PC_CONFIRM', 'maybe', true], ['PC_CONFIRM', '', true], ['PC_CONFIRM', ' Off ', false], ['PC_CONFIRM', 'no', false],
    ['WEBUI_AUTH', '"True"', true], ['WEBUI_AUTH', 'on', true], ['WEBUI_AUTH', 'False', false], ['WEBUI_AUTH', '0', false],
    ['GPU_PAUSE', 'no', true], ['GPU_PAUSE', ' false ', false],
    ['PC_ACCESS', 'TRUE', true], ['PC_ACCESS', '1', true], ['PC_ACCESS', 'yes', true], ['PC_ACCESS', 'on', false],
    ['PC_ACCESS', ' true', false],
  ];
  for (const [key, value, on] of cases) assert.equal(L.toggleOn(value, key), on, `${key}=${value}`);
});

test('a models tab is the catalog or a page with a model choice', () => {
  const pages = [{ id: 'chat', fields: [{ type: 'llm' }] }, { id: 'net', fields: [{ type: 'select' }] }];
  assert.equal(L.modelsTab('catalog', []), true);
  assert.equal(L.modelsTab('chat', pages), true);
  assert.equal(L.modelsTab('net', pages), false);
  assert.equal(L.modelsTab('app', pages), false);
});

const ROWS = [
  { id: 'zimage', name: 'Z-Image Turbo', styles: 'Photo, Anime', installed: true, action: '', color: 'ok' },
  { id: 'flux', name: 'FLUX.1 dev', styles: 'Photo', action: 'cancel', color: 'accent' },
  { id: 'sdxl', name: 'Juggernaut', styles: 'Realism', action: 'retry', color: 'bad' },
  { id: 'wan', name: 'Wan 2.2', styles: 'video', action: 'cancel', color: 'warn' },
  { id: 'lux', name: 'Lustify', styles: '', action: 'download', color: 'idle' },
  { id: 'nolink', name: 'Local file', styles: '', action: '', color: 'idle' },
  { id: 'pending', name: 'Pending start', styles: '', action: '', color: 'accent' },
];

test('catalog filters and search', () => {
  const ids = (search, filter) => L.filterRows(ROWS, search, filter).map((r) => r.id);
  const cases = [
    ['', 'all', ROWS.map((r) => r.id)],
    ['', 'inst', ['zimage']],
    ['', 'work', ['flux', 'sdxl', 'wan', 'pending']],
    ['', 'not', ['lux']],
    ['  PHOTO ', 'all', ['zimage', 'flux']],
    ['anime', 'inst', ['zimage']],
    ['juggernaut', 'not', []],
  ];
  for (const [search, filter, want] of cases) assert.deepEqual(ids(search, filter), want, `${search}/${filter}`);
  assert.deepEqual(L.filterRows(undefined, '', 'all'), []);
});

test('"Download all": nothing to fetch, "over" for unknown sizes, not enough room, unknown free space', () => {
  const g = (n) => gb(n, 'en');
  assert.equal(L.downloadAllQuestion({ count: 0 }, {}, g, en), null);
  assert.equal(L.downloadAllQuestion({ count: 3, size: 12 * 2 ** 30, unknown: 0 }, { free: 100 * 2 ** 30 }, g, en),
    'Download every model that is not here yet: 3 models, 12.0 GB? Free: 100.0 GB.');
  assert.equal(L.downloadAllQuestion({ count: 2, size: 5 * 2 ** 30, unknown: 1 }, { free: 2 ** 30 }, g, en),
    'Download every model that is not here yet: 2 models, over 5.0 GB? Free: 1.0 GB.\n\nThere is not enough room.');
  assert.equal(L.downloadAllQuestion({ count: 1, size: 2 ** 30 }, { free: -(2 ** 30) }, g, en),
    'Download every model that is not here yet: 1 models, 1.0 GB? Free: —.');
});

const LLM = {
  current: 'auto', auto: true, auto_name: 'Qwen3 8B', why: 'fits 24 GB', effective: 'qwen3:8b', state: 'downloading 40%',
  options: [
    { tag: 'qwen3:8b', name: 'Qwen3 8B', size_gb: 5.2, installed: false, desc: 'Fast.', source: 'https://ollama.com/library/qwen3' },
    { tag: 'gemma3:27b', name: 'Gemma 3 27B', size_gb: 17, installed: true, desc: 'Strong.' },
    { tag: 'bar:7b', name: 'bar:7b', installed: true, custom: true },
  ],
};

test('the local-model list, its three-line description and its signature', () => {
  const e = L.llmEntries(LLM, en, 'GB');
  assert.deepEqual(e.map((x) => [x.v, x.label, x.on]), [
    ['auto', 'Automatic — Qwen3 8B', true],
    ['qwen3:8b', 'Qwen3 8B · ~5.2 GB', false],
    ['gemma3:27b', 'Gemma 3 27B · ~17 GB ✓', false],
    ['bar:7b', 'bar:7b ✓', false],
  ]);
  const chosen = { ...LLM, auto: false, current: 'gemma3:27b', effective: 'gemma3:27b', state: '' };
  assert.deepEqual(L.llmEntries(chosen, en, 'GB').filter((x) => x.on).map((x) => x.v), ['gemma3:27b']);
  assert.equal(L.llmDesc(LLM), 'fits 24 GB\ndownloading 40%\nFast.');
  assert.equal(L.llmDesc(chosen), 'Strong.', 'the reason only while automatic; empty lines left out');
  assert.equal(L.llmEffective(chosen).name, 'Gemma 3 27B');
  // progress changes the description only; a newly installed option changes the list
  const sig = L.choiceSig('llm', { llm: LLM });
  assert.equal(L.choiceSig('llm', { llm: { ...LLM, state: 'downloading 41%' } }), sig);
  const installed = { ...LLM, options: LLM.options.map((o, i) => (i === 0 ? { ...o, installed: true } : o)) };
  assert.notEqual(L.choiceSig('llm', { llm: installed }), sig);
  assert.notEqual(L.choiceSig('tags', { tags: [{ id: 'a', on: true }] }), L.choiceSig('tags', { tags: [{ id: 'a', on: false }] }));
});

test('prompt window: counts in the language\'s grouping, import notes, export name by the universal date', () => {
  const text = 'x'.repeat(12345) + '\n\nend';
  assert.deepEqual(L.promptCounts(text, 'en-US'), { chars: '12,350', lines: '3' });
  assert.match(L.promptCounts(text, 'ru-RU').chars, /^12\s350$/);
  assert.deepEqual(L.promptCounts('', 'en-US'), { chars: '0', lines: '1' });
  assert.deepEqual(L.importWarnings('{{MODELS}} {{REPLY_LANGUAGE}}', 'shipped'), ['pReplaces']);
  assert.deepEqual(L.importWarnings('plain', 'local'), ['pReplaces', 'pLocalOff', 'pNoModels', 'pNoLang']);
  assert.equal(L.exportName(Date.UTC(2026, 0, 31, 23, 30)), 'tavro-system-prompt-2026-01-31.md');
  assert.equal(L.PROMPT_MAX, 524288);
  assert.equal(L.baseName('loras/sub/file.safetensors'), 'file.safetensors');
});

test('an imported file\'s bytes as base64: empty, every byte value, over a part\'s edge, 512 KB', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  const big = Uint8Array.from({ length: L.PROMPT_MAX }, (_, i) => (i * 7919 + (i >> 9)) & 0xff);
  for (const [name, bytes] of [['empty', new Uint8Array(0)], ['every byte', all], ['a part and one', big.subarray(0, 0x8001)], ['512 KB', big]]) {
    assert.equal(L.base64Of(bytes), Buffer.from(bytes).toString('base64'), name);
  }
});
