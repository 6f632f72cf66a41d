'use strict';
// Every page by keyboard in chromium against the real launcher over the fakes: Tab reaches every
// control of the page with a visible focus, the windows take the focus and give it back, Escape
// closes them in their order; and pages that show nothing new keep their elements across polls.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { studio, launchBrowser, open, until, sleep, quiet } = require('./studio');

let s, browser, owui;

before(async () => {
  [s, browser] = await Promise.all([studio({ settings: { START_ON_LAUNCH: 'True' } }), launchBrowser()]);
  const env = fs.readFileSync(path.join(s.root, 'config', 'settings.env'), 'utf8');
  owui = 'http://127.0.0.1:' + /OPENWEBUI_PORT=(\d+)/.exec(env)[1];
  await until('the studio to run', async () => (await s.state()).phase === 'running', 120000);
  const now = Math.floor(Date.now() / 1000);
  const gen = (chat, msg) => ({ data: { chat_id: chat, message_id: msg } });
  const r = await fetch(owui + '/_fake/files', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify([
    { id: 'pic', filename: 'fox.png', created_at: now - 60, body: 'x', meta: { ...gen('c1', 'm1'), content_type: 'image/png' } },
    { id: 'stl', filename: 'vase.stl', created_at: now - 120, body: 'solid', meta: gen('c1', 'm2') },
    { id: 'scan', filename: 'chair.zip', created_at: now - 600, body: 'PK', meta: { content_type: 'application/zip' } },
  ]) });
  assert.equal(r.status, 200);
});

after(async () => {
  if (browser) await browser.close();
  if (s) await s.stop();
});

// the laid bytes are no real pictures
const noPictures = (e) => /\/content|Failed to load resource/.test(e);

async function done(v, allow = () => false) {
  assert.deepEqual(v.errors.filter((e) => !allow(e)), [], 'console or page errors');
  await v.close();
}

// Presses Tab until the focus comes round again; answers the controls that were never reached
// and the reached ones that showed no focus ring (on themselves, the knob after them or the
// segment around them).
async function sweep(page, scope) {
  // a control is known by its place in the page: a slot drawn again keeps its controls' places
  const place = (el) => {
    const steps = [];
    for (let x = el; x && x.id !== 'page' && x.id !== 'bar' && x.id !== 'gview' && x.parentElement; x = x.parentElement) {
      steps.push(x.tagName + ':' + [...x.parentElement.children].indexOf(x));
    }
    return steps.reverse().join('/') + '|' + (el.textContent || el.title || el.name || '').trim().slice(0, 40);
  };
  const key = () => page.evaluate((placeSrc) => {
    const placeOf = new Function('return ' + placeSrc)();
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const ring = (x) => {
      if (!x) return false;
      const st = getComputedStyle(x);
      return st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0;
    };
    return { id: placeOf(el), ring: ring(el) || ring(el.nextElementSibling) || ring(el.parentElement), name: el.outerHTML.slice(0, 80) };
  }, place.toString());
  const want = await page.evaluate(([sel, placeSrc]) => {
    const placeOf = new Function('return ' + placeSrc)();
    const all = [...document.querySelectorAll(sel.map((x) => x + ' :is(a[href], button, input, select, textarea, summary, [tabindex="0"])').join(','))];
    return all.filter((el) => !el.disabled && el.type !== 'hidden' && el.checkVisibility({ visibilityProperty: true }) &&
      !(el.type === 'file' && el.hidden)).map((el) => ({ id: placeOf(el), name: el.outerHTML.slice(0, 80) }));
  }, [scope, place.toString()]);
  const seen = new Map();
  for (let i = 0; i < want.length * 2 + 30; i++) {
    await page.keyboard.press('Tab');
    const k = await key();
    if (k) seen.set(k.id, k);
  }
  return {
    count: want.length,
    missed: want.filter((w) => !seen.has(w.id)).map((w) => w.name),
    noRing: [...seen.values()].filter((k) => !k.ring).map((k) => k.name),
  };
}

const PAGES = [
  ['/_tavro/status', '.hero .acts button', 'local'],
  ['/_tavro/status/gpu', '.kv', 'local'],
  ['/_tavro/settings/chat', '[data-key]', 'local'],
  ['/_tavro/settings/gen', '[data-choice="styles"] .chip', 'local'],
  ['/_tavro/settings/catalog', '.mrows, .mrow, [data-choice]', 'local'],
  ['/_tavro/settings/print', '.pr-card .btn', 'local'],
  ['/_tavro/settings/net', '[data-key="BIND_HOST"]', 'local'],
  ['/_tavro/settings/app', '[data-key="LANGUAGE"]', 'local'],
  ['/_tavro/gallery', '.tile', 'admin'],
  ['/_tavro/scan', '.job', 'admin'],
];

test('Tab reaches every control of every page, each with a visible focus', async () => {
  for (const [at, ready, caller] of PAGES) {
    const v = await open(browser, s, caller, { path: at, before: (c) => c.addInitScript(() => localStorage.setItem('tavroNewSeen', '9.9.9')) });
    const { page } = v;
    await page.locator(ready).first().waitFor();
    await sleep(300);
    const r = await sweep(page, ['#bar', '#page']);
    assert.ok(r.count > 5, at + ': controls found ' + r.count);
    assert.deepEqual(r.missed, [], at + ': controls Tab never reached');
    assert.deepEqual(r.noRing, [], at + ': focus without a ring');
    await done(v, noPictures);
  }
});

test('keyboard roads: a tile opens the viewer with Enter and gets the focus back; a question and the news close with Escape in order', async () => {
  const v = await open(browser, s, 'admin', { path: '/_tavro/gallery' });
  const { page } = v;
  await page.locator('.tile[data-key="pic"]').focus();
  await page.keyboard.press('Enter');
  await page.locator('#gview .gv').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.title), 'Close', 'the viewer takes the focus');
  const inViewer = await sweep(page, ['#gview']);
  assert.deepEqual(inViewer.missed, [], 'every control of the viewer by Tab');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#gview').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'pic', 'the focus is back on its tile');
  // Space on a tile while something is selected toggles it
  await page.locator('.tile[data-key="pic"] .tile-sel').focus();
  await page.keyboard.press('Enter');
  await page.locator('.tile[data-key="m2|vase"]').focus();
  await page.keyboard.press(' ');
  assert.equal(await page.locator('.tile.on').count(), 2);
  // a question over the viewer: Escape cancels the question first, the viewer next
  await page.locator('.selbar').getByRole('button', { name: 'Clear selection' }).press('Enter');
  await page.locator('.tile[data-key="pic"]').press('Enter');
  await page.locator('#gview').getByRole('button', { name: 'Delete' }).press('Enter');
  await page.locator('#modal').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete', 'the question takes the focus');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').isHidden(), true);
  assert.equal(await page.locator('#gview').isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete', 'the focus is back on the button that asked');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#gview').isHidden(), true);
  await done(v, noPictures);

  // the news window takes the focus; a question asked over it closes first, then the news
  const n = await open(browser, s, 'local', {
    path: '/_tavro/status',
    before: async (c) => {
      await c.addInitScript(() => localStorage.removeItem('tavroNewSeen'));
      await c.route('**/_tavro/api/state', quiet(async (route) => {
        const r = await route.fetch();
        const doc = await r.json();
        doc.update = { version: '1.0.47', notes: 'Faster scans.', changes: [] };
        await route.fulfill({ response: r, json: doc });
      }));
    },
  });
  const p = n.page;
  await p.locator('#whatsnew .win').waitFor();
  assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Later');
  await p.locator('#bUpdate').press('Enter');
  await p.locator('#modal').waitFor();
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('#modal').isHidden(), true);
  assert.equal(await p.locator('#whatsnew').isVisible(), true, 'the news stays while the question goes');
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('#whatsnew').isHidden(), true);
  await done(n);
});

// The panel's documents answered again as they came first: the figures stand still (free disk
// space, the report's time, the machine's load move on a shared machine).
async function frozen(c) {
  await c.addInitScript(() => localStorage.setItem('tavroNewSeen', '9.9.9'));
  const first = new Map();
  await c.route('**/_tavro/api/*', quiet(async (route) => {
    const u = new URL(route.request().url());
    if (route.request().method() !== 'GET' || u.pathname.endsWith('.svg')) return route.fallback();
    if (!first.has(u.pathname)) {
      const r = await route.fetch();
      first.set(u.pathname, { status: r.status(), body: await r.text() });
    }
    const a = first.get(u.pathname);
    await route.fulfill({ status: a.status, contentType: 'application/json', body: a.body });
  }));
}

// Pages with the same documents keep every element across polls (hover, focus and an open list
// survive): the models document is polled every 2 s, the state every 1.5 or 2.5 s.
test('pages that show nothing new change no element across polls', async () => {
  for (const [at, ready, caller] of PAGES) {
    const v = await open(browser, s, caller, { path: at, before: frozen });
    const { page } = v;
    await page.locator(ready).first().waitFor();
    await sleep(2500);
    const changes = await page.evaluate(() => new Promise((resolve) => {
      const seen = [];
      const o = new MutationObserver((list) => list.forEach((m) => {
        const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
        // the busy indicator and the pills follow the studio; the toast fades
        if (el && el.closest('#bar, #toast')) return;
        seen.push(m.type + ' ' + (el ? el.outerHTML.slice(0, 80) : ''));
      }));
      o.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      setTimeout(() => { o.disconnect(); resolve(seen); }, 5000);
    }));
    assert.deepEqual(changes, [], at + ': elements changed by a poll');
    await done(v, noPictures);
  }
});
