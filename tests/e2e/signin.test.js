'use strict';
// The chat's own sign-in through the panel, in chromium against the real Open WebUI with sign-in on
// (the panel probe starts it as the launcher does): after a new password the chat's page signs out
// with only its cookie, reloads and signs in with the new password, and ends signed in, although the
// chat server (with the studio's Redis) ends the old sign-in the moment the password changes.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { until, startProgram, stopProgram } = require('./studio');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.BUILD_DIR || path.join(ROOT, 'build');
const REAL = path.join(ROOT, '.venv-webui');
const START_MS = (300 + 60) * 1000; // the launcher's time for the chat server's start, and the probe's own
const EMAIL = 'owner@example.com';

let ollama, panel, browser, work, panelURL;

const skip = !fs.existsSync(path.join(REAL, 'bin', 'open-webui')) && 'no Open WebUI in .venv-webui';

before(async () => {
  if (skip) return;
  ollama = await startProgram('fake Ollama', path.join(ROOT, '.venv', 'bin', 'python'), ['-c',
    'import sys; sys.path.insert(0, sys.argv[1]); from fakes.fake_ollama import FakeOllama\n' +
    'o = FakeOllama(installed=["qwen3:8b"]).start(); print(o.url.rsplit(":", 1)[1], flush=True); sys.stdin.read(); o.stop()',
    path.join(ROOT, 'tests')]);
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-signin-'));
  fs.mkdirSync(path.join(work, 'runtime'));
  fs.symlinkSync(REAL, path.join(work, 'runtime', 'venv-openwebui'));
  const net = require('node:net');
  const chatPort = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
  process.env.PANEL_PROBE_SIGNIN = '1';
  panel = await startProgram('panel and chat', path.join(BUILD, 'launcher', 'panel_probe'), [work, '0', String(chatPort), ollama.line], START_MS);
  const m = /^listening (\d+)$/.exec(panel.line);
  assert.ok(m, `panel_probe said ${panel.line}`);
  panelURL = `http://127.0.0.1:${m[1]}`;
  // the chat's first account, its administrator (the chat's own port opens only for the panel)
  const r = await fetch(`${panelURL}/api/v1/auths/signup`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Owner', email: EMAIL, password: 'first-Passw0rd!' }),
  });
  assert.equal(r.status, 200, await r.text());
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    chromiumSandbox: process.getuid() !== 0,
  });
});

after(async () => {
  if (browser) await browser.close();
  await stopProgram(panel && panel.child, 30000);
  await stopProgram(ollama && ollama.child);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// The chat in the panel's frame, once its page shows the sign-in form.
async function signInPage(page) {
  return until('the chat\'s sign-in form', async () => {
    const f = page.frames().find((x) => x.parentFrame() === page.mainFrame() && x.url().startsWith(panelURL));
    return f && (await f.locator('input[type="password"]').count()) > 0 && f;
  }, START_MS);
}

async function signIn(page, password) {
  const chat = await signInPage(page);
  await chat.locator('input[type="email"]').fill(EMAIL);
  await chat.locator('input[type="password"]').fill(password);
  await chat.locator('input[type="password"]').press('Enter');
  return until('signed in', async () => {
    const f = page.frames().find((x) => x.parentFrame() === page.mainFrame() && x.url().startsWith(panelURL));
    if (!f) return false;
    const token = await f.evaluate(() => localStorage.getItem('token'));
    return token && !/\/(auth|error)/.test(new URL(f.url()).pathname) && { frame: f, token };
  }, 60000);
}

test('a new password, the page\'s cookie-only sign-out, a reload and a sign-in end signed in', { skip }, async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(panelURL + '/');
  const first = await signIn(page, 'first-Passw0rd!');
  // Settings -> Account, as the chat's page sends them
  const steps = await first.frame.evaluate(async () => {
    const token = localStorage.getItem('token');
    const changed = await fetch('/api/v1/auths/update/password', {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ password: 'first-Passw0rd!', new_password: 'second-Passw0rd!' }),
    });
    localStorage.removeItem('token');
    const out = await fetch('/api/v1/auths/signout', { method: 'POST', credentials: 'include' });
    const config = await fetch('/api/config', { credentials: 'include' });
    return [changed.status, out.status, config.status];
  });
  assert.deepEqual(steps, [200, 200, 200]);
  await first.frame.evaluate(() => location.reload());
  await new Promise((r) => setTimeout(r, 1100));  // tokens say their issue time in whole seconds
  const second = await signIn(page, 'second-Passw0rd!');
  assert.notEqual(second.token, first.token);
  const me = await second.frame.evaluate(async (t) => (await fetch('/api/v1/auths/', { headers: { Authorization: `Bearer ${t}` } })).status, second.token);
  assert.equal(me, 200);
  await context.close();
});
