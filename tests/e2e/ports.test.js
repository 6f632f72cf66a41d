'use strict';
// What the browser sends to another port of this machine, in chromium against the real Open WebUI
// started as the launcher starts it (the panel probe with an Ollama port). Cookies keep to a host,
// not a port, so a picture, a style, a fetch or a frame a studio page asks of another port would
// carry the chat's sign-in cookie: the shell, its pages and the chat's own pages load only from the
// panel, data:, blob: and https:, and the chat still works in its frame. A page on another port
// cannot frame the panel (its buttons would become clicks somebody else's page tricks out).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { until, panelWithRealChat } = require('./studio');

const START_MS = (300 + 60) * 1000; // the launcher's time for the chat server's start, and the probe's own
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

let chat, browser, other, panelURL;
const heard = []; // [path, headers] of every request the other port received

const skip = !fs.existsSync(path.join(__dirname, '..', '..', '.venv-webui', 'bin', 'open-webui')) && 'no Open WebUI in .venv-webui';

before(async () => {
  if (skip) return;
  // a server on another loopback port, as ComfyUI's or a notebook's: it keeps what it was sent
  other = http.createServer((req, res) => {
    heard.push([req.url, req.headers]);
    if (req.url.startsWith('/frames')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      const at = ['/_tavro/status', '/', '/auth'];
      res.end('<!doctype html><title>frames</title>' + at.map((p) => `<iframe src="${panelURL}${p}"></iframe>`).join(''));
      return;
    }
    if (req.url.startsWith('/style')) {
      res.writeHead(200, { 'Content-Type': 'text/css' });
      res.end('body{}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(PNG);
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  chat = await panelWithRealChat('tavro-ports-', START_MS);
  panelURL = chat.panelURL;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    chromiumSandbox: process.getuid() !== 0,
    args: ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (other) other.close();
  if (chat) await chat.stop();
});

// In one document: a picture, a style sheet, a fetch that takes cookies along and a frame, each of
// the other port; resolves once each has loaded or was refused.
function askOtherPort(frame, base, where) {
  return frame.evaluate(([b, w]) => {
    const settle = (el, attr, url) => new Promise((done) => {
      el.addEventListener('load', () => done(url + ' loaded'));
      el.addEventListener('error', () => done(url + ' refused'));
      el[attr] = url;
      document.body.append(el);
    });
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    return Promise.all([
      settle(new Image(), 'src', `${b}/pic?${w}`),
      settle(link, 'href', `${b}/style?${w}`),
      settle(document.createElement('iframe'), 'src', `${b}/frame?${w}`),
      fetch(`${b}/fetch?${w}`, { mode: 'no-cors', credentials: 'include' }).then(() => 'fetch loaded', () => 'fetch refused'),
    ]);
  }, [base, where]);
}

// The ways that load without a load event: a style's url() and font, a prefetch, a ping, a poster,
// a srcset and a beacon. Each is either refused by the page's policy or heard by the other port.
const QUIET = ['cssurl', 'font', 'prefetch', 'ping', 'poster', 'srcset', 'beacon'];
function askOtherPortQuietly(frame, base, where) {
  return frame.evaluate(([b, w]) => {
    const u = (what) => `${b}/${what}?${w}`;
    const style = document.createElement('style');
    style.textContent = `@font-face{font-family:tavroProbe;src:url(${u('font')})}` +
      `.tavro-probe{font-family:tavroProbe;background:url(${u('cssurl')})}`;
    document.head.append(style);
    const div = document.createElement('div');
    div.className = 'tavro-probe';
    div.textContent = 'x';
    document.body.append(div);
    const pre = document.createElement('link');
    pre.rel = 'prefetch';
    pre.href = u('prefetch');
    document.head.append(pre);
    const video = document.createElement('video');
    video.poster = u('poster');
    document.body.append(video);
    const img = document.createElement('img');
    img.srcset = `${u('srcset')} 1x`;
    document.body.append(img);
    const a = document.createElement('a');
    a.href = '#probe';
    a.ping = u('ping');
    document.body.append(a);
    a.click();
    try { navigator.sendBeacon(u('beacon'), 'x'); } catch { /* refused before it was sent */ }
  }, [base, where]);
}

test('no page of the studio sends the chat\'s sign-in or the local key to another port, and the chat works in its frame', { skip }, async () => {
  const context = await browser.newContext();
  // what each document's policy refused, kept where the test can read it
  await context.addInitScript(() => {
    window.tavroRefused = [];
    document.addEventListener('securitypolicyviolation', (e) => window.tavroRefused.push(e.blockedURI));
  });
  const page = await context.newPage();
  const sockets = [];
  page.on('websocket', (ws) => {
    const seen = { url: ws.url(), frames: 0 };
    sockets.push(seen);
    ws.on('framereceived', () => { seen.frames += 1; });
  });
  await page.goto(panelURL + '/');
  const chat = await until('the chat in the frame', () => page.frames().find((f) => f.parentFrame() === page.mainFrame() && f.url().startsWith(panelURL)), START_MS);
  await until('the chat\'s socket to talk', () => sockets.some((w) => w.url.includes('/ws/socket.io/') && w.frames > 0), 60000);
  const token = await until('the chat\'s sign-in', () => chat.evaluate(() => localStorage.getItem('token')), 60000);
  await until('the chat\'s page', () => chat.evaluate(() => document.querySelectorAll('textarea, [contenteditable="true"]').length > 0), 60000);
  assert.ok((await context.cookies(panelURL)).some((c) => c.name === 'token' && c.value === token), 'the chat\'s cookie is set');
  assert.deepEqual(await chat.evaluate(() => window.tavroRefused), [], 'the chat\'s own page loads everything it needs');
  await page.evaluate(() => localStorage.setItem('tavroLocal', 'the-local-key'));

  const base = `http://127.0.0.1:${other.address().port}`;
  const status = await context.newPage();
  await status.goto(panelURL + '/_tavro/status');
  for (const [frame, where] of [[page.mainFrame(), 'shell'], [chat, 'chat'], [status.mainFrame(), 'status']]) {
    const got = await askOtherPort(frame, base, where);
    assert.deepEqual(got.filter((x) => x.endsWith('loaded') && !x.includes('/frame?')), [], where);
    await askOtherPortQuietly(frame, base, where);
    // each quiet way settles: refused by the page's policy, or heard (which the checks below report)
    await until(`${where}: each quiet way settled`, async () => {
      const refused = await frame.evaluate(() => window.tavroRefused);
      return QUIET.every((k) => refused.some((u) => u.includes(`/${k}?${where}`)) || heard.some(([url]) => url.startsWith(`/${k}?${where}`)));
    }, 20000);
  }
  const sent = heard.filter(([url]) => !url.startsWith('/frames'));
  for (const [url, headers] of sent) {
    const text = JSON.stringify(headers);
    assert.ok(!/token|tavro|authorization/i.test(text) && !text.includes(token), `${url} was sent ${text}`);
  }
  assert.deepEqual(sent.map(([url]) => url), [], 'nothing was asked of the other port');
  await context.close();
});

test('a page on another port cannot frame the shell, a studio page or a chat page', { skip }, async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${other.address().port}/frames`, { waitUntil: 'load' });
  const framed = page.frames().filter((f) => f !== page.mainFrame());
  assert.equal(framed.length, 3);
  for (const f of framed) assert.ok(!f.url().startsWith(panelURL), `${f.url()} was framed`);
  await context.close();
});
