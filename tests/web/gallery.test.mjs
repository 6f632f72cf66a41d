// The gallery's and the scan page's reading of a chat server's file listing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as G from '../../launcher/web/lib/gallery.js';

const ME = 'u1';
let n = 0;
// A chat file as the listing gives it; gen: [chat, message] of the studio's answer.
function file(name, time, { type = '', hash = '', gen = null, user = ME, collection = '', size = 10 } = {}) {
  const data = gen ? { chat_id: gen[0], message_id: gen[1] } : {};
  return {
    id: 'f' + ++n, filename: name, user_id: user, created_at: time,
    meta: { name, size, content_type: type, file_hash: hash || undefined, collection_name: collection || undefined, data },
  };
}

test('a listing turns into items: one 3D item per answer and base name, results before uploads, foreign and collection files out', () => {
  const files = [
    file('name_150mm.stl', 100, { gen: ['c1', 'm1'], size: 5 }),
    file('name_150mm.glb', 101, { gen: ['c1', 'm1'], size: 7 }),
    file('name_150mm_tts.obj', 99, { gen: ['c1', 'm1'], size: 3 }),
    file('preview.png', 90, { type: 'image/png', gen: ['c1', 'm0'], hash: 'H1' }),
    file('later.png', 150, { type: 'image/png', gen: ['c1', 'm2'] }), // after the model: not its thumbnail
    // the same picture added from the gallery to a chat: stored again as a newer upload
    file('preview.png', 200, { type: 'image/png', hash: 'H1' }),
    file('clip.mp4', 80, { type: 'video/mp4', gen: ['c2', 'm3'] }),
    file('fun.gif', 70, { type: 'image/gif' }),
    file('scan.zip', 60, { type: 'application/zip' }),
    file('notes.txt', 50, { type: 'text/plain' }),
    file('theirs.png', 40, { type: 'image/png', user: 'u2' }),
    file('guide.png', 30, { type: 'image/png', collection: 'docs' }),
  ];
  const items = G.buildItems(files, ME);
  assert.deepEqual(items.map((i) => [i.name, i.kind, i.src]), [
    ['later.png', 'image', 'gen'],
    ['name_150mm', '3d', 'gen'],
    ['preview.png', 'image', 'gen'],
    ['clip.mp4', 'video', 'gen'],
    ['fun.gif', 'video', 'up'],
    ['scan.zip', '3d', 'up'],
  ]);
  const model = items[1];
  assert.deepEqual(model.types, ['glb', 'stl', 'obj'], 'in the order the files were met, newest first');
  assert.equal(model.id, model.files.stl.id, 'the STL is the main file');
  assert.equal(model.size, 15);
  assert.equal(model.thumb, items[2].id, 'the newest picture of the chat made at or before the model');
  assert.equal(items[5].key, 'up|' + items[5].id);
  assert.equal(items[5].thumb, '');
  assert.equal(G.buildItems(files, 'nobody').length, 0);
});

// Deleting the one item shown deletes what it hides: the copies are the same user's files of that content.
test('a picture shown once keeps the ids of the copies it hides, of its own user only', () => {
  const result = file('fox.png', 10, { type: 'image/png', gen: ['c1', 'm1'], hash: 'HF' });
  const again = file('fox.png', 20, { type: 'image/png', hash: 'HF' });
  const thrice = file('fox-copy.png', 30, { type: 'image/png', hash: 'HF' });
  const theirs = file('fox.png', 40, { type: 'image/png', hash: 'HF', user: 'u2' });
  const other = file('owl.png', 5, { type: 'image/png', hash: 'HO' });
  const loose = file('plain.png', 4, { type: 'image/png' });
  const items = G.buildItems([again, theirs, result, other, thrice, loose], ME);
  assert.deepEqual(items.map((i) => [i.id, i.copies]), [[result.id, [thrice.id, again.id]], [other.id, []], [loose.id, []]]);
  assert.deepEqual(G.buildItems([theirs, again], 'u2').map((i) => [i.id, i.copies]), [[theirs.id, []]]);
});

test('filters by kind and source', () => {
  const items = G.buildItems([
    file('a.png', 3, { type: 'image/png', gen: ['c', 'm'] }), file('b.webm', 2, { type: 'video/webm' }), file('c.stl', 1),
  ], ME);
  const names = (kind, src) => G.filterItems(items, kind, src).map((i) => i.name);
  assert.deepEqual(names('all', 'any'), ['a.png', 'b.webm', 'c.stl']);
  assert.deepEqual(names('image', 'any'), ['a.png']);
  assert.deepEqual(names('all', 'up'), ['b.webm', 'c.stl']);
  assert.deepEqual(names('3d', 'gen'), []);
});

test('day groups: Today, Yesterday, a date of this year, and the year for another', () => {
  const now = new Date(2026, 5, 15, 10, 0).getTime();
  const at = (y, m, d, hr = 12) => ({ time: new Date(y, m, d, hr).getTime() / 1000 });
  const items = [at(2026, 5, 15, 9), at(2026, 5, 15, 1), at(2026, 5, 14, 23), at(2026, 2, 3), at(2025, 11, 31)];
  const en = G.groupByDay(items, { now, locale: 'en-US' });
  assert.deepEqual(en.map((g) => [g.title, g.items.length]), [['Today', 2], ['Yesterday', 1], ['March 3', 1], ['December 31, 2025', 1]]);
  const ru = G.groupByDay(items, { now, locale: 'ru-RU', today: 'Сегодня', yesterday: 'Вчера' });
  assert.deepEqual(ru.map((g) => g.title), ['Сегодня', 'Вчера', '3 марта', '31 декабря 2025 г.']);
});

test('scan entries: the user own scan types, without the tools own files', () => {
  const keep = (f) => G.scanEntry(f, ME);
  assert.deepEqual(keep(file('Part.USDZ', 5, { size: 9 })), { id: 'f' + n, name: 'Part.USDZ', size: 9, time: 5 });
  assert.equal(keep(file('tavro_x.stl', 5)), null);
  assert.equal(keep(file('photo.jpg', 5)), null);
  assert.equal(keep(file('part.stl', 5, { user: 'u2' })), null);
  assert.equal(keep(file('noext', 5)), null);
  assert.deepEqual([G.ext('a.b.STL'), G.ext('x'), G.baseName('m_150mm_tts.obj'), G.baseName('m.tts.obj')], ['stl', '', 'm_150mm', 'm.tts']);
  assert.deepEqual(G.listOf({ items: [1] }), [1]);
  assert.deepEqual(G.listOf([2]), [2]);
  assert.deepEqual(G.listOf({ detail: 'x' }), []);
});

test('3D lines go after the text already in the message box, ending in ": "', () => {
  const [m1, m2] = G.buildItems([file('a_10mm.stl', 2, { gen: ['c', 'm'] }), file('b.glb', 1)], ME);
  assert.equal(G.modelLines('  look at these ', [m1, m2]),
    'look at these\n3D model scan:' + m1.id + ' («a_10mm.stl»)\n3D model scan:' + m2.id + ' («b.glb»): ');
  assert.equal(G.modelLines('', [m2]), '3D model scan:' + m2.id + ' («b.glb»): ');
  assert.equal(G.newChatAddr('a b&c', false), '/?q=a%20b%26c&submit=false');
  assert.equal(G.fileURL('x/y', true), '/api/v1/files/x%2Fy/content?attachment=true');
  assert.equal(G.pageSkips().length, 20);
  assert.equal(G.pageSkips()[19], 19000);
});

test('failNote: the failures of a run in one toast, the first three and how many more', () => {
  for (const [texts, want] of [
    [['Could not fetch «a»'], 'Could not fetch «a»'],
    [['a', 'b', 'c'], 'a · b · c'],
    [['a', 'b', 'c', 'd', 'e'], 'a · b · c · +2'],
  ]) assert.equal(G.failNote(texts), want);
});

// "Sign in" only when the chat refused the caller: while the studio is stopped or starting the
// panel answers 502 for the chat, and that is a chat that is not running.
test('who the caller is: signed in, refused (sign in), not running (502, 503, no network) or another failure', () => {
  for (const [answer, want] of [
    [{ ok: true, status: 200, data: { id: 'u1' } }, { id: 'u1' }],
    [{ ok: true, status: 200, data: { id: 7 } }, { id: '7' }],
    [{ ok: false, status: 401, data: {} }, { why: 'login' }],
    [{ ok: false, status: 403, data: {} }, { why: 'login' }],
    [{ ok: false, status: 502, data: {} }, { why: 'down' }],
    [{ ok: false, status: 503, data: {} }, { why: 'down' }],
    [{ ok: false, status: 0, data: {} }, { why: 'down' }],
    [{ ok: false, status: 504, data: {} }, { why: 'down' }],
    [{ ok: false, status: 500, data: {} }, { why: 'error' }],
    [{ ok: false, status: 404, data: {} }, { why: 'error' }],
    [{ ok: true, status: 200, data: {} }, { why: 'error' }],
    [undefined, { why: 'down' }],
  ]) {
    assert.deepEqual(G.callerOf(answer), want, JSON.stringify(answer));
  }
});
