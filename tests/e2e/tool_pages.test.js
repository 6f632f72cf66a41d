'use strict';
// The 3D tool's pages in Debian's chromium, as the studio shows them: the panel's page holds
// the chat (through the panel's proxy, here the fake chat server), and the chat holds the
// tool's page in a sandboxed frame. The viewer takes its component from the panel and loads
// the model, nothing leaves loopback, and the buttons post the chat messages the tool expects.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startProgram: start, stopProgram: stop } = require('./studio');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.BUILD_DIR || path.join(ROOT, 'build');
const WAIT_MS = 30000;
const PROMPT = 'input:prompt:submit';

let chatSide, panel, browser, panelURL, work;

before(async () => {
  chatSide = await start('chat side', path.join(ROOT, '.venv', 'bin', 'python'),
    [path.join(__dirname, 'tool_pages.py')]);
  const chatPort = JSON.parse(chatSide.line).port;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-e2e-'));
  panel = await start('panel', path.join(BUILD, 'launcher', 'panel_probe'), [work, '0', String(chatPort)]);
  const m = /^listening (\d+)$/.exec(panel.line);
  assert.ok(m, `panel_probe said ${panel.line}`);
  panelURL = `http://127.0.0.1:${m[1]}`;
  // Root (as in CI) runs without the browser's own sandbox. The sandboxed frame stays in its
  // parent's process: in a process of its own its first requests escape the test's request
  // listener. No name outside this machine resolves, whatever asks for it. WebGL runs on the
  // software renderer, as there is no graphics card.
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-features=IsolateSandboxedIframes',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
      '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
});

after(async () => {
  if (browser) await browser.close();
  await stop(panel && panel.child);
  await stop(chatSide && chatSide.child);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function loopback(url) {
  const u = new URL(url);
  if (['blob:', 'data:', 'about:'].includes(u.protocol)) return true;
  return ['http:', 'https:', 'ws:', 'wss:'].includes(u.protocol) &&
    ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
}

// In the tool's frame (about:srcdoc), before its scripts: keeps the viewer's load and error events
// (caught on the document, as an element's "load" never reaches the window).
function watchViewer() {
  if (location.href !== 'about:srcdoc') return;
  window.viewerEvents = [];
  for (const type of ['load', 'error']) {
    document.addEventListener(type, (e) => {
      if (e.target && e.target.localName === 'model-viewer') {
        window.viewerEvents.push({ type, detail: type === 'error' ? String(e.detail && e.detail.type) : '' });
      }
    }, true);
  }
}

// A fresh browser context showing the tool's page `name` inside the chat inside the panel's page.
// Every request is recorded; one that would leave loopback is refused and recorded.
async function openTool(name) {
  const context = await browser.newContext();
  context.setDefaultTimeout(WAIT_MS);
  const requests = [], refused = [], answers = [], errors = [];
  context.on('request', (r) => requests.push(r.url()));
  context.on('response', (r) => answers.push({ url: r.url(), status: r.status() }));
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (loopback(url)) return route.continue();
    refused.push(url);
    return route.abort('blockedbyclient');
  });
  await context.addInitScript(watchViewer);
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  const shell = await page.goto(panelURL + '/');
  assert.equal(shell.status(), 200);
  // the studio's window shows the chat in a frame of the panel's page, as here
  const chatURL = `${panelURL}/_fake/embed/${name}`;
  const chatShown = page.waitForEvent('framenavigated', { predicate: (f) => f.url() === chatURL });
  await page.evaluate((src) => {
    // the panel's own page stays out of the way: only the test's frame is shown
    for (const id of ['bar', 'main', 'bottom']) document.getElementById(id).hidden = true;
    document.body.style.cssText = 'display:block;overflow:auto';
    const f = document.createElement('iframe');
    f.id = 'chat';
    f.src = src;
    f.style.cssText = 'width:1000px;height:800px;border:0';
    document.body.appendChild(f);
  }, chatURL);
  const chat = await chatShown;
  await chat.waitForLoadState('load');
  const tool = await (await chat.waitForSelector('#embed')).contentFrame();
  await tool.waitForLoadState('load');
  return { context, page, chat, tool, requests, refused, answers, errors };
}

// Every request seen by the browser, and every resource the tool's page itself lists, stayed on loopback.
async function assertLoopbackOnly(v) {
  assert.deepEqual(v.refused, [], 'requests that would have left loopback');
  assert.deepEqual(v.requests.filter((u) => !loopback(u)), []);
  const listed = await v.tool.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
  assert.deepEqual(listed.filter((u) => !loopback(u)), []);
  return listed;
}

// The prompt messages the chat received from the tool's frame, once there are n.
async function prompts(v, n) {
  await v.chat.waitForFunction((k) => window.embedMessages.filter((m) => m && m.type === 'input:prompt:submit').length >= k, n);
  return v.chat.evaluate(() => window.embedMessages.filter((m) => m && m.type === 'input:prompt:submit'));
}

test('the viewer loads the model with the component the panel carries, and its answer reaches the chat', async () => {
  const v = await openTool('viewer');
  try {
    // the model's load or error, or the page giving up on the component
    await v.tool.waitForFunction(() => window.viewerEvents.length > 0 || !document.getElementById('off').hidden);
    assert.deepEqual(v.refused, [], 'requests that would have left loopback');
    assert.deepEqual(await v.tool.evaluate(() => window.viewerEvents), [{ type: 'load', detail: '' }],
      `page errors: ${v.errors.join(' | ')}`);
    assert.equal(await v.tool.evaluate(() => document.getElementById('mv').src.startsWith('blob:')), true);
    // from the panel's origin although the frame has none of its own
    assert.equal(await v.tool.evaluate(() => window.origin), 'null');
    const component = `${panelURL}/_tavro/vendor/model-viewer.min.js`;
    assert.deepEqual(v.answers.filter((a) => a.url === component).map((a) => a.status), [200]);
    assert.equal(await v.tool.isVisible('#off'), false, 'the "unavailable" line is shown');

    // the chat cannot measure the frame: the page reports at least the viewer's 400 pixels
    await v.chat.waitForFunction(() => window.embedMessages.some((m) => m.type === 'iframe:height' && m.height >= 400));

    await v.tool.getByRole('button', { name: 'Yes', exact: true }).click();
    assert.deepEqual(await prompts(v, 1), [{ type: PROMPT, text: 'Yes, the model is fine' }]);
    assert.equal(await v.tool.getAttribute('#ask', 'class'), 'ask done');
    assert.deepEqual(await assertLoopbackOnly(v), [component]);
    assert.deepEqual(v.errors, []);
  } finally {
    await v.context.close();
  }
});

// What is clicked on which card (by its place), the wishes typed, and the one message the chat must get.
const CHOICES = [
  { page: 'grid', picks: [[0, 'Face'], [0, 'Base'], [1, 'Pose']], wishes: 'blue cloak', button: 'Send choice',
    text: 'References: 1 [tavro/ref_1.png] — base, face; 2 [tavro/ref_2.png] — pose. blue cloak' },
  { page: 'grid', picks: [[2, 'Outfit']], wishes: '', button: 'Send choice', text: 'References: 3 [tavro/ref_3.png] — outfit' },
  { page: 'grid', picks: [], wishes: 'taller', button: 'Search more', text: 'None of them fit, search more: taller' },
  { page: 'grid', picks: [], wishes: '', button: 'No references',
    text: 'No references: make a preview from the description, decide the details yourself' },
  { page: 'menu', goal: '3D from views', picks: [[0, 'Front'], [1, 'Back']], wishes: '', button: 'Send choice',
    text: 'My pictures (3D from views): 1 [img3] — front; 2 [img5] — back' },
  { page: 'menu', picks: [], wishes: 'a knight', button: 'Send choice',
    text: 'My pictures (figure for 3D): all as they are. Wishes: a knight' },
];

test('the grid and menu buttons post exactly the choice message to the chat', async () => {
  for (const c of CHOICES) {
    const v = await openTool(c.page);
    try {
      if (c.goal) await v.tool.getByRole('button', { name: c.goal, exact: true }).click();
      for (const [card, tag] of c.picks) {
        await v.tool.locator('.card').nth(card).getByRole('button', { name: tag, exact: true }).click();
      }
      if (c.wishes) await v.tool.fill('#wish', c.wishes);
      await v.tool.getByRole('button', { name: c.button, exact: true }).click();
      assert.deepEqual(await prompts(v, 1), [{ type: PROMPT, text: c.text }], `${c.page}: ${c.text}`);
      assert.deepEqual(await assertLoopbackOnly(v), []);
      assert.deepEqual(v.errors, []);
    } finally {
      await v.context.close();
    }
  }
});
