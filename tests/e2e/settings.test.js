'use strict';
// The settings page and the model catalog in Debian's chromium against the real launcher over
// the fakes: the form from the launcher's schema, saving (draft, live, Enter, the language), the
// actions, the system prompt window, the model choices and their polling, the catalog block and
// the welcome window. The catalog's rows, components and unused files, a restart answer, a
// running background job and the welcome flag come from fixtures laid with page.route, since
// the fakes carry no model files and the studio stays stopped until the remote callers' test.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { studio, launchBrowser, open, until, sleep, quiet, stillClock, BUILD } = require('./studio');

let s, browser;

before(async () => {
  [s, browser] = await Promise.all([studio(), launchBrowser()]);
});

after(async () => {
  if (browser) await browser.close();
  if (s) await s.stop();
});

const settingsFile = () => fs.readFileSync(path.join(s.root, 'config', 'settings.env'), 'utf8');
async function toastSays(page, re) {
  let last = '';
  await until('the toast ' + re, async () => re.test((last = await page.locator('#toast').innerText()))).catch((e) => {
    throw new Error(e.message + ', the toast says: ' + last);
  });
}
const field = (page, key) => page.locator(`[data-key="${key}"]`);

// While the studio is stopped the chat's page, its font and icon answer 502 through the proxy.
const stoppedChat = (e) => /status of 502 \(Bad Gateway\)/.test(e);

async function done(v, allow = () => false) {
  assert.deepEqual(v.errors.filter((e) => !allow(e) && !stoppedChat(e)), [], 'console or page errors');
  await v.close();
}

// Records the posts to a route and answers them with answer(body) instead of the launcher;
// a post that answer(body) leaves (null) goes on to the launcher.
async function intercept(page, route, answer) {
  const posts = [];
  await page.route('**/_tavro/api/' + route, quiet(async (r) => {
    if (r.request().method() !== 'POST') return r.fallback();
    const body = r.request().postDataJSON();
    posts.push(body);
    const a = answer(body);
    if (!a) return r.fallback();
    await r.fulfill({ status: a.status || 200, json: a.json || { ok: true, msg: '' } });
  }));
  return posts;
}

// Lays edit(doc) over the models documents the launcher answers; counts the GETs.
async function overModels(page, edit) {
  const seen = { gets: 0 };
  await page.route('**/_tavro/api/models', quiet(async (r) => {
    if (r.request().method() !== 'GET') return r.fallback();
    seen.gets++;
    const res = await r.fetch();
    const doc = await res.json();
    const out = edit(doc, seen.gets);
    if (out && out.status) return r.fulfill({ status: out.status, json: { error: out.error } });
    await r.fulfill({ response: res, json: doc });
  }));
  return seen;
}

const GIB = 2 ** 30;
function catalogFixture(doc) {
  return Object.assign(doc, {
    components: [
      { name: 'Python', desc: 'runtime for ComfyUI and Open WebUI (through uv)', state: 'installed · 3.11.9, 3.12.8', color: 'ok' },
      { name: 'PyTorch', desc: 'GPU compute and the ComfyUI dependencies', state: 'downloading 40% · 1.6 GB of 4.0 GB', color: 'accent', progress: 0.4 },
    ],
    rows: [
      { id: 'flux', name: 'FLUX.1 dev', styles: 'Photo', state: 'downloading 25%', color: 'accent', action: 'cancel', progress: 0.25 },
      { id: 'wan', name: 'Wan 2.2', styles: 'video', state: 'queued · 14.0 GB', color: 'warn', action: 'cancel' },
      { id: 'sdxl', name: 'Juggernaut XL', styles: 'Realism', state: 'download failed: 404', color: 'bad', action: 'retry' },
      { id: 'zimage', name: 'Z-Image Turbo', styles: 'Photo, Anime', state: 'default · installed · 12.0 GB', color: 'ok', action: '', installed: true },
      { id: 'qwen-edit', name: 'Qwen Image Edit', styles: 'editing', state: 'installed · 20.1 GB', color: 'ok', action: 'delete', installed: true },
      { id: 'anima', name: 'WAI Anima', styles: 'Anime', state: 'not downloaded · 6.5 GB', color: 'idle', action: 'download' },
    ],
    disk: { used: 32 * GIB, free: -GIB, dir: '/models' },
    all: { count: 2, size: 9 * GIB, unknown: 1 },
    unused: [{ path: '/models/loras/old.safetensors', name: 'loras/old.safetensors', size: 300 * 2 ** 20 },
      // a name that is not UTF-8 reaches the page altered; its row asks for it by its key
      { path: '/models/loras/caf\uFFFD.safetensors', key: '/models/loras/caf%E9.safetensors', name: 'loras/caf\uFFFD.safetensors', size: 100 * 2 ** 20 }],
  });
}

test('the chat tab: the local-model list waits for the models document, then polls it every 2 s; leaving stops the polls', async () => {
  // the polls are counted in the page's time, however slowly a loaded machine answers them
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/chat', before: stillClock });
  const { page } = v;
  // the page as opened has asked for all it asks for: none of its requests meets the routes below
  await until('the list in English', async () => (await page.locator('h1').innerText()) === 'Settings' &&
    (await page.locator('[data-choice="llm"] select').count()) > 0);
  let release;
  const held = new Promise((r) => { release = r; });
  // each document says its number under the list, so the test sees when it is drawn
  const seen = await overModels(page, (doc, n) => { doc.llm.state = 'document ' + n; });
  await page.route('**/_tavro/api/models', async (r) => { if (seen.gets === 0) await held; return r.fallback(); });
  // a reloaded page is drawn in Russian until the first state document tells the studio's
  // language; the form of that first drawing must not ask for a models document of its own
  await page.route('**/_tavro/api/settings', quiet(async (r) => {
    if (r.request().method() === 'GET') await until('the page in English', async () => (await page.locator('h1').innerText()) === 'Settings');
    await r.fallback();
  }));
  await page.reload();
  await page.locator('[data-choice="llm"] .spin').waitFor();
  assert.equal(await page.locator('[data-choice="llm"] select').count(), 0);
  release();
  const sel = page.locator('[data-choice="llm"] select');
  await sel.waitFor();
  assert.match(await sel.locator('option').first().innerText(), /^Automatic — /);
  const drawn = async () => Number((/document (\d+)/.exec(await page.locator('#page').innerText()) || [])[1] || 0);
  assert.equal(await drawn(), 1);
  // the next poll comes 2 s after a document is drawn, not before
  for (const n of [2, 3]) {
    await page.clock.runFor(1999);
    await sleep(300);
    assert.equal(seen.gets, n - 1, 'no poll before 2 s');
    await page.clock.runFor(1);
    await until('document ' + n, async () => (await drawn()) === n);
  }
  // the other fields of the tab come from the schema
  assert.equal(await page.locator('h1').innerText(), 'Settings');
  assert.deepEqual(await page.locator('.subtabs a').allInnerTexts(),
    ['Chat and models', 'Generation', 'Model catalog', '3D printing', 'Network and access', 'Program']);
  assert.equal(await field(page, 'XAI_API_KEY').getAttribute('type'), 'password');
  await page.locator('[data-field="XAI_API_KEY"] .eye').click();
  assert.equal(await field(page, 'XAI_API_KEY').getAttribute('type'), 'text');
  await page.click('.subtabs a[data-tab="net"]');
  await field(page, 'BIND_HOST').waitFor();
  const after = seen.gets;
  await page.clock.runFor(5000);
  await sleep(300);
  assert.equal(seen.gets, after, 'no models polls on a tab without model choices');
  await done(v);
});

test('saving: a live switch alone says "Applied"; the draft shows the save bar, Revert drops it; Enter saves', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/chat' });
  const { page } = v;
  const thinking = field(page, 'THINKING');
  await thinking.waitFor();
  const was = await thinking.isChecked();
  await page.locator('[data-field="THINKING"] .switch').click();
  await toastSays(page, /^Applied$/);
  assert.match(settingsFile(), new RegExp('^THINKING=' + (was ? 'False' : 'True') + '$', 'm'));
  assert.equal(await page.locator('.savebar').isHidden(), true);

  await page.click('.subtabs a[data-tab="net"]');
  const tok = field(page, 'TAVRO_ADMIN_TOKEN');
  await tok.fill('sk-typed');
  await page.locator('.savebar').waitFor();
  assert.equal(await page.locator('.savebar [data-save]').innerText(), 'Save', 'the studio is stopped: no restart');
  await page.click('.savebar >> text=Revert');
  assert.equal(await page.locator('.savebar').isHidden(), true);
  assert.equal(await tok.inputValue(), '');

  // the ports are advanced and stored, so their group starts open; a new one and Enter save
  // it, and a restart answer says so
  assert.equal(await page.locator('[data-act="adv:Ports"]').getAttribute('aria-expanded'), 'true');
  assert.equal(await page.locator('[data-act="adv:Ports"]').innerText(), 'Hide advanced');
  let answering = true;
  const posts = await intercept(page, 'settings', () => answering && { json: { ok: true, restart: true } });
  await field(page, 'COMFYUI_PORT').fill('18188');
  await field(page, 'COMFYUI_PORT').press('Enter');
  await toastSays(page, /^Saved — the services are restarting$/);
  assert.deepEqual(posts, [{ values: { COMFYUI_PORT: '18188' } }]);
  // no unroute: it would hand a request in flight (the form's reload) on behind the test's back
  answering = false;
  // the form is drawn again from the stored settings (the save above was only answered)
  await until('the form drawn again', async () => (await field(page, 'COMFYUI_PORT').inputValue()) !== '18188');
  // a refusal keeps the draft and the bar
  await field(page, 'COMFYUI_PORT').fill('80');
  await page.click('.savebar [data-save]');
  await toastSays(page, /Port COMFYUI_PORT must be a number 1024–65535/);
  assert.equal(await page.locator('.savebar').isVisible(), true);
  assert.equal(await field(page, 'COMFYUI_PORT').inputValue(), '80');
  await done(v, (e) => /status of 400/.test(e));
});

test('the phone card shows once BIND_HOST 0.0.0.0 is saved, not while only in the draft', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/net' });
  const { page } = v;
  // the launcher opens the studio to the network only with sign-in
  await field(page, 'BIND_HOST').selectOption('0.0.0.0');
  await page.locator('[data-field="WEBUI_AUTH"] .switch').click();
  await page.locator('.savebar').waitFor();
  assert.equal(await page.locator('.phone').count(), 0);
  await page.click('.savebar [data-save]');
  await toastSays(page, /^Saved$/);
  await page.locator('.phone img[src="/_tavro/api/qr.svg"]').waitFor();
  assert.match(await page.locator('.phone').innerText(), /Open on a phone[\s\S]*http:\/\/.+ · Point the camera at the code/);
  // the panel moves its listener within its 2 s address check, dropping the connections of the
  // old one: a save sent meanwhile would be lost, so the way back waits for the move
  const port = Number(new URL(s.url).port);
  await until('the panel on the network', () => listenersOf(port).join() === '00000000');
  await field(page, 'BIND_HOST').selectOption('127.0.0.1');
  await page.locator('[data-field="WEBUI_AUTH"] .switch').click();
  await page.click('.savebar [data-save]');
  await toastSays(page, /^Saved$/);
  await page.locator('.phone').waitFor({ state: 'detached' });
  // the next test starts once the panel listens on loopback alone
  await until('the panel back on loopback', () => listenersOf(port).join() === '0100007F');
  // the page's polls that met a move of the listener failed
  await done(v, (e) => /net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|CONNECTION_CLOSED|EMPTY_RESPONSE) at .*\/_tavro\//.test(e));
});

// The addresses (as /proc/net/tcp writes them) listening on port.
function listenersOf(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((l) => l.trim().split(/\s+/))
    .filter((f) => f.length > 3 && f[3] === '0A' && f[1].endsWith(':' + hex))
    .map((f) => f[1].split(':')[0]);
}

test('actions: a check sends the key as typed, its message replaces the description; "Quit" asks first; a job shows its text', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/chat' });
  const { page } = v;
  await page.route('**/_tavro/api/state', quiet(async (r) => {
    const res = await r.fetch();
    const doc = await res.json();
    doc.job = { name: 'llm', text: 'Updating qwen3:8b… 40%', running: true };
    await r.fulfill({ response: res, json: doc });
  }));
  const posts = await intercept(page, 'action', (b) => ({ json: { ok: true, msg: b.op === 'check_or' ? 'Key works · balance $4.20' : '' } }));
  await field(page, 'OPENROUTER_API_KEY').fill('sk-or-typed');
  await page.click('[data-act="check_or"]');
  await until('the message', async () => (await page.locator('[data-field="OPENROUTER_API_KEY"] .fdesc').innerText()) === 'Key works · balance $4.20');
  assert.deepEqual(posts[0], { op: 'check_or', key: 'sk-or-typed' });
  const upd = page.locator('[data-act="update_llm"]');
  await until('the job text', async () => (await page.locator('[data-field="update_llm"] .fdesc').innerText()) === 'Updating qwen3:8b… 40%');
  assert.equal(await upd.isDisabled(), true);

  await page.click('.subtabs a[data-tab="app"]');
  await page.click('[data-act="exit"]');
  await page.locator('#modal').waitFor();
  assert.equal(await page.locator('#mTitle').innerText(), 'Settings');
  assert.equal(await page.locator('#mBody').innerText(), 'Stop all services and close Tavro Studio');
  await page.keyboard.press('Escape');
  assert.equal(posts.filter((p) => p.op === 'exit').length, 0, 'nothing sent without yes');
  assert.match(await page.locator('[data-field="System requirements"] .frows').innerText(), /This PC/);
  await done(v);
});

test('a theme change draws the form again: the field logos follow, the draft and the save bar stay', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/chat' });
  const { page } = v;
  const logo = () => page.locator('[data-field="OPENROUTER_API_KEY"] img.logo').getAttribute('src');
  await field(page, 'OPENROUTER_API_KEY').fill('sk-or-draft');
  await page.locator('.savebar').waitFor();
  assert.match(await logo(), /openrouter-light\.png$/);
  const chat = page.frames().find((f) => f.parentFrame() === page.mainFrame());
  await until('the frame loaded', () => chat.evaluate(() => document.readyState === 'complete' && location.href !== 'about:blank'));
  await chat.evaluate(() => { document.documentElement.className = 'dark'; });
  await until('the dark logo', async () => /openrouter-dark\.png$/.test(await logo()), 3000);
  assert.equal(await field(page, 'OPENROUTER_API_KEY').inputValue(), 'sk-or-draft');
  assert.equal(await page.locator('.savebar').isVisible(), true);
  await done(v);
});

test('the system prompt: view with counts and Escape, export name, 600 KB refused before sending, an empty file, a file not in UTF-8 refused by the launcher, warnings of an import', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/chat' });
  const { page } = v;
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/_tavro/api/prompt') && r.method() === 'POST') sent.push(r.postDataJSON()); });
  await page.click('[data-field="Chat system prompt"] button:has-text("View")');
  await page.locator('#pmodal .prompt-text').waitFor();
  assert.equal(await page.locator('#pmodal h3').innerText(), 'Chat system prompt');
  assert.match(await page.locator('#pmodal .small').first().innerText(), /^[\d,]+ characters · [\d,]+ lines$/);
  const applied = await page.locator('#pmodal .prompt-text').innerText();
  await page.click('#pmodal label:has-text("Template")');
  assert.notEqual(await page.locator('#pmodal .prompt-text').innerText(), applied, 'the template still has its placeholders');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#pmodal').isHidden(), true);

  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('[data-field="Chat system prompt"] button:has-text("Export")')]);
  assert.equal(dl.suggestedFilename(), 'tavro-system-prompt-' + new Date().toISOString().slice(0, 10) + '.md');

  const chooser = page.locator('[data-field="Chat system prompt"] input[type=file]');
  await chooser.setInputFiles({ name: 'big.md', mimeType: 'text/markdown', buffer: Buffer.alloc(600 * 1024, 'a') });
  await toastSays(page, /^The file is over 512 KB: it does not look like a system prompt$/);
  assert.deepEqual(sent, []);
  // an empty file reaches the launcher's check as no bytes at all
  await chooser.setInputFiles({ name: 'empty.md', mimeType: 'text/markdown', buffer: Buffer.alloc(0) });
  await toastSays(page, /^The file is empty$/);
  assert.deepEqual(sent, [{ op: 'preview', bytes: '' }]);
  sent.length = 0;
  // the file goes as its bytes, so the launcher's own check sees what is on the disk
  const cp1251 = Buffer.from([0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2, 0x20, 0x7b, 0x7b, 0x4d, 0x4f, 0x44, 0x45, 0x4c, 0x53, 0x7d, 0x7d]);
  await chooser.setInputFiles({ name: 'old.txt', mimeType: 'text/plain', buffer: cp1251 });
  await toastSays(page, /^This is not a UTF-8 text file$/);
  assert.deepEqual(sent, [{ op: 'preview', bytes: cp1251.toString('base64') }]);
  assert.equal(await page.locator('#pmodal').isHidden(), true);
  sent.length = 0;
  const mine = Buffer.from('\ufeffBe brief, «коротко». Reply in {{REPLY_LANGUAGE}}.');
  await chooser.setInputFiles({ name: 'mine.md', mimeType: 'text/markdown', buffer: mine });
  await page.locator('#pmodal h3:has-text("Import: mine.md")').waitFor();
  const notes = await page.locator('#pmodal .warn').allInnerTexts();
  assert.ok(notes.includes('The text has no {{MODELS}}: the model will not know which generators are installed.'));
  assert.ok(!notes.some((n) => n.includes('{{REPLY_LANGUAGE}}:')));
  assert.ok(notes[0].startsWith('The text replaces the whole system prompt.'));
  assert.deepEqual(sent.map((x) => x.op), ['preview']);
  assert.match(await page.locator('#pmodal .prompt-text').innerText(), /^Be brief, «коротко»\./, 'the text without its mark');
  await page.click('#pmodal >> text=Apply');
  await toastSays(page, /^Saved: applies at the next start$/);
  assert.deepEqual(sent.map((x) => x.bytes), [mine.toString('base64'), mine.toString('base64')]);
  assert.equal(fs.readFileSync(path.join(s.root, 'config', 'system_prompt.override.md'), 'utf8'), 'Be brief, «коротко». Reply in {{REPLY_LANGUAGE}}.');
  await page.locator('[data-field="Chat system prompt"] button:has-text("Restore shipped")').click();
  await page.click('#mActs .btn-danger');
  await page.locator('[data-field="Chat system prompt"] button:has-text("Restore shipped")').waitFor({ state: 'detached' });
  assert.deepEqual(sent.map((x) => x.op), ['preview', 'save', 'reset']);
  await done(v, (e) => /status of 400/.test(e));
});

test('the catalog: components, disk line, filters and search, row actions, Download all, unused files, a Hugging Face link', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/catalog' });
  const { page } = v;
  await overModels(page, catalogFixture);
  const ops = await intercept(page, 'models', () => ({ json: { ok: true, msg: 'Deleted, 20.1 GB freed' } }));
  const acts = await intercept(page, 'action', () => ({ json: { ok: true, msg: 'Added' } }));
  await page.reload();
  await page.locator('.mrow[data-id="flux"] .bar').waitFor();
  assert.match(await page.locator('.catalog').innerText(), /Required components[\s\S]*PyTorch/);
  assert.match(await page.locator('.catalog').innerText(), /On disk 32\.0 GB · free — · \/models/);
  const shown = () => page.locator('.mrows .mrow').evaluateAll((r) => r.map((x) => x.dataset.id));
  assert.equal((await shown()).length, 6);
  assert.equal(await page.locator('.catalog .card-head button', { hasText: 'Folder' }).isDisabled(), false, 'the local user opens the folder');
  for (const [label, want] of [['In progress', ['flux', 'wan', 'sdxl']], ['Installed', ['zimage', 'qwen-edit']], ['Not downloaded', ['anima']], ['All', null]]) {
    await page.click(`.seg-b:has-text("${label}")`);
    if (want) assert.deepEqual(await shown(), want, label);
  }
  await page.fill('input[type=search]', 'anime');
  assert.deepEqual(await shown(), ['zimage', 'anima']);
  await page.fill('input[type=search]', 'nothing like it');
  assert.equal(await page.locator('.mrows').innerText(), '—');
  await page.fill('input[type=search]', '');
  assert.deepEqual(await page.locator('.mrow[data-id="zimage"] button').count(), 0, 'no action, no button');

  await page.click('.mrow[data-id="qwen-edit"] >> text=Delete');
  assert.equal(await page.locator('#mBody').innerText(), 'Delete «Qwen Image Edit»? Files other models need stay. To get it back, press «Download».');
  await page.click('#mActs .btn-danger');
  await toastSays(page, /Deleted, 20\.1 GB freed/);
  await page.click('.mrow[data-id="sdxl"] >> text=Retry');
  await until('the ops', () => ops.length === 2);
  assert.deepEqual(ops, [{ op: 'delete', id: 'qwen-edit' }, { op: 'retry', id: 'sdxl' }]);

  await page.click('text=Download all');
  assert.equal(await page.locator('#mBody').innerText(),
    'Download every model that is not here yet: 2 models, over 9.0 GB? Free: —.');
  await page.click('#mActs .btn-main');
  await until('download_all', () => ops.some((o) => o.op === 'download_all'));

  await page.click('.catalog >> text=Delete all');
  assert.equal(await page.locator('#mBody').innerText(), 'Move all unused files to the Recycle Bin: 2 files, 400 MB?');
  await page.click('#mActs .btn-danger');
  await until('unused_all', () => ops.some((o) => o.op === 'unused_all' && o.id === ''));
  await page.click('.catalog .mrow:has-text("loras/caf") >> .btn-danger');
  await page.click('#mActs .btn-danger');
  await until('unused by key', () => ops.some((o) => o.op === 'unused' && o.id === '/models/loras/caf%E9.safetensors'));
  await page.click('.catalog .mrow:has-text("loras/old") >> .btn-danger');
  await page.click('#mActs .btn-danger');
  await until('unused by path', () => ops.some((o) => o.op === 'unused' && o.id === '/models/loras/old.safetensors'));

  await page.fill('input[placeholder^="Hugging Face link"]', '  https://huggingface.co/a/b/blob/main/x.safetensors ');
  await page.click('text=Add');
  await until('hf_add', () => acts.length === 1);
  assert.deepEqual(acts[0], { op: 'hf_add', link: 'https://huggingface.co/a/b/blob/main/x.safetensors' });
  await until('the emptied link', async () => (await page.inputValue('input[placeholder^="Hugging Face link"]')) === '');
  await done(v);
});

test('a model list that cannot be read: the unused files card says why and offers no deletion', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/catalog' });
  const { page } = v;
  const why = 'a model list cannot be read, so no file can be called unused: custom_models.json: syntax error';
  await overModels(page, (doc) => Object.assign(catalogFixture(doc), { unused: [], unused_error: why }));
  await page.reload();
  await page.locator('.catalog >> text=Unused model files').waitFor();
  assert.match(await page.locator('.catalog').innerText(), new RegExp('Unused model files\\s*' + why.replace(/[.:]/g, '\\$&')));
  assert.equal(await page.locator('.catalog >> text=Delete all').count(), 0);
  await done(v);
});

test('"Download all" with too little room says so; a failing models document stops the polls', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/catalog' });
  const { page } = v;
  // the document fails once the question was seen, however many polls came before
  let failing = false;
  const seen = await overModels(page, (doc) => {
    if (failing) return { status: 500, error: 'catalog broken' };
    catalogFixture(doc);
    doc.disk.free = 4 * GIB;
    doc.all.unknown = 0;
    return null;
  });
  await page.reload();
  await page.locator('.mrow').first().waitFor();
  await page.click('text=Download all');
  assert.equal(await page.locator('#mBody').innerText(),
    'Download every model that is not here yet: 2 models, 9.0 GB? Free: 4.0 GB.\n\nThere is not enough room.');
  await page.keyboard.press('Escape');
  failing = true;
  await page.locator('.catalog .tone-bad:has-text("catalog broken")').waitFor({ timeout: 8000 });
  const n = seen.gets;
  await sleep(2500);
  assert.equal(seen.gets, n, 'no polls after a failure');
  await done(v, (e) => /status of 500/.test(e));
});

test('the generation tab: a download changes only the description; an open list is not rebuilt; chips send "style"', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/gen' });
  const { page } = v;
  await field(page, 'GPU_PROFILE').waitFor();
  await page.locator('[data-choice="styles"] .chip').first().waitFor();
  const chip = page.locator('[data-choice="styles"] .chip').first();
  const ops = await intercept(page, 'models', () => ({ json: { ok: true, msg: '' } }));
  const was = await chip.getAttribute('aria-pressed');
  await chip.click();
  await until('the style op', () => ops.length === 1);
  assert.equal(ops[0].op, 'style');
  assert.notEqual(await chip.getAttribute('aria-pressed'), was, 'the chip toggles at once');
  await done(v);

  // the chat tab's list under a download: mark the element and watch it survive while focused
  const w = await open(browser, s, 'local', { path: '/_tavro/settings/chat' });
  let pct = 10;
  let flip = false; // the options' installed flags change once the list has the focus
  const seen = await overModels(w.page, (doc) => {
    pct += 5;
    doc.llm.state = 'downloading ' + pct + '%';
    if (flip) doc.llm.options = (doc.llm.options || []).map((o) => ({ ...o, installed: !o.installed }));
  });
  await w.page.reload();
  const sel = w.page.locator('[data-choice="llm"] select');
  await sel.waitFor();
  await sel.evaluate((el) => { el.dataset.mark = '1'; el.focus(); });
  const desc = w.page.locator('[data-field="LOCAL_MODEL"] .fdesc');
  const first = await desc.innerText();
  await until('a new description', async () => (await desc.innerText()) !== first, 6000);
  assert.equal(await w.page.locator('[data-choice="llm"] select[data-mark="1"]').count(), 1, 'a new description only: the list stays');
  flip = true;
  const at = seen.gets;
  await until('two documents with the new flags', () => seen.gets >= at + 2, 10000);
  assert.equal(await w.page.locator('[data-choice="llm"] select[data-mark="1"]').count(), 1, 'the focused list stays');
  await w.page.locator('h1').click();
  await until('the rebuilt list', async () => (await w.page.locator('[data-choice="llm"] select[data-mark="1"]').count()) === 0, 10000);
  await done(w);
});

test('a refused model choice: the local-model list and the generator list show what the launcher holds', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/chat' });
  const { page } = v;
  // the fakes carry no generators: two of them, the first in force
  await overModels(page, (doc) => {
    doc.image = { current: 'zimage', options: [{ id: 'zimage', name: 'Z-Image Turbo', installed: true }, { id: 'flux', name: 'FLUX.1 dev', installed: false }] };
  });
  const ops = await intercept(page, 'models', (b) => (b.op === 'llm' || b.op === 'image' ? { status: 409, json: { error: 'a download is running' } } : null));
  await page.reload();
  for (const [tab, type] of [['chat', 'llm'], ['gen', 'image']]) {
    if (tab !== 'chat') await page.click(`.subtab[data-tab="${tab}"]`);
    const list = page.locator(`[data-choice="${type}"] select`);
    await list.waitFor();
    const held = await list.inputValue();
    const other = await list.evaluate((el, h) => [...el.options].map((o) => o.value).find((x) => x !== h), held);
    assert.ok(other, type + ': a second entry to pick');
    await list.focus(); // as a pick by keyboard or mouse leaves it: the guard of an open list must not keep the pick
    await list.selectOption(other);
    await toastSays(page, /^a download is running$/);
    await until(type + ': the value in force again', async () => (await list.inputValue()) === held);
    assert.equal(await list.evaluate((el) => el === document.activeElement), true, type + ': the list keeps the focus');
    assert.deepEqual(ops.at(-1), { op: type, id: other });
  }
  await done(v, (e) => /status of 409/.test(e));
});

test('welcome: chips toggle back on failure; cleared "Don\'t show again" comes back; "All models" opens the catalog', async () => {
  const welcome = async (c) => c.route('**/_tavro/api/state', quiet(async (r) => {
    const res = await r.fetch();
    const doc = await res.json();
    doc.welcome = true;
    await r.fulfill({ response: res, json: doc });
  }));
  const v = await open(browser, s, 'local', { before: welcome });
  const { page } = v;
  const ops = await intercept(page, 'models', (b) => (b.op === 'style' ? { status: 400, json: { error: 'no such style' } } : {}));
  await page.locator('#welcome .chip').first().waitFor();
  assert.equal(await page.locator('#welcome h3').innerText(), 'Welcome to Tavro Studio');
  const chip = page.locator('#welcome .chip').first();
  const was = await chip.getAttribute('aria-pressed');
  await chip.click();
  await toastSays(page, /no such style/);
  assert.equal(await chip.getAttribute('aria-pressed'), was, 'toggled back');
  assert.equal(await page.locator('#welcome input[type=checkbox]').isChecked(), true);
  await page.locator('#welcome input[type=checkbox]').uncheck();
  await page.click('#welcome >> text=Done');
  assert.equal(await page.locator('#welcome').isHidden(), true);
  assert.deepEqual(ops.map((o) => o.op), ['style']);
  await page.reload();
  await page.locator('#welcome .chip').first().waitFor();
  await page.click('#welcome >> text=All models');
  await until('the welcome op', () => ops.some((o) => o.op === 'welcome'));
  await until('the catalog', () => new URL(page.url()).pathname === '/_tavro/settings/catalog');
  await done(v, (e) => /status of 400/.test(e));
});

test('welcome and news of a new version come one at a time: the welcome first, the news once it is closed', async () => {
  const both = async (c) => {
    await c.addInitScript(() => localStorage.removeItem('tavroNewSeen'));
    await c.route('**/_tavro/api/state', quiet(async (r) => {
      const res = await r.fetch();
      const doc = await res.json();
      doc.welcome = true;
      doc.update = { version: '1.0.47', notes: 'Faster scans.', changes: [] };
      await r.fulfill({ response: res, json: doc });
    }));
    // the welcome's models document is slow: the news must not slip in meanwhile
    await c.route('**/_tavro/api/models', quiet(async (r) => {
      if (r.request().method() === 'GET') await sleep(800);
      await r.fallback();
    }));
  };
  const v = await open(browser, s, 'local', { before: both });
  const { page } = v;
  await page.locator('#welcome .chip').first().waitFor();
  await sleep(3000); // a poll or two
  assert.equal(await page.locator('#whatsnew').isHidden(), true, 'the news waits for the welcome');
  await page.locator('#welcome input[type=checkbox]').uncheck();
  await page.click('#welcome >> text=Done');
  await page.locator('#whatsnew .win').waitFor();
  assert.equal(await page.locator('#welcome').isHidden(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#whatsnew').isHidden(), true);
  await done(v);
});

// Picks a language in the settings form; answers how long after the end of the save the page
// reloaded, by the browser's own clock (so a busy test runner does not move it).
// Answers once the new page has its first state document.
// On a page whose clock stands still (stillClock) the reload is looked for as the clock is moved
// on, so a loaded machine's slowness cannot move it; otherwise only the reload is waited for.
async function pickLanguage(page, value, { clocked = false } = {}) {
  await page.evaluate(() => { window.beforeReload = true; });
  let reloaded = false;
  const seen = (r) => { if (r.isNavigationRequest() && r.frame() === page.mainFrame()) reloaded = true; };
  page.on('request', seen);
  try {
    const post = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/_tavro/api/settings'));
    await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    await field(page, 'LANGUAGE').selectOption(value);
    await (await (await post).response()).finished();
    const reload = page.waitForRequest((r) => r.isNavigationRequest() && r.frame() === page.mainFrame());
    if (clocked) {
      // the toast comes in the same turn as the reload's timer
      await page.locator('#toast').waitFor();
      await page.clock.runFor(550);
      await sleep(200);
      assert.equal(reloaded, false, 'reloaded before 0.6 s');
      await page.clock.runFor(100);
    }
    await (await reload).response();
  } finally {
    page.off('request', seen);
  }
  // the old page redraws in the new language before the reload replaces it
  await until('the reloaded page', () => page.evaluate(() => !window.beforeReload && document.getElementById('tBusy').textContent !== '…').catch(() => false));
}

test('the language: changing it reloads the page after 0.6 s in the new language', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/app', before: stillClock });
  const { page } = v;
  for (const [value, h1] of [['ru', 'Настройки'], ['en', 'Settings']]) {
    await pickLanguage(page, value, { clocked: true });
    await until('the page in ' + value, async () => (await page.getAttribute('html', 'lang')) === value && (await page.locator('h1').innerText()) === h1, 8000);
  }
  await done(v);
});

test('remote callers: a chat administrator sees local-only fields disabled; a chat user gets the sign-in hint', async () => {
  const local = await open(browser, s, 'local', { path: '/_tavro/status' });
  await local.page.evaluate(async () => (await import('/_tavro/app/api.js')).api('action', { op: 'start' }));
  await until('the running studio', async () => (await s.state()).phase === 'running', 120000);
  await done(local);

  const admin = await open(browser, s, 'admin', { path: '/_tavro/settings/app' });
  const { page } = admin;
  await field(page, '_autostart').waitFor();
  assert.equal(await field(page, '_autostart').isDisabled(), true);
  for (const act of ['exit', 'open:logs']) {
    assert.equal(await page.locator(`[data-act="${act}"]`).isDisabled(), true, act);
    assert.equal(await page.locator(`[data-act="${act}"]`).getAttribute('title'), 'Only on the PC running the studio');
  }
  assert.equal(await page.locator('[data-act="repair"]').isDisabled(), false);
  await page.click('.subtabs a[data-tab="catalog"]');
  await field(page, 'MODELS_DIR').waitFor();
  assert.equal(await field(page, 'MODELS_DIR').isDisabled(), true);
  await field(page, 'EXTRA_MODELS_DIRS').waitFor();
  // the models folder opens on the studio's PC only: the button says so instead of failing
  const folder = page.locator('.catalog .card-head button', { hasText: 'Folder' });
  await folder.waitFor();
  assert.equal(await folder.isDisabled(), true);
  assert.equal(await folder.getAttribute('title'), 'Only on the PC running the studio');
  await done(admin);

  for (const caller of ['user', 'anonymous']) {
    const u = await open(browser, s, caller, { path: '/_tavro/settings/catalog' });
    await u.page.locator('text=Sign in to the chat as an administrator to change settings').waitFor();
    await sleep(300);
    assert.equal(await u.page.locator('.catalog').innerText(), '', 'the catalog block is empty');
    await done(u, (e) => /status of 40[13]/.test(e));
  }
});

test('with the studio running: "Save and restart" while running or in error; the language through the form reloads the chat once in it', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/settings/app' });
  const { page } = v;
  const chat = () => page.frames().find((f) => f.parentFrame() === page.mainFrame());
  await until('the chat', async () => chat() && (await chat().locator('#chat-pane').count()) > 0);
  let phase = null; // null: the launcher's own
  await page.route('**/_tavro/api/state', quiet(async (r) => {
    const res = await r.fetch();
    const doc = await res.json();
    if (phase) doc.phase = phase;
    await r.fulfill({ response: res, json: doc });
  }));
  await page.click('.subtabs a[data-tab="net"]');
  await field(page, 'TAVRO_ADMIN_TOKEN').fill('sk-typed');
  const label = () => page.locator('.savebar [data-save]').innerText();
  await until('the running label', async () => (await label()) === 'Save and restart');
  for (const [p, want] of [['error', 'Save and restart'], ['busy', 'Save'], ['stopped', 'Save'], ['running', 'Save and restart']]) {
    phase = p;
    await until(p + ': ' + want, async () => (await label()) === want);
  }
  phase = null;
  await page.click('.savebar >> text=Revert');

  // Russian and back to English through the form; the chat's loads in English after the change
  const langs = async () => (await chat().evaluate(() => sessionStorage.getItem('fakeLangs') || '')).split(' ').filter(Boolean);
  await page.click('.subtabs a[data-tab="app"]');
  await pickLanguage(page, 'ru');
  await until('the chat in Russian', async () => chat() && (await chat().evaluate(() => document.documentElement.lang).catch(() => '')) === 'ru-RU', 10000);
  const before = (await langs()).length;
  await pickLanguage(page, 'en');
  await until('the English page', async () => (await page.locator('h1').innerText()) === 'Settings', 8000);
  await until('the chat in English', async () => chat() && (await chat().evaluate(() => document.documentElement.lang).catch(() => '')) === 'en-US', 10000);
  await sleep(4000); // polls go on: no further reloads
  const since = (await langs()).slice(before);
  assert.deepEqual(since.filter((l) => l === 'en-US'), ['en-US'], 'one load in English: ' + since);
  assert.equal(since[since.length - 1], 'en-US');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavroLocale')), 'en-US');
  await done(v);
});

// A models folder whose disk is not connected: the status page and the catalog say so, in both
// languages and themes; the documents are the launcher's with the missing disk laid over them.
test('a models folder whose disk is not connected is said on the status page and the catalog', async () => {
  const dir = '/media/anna/Models/tavro';
  for (const [lang, colorScheme] of [['en', 'light'], ['ru', 'dark']]) {
    const overState = (c) => c.route('**/_tavro/api/state', quiet(async (r) => {
      const res = await r.fetch();
      const doc = await res.json();
      await r.fulfill({ response: res, json: Object.assign(doc, { lang, models_disk_absent: dir }) });
    }));
    const said = lang === 'en' ? /The disk of the models folder \/media\/anna\/Models\/tavro is not connected/
      : /Диск папки моделей \/media\/anna\/Models\/tavro не подключён/;
    const st = await open(browser, s, 'local', { path: '/_tavro/status', colorScheme, before: overState });
    await until('the status page', async () => (await st.page.locator('.hero').count()) > 0);
    await until('the missing disk on the status page', async () => said.test(await st.page.locator('.hero').innerText()));
    fs.mkdirSync(path.join(BUILD, 'e2e-shots'), { recursive: true });
    await st.page.screenshot({ path: path.join(BUILD, 'e2e-shots', `models-disk-status-${lang}-${colorScheme}.png`), fullPage: true });
    await done(st);
    const v = await open(browser, s, 'local', { path: '/_tavro/settings/catalog', colorScheme, before: overState });
    await overModels(v.page, (doc) => Object.assign(doc.disk, { dir, absent: true }));
    await v.page.reload();
    await until('the missing disk in the catalog', async () => said.test(await v.page.locator('.catalog').innerText()));
    await v.page.screenshot({ path: path.join(BUILD, 'e2e-shots', `models-disk-catalog-${lang}-${colorScheme}.png`), fullPage: true });
    await done(v);
  }
});
