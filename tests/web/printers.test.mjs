// The printers tab's form reading and preset list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as P from '../../launcher/web/lib/printers.js';

test('numbers as typed: a comma is the decimal point, the unreadable is 0', () => {
  for (const [typed, want] of [['0,4', 0.4], ['0.25', 0.25], [' 12 ', 12], ['', 0], ['abc', 0], [undefined, 0], ['1,5e1', 15]]) {
    assert.equal(P.num(typed), want, JSON.stringify(typed));
  }
  assert.deepEqual(P.textList(' PLA , ,PETG,'), ['PLA', 'PETG']);
});

// The nozzle list as people type it in each language, and what is no nozzle refused with its reason.
test('nozzles: decimal commas read as the Russian page shows them, lists by ";", spaces or a comma and space', () => {
  for (const [typed, want] of [
    ['0,4, 0,6', [0.4, 0.6]], ['0,4; 0,6', [0.4, 0.6]], ['0,4 0,6', [0.4, 0.6]], ['0,4;0,6', [0.4, 0.6]],
    ['0.4, 0.6', [0.4, 0.6]], ['0.4,0.6', [0.4, 0.6]], ['0.2; 0.4; 0.6; 0.8', [0.2, 0.4, 0.6, 0.8]],
    ['0,25', [0.25]], [' 0,4 ,', [0.4]], ['.4', [0.4]], ['0,4, 0.4', [0.4]], ['', []], [undefined, []], ['2', [2]],
  ]) {
    assert.deepEqual(P.nozzleList(typed), { list: want }, JSON.stringify(typed));
  }
  for (const [typed, bad, why] of [
    ['0,4, big', 'big', 'word'], ['4, 6', '4', 'range'], ['0, 0.6', '0', 'range'], ['0,4,0,6', '0,4,0,6', 'sep'],
    ['-1', '-1', 'word'], ['0.4mm', '0.4mm', 'word'], ['1,5e1', '1,5e1', 'word'], ['0,05', '0,05', 'range'], ['2,5', '2,5', 'range'],
  ]) {
    assert.deepEqual(P.nozzleList(typed), { bad, why }, JSON.stringify(typed));
  }
  // what the form shows reads back as the same list, in both languages
  for (const lang of ['ru', 'en']) {
    for (const list of [[0.4, 0.6], [0.25], [0.2, 0.4, 0.6, 0.8], []]) {
      assert.deepEqual(P.nozzleList(P.nozzlesShown(list, lang)).list, list, lang + ' ' + list);
    }
  }
  assert.equal(P.nozzlesShown([0.4, 0.6], 'ru'), '0,4; 0,6');
  assert.equal(P.nozzlesShown([0.4, 0.6], 'en'), '0.4, 0.6');
  for (const [typed, want] of [['', { value: 0 }], ['0', { value: 0 }], ['0,0', { value: 0 }], ['0,4', { value: 0.4 }],
    ['0.6', { value: 0.6 }], ['4', { bad: '4', why: 'range' }], ['big', { bad: 'big', why: 'word' }]]) {
    assert.deepEqual(P.installedNozzle(typed), want, JSON.stringify(typed));
  }
  const good = { build: ['220', '220', '250'], colors: '1' };
  assert.deepEqual(P.formFault({ ...good, nozzle: '0,4', nozzles: '0,4, 0,6' }), null);
  assert.deepEqual(P.formFault({ ...good, nozzle: '0,4', nozzles: '0,4, 6' }), { field: 'nozzles', bad: '6', why: 'range' });
  assert.deepEqual(P.formFault({ ...good, nozzle: 'x', nozzles: '6' }), { field: 'nozzle', bad: 'x', why: 'word' });
});

// A size is the whole text read as a decimal number with either sign, above 0; a colour count a whole
// number from 1. What a prefix of the text would read as ("25O" as 25) is no size.
test('build sizes and the colour count: the whole text, "," or ".", refused with the reason otherwise', () => {
  for (const [typed, want] of [['220', 220], ['220,5', 220.5], [' 220.5 ', 220.5], ['0,5', 0.5], [',5', 0.5], ['256.', 256]]) {
    assert.deepEqual(P.buildSize(typed), { value: want }, JSON.stringify(typed));
  }
  for (const [typed, why] of [['', 'empty'], ['  ', 'empty'], [undefined, 'empty'], ['25O', 'word'], ['1,5e1', 'word'], ['2,5,0', 'word'],
    ['220 mm', 'word'], ['Infinity', 'word'], ['0', 'range'], ['0,0', 'range'], ['-5', 'range'],
    ['1e3', 'word'], ['+25', 'word'], ['0x19', 'word'], ['∞', 'word'], ['NaN', 'word'], ['9'.repeat(400), 'word']]) {
    assert.deepEqual(P.buildSize(typed), { bad: String(typed ?? '').trim(), why }, JSON.stringify(typed));
  }
  for (const [typed, want] of [['1', { value: 1 }], [' 4 ', { value: 4 }], ['', { bad: '', why: 'empty' }], ['0', { bad: '0', why: 'range' }],
    ['-4', { bad: '-4', why: 'range' }], ['2.6', { bad: '2.6', why: 'word' }], ['2,0', { bad: '2,0', why: 'word' }], ['two', { bad: 'two', why: 'word' }],
    // past what the page counts exactly, the number sent would not be the one typed
    ['99999999999999999999', { bad: '99999999999999999999', why: 'range' }]]) {
    assert.deepEqual(P.colorCount(typed), want, JSON.stringify(typed));
  }
  // the fields in the form's order: the first one refused is named
  const fields = { build: ['220', '', 'x'], colors: '0', nozzle: 'big', nozzles: '' };
  assert.deepEqual(P.formFault(fields), { field: 'build1', bad: '', why: 'empty' });
  assert.deepEqual(P.formFault({ ...fields, build: ['220', '220', '25O'] }), { field: 'build2', bad: '25O', why: 'word' });
  assert.deepEqual(P.formFault({ ...fields, build: ['220', '220', '250'] }), { field: 'colors', bad: '0', why: 'range' });
  assert.deepEqual(P.formFault({ ...fields, build: ['220', '220', '250'], colors: '2' }), { field: 'nozzle', bad: 'big', why: 'word' });
});

test('the number fields: shown with the language\'s decimal sign, arrow steps on the step\'s grid', () => {
  assert.equal(P.shown(0.4, 'ru'), '0,4');
  assert.equal(P.shown(0.4, 'en'), '0.4');
  assert.equal(P.shown(undefined, 'ru'), '');
  for (const [value, step, dir, want] of [['0,35', 0.05, 1, 0.4], ['0.4', 0.05, -1, 0.35], ['0', 0.05, -1, 0], ['220,5', 0.01, 1, 220.51], ['', 1, 1, 1], ['0.1', 0.05, 1, 0.15]]) {
    assert.equal(P.stepped(value, step, dir), want, JSON.stringify([value, step, dir]));
  }
});

test('the profile sent: build numbers and colours as typed, the profile\'s own slicer arguments kept', () => {
  const fields = {
    id: 'p1', logo: '', name: 'Shelf', type: 'resin', build: ['220', '220,5', '250.25'], nozzle: '0,4', nozzles: '0,6, 0,8',
    materials: 'PLA, PETG', colors: '4', enclosed: true, slicer: 'orca-slicer', notes: 'n',
  };
  assert.deepEqual(P.profileOf(fields, { slicer_args: ['--load', 'my.ini'] }), {
    id: 'p1', logo: '', name: 'Shelf', type: 'resin', build: [220, 220.5, 250.25], nozzle: 0.4, nozzles: [0.6, 0.8],
    materials: ['PLA', 'PETG'], colors: 4, enclosed: true, slicer: 'orca-slicer', notes: 'n', slicer_args: ['--load', 'my.ini'],
  });
  assert.deepEqual(P.profileOf(fields, { slicer_args: null }).slicer_args, []);
  assert.equal(P.profileOf({ ...fields, type: 'other' }).type, 'fdm');
});

test('presets grouped by brand in order of first appearance; a preset starts a profile without an id', () => {
  const presets = [
    { brand: 'Bambu Lab', name: 'X1 Carbon', type: 'fdm', build: [256, 256, 256], nozzle: 0.4, colors: 1, slicer: 'bambu-studio', logo: 'bambulab', id: 'x' },
    { brand: 'Elegoo', name: 'Saturn', type: 'resin', build: [218.88, 122.88, 220], nozzle: 0, slicer: '' },
    { brand: 'Bambu Lab', name: 'A1', type: 'fdm', build: [256, 256, 256] },
  ];
  assert.deepEqual(P.presetGroups(presets), [
    { brand: 'Bambu Lab', items: [{ index: 0, label: 'X1 Carbon · FDM · 256×256×256' }, { index: 2, label: 'A1 · FDM · 256×256×256' }] },
    { brand: 'Elegoo', items: [{ index: 1, label: 'Saturn · Resin · 219×123×220' }] },
  ]);
  const x1 = P.formStart(presets, 0);
  assert.equal(x1.id, '');
  assert.equal(x1.logo, 'bambulab');
  assert.equal(x1.slicer, 'bambu-studio');
  assert.equal('brand' in x1, false);
  assert.deepEqual(P.formStart(presets, -1), { ...P.OWN });
  assert.deepEqual([P.OWN.build, P.OWN.nozzle, P.OWN.colors, P.OWN.slicer, P.OWN.type], [[220, 220, 250], 0.4, 1, 'orca-slicer', 'fdm']);
  assert.deepEqual([P.letter(' voron'), P.letter(''), P.autoOpenOn('TRUE'), P.autoOpenOn('1')], ['V', '?', true, false]);
});

test('a blank name is the launcher\'s: only spaces, tabs and line breaks; other blanks are a name', () => {
  for (const [name, blank] of [['', true], ['   ', true], [' \t\r\n', true], [undefined, true], [null, true],
    ['\u00a0', false], ['\u2003', false], ['\ufeff', false], ['\u3000', false], [' Ender 3 ', false]]) {
    assert.equal(P.blankName(name), blank, JSON.stringify(name));
  }
});
