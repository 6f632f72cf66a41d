// How the control panel loads and lives, in Debian's headless chromium against the real launcher
// over the fakes (the e2e harness lays both), all traffic on loopback:
//   - bytes of files loaded before the first paint (target under 300 KB);
//   - first contentful paint (under 500 ms) and the first state drawn (under 800 ms), median of 10
//     cold loads of the status page, each in a fresh browser context;
//   - N minutes on the status page (default 10): heap growth under 5 MB, node count flat;
//   - a gallery of 20,000 chat files: its first 120 tiles within 1.5 s.
// usage: node bench/panel_load.mjs [--minutes N] [--loads N]
// It needs the launcher built (BUILD_DIR, default build/) and prints one line per figure.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { studio, launchBrowser, open, until, sleep, loopback } = require('../tests/e2e/studio.js');

function flag(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0) return fallback;
  const v = Number(process.argv[i + 1]);
  if (!(v > 0)) throw new Error(`--${name} wants a positive number`);
  return v;
}
const MINUTES = flag('minutes', 10);
const LOADS = flag('loads', 10);
const GALLERY_LOADS = 5;
const GALLERY_FILES = 20000;
const TILES = 120;

const median = (xs) => {
  const a = [...xs].sort((x, y) => x - y);
  const m = a.length >> 1;
  return a.length % 2 ? a[m] : (a[m - 1] + a[m]) / 2;
};
const ms = (x) => `${Math.round(x)} ms`;
const kb = (x) => `${(x / 1024).toFixed(1)} KB`;
const mb = (x) => `${(x / 1048576).toFixed(2)} MB`;
const results = [];
function report(what, value, shown, target, ok) {
  results.push({ what, value, target, ok });
  console.log(`${ok ? 'ok  ' : 'OVER'} ${what}: ${shown} (target ${target})`);
}

// Runs in the page before its own scripts: notes when the state first reaches the top bar and the
// frame that draws it, and when a number of gallery tiles first stand in the page.
function watcher(tiles) {
  const t = (window.__bench = { state: 0, tiles: 0 });
  const stateDrawn = () => {
    const b = document.getElementById('tBusy');
    if (!t.state && b && b.textContent !== '…') t.state = performance.now();
    if (tiles && !t.tiles && document.querySelectorAll('.tile').length >= tiles) t.tiles = performance.now();
    if (!t.state || (tiles && !t.tiles)) requestAnimationFrame(stateDrawn);
  };
  requestAnimationFrame(stateDrawn);
}

// A fresh context for each load: nothing cached, the sign-in cookie (or the chat's token) only.
// Requests leaving loopback are counted here rather than routed, so routing costs no time.
async function coldLoad(browser, s, at, { token, tiles = 0 } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const away = [];
  context.on('request', (r) => { if (!loopback(r.url())) away.push(r.url()); });
  if (token) await context.addInitScript((tok) => localStorage.setItem('token', tok), token);
  else await context.addCookies(s.localCookies);
  await context.addInitScript(watcher, tiles);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(s.url + at);
  await page.waitForFunction((n) => window.__bench.state && (!n || window.__bench.tiles), tiles, { timeout: 30000 });
  const got = await page.evaluate(async () => {
    const fcp = await new Promise((resolve) => {
      const seen = performance.getEntriesByName('first-contentful-paint')[0];
      if (seen) return resolve(seen.startTime);
      new PerformanceObserver((l) => resolve(l.getEntries()[0].startTime)).observe({ type: 'paint', buffered: true });
    });
    // files whose last byte came before the first paint, the page itself included
    const files = [performance.getEntriesByType('navigation')[0], ...performance.getEntriesByType('resource')]
      .filter((e) => e.responseEnd <= fcp)
      .map((e) => ({ name: e.name, bytes: e.transferSize || e.encodedBodySize }));
    // what the state (or the gallery's listing) waited on
    const all = performance.getEntriesByType('resource');
    const drawn = [performance.getEntriesByType('navigation')[0], ...all].filter((e) => e.responseEnd <= window.__bench.state);
    const listing = all.filter((e) => e.name.includes('/api/v1/files/search'));
    return {
      fcp, files, ...window.__bench,
      drawnBytes: drawn.reduce((n, e) => n + (e.transferSize || e.encodedBodySize), 0),
      listing: listing.length ? { pages: listing.length, distinct: new Set(listing.map((e) => e.name)).size, from: Math.min(...listing.map((e) => e.startTime)), to: Math.max(...listing.map((e) => e.responseEnd)) } : null,
    };
  });
  await context.close();
  if (away.length) throw new Error('requests that would have left loopback: ' + away.join(', '));
  if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  return got;
}

async function loads(browser, s) {
  const runs = [];
  for (let i = 0; i < LOADS; i++) runs.push(await coldLoad(browser, s, '/_tavro/status'));
  const bytes = median(runs.map((r) => r.files.reduce((n, f) => n + f.bytes, 0)));
  const fcp = median(runs.map((r) => r.fcp));
  const state = median(runs.map((r) => r.state));
  report('bytes before first paint', bytes, `${kb(bytes)} in ${median(runs.map((r) => r.files.length))} files (median)`, 'under 300 KB', bytes < 300 * 1024);
  const drawnBytes = median(runs.map((r) => r.drawnBytes));
  console.log(`     (bytes until the first state drawn: ${kb(drawnBytes)})`);
  report(`first contentful paint, median of ${LOADS}`, fcp, ms(fcp), 'under 500 ms', fcp < 500);
  report(`first state drawn, median of ${LOADS}`, state, ms(state), 'under 800 ms', state < 800);
}

// The status page left open: the heap after a collection and the DOM's nodes, sampled as it goes.
async function stay(browser, s) {
  const v = await open(browser, s, 'local', { path: '/_tavro/status' });
  const cdp = await v.context.newCDPSession(v.page);
  const sample = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    const nodes = await v.page.evaluate(() => document.getElementsByTagName('*').length);
    const counters = await cdp.send('Memory.getDOMCounters');
    return { heap, nodes, listeners: counters.jsEventListeners };
  };
  await sleep(5000); // past the first polls and the chat frame's load
  const first = await sample();
  const samples = [first];
  const step = Math.min(60000, (MINUTES * 60000) / 4);
  const end = Date.now() + MINUTES * 60000;
  while (Date.now() < end) {
    await sleep(Math.min(step, end - Date.now()));
    samples.push(await sample());
  }
  const last = samples[samples.length - 1];
  const growth = last.heap - first.heap;
  const nodes = samples.map((x) => x.nodes);
  report(`heap growth over ${MINUTES} min on the status page`, growth, `${mb(growth)} (${mb(first.heap)} → ${mb(last.heap)})`, 'under 5 MB', growth < 5 * 1048576);
  report('element count on the status page', last.nodes - first.nodes,
    `${nodes.join(' → ')} elements; listeners ${first.listeners} → ${last.listeners}`, 'flat', Math.max(...nodes) === Math.min(...nodes));
  if (v.errors.length) throw new Error('page errors: ' + v.errors.join('; '));
  await v.close();
}

// 20,000 files of the chat's administrator: pictures spread over a year, every fifth from an answer.
async function layGallery(owui) {
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const now = Math.floor(Date.now() / 1000);
  const files = [];
  for (let i = 0; i < GALLERY_FILES; i++) {
    const meta = { content_type: 'image/png', file_hash: 'h' + i };
    if (i % 5 === 0) meta.data = { chat_id: 'c' + (i % 97), message_id: 'm' + i };
    files.push({ id: 'f' + i, filename: `picture_${i}.png`, created_at: now - i * 1500, b64: png, meta });
  }
  const r = await fetch(owui + '/_fake/files', { method: 'POST', body: JSON.stringify(files), headers: { 'Content-Type': 'application/json' } });
  if (!r.ok) throw new Error('the fake chat server refused the files: ' + r.status);
}

async function gallery(browser, s) {
  const env = fs.readFileSync(path.join(s.root, 'config', 'settings.env'), 'utf8');
  await layGallery('http://127.0.0.1:' + /OPENWEBUI_PORT=(\d+)/.exec(env)[1]);
  const runs = [];
  const listing = [];
  for (let i = 0; i < GALLERY_LOADS; i++) {
    const r = await coldLoad(browser, s, '/_tavro/gallery', { token: 'fake-admin-token', tiles: TILES });
    runs.push(r.tiles);
    if (r.listing) listing.push(r.listing);
  }
  const t = median(runs);
  report(`first ${TILES} tiles of a ${GALLERY_FILES}-file gallery, median of ${GALLERY_LOADS}`, t,
    `${ms(t)} (${runs.map(Math.round).join(', ')})`, 'within 1.5 s', t <= 1500);
  // the listing's pages come from the fake chat server, whose search is not the real one's
  if (listing.length) {
    const l = listing[listing.length >> 1];
    console.log(`     (the middle run's listing: ${l.pages} requests for ${l.distinct} pages, from ${ms(l.from)} to ${ms(l.to)})`);
  }
}

const s = await studio({ settings: { START_ON_LAUNCH: 'True' } });
let browser;
let failed = false;
try {
  browser = await launchBrowser();
  await until('the studio to run', async () => (await s.state()).phase === 'running', 120000);
  // one sign-in, whose cookie every later local load carries (the code is good once)
  await (await open(browser, s, 'local', { path: '/_tavro/status' })).close();
  await loads(browser, s);
  await gallery(browser, s);
  await stay(browser, s);
  failed = results.some((r) => !r.ok);
} catch (e) {
  console.error(e);
  failed = true;
} finally {
  if (browser) await browser.close();
  await s.stop();
}
process.exitCode = failed ? 1 : 0;
