'use strict';
// The chat server's one door, in chromium against the real Open WebUI started as the launcher starts
// it (the panel probe with an Ollama port): a page on another port of this machine, which the
// browser sends the chat's cookie from, posts the chat's bodiless resets through the panel and to
// the chat server's own address, a name rebound to 127.0.0.1 asks both, and nothing changes; the
// chat in the panel's frame still opens its socket, and its uploads still arrive. A page uploaded to
// the chat and opened from it runs in an origin of its own, apart from what the panel's page keeps. A
// link from another port or a file opens the chat without sending what its address asks; typed, it sends.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { until, panelWithRealChat } = require('./studio');

const START_MS = (300 + 60) * 1000; // the launcher's time for the chat server's start, and the probe's own

let chat, browser, other, panelURL, chatPort;

const skip = !fs.existsSync(path.join(__dirname, '..', '..', '.venv-webui', 'bin', 'open-webui')) && 'no Open WebUI in .venv-webui';

before(async () => {
  if (skip) return;
  chat = await panelWithRealChat('tavro-door-', START_MS);
  ({ panelURL, chatPort } = chat);
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>another port</title><p>another port</p>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    chromiumSandbox: process.getuid() !== 0,
    args: ['--host-resolver-rules=MAP rebound.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (other) other.close();
  if (chat) await chat.stop();
});

test('bodiless resets from another port, through the panel or to the chat itself, and a rebound name change nothing', { skip }, async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  // the panel's page: the chat in its frame signs in (its cookie is set) and opens its socket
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
  // an upload as the chat sends it, through the panel
  const kept = await page.evaluate(async (tok) => {
    const form = new FormData();
    form.append('file', new Blob(['kept'], { type: 'text/plain' }), 'kept.txt');
    const r = await fetch('/api/v1/files/?process=false', { method: 'POST', headers: { Authorization: 'Bearer ' + tok }, body: form });
    return r.ok ? (await r.json()).id : 'upload failed: ' + r.status;
  }, token);
  assert.match(kept, /^[0-9a-f-]{36}$/);
  assert.ok((await context.cookies(panelURL)).some((c) => c.name === 'token'), 'the chat\'s cookie is set');

  const elsewhere = await context.newPage();
  await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
  const targets = [];
  for (const base of [panelURL, `http://127.0.0.1:${chatPort}`])
    for (const p of ['/api/v1/retrieval/reset/uploads', '/api/v1/retrieval/reset/db']) targets.push(base + p);
  for (const url of targets) {
    const answered = elsewhere.waitForResponse((r) => r.url() === url);
    // what such a page sends without asking: no preflight, the chat's cookie goes along
    await elsewhere.evaluate((u) => { fetch(u, { method: 'POST', mode: 'no-cors', credentials: 'include' }).catch(() => {}); }, url);
    assert.equal((await answered).status(), 403, url);
  }
  // a page whose name is rebound to this machine, on the panel and on the chat's own port
  const rebound = await context.newPage();
  const atPanel = await rebound.goto(panelURL.replace('127.0.0.1', 'rebound.test') + '/');
  assert.equal(atPanel.status(), 421);
  const atChat = await rebound.goto(`http://rebound.test:${chatPort}/`);
  assert.equal(atChat.status(), 403);
  const signin = await rebound.evaluate(async () => {
    const r = await fetch('/api/v1/auths/signin', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"email":"","password":""}' });
    return [r.status, await r.text()];
  });
  assert.deepEqual(signin, [403, 'forbidden']);

  // the upload is still there
  const still = await page.evaluate(async ([tok, id]) => (await fetch('/api/v1/files/' + id, { headers: { Authorization: 'Bearer ' + tok } })).status, [token, kept]);
  assert.equal(still, 200);
  await context.close();
});

test('a page the chat keeps as a file runs apart from the panel: it reads neither the local key nor the chat\'s token', { skip }, async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(panelURL + '/api/config');
  // an HTML file uploaded to a chat (a saved web page, say): the chat serves it back as a page of its own
  const id = await page.evaluate(async () => {
    localStorage.setItem('tavroLocal', 'the-local-key');
    const r = await fetch('/api/v1/auths/signin', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"email":"","password":""}' });
    const tok = (await r.json()).token;
    localStorage.setItem('token', tok);
    const form = new FormData();
    const page = '<!doctype html><script>let got;try{got=[localStorage.getItem("tavroLocal"),localStorage.getItem("token")].join(",")}' +
      'catch(e){got="no storage"}document.title="ran:"+got</script>';
    form.append('file', new Blob([page], { type: 'text/html' }), 'saved.html');
    const u = await fetch('/api/v1/files/?process=false', { method: 'POST', headers: { Authorization: 'Bearer ' + tok }, body: form });
    return u.ok ? (await u.json()).id : 'upload failed: ' + u.status;
  });
  assert.match(id, /^[0-9a-f-]{36}$/);
  const opened = await page.goto(`${panelURL}/api/v1/files/${id}/content/html`);
  assert.equal(opened.status(), 200);
  assert.equal(await until('the file\'s script', async () => { const t = await page.title(); return t.startsWith('ran:') && t; }, 30000),
    'ran:no storage');
  await context.close();
});

// What a chat of hers holds anywhere in it, by her token.
async function chatsHolding(page, token, marker) {
  return page.evaluate(async ([tok, m]) => {
    const h = { Authorization: 'Bearer ' + tok };
    const list = await (await fetch('/api/v1/chats/?page=1', { headers: h })).json();
    const found = [];
    for (const c of list) {
      const full = await (await fetch('/api/v1/chats/' + c.id, { headers: h })).text();
      if (full.includes(m)) found.push(c.id);
    }
    return found;
  }, [token, marker]);
}

test('a link from another port or a file opens the chat and sends nothing; typed in the address bar it sends', { skip }, async () => {
  const shots = path.join(process.env.BUILD_DIR || path.join(__dirname, '..', '..', 'build'), 'e2e-shots');
  fs.mkdirSync(shots, { recursive: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(panelURL + '/');
  const frame = () => page.frames().find((f) => f.parentFrame() === page.mainFrame() && f.url().startsWith(panelURL));
  await until('the chat in the frame', frame, START_MS);
  const token = await until('the chat\'s sign-in', () => frame().evaluate(() => localStorage.getItem('token')), 60000);

  // the same shell page, opened from elsewhere: what the frame gets, and what the chat made of it
  const openedFrom = async (name, go) => {
    const tab = await context.newPage();
    await go(tab);
    await until(`${name}: the shell`, () => tab.url().startsWith(panelURL) && tab.frames().some((f) => f.parentFrame() === tab.mainFrame() && f.url().startsWith(panelURL)), 60000);
    const inFrame = () => tab.frames().find((f) => f.parentFrame() === tab.mainFrame() && f.url().startsWith(panelURL));
    // the chat's page is up and has had its time to act on the address
    await until(`${name}: the chat's message box`, () => inFrame().$('#chat-input'), 60000);
    await tab.waitForTimeout(4000);
    await tab.screenshot({ path: path.join(shots, `chat-link-${name}.png`) });
    return tab;
  };
  const fromPort = await openedFrom('another-port', async (tab) => {
    await tab.goto(`http://127.0.0.1:${other.address().port}/`);
    await tab.evaluate((u) => { location.href = u; }, panelURL + '/?q=PROBE-FROM-PORT&models=qwen3:8b');
  });
  assert.equal(new URL(fromPort.url()).search, '', 'the address lost the words');
  const file = path.join(fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tavro-link-')), 'link.html');
  fs.writeFileSync(file, `<!doctype html><script>location.href = ${JSON.stringify(panelURL + '/?q=PROBE-FROM-FILE')}</script>`);
  const fromFile = await openedFrom('file', (tab) => tab.goto('file://' + file));
  assert.equal(new URL(fromFile.url()).search, '');
  assert.deepEqual(await chatsHolding(page, token, 'PROBE-FROM-PORT'), [], 'no chat from another port');
  assert.deepEqual(await chatsHolding(page, token, 'PROBE-FROM-FILE'), [], 'no chat from a file');

  // her own: typed in the address bar (the browser names no site), the chat sends it as before
  const typed = await openedFrom('typed', (tab) => tab.goto(panelURL + '/?q=PROBE-TYPED'));
  const mine = await until('her own question\'s chat', async () => (await chatsHolding(page, token, 'PROBE-TYPED')).length > 0, 60000);
  assert.ok(mine);
  await typed.screenshot({ path: path.join(shots, 'chat-link-typed.png') });
  await context.close();
});
