'use strict';
// The gallery and the scan page in chromium against the real launcher, with the chat server's
// files laid in the fake Open WebUI: items and their rules, the viewer, deleting, handing items to
// the chat's message box, scan uploads and the scan list; then screenshots of both pages.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { studio, launchBrowser, open, until, sleep, quiet, BUILD } = require('./studio');

const OUT = path.join(BUILD, 'e2e-shots');
let s, browser, owui;

// A w×h PNG of one colour fading to another, so tiles look like pictures.
function png(w, h, [r1, g1, b1], [r2, g2, b2]) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const k = (x + y) / (w + h);
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = r1 + (r2 - r1) * k;
      raw[o + 1] = g1 + (g2 - g1) * k;
      raw[o + 2] = b1 + (b2 - b1) * k;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A one-triangle GLB with a red metal material, as a printable model would carry none.
function glb() {
  const bin = Buffer.alloc(36);
  [0, 0, 0, 1, 0, 0, 0, 1, 0].forEach((v, i) => bin.writeFloatLE(v, i * 4));
  const gltf = {
    asset: { version: '2.0' }, scene: 0, scenes: [{ nodes: [0] }], nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 }, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [1, 0, 0, 1], metallicFactor: 1, roughnessFactor: 0.1 } }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{ buffer: 0, byteLength: 36 }], buffers: [{ byteLength: 36 }],
  };
  let json = Buffer.from(JSON.stringify(gltf));
  json = Buffer.concat([json, Buffer.alloc((4 - (json.length % 4)) % 4, 0x20)]);
  const head = (len, type) => {
    const b = Buffer.alloc(8);
    b.writeUInt32LE(len, 0);
    b.writeUInt32LE(type, 4);
    return b;
  };
  const body = Buffer.concat([head(json.length, 0x4e4f534a), json, head(bin.length, 0x004e4942), bin]);
  const top = Buffer.alloc(12);
  top.writeUInt32LE(0x46546c67, 0);
  top.writeUInt32LE(2, 4);
  top.writeUInt32LE(12 + body.length, 8);
  return Buffer.concat([top, body]);
}

async function fake(p, body) {
  const r = await fetch(owui + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
  return r.json();
}

// today's noon: "today" and "yesterday" stay what they are whenever the suite runs
const NOW = Math.floor(new Date().setHours(12, 0, 0, 0) / 1000);
const DAY = 86400;
const pic = (name, at, colours, extra = {}) => ({ filename: name, created_at: at, b64: png(320, 240, ...colours).toString('base64'), ...extra, meta: { content_type: 'image/png', ...(extra.meta || {}) } });
const gen = (chat, msg) => ({ data: { chat_id: chat, message_id: msg } });

// The admin's chat files: one model of three files from one answer with its preview before it,
// that preview added to a chat again, a GIF, a video, an uploaded scan; others' and a collection's.
function layout() {
  return [
    pic('fox.png', NOW - 600, [[240, 120, 40], [250, 200, 120]], { id: 'fox', meta: { ...gen('c1', 'm0'), file_hash: 'HFOX' } }),
    { id: 'stl', filename: 'vase_150mm.stl', created_at: NOW - 300, body: 'solid vase', meta: gen('c1', 'm1') },
    { id: 'glb', filename: 'vase_150mm.glb', created_at: NOW - 301, b64: glb().toString('base64'), meta: { ...gen('c1', 'm1'), content_type: 'model/gltf-binary' } },
    { id: 'tts', filename: 'vase_150mm_tts.obj', created_at: NOW - 302, body: 'o vase', meta: gen('c1', 'm1') },
    pic('fox.png', NOW - 60, [[240, 120, 40], [250, 200, 120]], { id: 'fox-again', meta: { file_hash: 'HFOX' } }),
    pic('sky.png', NOW - DAY, [[40, 90, 200], [160, 210, 250]], { id: 'sky', meta: gen('c2', 'm5') }),
    pic('dance.gif', NOW - DAY - 50, [[120, 40, 200], [250, 120, 220]], { id: 'gif', meta: { content_type: 'image/gif' } }),
    { id: 'clip', filename: 'clip.mp4', created_at: NOW - 3 * DAY, body: 'not really a video', meta: { ...gen('c3', 'm7'), content_type: 'video/mp4' } },
    { id: 'zip', filename: 'chair.zip', created_at: NOW - 40 * DAY, body: 'PK', meta: { content_type: 'application/zip' } },
    { id: 'tool', filename: 'tavro_cut.stl', created_at: NOW - 41 * DAY, body: 'solid', meta: {} },
    pic('alice.png', NOW - 10, [[0, 0, 0], [90, 90, 90]], { id: 'other', user_id: 'user-2' }),
    pic('guide.png', NOW - 20, [[0, 0, 0], [90, 90, 90]], { id: 'kb', meta: { collection_name: 'docs' } }),
  ];
}

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  [s, browser] = await Promise.all([studio({ settings: { START_ON_LAUNCH: 'True' } }), launchBrowser()]);
  const env = fs.readFileSync(path.join(s.root, 'config', 'settings.env'), 'utf8');
  owui = 'http://127.0.0.1:' + /OPENWEBUI_PORT=(\d+)/.exec(env)[1];
  await until('the studio to run', async () => (await s.state()).phase === 'running', 120000);
  await fake('/_fake/files', layout());
});

after(async () => {
  if (browser) await browser.close();
  if (s) await s.stop();
});

const tiles = (page) => page.locator('.tile').evaluateAll((els) => els.map((e) => e.title + (e.querySelector('.tile-badge') ? ' [' + e.querySelector('.tile-badge').textContent + ']' : '')));
const toast = (page, text) => page.locator('#toast', { hasText: text }).waitFor();
const chatFrame = (page) => page.frames().find((f) => f.parentFrame() === page.mainFrame());

// Every text the toast shows from now on, in order, in window.toasts.
const watchToasts = (page) => page.evaluate(() => {
  window.toasts = [];
  const el = document.getElementById('toast');
  new MutationObserver((seen) => seen.forEach((r) => r.addedNodes.forEach((n) => window.toasts.push(n.textContent)))).observe(el, { childList: true, characterData: true, subtree: true });
});

async function done(v, allow = () => false) {
  assert.deepEqual(v.errors.filter((e) => !allow(e)), [], 'console or page errors');
  await v.close();
}

test('the gallery shows each thing once: a model of three files, a picture added to a chat again, by day; filters', async () => {
  const v = await open(browser, s, 'admin', { path: '/_tavro/gallery' });
  const { page } = v;
  await page.locator('.tile').first().waitFor();
  assert.deepEqual(await tiles(page), ['vase_150mm [STL · GLB · OBJ]', 'fox.png', 'sky.png', 'dance.gif [GIF]', 'clip.mp4 [MP4]', 'chair.zip [ZIP]', 'tavro_cut.stl [STL]']);
  const date = (days) => {
    const d = new Date((NOW - days * DAY) * 1000);
    return d.toLocaleDateString('en-US', { day: 'numeric', month: 'long', ...(d.getFullYear() !== new Date().getFullYear() ? { year: 'numeric' } : {}) });
  };
  assert.deepEqual(await page.locator('.gl-day h3').allInnerTexts(), ['Today', 'Yesterday', date(3), date(40), date(41)]);
  assert.equal(await page.locator('.tile[data-key="m1|vase_150mm"] img').getAttribute('src'), '/api/v1/files/fox/content', 'the preview is the model\'s thumbnail');
  assert.equal(await page.locator('.tile img[src*="fox"]').evaluateAll((els) => els.every((e) => e.loading === 'lazy')), true);
  // the video loads nothing until near the visible area; here it is, so its first frame is asked for
  await until('the video near view', () => page.locator('.tile video').evaluate((e) => e.src.endsWith('/api/v1/files/clip/content#t=0.5')));
  await page.getByRole('button', { name: '3D', exact: true }).click();
  assert.deepEqual(await tiles(page), ['vase_150mm [STL · GLB · OBJ]', 'chair.zip [ZIP]', 'tavro_cut.stl [STL]']);
  await page.getByRole('button', { name: 'Uploaded' }).click();
  assert.deepEqual(await tiles(page), ['chair.zip [ZIP]', 'tavro_cut.stl [STL]']);
  await page.getByRole('button', { name: 'Pictures' }).click();
  assert.equal(await page.locator('.empty').innerText(), 'Nothing here yet');
  await done(v, (e) => /clip\/content/.test(e)); // the fake video has no frames to decode
});

test('the viewer: arrows and ‹ › walk the list, Escape and the dark area close, downloads per file type, the grey GLB', async () => {
  const v = await open(browser, s, 'admin', { path: '/_tavro/gallery' });
  const { page } = v;
  await page.locator('.tile[data-key="fox"]').focus();
  await page.keyboard.press('Enter');
  await page.locator('#gview .gv').waitFor();
  assert.equal(await page.locator('.gv-top b').innerText(), 'fox.png');
  assert.match(await page.locator('.gv-top .dim').innerText(), /KB$/, 'a studio result is not "uploaded by you"');
  assert.deepEqual(await page.locator('.gv-acts .btn').allInnerTexts(), ['Download', 'Open the chat', 'Delete', 'To a new chat', 'To chat']);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.locator('.gv-top b').innerText(), 'vase_150mm');
  assert.equal(await page.locator('.gv-prev').count(), 0, 'nothing before the first');
  assert.deepEqual(await page.locator('.gv-acts a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.download])), [
    ['STL', '/api/v1/files/stl/content?attachment=true', 'vase_150mm.stl'],
    ['GLB', '/api/v1/files/glb/content?attachment=true', 'vase_150mm.glb'],
    ['OBJ', '/api/v1/files/tts/content?attachment=true', 'vase_150mm_tts.obj'],
  ]);
  // the red metal of the file gives way to the grey plastic once the model has loaded; WebGL here
  // is drawn by the CPU, so a loaded machine takes tens of seconds for it
  await until('the model to load grey', () => page.evaluate(() => {
    const mv = document.querySelector('#gview model-viewer');
    const m = mv && mv.loaded && mv.model && mv.model.materials[0];
    const p = m && m.pbrMetallicRoughness;
    return p && JSON.stringify([p.baseColorFactor.map((x) => Math.round(x * 100) / 100), p.metallicFactor, Math.round(p.roughnessFactor * 10) / 10]) === '[[0.67,0.67,0.69,1],0,0.6]';
  }), 90000);
  assert.equal(await page.locator('#gview .gv-3d .spin').count(), 0, 'no spinner once loaded');
  assert.equal(await page.locator('#gview model-viewer').getAttribute('camera-orbit'), '30deg 75deg auto');
  await page.locator('.gv-next').click();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('.gv-top b').innerText(), 'sky.png');
  await page.locator('.gv-media').click();
  assert.equal(await page.locator('#gview').isVisible(), true, 'a click on the media keeps the viewer');
  // its Delete asks over it; keys go to the question while it is open
  await page.locator('#gview').getByRole('button', { name: 'Delete' }).click();
  assert.equal(await page.locator('#mTitle').innerText(), 'Delete files');
  await page.locator('#mActs .btn-danger').click({ trial: true });
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').isHidden(), true);
  assert.equal(await page.locator('.gv-top b').innerText(), 'sky.png', 'the viewer stays when the question is cancelled');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#gview').isHidden(), true);
  await page.locator('.tile[data-key="up|zip"]').click();
  assert.match(await page.locator('.gv-top .dim').innerText(), / · uploaded by you$/);
  await page.locator('.gv-stage').click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator('#gview').isHidden(), true, 'the dark area closes');
  await done(v, (e) => /clip\/content/.test(e));
});

test('without the 3D component the viewer says so and the downloads stay; a model without GLB never asks for it', async () => {
  let asked = 0;
  const v = await open(browser, s, 'admin', {
    path: '/_tavro/gallery',
    before: (c) => c.route('**/_tavro/vendor/model-viewer.min.js', (r) => { asked++; return r.abort(); }),
  });
  const { page } = v;
  await page.locator('.tile[data-key="up|zip"]').click();
  await page.locator('#gview .gv-3d .tile-cube').waitFor();
  await page.waitForTimeout(300);
  assert.equal(asked, 0, 'no GLB: the component is not loaded');
  assert.equal(await page.locator('.gv-note').count(), 0);
  assert.equal(await page.evaluate(() => Boolean(customElements.get('model-viewer'))), false);
  await page.keyboard.press('Escape');
  await page.locator('.tile[data-key="m1|vase_150mm"]').click();
  await page.locator('.gv-note').waitFor();
  assert.equal(await page.locator('.gv-note').innerText(), 'The 3D view did not load: the model can be downloaded');
  assert.equal(await page.locator('.gv-acts a').count(), 3);
  await done(v, (e) => /model-viewer|clip\/content|Failed to load resource/.test(e));
});

test('picked items go to the chat: pictures dropped on the pane, the model as a line after the text', async () => {
  const v = await open(browser, s, 'admin', { path: '/' });
  const { page } = v;
  await until('the chat', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-input').count()) > 0);
  await chatFrame(page).locator('#chat-input').fill('  make them a set  ');
  await page.locator('#tabs [data-page="gallery"]').click();
  await page.locator('.tile').first().waitFor();
  await page.locator('.tile[data-key="fox"] .tile-sel').click();
  await page.locator('.tile[data-key="sky"]').click({ modifiers: ['Control'] });
  await page.locator('.tile[data-key="m1|vase_150mm"]').click(); // something is selected: a click selects
  assert.equal(await page.locator('.selbar b').innerText(), 'Selected: 3');
  assert.equal(await page.locator('.tile.on').count(), 3);
  await page.locator('.selbar').getByRole('button', { name: 'To chat', exact: true }).click();
  await toast(page, 'Added to the chat: 3');
  const frame = chatFrame(page);
  assert.deepEqual(await frame.evaluate(() => window.chatDrops), [['fox.png', 'sky.png']]);
  assert.deepEqual(await frame.evaluate(() => window.chatMessages), [
    { type: 'input:prompt', text: 'make them a set\n3D model scan:stl («vase_150mm.stl»): ' }]);
  assert.equal(await frame.locator('#chat-input').inputValue(), 'make them a set\n3D model scan:stl («vase_150mm.stl»): ', 'the box holds the text, unsent');
  assert.deepEqual(await frame.evaluate(() => window.chatSent), []);
  assert.equal(new URL(page.url()).pathname, '/', 'the chat page shows');
  // a new chat: the frame loads "/" afresh before the drop
  await page.locator('#tabs [data-page="gallery"]').click();
  await page.locator('.tile[data-key="gif"] .tile-add').waitFor();
  assert.equal(await page.locator('.selbar').count(), 0, 'a fresh gallery has no selection');
  await page.locator('.tile[data-key="gif"]').click();
  await page.locator('#gview').getByRole('button', { name: 'To a new chat' }).click();
  await toast(page, 'Added to the chat: 1');
  assert.deepEqual(await chatFrame(page).evaluate(() => window.chatDrops), [['dance.gif']]);
  // a picture that cannot be fetched is left out and named; its failure stays on screen
  await fake('/_fake/set', { status_for: { '/api/v1/files/sky/content': 500 } });
  await page.locator('#tabs [data-page="gallery"]').click();
  assert.equal(await page.locator('.tile[data-key="fox"] .tile-add').textContent(), 'To chat');
  await page.locator('.tile[data-key="fox"] .tile-sel').click();
  await page.locator('.tile[data-key="sky"] .tile-sel').click();
  await watchToasts(page);
  await page.locator('.selbar').getByRole('button', { name: 'To chat', exact: true }).click();
  await toast(page, 'Could not fetch «sky.png»');
  await fake('/_fake/set', { status_for: {} });
  await until('the drop', async () => (await chatFrame(page).evaluate(() => window.chatDrops)).length === 2);
  assert.deepEqual(await chatFrame(page).evaluate(() => window.chatDrops), [['dance.gif'], ['fox.png']]);
  await sleep(1000);
  assert.deepEqual(await page.evaluate(() => window.toasts), ['Adding to the chat…', 'Could not fetch «sky.png»']);
  v.errors.length = 0; // the forced 500 is logged by the browser
  await done(v, (e) => /clip\/content/.test(e));
});

test('deleting: every file of a model, a 404 counts as deleted, a failure keeps the item and names it', async () => {
  const ids = await fake('/_fake/files', [
    pic('one.png', NOW - 5, [[0, 160, 80], [0, 60, 30]], { id: 'd1' }),
    pic('two.png', NOW - 6, [[0, 170, 80], [0, 60, 30]], { id: 'd2' }),
    pic('three.png', NOW - 7, [[0, 180, 80], [0, 60, 30]], { id: 'd3' }),
  ]);
  assert.equal(ids.length, 3);
  const v = await open(browser, s, 'admin', { path: '/_tavro/gallery' });
  const { page } = v;
  await page.locator('.tile[data-key="d1"]').waitFor();
  await fetch(owui + '/api/v1/files/d2', { method: 'DELETE', headers: { Authorization: 'Bearer fake-admin-token' } });
  await fake('/_fake/set', { status_for: { '/api/v1/files/d3': 500 } });
  await watchToasts(page);
  for (const k of ['d1', 'd2', 'd3']) await page.locator(`.tile[data-key="${k}"] .tile-sel`).click();
  await page.locator('.selbar').getByRole('button', { name: 'Delete' }).click();
  assert.equal(await page.locator('#mBody').innerText(), 'Delete for good: 3? They also disappear from the chats where they were shown or attached.');
  await page.locator('#mActs .btn-danger').click();
  await toast(page, 'Could not delete «three.png»');
  await fake('/_fake/set', { status_for: {} });
  await sleep(1000);
  // the failure is not replaced by the count: the tiles that went show that
  assert.deepEqual(await page.evaluate(() => window.toasts), ['Could not delete «three.png»']);
  assert.equal(await page.locator('.tile[data-key="d3"]').count(), 1);
  assert.equal(await page.locator('.tile[data-key="d1"], .tile[data-key="d2"]').count(), 0);
  assert.equal(await page.locator('.selbar b').innerText(), 'Selected: 1');
  const log = (await fake('/_fake/requests')).filter(([m, p]) => m === 'DELETE' && /d\d$/.test(p)).map(([, p]) => p);
  assert.deepEqual(log.slice(-3), ['/api/v1/files/d1', '/api/v1/files/d2', '/api/v1/files/d3']);
  v.errors.length = 0; // the forced 500 is logged by the browser
  // a model goes with all its files
  await page.locator('.tile[data-key="m1|vase_150mm"]').click({ modifiers: ['Control'] });
  await page.locator('.tile[data-key="d3"] .tile-sel').click(); // leaves only the model picked
  await page.locator('.selbar').getByRole('button', { name: 'Delete' }).click();
  await page.locator('#mActs .btn-danger').click();
  await toast(page, 'Deleted: 1');
  const state = await fake('/_fake/state');
  assert.deepEqual(['stl', 'glb', 'tts'].filter((id) => id in state.files), []);
  await fake('/_fake/files', layout().filter((f) => ['stl', 'glb', 'tts'].includes(f.id)));
  await done(v, (e) => /clip\/content/.test(e));
});

// The real road of a copy: the gallery hands a studio picture to the chat, and the chat uploads
// the dropped file as its own (a new file, the same content hash). The gallery shows the picture
// once, and "Delete for good" removes the copy with it, so a reload does not bring it back.
test('a studio picture added to a chat and deleted for good is gone with its copy', async () => {
  await fake('/_fake/files', [pic('owl.png', NOW - 2, [[90, 60, 20], [200, 170, 90]], { id: 'owl', meta: gen('c9', 'm9') })]);
  const v = await open(browser, s, 'admin', { path: '/' });
  const { page } = v;
  await until('the chat', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
  await page.locator('#tabs [data-page="gallery"]').click();
  await page.locator('.tile[data-key="owl"] .tile-sel').click();
  await page.locator('.selbar').getByRole('button', { name: 'To chat', exact: true }).click();
  await toast(page, 'Added to the chat: 1');
  // the chat's page uploads what was dropped on it, signed in as its user
  const copy = await chatFrame(page).evaluate(async () => {
    const body = new FormData();
    body.append('file', window.chatDropFiles.at(-1)[0]);
    const r = await fetch('/api/v1/files/', { method: 'POST', body, headers: { Authorization: 'Bearer ' + localStorage.getItem('token') } });
    return (await r.json()).id;
  });
  const files = (await fake('/_fake/state')).files;
  assert.ok(copy && copy !== 'owl' && copy in files, 'the chat holds a copy of its own');
  assert.equal(files[copy].meta.file_hash, files.owl.meta.file_hash, 'of the same content');

  await page.locator('#tabs [data-page="gallery"]').click();
  await page.locator('.tile[data-key="owl"]').waitFor();
  assert.equal(await page.locator('.tile[title="owl.png"]').count(), 1, 'shown once, as the studio\'s result');
  await page.locator('.tile[data-key="owl"] .tile-sel').click();
  await page.locator('.selbar').getByRole('button', { name: 'Delete' }).click();
  assert.equal(await page.locator('#mBody').innerText(), 'Delete for good: 1? They also disappear from the chats where they were shown or attached.');
  await page.locator('#mActs .btn-danger').click();
  await toast(page, 'Deleted: 1');
  const left = (await fake('/_fake/state')).files;
  assert.deepEqual(['owl', copy].filter((id) => id in left), [], 'the picture and its copy');
  await page.reload();
  await page.locator('.tile').first().waitFor();
  assert.equal(await page.locator('.tile[title="owl.png"]').count(), 0, 'not back after a reload');
  await done(v);
});

// A copy a chat makes while the gallery is on screen (in another tab, say) goes with the picture
// too: deleting asks the chat which files of that content its user holds now.
test('a copy made after the gallery was drawn is deleted with the picture', async () => {
  await fake('/_fake/files', [pic('lynx.png', NOW - 2, [[30, 90, 160], [220, 200, 40]], { id: 'lynx', meta: gen('c8', 'm8') })]);
  const v = await open(browser, s, 'admin', { path: '/_tavro/gallery' });
  const { page } = v;
  await page.locator('.tile[data-key="lynx"]').waitFor();
  const copy = await page.evaluate(async () => {
    const auth = { Authorization: 'Bearer ' + localStorage.getItem('token') };
    const blob = await (await fetch('/api/v1/files/lynx/content', { headers: auth })).blob();
    const body = new FormData();
    body.append('file', new File([blob], 'lynx.png', { type: 'image/png' }));
    return (await (await fetch('/api/v1/files/', { method: 'POST', body, headers: auth })).json()).id;
  });
  const files = (await fake('/_fake/state')).files;
  assert.ok(copy && copy !== 'lynx' && files[copy].meta.file_hash === files.lynx.meta.file_hash, 'a copy of the same content');
  await page.locator('.tile[data-key="lynx"] .tile-sel').click();
  await page.locator('.selbar').getByRole('button', { name: 'Delete' }).click();
  await page.locator('#mActs .btn-danger').click();
  await toast(page, 'Deleted: 1');
  const left = (await fake('/_fake/state')).files;
  assert.deepEqual(['lynx', copy].filter((id) => id in left), [], 'the picture and the later copy');
  await done(v);
});

test('a user without files sees the empty text; a caller without a chat sign-in the sign-in line', async () => {
  const v = await open(browser, s, 'user', { path: '/_tavro/gallery' });
  await v.page.locator('.empty p').waitFor();
  assert.equal(await v.page.locator('.empty p').innerText(), 'Everything the studio draws, animates or sculpts in the chat, and what you upload there, shows up here');
  await done(v, (e) => /404/.test(e)); // the search answers 404 for a user without files
  const a = await open(browser, s, 'anonymous', { path: '/_tavro/gallery' });
  await a.page.locator('.empty p').waitFor();
  assert.equal(await a.page.locator('.empty p').innerText(), 'Sign in to the chat to see your work');
  await done(a, (e) => /401/.test(e));
});

test('120 tiles at first, then "Show N more"', async () => {
  const many = Array.from({ length: 125 }, (_, i) => ({
    filename: `p${i}.png`, user_id: 'user-1', created_at: NOW - i, body: 'p' + i, meta: { content_type: 'image/png' },
  }));
  await fake('/_fake/files', many);
  const v = await open(browser, s, 'user', { path: '/_tavro/gallery' });
  const { page } = v;
  await page.locator('.gl-more').waitFor();
  assert.equal(await page.locator('.tile').count(), 120);
  assert.equal(await page.locator('.gl-more').innerText(), 'Show 5 more');
  await page.locator('.gl-more').click();
  assert.equal(await page.locator('.tile').count(), 125);
  assert.equal(await page.locator('.gl-more').count(), 0);
  await done(v, (e) => /p\d+\.png|content/.test(e)); // the laid bytes are no real pictures
});

test('a gallery past 1,000 files reads its second page; the scan list reads the same listing whole', async () => {
  // Alice has 125 pictures from the test before; 1,000 more, older than everybody's files (the
  // administrator's listing, which holds everyone's, keeps its own scans on its first pages),
  // and uploads around them
  const OLD = NOW - 100 * DAY;
  const older = Array.from({ length: 1000 }, (_, i) => ({
    filename: `q${i}.png`, user_id: 'user-1', created_at: OLD - i, body: 'q' + i, meta: { content_type: 'image/png' },
  }));
  await fake('/_fake/files', [...older,
    { id: 'new-scan', filename: 'new.stl', user_id: 'user-1', created_at: NOW + 10, body: 'solid' },
    { id: 'mid-scan', filename: 'mid.obj', user_id: 'user-1', created_at: OLD - 10.5, body: 'o' }, // on the plain listing's page 3
    { id: 'old-scan', filename: 'old.ply', user_id: 'user-1', created_at: OLD - 5000, body: 'ply' }, // past its page 4
    { id: 'ancient', filename: 'ancient.stl', user_id: 'user-1', created_at: OLD - 6000, body: 'solid' }, // past file 1,000
  ]);
  const v = await open(browser, s, 'user', { path: '/_tavro/status' });
  const { page } = v;
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/v1/files/')) asked.push(new URL(r.url()).search); });
  await page.locator('#tabs [data-page="gallery"]').click();
  await page.locator('.tile').first().waitFor();
  assert.deepEqual(asked.filter((q) => q.includes('skip=')).map((q) => new URLSearchParams(q).get('skip')), ['0', '1000']);
  await page.locator('.filters button', { hasText: /^3D$/ }).first().click();
  assert.deepEqual(await tiles(page), ['new.stl [STL]', 'mid.obj [OBJ]', 'old.ply [PLY]', 'ancient.stl [STL]']);
  asked.length = 0;
  await page.locator('#tabs [data-page="scan"]').click();
  await page.locator('.job').first().waitFor();
  // every scan the gallery shows, past the 200 newest files too
  assert.deepEqual(await page.locator('.job b').allInnerTexts(), ['new.stl', 'mid.obj', 'old.ply', 'ancient.stl']);
  assert.deepEqual(asked.filter((q) => q.includes('skip=')).map((q) => new URLSearchParams(q).get('skip')), ['0', '1000']);
  await done(v, (e) => /content/.test(e));
});

test('items that arrive after the user left the gallery are dropped', async () => {
  const v = await open(browser, s, 'user', {
    path: '/_tavro/scan',
    before: (c) => c.route('**/api/v1/files/search*', async (r) => { await sleep(1500); await r.fallback(); }),
  });
  const { page } = v;
  await page.locator('#tabs [data-page="gallery"]').click();
  await page.locator('#tabs [data-page="scan"]').click();
  await page.locator('.job').first().waitFor();
  await sleep(2500);
  assert.equal(await page.locator('#page .tile').count(), 0, 'no tiles on the scan page');
  assert.equal(await page.locator('#page h1').innerText(), 'Scan');
  await done(v, (e) => /content/.test(e));
});

test('scans: upload with its mark and without processing, the list without the tools\' files, the two chats, delete, errors', async () => {
  const v = await open(browser, s, 'admin', { path: '/_tavro/scan' });
  const { page } = v;
  const sent = [];
  page.on('request', (r) => { if (r.method() === 'POST') sent.push(new URL(r.url()).pathname + new URL(r.url()).search); });
  await page.locator('.job').first().waitFor();
  const names = await page.locator('.job b').allInnerTexts();
  assert.ok(names.includes('chair.zip') && names.includes('vase_150mm.stl'), names.join());
  assert.ok(!names.includes('tavro_cut.stl'), 'tavro_cut.stl is the tools\' own');
  assert.ok(!names.some((n) => n.endsWith('.png')), 'pictures are no scans');
  assert.equal(await page.locator('.row-card', { hasText: 'allow network access' }).count(), 1, 'the studio is not open to the network');
  await page.locator('input[type=file]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await toast(page, 'Not a 3D file (.txt): USDZ, OBJ, PLY, GLB, STL, 3MF or ZIP is needed');
  await page.locator('input[type=file]').setInputFiles({ name: 'bracket.stl', mimeType: 'model/stl', buffer: Buffer.alloc(300000, 1) });
  await toast(page, 'Scan uploaded');
  await page.locator('.job b', { hasText: 'bracket.stl' }).waitFor();
  assert.deepEqual(sent.filter((u) => u.startsWith('/api/')), ['/api/v1/files/?process=false']);
  const mine = Object.values((await fake('/_fake/state')).files).find((f) => f.filename === 'bracket.stl');
  assert.deepEqual(mine.meta.data, { tavro_scan: true });
  // "Restore the part" types the request into a new chat without sending it
  await page.locator('.job', { hasText: 'bracket.stl' }).getByRole('button', { name: 'Restore the part' }).click();
  await until('the new chat', () => { const f = chatFrame(page); return f && f.url().includes('submit=false'); });
  const u = new URL(chatFrame(page).url());
  const fix = `Scan scan:${mine.id} («bracket.stl») is a broken part. Restore it for printing: `;
  assert.equal(u.searchParams.get('q'), fix);
  assert.equal(u.searchParams.get('submit'), 'false');
  await until('the box', async () => (await chatFrame(page).locator('#chat-input').inputValue()) === fix);
  assert.deepEqual(await chatFrame(page).evaluate(() => window.chatSent), [], 'left for the user to finish');
  assert.equal(new URL(page.url()).pathname, '/', 'the chat page shows');
  // "Model for printing" sends its request: the new chat moves to its own address, the bar follows
  await page.locator('#tabs [data-page="scan"]').click();
  await page.locator('.job', { hasText: 'bracket.stl' }).getByRole('button', { name: 'Model for printing' }).click();
  await until('the sent request', async () => { const f = chatFrame(page); return f && (await f.evaluate(() => window.chatSent.length)) === 1; });
  assert.deepEqual(await chatFrame(page).evaluate(() => window.chatSent),
    [`Scan scan:${mine.id} («bracket.stl»): make a model for printing from it at its real size.`]);
  assert.equal(await chatFrame(page).locator('#chat-input').inputValue(), '');
  await until('the address bar', () => new URL(page.url()).pathname === '/c/fake-1');
  await page.locator('#tabs [data-page="scan"]').click();
  await page.locator('.job', { hasText: 'bracket.stl' }).locator('.btn-x').click();
  assert.equal(await page.locator('#mBody').innerText(), 'Delete the scan «bracket.stl»?');
  await page.locator('#mActs .btn-danger').click();
  await until('the scan gone', async () => (await page.locator('.job', { hasText: 'bracket.stl' }).count()) === 0);
  // a refused upload shows the server's detail
  await fake('/_fake/set', { status_for: { '/api/v1/files/': 400 } });
  await page.locator('input[type=file]').setInputFiles({ name: 'x.obj', mimeType: 'text/plain', buffer: Buffer.from('o x') });
  await page.locator('.drop-card .dim', { hasText: 'forced failure' }).waitFor();
  await fake('/_fake/set', { status_for: {} });
  assert.equal(await page.locator('.drop-card .bar').isHidden(), true);
  await done(v, (e) => /status of 400/.test(e));
});

test('screenshots of the gallery, its viewer and the scan page', async () => {
  let shots = 0;
  for (const lang of ['en', 'ru']) {
    for (const theme of ['light', 'dark']) {
      for (const [w, hgt] of [[1280, 800], [390, 844]]) {
        const v = await open(browser, s, 'admin', {
          path: '/_tavro/gallery', viewport: { width: w, height: hgt }, colorScheme: theme,
          before: async (c) => {
            await c.addInitScript((dark) => {
              localStorage.setItem('tavroNewSeen', '9.9.9');
              localStorage.setItem('theme', dark ? 'dark' : 'light');
            }, theme === 'dark');
            await c.route('**/_tavro/api/state', quiet(async (route) => {
              const r = await route.fetch();
              const doc = await r.json();
              Object.assign(doc, { lang, local: true, lan: true, lan_url: 'http://192.168.1.20:' + new URL(s.url).port });
              await route.fulfill({ response: r, json: doc });
            }));
          },
        });
        const { page } = v;
        await until('the language', async () => (await page.getAttribute('html', 'lang')) === lang);
        await page.locator('.tile').first().waitFor();
        await page.locator('.tile[data-key="sky"] .tile-sel').click();
        await page.waitForTimeout(300);
        const at = (n) => path.join(OUT, `${n}-${lang}-${theme}-${w}.png`);
        await page.screenshot({ path: at('gallery') });
        await page.locator('.selbar').getByRole('button', { name: lang === 'en' ? 'Clear selection' : 'Снять выбор' }).click();
        await page.locator('.tile[data-key="fox"]').click();
        await page.locator('#gview img').waitFor();
        await page.waitForTimeout(200);
        await page.screenshot({ path: at('viewer') });
        await page.keyboard.press('Escape');
        await page.locator('#tabs [data-page="scan"], #bottom [data-page="scan"]').locator('visible=true').click();
        await page.locator('.job').first().waitFor();
        await page.locator('.qr').waitFor();
        await page.waitForTimeout(200);
        await page.screenshot({ path: at('scan') });
        await page.locator('#page').evaluate((e) => { e.scrollTop = e.scrollHeight; });
        await page.screenshot({ path: at('scan-end') });
        shots += 4;
        await done(v, (e) => /clip\/content/.test(e));
      }
    }
  }
  assert.equal(shots, 32);
});

// Last in the file: its files would push the scans that the tests before it count past their listing.
test('a video tile loads its first frame 300 px before the page area scrolls it into view', async () => {
  const many = Array.from({ length: 60 }, (_, i) => pic(`p${i}.png`, NOW - i, [[40 + i * 3, 90, 200], [160, 210, 250]], { id: 'p' + i }));
  many.push({ id: 'late', filename: 'late.mp4', created_at: NOW - 100, body: 'a late clip', meta: { content_type: 'video/mp4' } });
  await fake('/_fake/files', many);
  const v = await open(browser, s, 'admin', { path: '/_tavro/gallery' });
  const { page } = v;
  const late = '.tile video[data-src$="/late/content"]';
  const video = page.locator(late);
  await video.waitFor({ state: 'attached' });
  // how far below the visible part of the page area the video's top is
  const below = () => page.evaluate((sel) => {
    const area = document.getElementById('page').getBoundingClientRect();
    return document.querySelector(sel).getBoundingClientRect().top - area.bottom;
  }, late);
  assert.ok((await below()) > 600, 'the video starts well out of reach');
  assert.equal(await video.getAttribute('src'), null);
  await page.locator('#page').evaluate((el, by) => { el.scrollTop += by; }, (await below()) - 150);
  await until('the first frame asked for', async () => /\/late\/content#t=0\.5$/.test((await video.getAttribute('src')) || ''), 5000);
  assert.ok((await below()) > 100, 'still below the visible part');
  await done(v, (e) => /content/.test(e));
});
