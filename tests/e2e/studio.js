'use strict';
// The real launcher over the fakes, and Debian's chromium to look at its panel.
//
// studio(): an installation folder with the shipped files, the fake services laid where the real
// ones live (tests/fakes/lay_fakes.py), catalogs without model files (a start downloads nothing),
// an RTX 4090 as the fake nvidia-smi tells it, and ports claimed from the test kit. The launcher
// "opens its window" through the fake xdg-open, which records the local sign-in address.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.BUILD_DIR || path.join(ROOT, 'build');
const PY = path.join(ROOT, '.venv', 'bin', 'python');
const WAIT_MS = 30000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    // a frame that navigates meanwhile answers nothing this round
    const v = await Promise.resolve().then(fn).catch(() => false);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// Ports from the test kit: a helper holds the claim until this process ends.
async function claimPorts(n) {
  const holder = spawn(PY, [path.join(ROOT, 'tests', 'fakes', 'ports.py'), String(n)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    holder.once('error', reject);
    readline.createInterface({ input: holder.stdout }).once('line', resolve);
  });
  const base = Number(line);
  assert.ok(base > 0, 'no free ports');
  return { base, holder };
}

function copyTree(from, to, skip = () => false) {
  for (const e of fs.readdirSync(from, { withFileTypes: true })) {
    const a = path.join(from, e.name);
    const b = path.join(to, e.name);
    if (skip(a)) continue;
    if (e.isDirectory()) {
      fs.mkdirSync(b, { recursive: true });
      copyTree(a, b, skip);
    } else fs.copyFileSync(a, b);
  }
}

function layRoot(root, settings) {
  for (const d of ['config', 'comfyui']) {
    fs.mkdirSync(path.join(root, d), { recursive: true });
    copyTree(path.join(ROOT, d), path.join(root, d));
  }
  const owui = path.join(ROOT, 'openwebui');
  for (const d of ['tools', 'functions', 'knowledge']) {
    fs.mkdirSync(path.join(root, 'openwebui', d), { recursive: true });
    copyTree(path.join(owui, d), path.join(root, 'openwebui', d));
  }
  fs.copyFileSync(path.join(owui, 'system_prompt.md'), path.join(root, 'openwebui', 'system_prompt.md'));
  fs.copyFileSync(path.join(ROOT, 'VERSION'), path.join(root, 'VERSION'));
  // no model files in the catalogs, so a start fetches nothing; the chat's embedding model is there
  const cat = JSON.parse(fs.readFileSync(path.join(root, 'config', 'catalog.json'), 'utf8'));
  fs.writeFileSync(path.join(root, 'config', 'catalog.json'), JSON.stringify({ llm: cat.llm, tags: cat.tags }, null, 2));
  fs.writeFileSync(path.join(root, 'config', 'models.json'), '{"comfyui": [], "ollama": []}');
  fs.writeFileSync(path.join(root, 'config', 'catalog_3d.json'), '{"image": [], "threed": []}');
  const emb = path.join(root, 'data', 'models', 'embedding', 'paraphrase-multilingual-MiniLM-L12-v2');
  fs.mkdirSync(emb, { recursive: true });
  fs.writeFileSync(path.join(emb, 'model.safetensors'), 'stub');
  fs.writeFileSync(path.join(root, 'config', 'settings.env'),
    Object.entries(settings).map(([k, v]) => `${k}=${v}\n`).join(''));
  const laid = require('node:child_process').spawnSync(PY, [path.join(ROOT, 'tests', 'fakes', 'lay_fakes.py'), root], { encoding: 'utf8' });
  assert.equal(laid.status, 0, laid.stderr);
}

// A display that answers and closes every connection, as a desktop the launcher finds but opens no
// window of its own on (the shipped files hold no desktop module): its window is the fake xdg-open.
async function answeringDisplay(file) {
  const server = net.createServer((c) => c.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(file, resolve);
  });
  return server;
}

// A launcher over the fakes. opts.settings adds settings; the studio starts stopped unless
// START_ON_LAUNCH is given. opts.env adds to the launcher's environment (the fakes' TAVRO_FAKE_*).
async function studio(opts = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-panel-'));
  const root = path.join(work, 'root');
  const { base, holder } = await claimPorts(8);
  const port = base + 6;
  layRoot(root, {
    OLLAMA_PORT: base, COMFYUI_PORT: base + 2, OPENWEBUI_PORT: base + 4, PANEL_PORT: port,
    LOCAL_MODEL: 'qwen3:8b', START_ON_LAUNCH: 'False', WELCOME: 'done', LANGUAGE: 'en', ...(opts.settings || {}),
  });
  const opened = path.join(work, 'opened');
  const display = await answeringDisplay(path.join(work, 'display'));
  const env = {
    ...process.env,
    TAVRO_ROOT: root,
    PATH: path.join(ROOT, 'tests', 'fakes', 'bin') + ':' + process.env.PATH,
    FAKE_GPU_DIR: path.join(ROOT, 'launcher', 'tests', 'fixtures', 'gpu', 'rtx4090'),
    FAKE_OPEN_LOG: opened,
    TAVRO_FAKE_UV_LAY: path.join(ROOT, 'tests', 'fakes', 'lay_fakes.py'),
    TAVRO_FAKE_UV_PY: PY,
    WAYLAND_DISPLAY: path.join(work, 'display'),
    DISPLAY: '',
    // ample free disk space, whatever the test machine has (tests/fakes/free_space.cpp)
    LD_PRELOAD: path.join(BUILD, 'launcher', 'libfake_free_space.so'),
    FAKE_FREE_GB: '500',
    ...(opts.env || {}),
  };
  const log = fs.openSync(path.join(work, 'launcher.out'), 'w');
  const child = spawn(path.join(BUILD, 'launcher', 'Tavro-Studio'), [], { env, cwd: root, stdio: ['ignore', log, log] });
  const url = `http://127.0.0.1:${port}`;
  const s = {
    root, work, url, child, holder,
    data: (...p) => path.join(root, 'data', ...p),
    // the local sign-in address, as the window opens it
    signIn: await until('the window to open', () => {
      try {
        return fs.readFileSync(opened, 'utf8').split('\n').find((l) => l.includes('/_tavro/local?k='));
      } catch {
        return '';
      }
    }),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
        await done;
        clearTimeout(timer);
      }
      holder.stdin.end();
      display.close();
      fs.rmSync(work, { recursive: true, force: true });
    },
    log: () => fs.readFileSync(path.join(work, 'launcher.out'), 'utf8'),
    // the launcher's own state document, as the local user sees it
    async state() {
      const r = await fetch(url + '/_tavro/api/state');
      return r.json();
    },
    // writes data/<name> through a temporary file, as the chat tools do
    write(name, value) {
      const p = path.join(root, 'data', name);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p + '.tmp', JSON.stringify(value));
      fs.renameSync(p + '.tmp', p);
    },
  };
  await until('the panel', async () => {
    try {
      return (await fetch(url + '/_tavro/api/state')).ok;
    } catch {
      return false;
    }
  });
  return s;
}

// Starts a program of a test and waits, ms at most, for its first line: {child, line}.
function startProgram(label, cmd, args, ms = WAIT_MS) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${label} did not start in ${ms} ms`)), ms);
    child.once('error', (e) => { clearTimeout(timer); reject(e); });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${label} ended (${code}) before serving`)); });
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve({ child, line: line.trim() });
    });
  });
}

// The panel alone before the real Open WebUI of .venv-webui, started as the launcher starts it (the
// panel probe with a fake Ollama): {panelURL, chatPort, stop()}; null when there is no Open WebUI.
async function panelWithRealChat(prefix, ms = (300 + 60) * 1000) {
  const real = path.join(ROOT, '.venv-webui');
  if (!fs.existsSync(path.join(real, 'bin', 'open-webui'))) return null;
  const ollama = await startProgram('fake Ollama', PY, ['-c',
    'import sys; sys.path.insert(0, sys.argv[1]); from fakes.fake_ollama import FakeOllama\n' +
    'o = FakeOllama(installed=["qwen3:8b"]).start(); print(o.url.rsplit(":", 1)[1], flush=True); sys.stdin.read(); o.stop()',
    path.join(ROOT, 'tests')]);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(work, 'runtime'));
  fs.symlinkSync(real, path.join(work, 'runtime', 'venv-openwebui'));
  const chatPort = await new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
  const panel = await startProgram('panel and chat', path.join(BUILD, 'launcher', 'panel_probe'), [work, '0', String(chatPort), ollama.line], ms);
  const m = /^listening (\d+)$/.exec(panel.line);
  assert.ok(m, `panel_probe said ${panel.line}`);
  return {
    panelURL: `http://127.0.0.1:${m[1]}`,
    chatPort,
    async stop() {
      await stopProgram(panel.child, 30000);
      await stopProgram(ollama.child);
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

// Ends a program a test started, by its pid, and waits for it (killed after graceMs).
function stopProgram(child, graceMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, graceMs);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.stdin.end();
    child.kill('SIGTERM');
  });
}

// The PC's name on the local network as a phone would type it, which the panel takes as its own.
// The browser resolves it to 127.0.0.1, so the tests stay on loopback; to the browser it is a
// plain http address of another machine, no secure origin (no navigator.clipboard there).
const LAN = os.hostname().toLowerCase() + '.local';

function loopback(url) {
  const u = new URL(url);
  if (['blob:', 'data:', 'about:'].includes(u.protocol)) return true;
  return ['http:', 'https:', 'ws:', 'wss:'].includes(u.protocol) && ['127.0.0.1', 'localhost', '[::1]', LAN].includes(u.hostname);
}

const launchBrowser = () => chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  chromiumSandbox: process.getuid() !== 0,
  args: [`--host-resolver-rules=MAP ${LAN} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1`],
});

// A browser context as one kind of caller: "local" (the sign-in address), "admin" and "user"
// (the chat's tokens of its administrator and of the user Alice), or "anonymous" (no token).
// Every console error and page error is kept in v.errors; a request leaving loopback is refused.
// The chat has chatLocale already, as the launcher's window leaves it; null keeps a first visit,
// whose first state document reloads the chat into the studio's language. lan: the page is
// opened by the PC's network name (LAN) instead of 127.0.0.1, as from another computer.
async function open(browser, s, caller, { path: at = '/', viewport, colorScheme = 'light', before, chatLocale = 'en-US', lan = false } = {}) {
  const base = lan ? s.url.replace('127.0.0.1', LAN) : s.url;
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 800 }, colorScheme });
  context.setDefaultTimeout(WAIT_MS);
  const v = { context, errors: [], refused: [] };
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (loopback(url)) return route.continue();
    v.refused.push(url);
    return route.abort('blockedbyclient');
  });
  const token = { admin: 'fake-admin-token', user: 'fake-user-token', anonymous: '' }[caller];
  // a browser signed in to the chat has its token cookie too (the pictures' addresses need it),
  // not only once the chat's page has loaded in the frame
  if (token) await context.addCookies([{ name: 'token', value: token, url: base }]);
  if (token !== undefined) {
    await context.addInitScript((tok) => {
      try {
        localStorage.setItem('token', tok);
      } catch { /* opaque frames */ }
    }, token);
  }
  if (chatLocale) {
    // else that reload could come after the test's first look into the frame
    await context.addInitScript((loc) => {
      try {
        if (localStorage.getItem('tavroLocale') === null) {
          localStorage.setItem('locale', loc);
          localStorage.setItem('tavroLocale', loc);
        }
      } catch { /* opaque frames */ }
    }, chatLocale);
  }
  if (before) await before(context);
  const page = await context.newPage();
  v.page = page;
  page.on('pageerror', (e) => v.errors.push('page error: ' + e));
  page.on('console', (m) => { if (m.type() === 'error') v.errors.push('console: ' + m.text() + ' at ' + m.location().url); });
  if (caller === 'local' && s.localKey) {
    // a sign-in code is good once: later local callers hold the key its page stored
    await context.addInitScript((k) => {
      try {
        localStorage.setItem('tavroLocal', k);
      } catch { /* opaque frames */ }
    }, s.localKey);
    await page.goto(s.url + at);
  } else if (caller === 'local') {
    const u = new URL(s.signIn);
    u.searchParams.set('to', at);
    await page.goto(u.href);
    await page.waitForURL((url) => !url.pathname.startsWith('/_tavro/local'));
    s.localKey = await page.evaluate(() => localStorage.getItem('tavroLocal'));
    assert.ok(s.localKey, 'the sign-in page stored the local key');
  } else await page.goto(base + at);
  await page.waitForFunction(() => document.getElementById('tBusy').textContent !== '…');
  v.chat = () => page.frame({ name: '' }) && page.frames().find((f) => f.parentFrame() === page.mainFrame());
  v.close = async () => {
    await context.close();
    assert.deepEqual(v.refused, [], 'requests that would have left loopback');
  };
  return v;
}

// A "before" for open(): the context's clock stands still, so the page's timers fire only as
// the test moves it on (page.clock.runFor), however slowly a loaded machine runs.
// The launcher's own language: the texts it writes into the documents it serves (printer
// summaries, the card's health) follow it. Needs a local sign-in made before.
async function setStudioLanguage(s, lang) {
  const r = await fetch(s.url + '/_tavro/api/settings', { method: 'POST', headers: { 'X-Tavro-Local': s.localKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ values: { LANGUAGE: lang } }) });
  assert.equal(r.status, 200, await r.text());
}

async function stillClock(context) {
  await context.clock.install();
  await context.clock.pauseAt(Date.now() + 60000);
}

// A route handler may still run while its page closes: that is no failure.
const quiet = (fn) => async (route) => {
  try {
    await fn(route);
  } catch (e) {
    if (!/disposed|closed|Target page/.test(String(e))) throw e;
  }
};

// What a screenshot shows is checked, so that a broken page fails its test: no console or page
// error (the stopped chat's 502 aside, and what allow lets pass), and the view's own element drawn
// inside the window with text in it.
async function assertShown(v, selector, allow = () => false) {
  assert.deepEqual(v.errors.filter((e) => !/status of 502 \(Bad Gateway\)/.test(e) && !allow(e)), [], 'console or page errors');
  const el = v.page.locator(selector).first();
  const view = v.page.viewportSize();
  // a view may be drawn anew (a poll, a re-render): its element is looked for until it stands
  let box = null;
  try {
    await until(selector + ' drawn', async () => {
      box = (await el.isVisible()) ? await el.boundingBox() : null;
      return box && box.width > 0 && box.height > 0 && box.x < view.width && box.y < view.height;
    });
  } catch {
    assert.ok(await el.isVisible(), selector + ' is not shown');
    assert.fail(selector + ' is drawn outside the window: ' + JSON.stringify(box));
  }
  assert.notEqual((await el.innerText()).trim(), '', selector + ' is empty');
}

module.exports = { studio, panelWithRealChat, startProgram, stopProgram, launchBrowser, open, until, sleep, loopback, quiet, stillClock, setStudioLanguage, assertShown, LAN, ROOT, BUILD };
