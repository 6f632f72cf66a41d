'use strict';
// The control panel in Debian's chromium against the real launcher over the fakes: the road
// from the local sign-in, the chat frame and the addresses, the top bar, the chat gate and the
// status page, for the local user, the chat's administrator, a chat user and an anonymous caller.
// States the launcher cannot reach here (a pending update, a download, the error phase, an AMD
// card) come from fixtures laid over its answers with page.route.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { studio, launchBrowser, open, until, sleep, quiet, stillClock, LAN, BUILD } = require('./studio');

let s, browser;

before(async () => {
  [s, browser] = await Promise.all([studio(), launchBrowser()]);
});

after(async () => {
  if (browser) await browser.close();
  if (s) await s.stop();
});

const text = (page, sel) => page.locator(sel).innerText();
const chatFrame = (page) => page.frames().find((f) => f.parentFrame() === page.mainFrame());
const loads = (page) => chatFrame(page).evaluate(() => Number(sessionStorage.getItem('fakeLoads') || 0));

// Lays edit(doc) over every state document the launcher answers.
async function overState(page, edit) {
  await page.route('**/_tavro/api/state', quiet(async (route) => {
    const r = await route.fetch();
    const doc = await r.json();
    edit(doc);
    await route.fulfill({ response: r, json: doc });
  }));
}

// While the studio is stopped the chat's page and files answer 502 through the proxy.
const stoppedChat = (e) => /status of 502 \(Bad Gateway\)/.test(e);

async function done(v, allow = () => false) {
  assert.deepEqual(v.errors.filter((e) => !allow(e)), [], 'console or page errors');
  await v.close();
}

test('callers who may not start the studio see why the chat is off, and no buttons', async () => {
  for (const caller of ['user', 'anonymous']) {
    const v = await open(browser, s, caller);
    const { page } = v;
    await page.locator('#chatOff').waitFor();
    assert.equal(await text(page, '#chatOff h2'), 'The studio is stopped');
    assert.match(await text(page, '#chatOff'), /The services are off: chat, pictures, video and 3D do not work\./);
    assert.match(await text(page, '#chatOff'), /Start them from the app on the studio's PC/);
    assert.equal(await page.locator('#chatOff button').count(), 0);
    assert.equal(await text(page, '#tBusy'), 'Stopped');
    await page.goto(s.url + '/_tavro/status');
    await page.locator('.hero h2').waitFor();
    assert.equal(await page.locator('.hero button').count(), 0, caller + ' sees no Start, Stop or pause buttons');
    assert.equal(await page.locator('.svc button').count(), 0, 'Open is for the local user');
    await done(v, stoppedChat);
  }
});

// "Sign in" is for a caller the chat refused: with the studio stopped a signed-in administrator
// is told that the chat is not running, on every page that needs to know who she is.
test('with the studio stopped the gallery, scans, GPU tab and settings say the chat is not running, not "sign in"', async () => {
  for (const lang of ['en', 'ru']) {
    const v = await open(browser, s, 'admin', { path: '/_tavro/gallery' });
    const { page } = v;
    await overState(page, (d) => Object.assign(d, { lang }));
    // the page's own words follow the page's language; the launcher's refusals are in its own (English here)
    const down = lang === 'en' ? /The chat is not running/ : /Чат не запущен/;
    const server = /The chat is not running, so the studio cannot tell who you are/;
    for (const [at, ready, says] of [['/_tavro/gallery', '.card.empty p', down], ['/_tavro/scan', 'section.card p.dim', down],
      ['/_tavro/status/gpu', '#page', server], ['/_tavro/settings/app', '#page .card p', server]]) {
      await page.goto(s.url + at);
      await until('the language', async () => (await page.getAttribute('html', 'lang')) === lang);
      await until(at + ' says the chat is not running', async () => says.test(await page.locator(ready).first().innerText()));
      const body = await page.locator('#page').innerText();
      assert.doesNotMatch(body, /sign in|войдите/i, at);
    }
    await done(v, (e) => stoppedChat(e) || /status of 503/.test(e));
  }
});

// A start that failed: the frame says the details are on the Status page, and they are there: the
// cause the log's tail gives under the heading, never the heading alone.
test('a failed start: the Status page and the chat frame show its cause', async () => {
  const bad = await studio({ settings: { START_ON_LAUNCH: 'True' }, env: { TAVRO_FAKE_OLLAMA: 'fail' } });
  try {
    await until('the failed start', async () => (await bad.state()).phase === 'error', 120000);
    const cause = 'ollama: error: cannot start: fake failure';
    const error = (await bad.state()).error;
    assert.match(error, /exited at startup: /i);
    assert.ok(error.includes(cause), error);
    const v = await open(browser, bad, 'local', { path: '/_tavro/status' });
    const { page } = v;
    await until('the cause on the Status page', async () => (await page.locator('.hero').innerText()).includes(cause));
    await page.goto(bad.url + '/');
    await until('the cause in the frame', async () => {
      const f = chatFrame(page);
      return f && (await f.locator('body').innerText()).includes(cause);
    });
    const said = await chatFrame(page).locator('body').innerText();
    assert.match(said, /Tavro Studio could not start[\s\S]*Details are on the Status page/);
    // a studio without a desktop has no tray menu to start it again from
    assert.match(said, /Start the studio again with “Restart” on the Status page/);
    assert.doesNotMatch(said, /from the menu/);
    await page.screenshot({ path: path.join(BUILD, 'e2e-shots', 'failed-start-headless-en.png') });
    await done(v, stoppedChat);
  } finally {
    await bad.stop();
  }
});

test('the local sign-in road: the gate starts the studio, lifts once running, and the chat reloads once', async () => {
  const v = await open(browser, s, 'local');
  const { page } = v;
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.title(), 'Tavro Studio');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.deepEqual(await page.locator('#tabs .tab').allInnerTexts(), ['Chat', 'Gallery', 'Scan', 'Status', 'Settings']);
  await page.locator('#chatOff button').waitFor();
  // what the page sees: the gate lifting and the frame's loads, in order
  await page.evaluate(() => {
    window.seen = [];
    const gate = document.getElementById('chatOff');
    new MutationObserver(() => window.seen.push(gate.hidden ? 'gate hidden' : 'gate: ' + gate.innerText.split('\n')[0]))
      .observe(gate, { attributes: true, childList: true, subtree: true });
    document.getElementById('chat').addEventListener('load', () => window.seen.push('frame load'));
  });
  await page.click('#chatOff button');
  await page.locator('#chatOff').waitFor({ state: 'hidden', timeout: 120000 });
  // the stopped chat's 502 answers came before; nothing fails from here on
  assert.deepEqual(v.errors.filter((e) => !stoppedChat(e)), []);
  v.errors.length = 0;
  await until('the chat page in the frame', async () => (await chatFrame(page).locator('#chat-pane').count()) > 0);
  const seenAfterGate = async () => { const e = await page.evaluate(() => window.seen); return e.slice(e.indexOf('gate hidden') + 1); };
  await until('the frame\'s load', async () => (await seenAfterGate()).length > 0);
  await sleep(3000); // no second load
  const seen = await page.evaluate(() => window.seen);
  assert.ok(seen.some((e) => e.startsWith('gate: ') && e !== 'gate: The studio is stopped'), 'the gate showed the start steps: ' + seen);
  const after = seen.slice(seen.indexOf('gate hidden') + 1);
  assert.deepEqual(after, ['frame load'], 'the chat reloads once when the gate lifts: ' + seen);
  assert.equal(await text(page, '#tBusy'), 'Idle');
  assert.equal((await s.state()).phase, 'running');
  await done(v);
});

test('addresses: a chat path stays in the bar, old addresses lead to their new place, back and forward keep the chat', async () => {
  const v = await open(browser, s, 'admin', { path: '/c/abc123' });
  const { page } = v;
  await until('the chat in the frame', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
  assert.equal(new URL(chatFrame(page).url()).pathname, '/c/abc123');
  assert.equal(new URL(page.url()).pathname, '/c/abc123');
  await until('the chat title', async () => (await page.title()) === 'abc123 · Tavro Studio');
  // the chat moves on by itself: the address bar follows without new history entries
  const length = await page.evaluate(() => history.length);
  await chatFrame(page).evaluate(() => history.pushState(null, '', '/c/def456?x=1'));
  await until('the address to follow the chat', () => new URL(page.url()).pathname === '/c/def456');
  assert.equal(new URL(page.url()).search, '?x=1');
  assert.equal(await page.evaluate(() => history.length), length + 1, 'only the chat\'s own entry');
  await chatFrame(page).evaluate(() => { window.kept = 'same document'; });
  const chatLoads = await loads(page);
  await page.click('#tabs [data-page="status"]');
  assert.equal(new URL(page.url()).pathname, '/_tavro/status');
  await page.locator('.hero').waitFor();
  assert.equal(await page.title(), 'Status · Tavro Studio');
  await page.goBack();
  await until('the chat page', async () => await page.locator('#page').isHidden());
  assert.equal(new URL(page.url()).pathname, '/c/def456');
  await page.goForward();
  await page.locator('.hero').waitFor();
  await page.goBack();
  await until('the chat page', async () => await page.locator('#page').isHidden());
  assert.equal(await chatFrame(page).evaluate(() => window.kept), 'same document');
  assert.equal(await loads(page), chatLoads, 'the chat was not reloaded');

  for (const [from, to] of [['/_tavro/models', '/_tavro/settings/catalog'], ['/_tavro/settings/keys', '/_tavro/settings/chat'],
    ['/_tavro/settings/printers', '/_tavro/settings/print'], ['/_tavro/status/nope', '/_tavro/status']]) {
    await page.goto(s.url + from);
    await until('the address ' + to, () => new URL(page.url()).pathname === to);
    assert.equal(await page.locator('#page').isVisible(), true, from);
  }
  await done(v);
});

test('an address of the panel that names no page is the chat at "/", never a second application in the frame', async () => {
  const v = await open(browser, s, 'admin');
  const { page } = v;
  for (const at of ['/_tavro/', '/_tavro/nothing/here?x=1#y', '/_tavro/api/state/']) {
    await page.goto(s.url + at);
    await until('the chat in the frame ' + at, async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
    assert.equal(new URL(chatFrame(page).url()).pathname, '/', at);
    assert.equal(page.url(), s.url + '/', at);
    assert.equal(await chatFrame(page).locator('#tabs').count(), 0, 'no application in the frame: ' + at);
    assert.equal(await page.locator('#page').isHidden(), true);
    assert.equal(await page.locator('#tabs [aria-current="page"]').getAttribute('data-page'), 'chat');
  }
  await done(v);
});

test('an address whose path names another host ("//host", "/\\host") shows the chat at "/", and the page frames only its origin', async () => {
  const v = await open(browser, s, 'admin');
  const { page } = v;
  const origin = new URL(s.url).origin;
  for (const at of ['//other.example/login', '/\\other.example/login', '/\\/other.example/login']) {
    const res = await page.goto(s.url + at);
    const policy = res.headers()['content-security-policy'];
    assert.match(policy, /(^|; )frame-src 'self';/, at);
    assert.match(policy, /(^|; )frame-ancestors 'self'($|;)/, at);
    await until('the chat in the frame ' + at, async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
    assert.equal(new URL(chatFrame(page).url()).origin, origin, at);
    assert.equal(new URL(chatFrame(page).url()).pathname, '/', at);
    assert.equal(page.url(), s.url + '/', at);
    // the Chat tab works: its address stays this origin's
    await page.click('#tabs [data-page="status"]');
    await page.click('#tabs [data-page="chat"]');
    assert.equal(page.url(), s.url + '/', at);
  }
  // a frame of another origin is refused by the page's policy before any request leaves
  const tries = v.refused.length;
  await page.evaluate(() => {
    const f = document.createElement('iframe');
    f.src = 'http://other.example/elsewhere';
    document.body.appendChild(f);
  });
  await sleep(500);
  assert.deepEqual(v.refused.slice(tries), [], 'no request for another origin\'s frame');
  assert.deepEqual(v.refused, [], 'nothing of another host was asked for');
  await done(v, (e) => /frame-src|Content Security Policy/.test(e));
});

test('a chat address with a fragment: the Chat tab adds no entry; back on the chat the title is the chat\'s at once', async () => {
  const v = await open(browser, s, 'admin', { path: '/c/abc123#m1' });
  const { page } = v;
  await until('the chat title', async () => (await page.title()) === 'abc123 · Tavro Studio');
  const length = await page.evaluate(() => history.length);
  await page.click('#tabs [data-page="chat"]');
  assert.equal(await page.evaluate(() => history.length), length, 'the same path and query');
  assert.equal(new URL(page.url()).hash, '#m1');
  await page.click('#tabs [data-page="status"]');
  await page.locator('.hero').waitFor();
  await page.click('#tabs [data-page="chat"]');
  // not the status page's title until the next round of the watcher
  assert.equal(await page.title(), 'abc123 · Tavro Studio');
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).hash, '/c/abc123#m1');
  assert.equal(await page.evaluate(() => history.length), length + 2);
  await done(v);
});

// A browser without Fetch Metadata: its page loads reach the panel without Sec-Fetch-* headers
// (chromium adds them after any header override, so the load is fetched from here, with the
// context's cookies). The chat frame's page loads are kept in order as "app" (the application's
// shell, which alone is sent with "no-store") or "chat".
async function withoutFetchMetadata(c, frameLoads) {
  await c.route('**/*', quiet(async (r) => {
    if (!r.request().isNavigationRequest()) return r.fallback();
    const headers = Object.fromEntries(Object.entries(await r.request().allHeaders()).filter(([k]) => !k.startsWith('sec-fetch-')));
    await r.fulfill({ response: await r.fetch({ headers }) });
  }));
  c.on('response', (res) => {
    if (!res.request().isNavigationRequest() || !res.frame().parentFrame()) return;
    frameLoads.push(res.headers()['cache-control'] === 'no-store' ? 'app' : 'chat');
  });
}

test('without Sec-Fetch-Dest: the chat frame gets the chat, and after a reload of its own again, through one reload', async () => {
  const frameLoads = [];
  const v = await open(browser, s, 'admin', { before: (c) => withoutFetchMetadata(c, frameLoads) });
  const { page } = v;
  await until('the chat in the frame', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
  await until('the frame cookie cleared', async () => !(await page.evaluate(() => document.cookie)).includes('tavro_frame='));
  assert.deepEqual(frameLoads, ['chat'], 'the frame cookie set before the first load');
  // the chat reloads itself with the cookie gone: the server sends the application, which
  // sets the cookie and reloads once into the chat
  await chatFrame(page).evaluate(() => location.reload());
  await until('the chat again', async () => frameLoads.length >= 3 && (await chatFrame(page).locator('#chat-pane').count()) > 0).catch((e) => { throw new Error(e.message + ': ' + frameLoads); });
  await sleep(2000);
  assert.deepEqual(frameLoads, ['chat', 'app', 'chat']);
  assert.equal(await page.locator('#bar').count(), 1, 'the top page is still the application');
  await done(v);
});

test('without Sec-Fetch-Dest and with cookies refused, the application in the frame does not reload in a loop', async () => {
  const frameLoads = [];
  const v = await open(browser, s, 'admin', { before: async (c) => {
    await withoutFetchMetadata(c, frameLoads);
    await c.addInitScript(() => Object.defineProperty(Document.prototype, 'cookie', { configurable: true, get: () => '', set: () => {} }));
  } });
  await until('the frame loaded', () => frameLoads.length > 0);
  await sleep(4000);
  assert.ok(frameLoads.length <= 2, 'at most one reload: ' + frameLoads);
  await done(v);
});

test('the application follows the chat\'s theme: dark within 0.7 s, black with OLED', async () => {
  // the watcher's rounds are the page's clock's, moved on by the test
  const v = await open(browser, s, 'admin', { path: '/_tavro/status', before: stillClock });
  const { page } = v;
  await until('the chat', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await bg(), 'rgb(255, 255, 255)');
  const logo = () => page.locator('.svc img').first().getAttribute('src');
  assert.match(await logo(), /-light\.png$/);
  await chatFrame(page).evaluate(() => { document.documentElement.className = 'dark'; });
  await page.clock.runFor(700);
  assert.equal(await bg(), 'rgb(23, 23, 23)', 'dark within a round of the watcher');
  assert.match(await logo(), /-dark\.png$/, 'the page is drawn again for the dark theme');
  assert.equal(await page.getAttribute('meta[name="theme-color"]', 'content'), '#171717');
  await chatFrame(page).evaluate(() => { localStorage.setItem('theme', 'oled-dark'); document.documentElement.className = 'dark oled'; });
  await page.clock.runFor(700);
  assert.equal(await bg(), 'rgb(0, 0, 0)', 'black within a round');
  await chatFrame(page).evaluate(() => { localStorage.setItem('theme', 'light'); document.documentElement.className = 'light'; });
  await page.clock.runFor(700);
  assert.equal(await bg(), 'rgb(255, 255, 255)', 'light within a round');
  await done(v);
});

// A first visit has no theme stored: the chat starts in "system" and follows the browser's
// scheme, and the application with it, in both schemes and when the scheme changes.
test('a first visit follows the browser\'s colour scheme through the chat\'s "system" theme', async () => {
  for (const scheme of ['dark', 'light']) {
    const v = await open(browser, s, 'admin', { path: '/_tavro/status', colorScheme: scheme });
    const { page } = v;
    await until('the chat', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
    assert.equal(await chatFrame(page).evaluate(() => localStorage.getItem('theme')), 'system', scheme);
    assert.equal(await chatFrame(page).evaluate(() => document.documentElement.className), scheme);
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const want = { dark: 'rgb(23, 23, 23)', light: 'rgb(255, 255, 255)' };
    await until('the application in the chat\'s scheme', async () => (await bg()) === want[scheme], 5000);
    const other = scheme === 'dark' ? 'light' : 'dark';
    await page.emulateMedia({ colorScheme: other });
    await until('the chat follows the scheme', async () => (await chatFrame(page).evaluate(() => document.documentElement.className)) === other);
    await until('the application follows the chat', async () => (await bg()) === want[other], 5000);
    await done(v);
  }
});

test('the chat takes the studio\'s language once; a language chosen in the chat afterwards stays', async () => {
  // the first state document waits for the chat's first page: the reload into the studio's
  // language then always comes after it, and is counted
  let first = true;
  const v = await open(browser, s, 'local', { chatLocale: null, before: (c) => c.route('**/_tavro/api/state', quiet(async (r) => {
    if (first) {
      first = false;
      const page = r.request().frame().page();
      await until('the chat\'s first page', async () => (await loads(page)) > 0);
    }
    await r.fallback();
  })) });
  const { page } = v;
  await until('the chat reloaded in English', async () => (await loads(page)) === 2);
  assert.equal(await chatFrame(page).evaluate(() => sessionStorage.getItem('fakeLangs')), 'en-US en-US');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavroLocale')), 'en-US');
  // the user picks Russian inside the chat: polls leave it
  await chatFrame(page).evaluate(() => localStorage.setItem('locale', 'ru-RU'));
  const n = await loads(page);
  await sleep(6000);
  assert.equal(await loads(page), n);
  assert.equal(await page.evaluate(() => localStorage.getItem('locale')), 'ru-RU');
  // the studio's language changes: the page is drawn in Russian and the chat reloads once in Russian
  // through the application's own gateway, which sends the local key
  const setLanguage = (l) => page.evaluate(async (value) => {
    const { api } = await import('/_tavro/app/api.js');
    return api('settings', { values: { LANGUAGE: value } }).then(() => 200, (e) => e.status);
  }, l);
  try {
    assert.equal(await setLanguage('ru'), 200);
    await until('Russian tabs', async () => (await page.locator('#tabs .tab').first().innerText()) === 'Чат');
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    await until('the chat reload', async () => (await loads(page)) === n + 1);
    await sleep(3000);
    assert.equal(await loads(page), n + 1);
    assert.equal(await chatFrame(page).evaluate(() => localStorage.getItem('locale')), 'ru-RU');
    assert.equal(await page.evaluate(() => localStorage.getItem('tavroLocale')), 'ru-RU');
  } finally {
    await setLanguage('en');
  }
  await until('English tabs', async () => (await page.locator('#tabs .tab').first().innerText()) === 'Chat');
  await done(v);
});

test('a state document before the chat\'s first page: the chat loads once, in the studio\'s language', async () => {
  // the chat's first page waits until the first state document has set the language: the
  // reload for it replaces that first load instead of following it
  let first = true;
  const v = await open(browser, s, 'local', { chatLocale: null, before: (c) => c.route('**/*', quiet(async (r) => {
    if (first && r.request().isNavigationRequest() && r.request().frame().parentFrame()) {
      first = false;
      const page = r.request().frame().page();
      await until('the language set', async () => (await page.evaluate(() => localStorage.getItem('tavroLocale'))) === 'en-US');
    }
    await r.fallback();
  })) });
  const { page } = v;
  await until('the chat', async () => (await loads(page)) > 0);
  await sleep(3000); // no second load
  assert.equal(await chatFrame(page).evaluate(() => sessionStorage.getItem('fakeLangs')), 'en-US');
  await done(v);
});

const job = (id, extra) => ({ id, who: 'Alice', what: 'Image: a cat', running: false, waited_s: 3, running_s: 0, eta_s: 40, left_s: 40, starts_in_s: 0, ...extra });

function layQueue() {
  const now = Date.now() / 1000;
  s.write('queue.json', { updated: now, jobs: [
    job('j1', { who: 'guest', uid: 'admin-1', what: 'Video from a picture', running: true, running_s: 100, eta_s: 60, left_s: 0 }),
    job('j2', { uid: 'user-1', starts_in_s: 0 }),
    job('j3', { who: 'Bob', uid: 'user-9', what: '3D figure', starts_in_s: 40, eta_s: 300, left_s: 300 }),
  ] });
  s.write('activity.json', { updated: now, items: [
    { since: now - 30, kind: 'chat', what: 'Answering', who: 'Alice', uid: 'user-1', said: 'draw a cat' },
    { since: now - 5, kind: 'llm', what: 'Rewriting the prompt', who: '' },
  ] });
}

const rows = (page) => page.locator('.job[data-job]');

test('the queue on the status page: rows, rights to cancel by user id, drag to reorder, cancel', async () => {
  layQueue();
  const local = await open(browser, s, 'local', { path: '/_tavro/status' });
  let page = local.page;
  await until('three jobs', async () => (await rows(page).count()) === 3);
  const row = (id) => page.locator(`.job[data-job="${id}"]`);
  assert.match(await row('j1').innerText(), /🎬[\s\S]*Video from a picture[\s\S]*guest · now · longer than usual/);
  assert.match(await row('j3').innerText(), /🧊[\s\S]*3D figure[\s\S]*Bob · starts ~40 s/);
  assert.equal(await row('j1').locator('.handle').innerText(), '');
  assert.equal(await row('j2').locator('.handle').innerText(), '⋮⋮');
  assert.equal(await page.locator('.job [data-cancel]').count(), 3, 'the local user cancels every job');
  assert.match(await page.locator('[data-slot="now"]').innerText(), /Chat and the language model[\s\S]*Answering[\s\S]*Alice · «draw a cat» · ~3\d s/i);
  await until('the busy tooltip', async () => (await page.getAttribute('#pBusy', 'title')) === 'Video from a picture (+4)');
  assert.match(await text(page, '#tBusy'), /^Busy · Video from a picture$/);

  // drag the last waiting job in front of the first waiting one
  fs.rmSync(s.data('queue_cmd.json'), { force: true });
  await page.dragAndDrop('.job[data-job="j3"]', '.job[data-job="j2"]');
  const cmds = await until('the move command', () => {
    try {
      return JSON.parse(fs.readFileSync(s.data('queue_cmd.json'), 'utf8')).cmds;
    } catch {
      return null;
    }
  });
  assert.deepEqual(cmds.map((c) => [c.op, c.id, c.before]), [['move', 'j3', 'j2']]);
  await local.page.click('.job[data-job="j3"] [data-cancel]');
  await until('the toast', async () => (await text(page, '#toast')) === 'Cancelled');
  await until('the cancel command', () => JSON.parse(fs.readFileSync(s.data('queue_cmd.json'), 'utf8')).cmds.some((c) => c.op === 'cancel' && c.id === 'j3'));
  await done(local);

  // Alice cancels only her own job (by her chat id, not her name) and has no studio buttons
  const user = await open(browser, s, 'user', { path: '/_tavro/status' });
  page = user.page;
  await until('three jobs', async () => (await rows(page).count()) === 3);
  // the viewer's chat id is looked up once, after the first rows may already be drawn
  const cancels = () => page.locator('.job [data-cancel]').evaluateAll((b) => b.map((x) => x.dataset.cancel));
  await until('her cancel button', async () => (await cancels()).length > 0);
  assert.deepEqual(await cancels(), ['j2']);
  // another user's job by its place and times only: no name, no words, no handle to move it
  const theirs = await page.locator('.job[data-job="j3"]').innerText();
  assert.match(theirs, /another user's job[\s\S]*starts ~40 s/);
  assert.doesNotMatch(theirs, /Bob|3D figure/);
  assert.doesNotMatch(await page.locator('.job[data-job="j1"]').innerText(), /Video from a picture|guest/);
  assert.equal(await page.locator('.job[data-job="j3"] .handle').innerText(), '');
  assert.equal(await page.locator('.job[data-job="j2"] .handle').innerText(), '⋮⋮');
  assert.match(await page.locator('[data-slot="now"]').innerText(), /Alice · «draw a cat»/);  // her own words
  assert.equal(await page.locator('.hero button').count(), 0);
  assert.equal(await page.locator('[data-slot="applied"] .btn').count(), 0, 'no "Change"');
  await done(user);

  // the chat administrator sees the buttons, no "Open" (not local)
  const admin = await open(browser, s, 'admin', { path: '/_tavro/status' });
  page = admin.page;
  await until('three jobs', async () => (await rows(page).count()) === 3);
  assert.equal(await page.locator('.job [data-cancel]').count(), 3);
  assert.deepEqual(await page.locator('.hero .acts button').allInnerTexts(), ['Stop', 'Restart']);
  assert.equal(await page.locator('[data-slot="applied"] a.btn').innerText(), 'Change');
  assert.equal(await page.locator('.svc button').count(), 0);
  // Stop asks first, and says that starting again needs the PC; Cancel and Escape leave the studio running
  await page.click('.hero .btn-danger');
  assert.equal(await text(page, '#mBody'), 'Stop all services? The chat will stop answering. Starting the studio again is possible only on the computer running it.');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').isHidden(), true);
  await sleep(500);
  assert.equal((await s.state()).phase, 'running');
  s.write('queue.json', { updated: Date.now() / 1000, jobs: [] });
  s.write('activity.json', { updated: Date.now() / 1000, items: [] });
  await until('the idle line', async () => /Nothing is running — the studio is idle/.test(await page.locator('[data-slot="now"]').innerText()));
  await done(admin);
});

test('the status page for the local user: services with Open, load meters, applied settings', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/status' });
  const { page } = v;
  await page.locator('.svc').first().waitFor();
  const svc = await page.locator('.svc').allInnerTexts();
  assert.equal(svc.length, 4);
  assert.match(svc[0], /Local LLM \(Ollama\)[\s\S]*Running · http:\/\/127\.0\.0\.1:\d+ · (in VRAM: .+|model unloaded)/);
  assert.match(svc[1], /Pictures, video, 3D \(ComfyUI\)[\s\S]*Running · http:\/\/127\.0\.0\.1:\d+ · idle[\s\S]*Open/);
  // the chat's Redis has no page to open and no address: its socket is the studio's alone
  assert.match(svc[2], /^Chat sign-ins \(Redis\)\nRunning · remembers ended sign-ins/);
  assert.doesNotMatch(svc[2], /Open$|http/);
  assert.match(svc[3], /Chat \(Open WebUI\)[\s\S]*Open/);
  const load = await page.locator('[data-slot="pair"] .card').first().innerText();
  assert.match(load, /GeForce RTX 4090/);
  assert.match(load, /VRAM\s+\d+\.\d \/ 24 GB/);
  assert.match(await page.locator('[data-slot="applied"]').innerText(), /What is applied/);
  // at the PC the Stop question is the plain one: Start is at hand here
  await page.click('.hero .btn-danger');
  assert.equal(await text(page, '#mBody'), 'Stop all services? The chat will stop answering.');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').isHidden(), true);
  // Open asks the launcher to open the chat server in the browser on the PC
  fs.rmSync(s.work + '/opened', { force: true });
  await page.locator('.svc').nth(3).locator('button').click();
  await until('the browser to open the chat server', () => {
    try {
      return /http:\/\/127\.0\.0\.1:\d+/.test(fs.readFileSync(s.work + '/opened', 'utf8'));
    } catch {
      return false;
    }
  });
  await done(v);
});

test('a chat stopped under its open page (its Redis lost): the frame loads again, once, to show the panel\'s word on it', async () => {
  assert.equal((await s.state()).phase, 'running');
  const v = await open(browser, s, 'local');
  const { page } = v;
  await until('the chat in the frame', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
  await page.evaluate(() => {
    window.loads = 0;
    document.getElementById('chat').addEventListener('load', () => { window.loads += 1; });
  });
  await sleep(2500); // a running studio's polls load nothing
  assert.equal(await page.evaluate(() => window.loads), 0);
  await overState(page, (d) => Object.assign(d, { phase: 'error', error: 'redis did not answer within 5s and was stopped.' }));
  await until('the frame to load again', async () => (await page.evaluate(() => window.loads)) === 1);
  await sleep(2500);
  assert.equal(await page.evaluate(() => window.loads), 1, 'once');
  await done(v);
});

test('a sign-out the chat could not record is told over the chat, in its words or ours', async () => {
  const v = await open(browser, s, 'local');
  const { page } = v;
  await until('the chat in the frame', async () => chatFrame(page) && (await chatFrame(page).locator('#chat-pane').count()) > 0);
  const cases = [
    { body: { detail: 'Sign-out not recorded: the chat\'s sign-in store (Redis) does not answer.' },
      says: 'Sign-out not recorded: the chat\'s sign-in store (Redis) does not answer.' },
    { body: {}, says: 'Sign-out not recorded: you are still signed in to the chat. Sign out again once the studio runs again.' },
  ];
  for (const c of cases) {
    await page.route('**/api/v1/auths/signout', (route) => route.fulfill({ status: 503, json: c.body }));
    // as the chat's own menu sends it
    await chatFrame(page).evaluate(() => fetch('/api/v1/auths/signout', { method: 'POST', credentials: 'include' }).catch(() => null));
    await page.locator('#toast', { hasText: c.says }).waitFor();
    await page.unroute('**/api/v1/auths/signout');
  }
  await done(v, (e) => /status of 503/.test(e));
});

test('fixtures: error phase, a download of unknown size, a pending update for local and remote callers', async () => {
  const update = { version: '1.0.47', notes: 'Faster scans', changes: [{ version: '1.0.47', date: '2026-12-01', items: ['A `scan` page'] }] };
  const v = await open(browser, s, 'local', {
    path: '/_tavro/status',
    before: (c) => c.addInitScript(() => { if (window === window.top && !sessionStorage.getItem('cleared')) { localStorage.removeItem('tavroNewSeen'); sessionStorage.setItem('cleared', '1'); } }),
  });
  const { page } = v;
  await overState(page, (d) => Object.assign(d, { phase: 'error', error: 'ComfyUI did not start', update,
    download: { name: 'flux.safetensors', done: 1048576, total: 0, install: false, eta: '' } }));
  await page.locator('#whatsnew .win').waitFor();
  assert.match(await page.locator('#whatsnew').innerText(), /Version 1\.0\.47 is available[\s\S]*Faster scans[\s\S]*1\.0\.47 · 2026-12-01[\s\S]*A scan page/);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#whatsnew').isHidden(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('tavroNewSeen')), '1.0.47');
  assert.equal(await text(page, '#tBusy'), 'Error');
  assert.equal(await page.locator('#chatOff').isHidden(), true, 'in the error phase the chat stays visible');
  assert.equal(await text(page, '#tDl'), '0% · flux.safetensors');
  assert.match(await page.locator('[data-slot="download"]').innerText(), /Downloading · flux\.safetensors[\s\S]*0% · 1 MB of …/);
  assert.match(await page.locator('.hero').innerText(), /Error[\s\S]*Tavro Studio \S+ · ComfyUI did not start/);
  assert.equal(await text(page, '#bUpdate'), 'Update to 1.0.47');
  await page.click('#bUpdate');
  assert.equal(await text(page, '#mTitle'), 'Version 1.0.47 is available');
  assert.match(await text(page, '#mBody'), /^Download and install Tavro Studio 1\.0\.47\? The program closes, updates and starts again\. Chats, models and settings stay\.\n\nFaster scans$/);
  await page.click('#mActs .btn:not(.btn-main)');
  // once per version: not again after a reload
  await page.reload();
  await page.locator('.hero').waitFor();
  await sleep(3000);
  assert.equal(await page.locator('#whatsnew').isHidden(), true);
  await done(v);

  // a chat administrator elsewhere: no update button, no news, the note instead
  const admin = await open(browser, s, 'admin', { path: '/_tavro/status' });
  await overState(admin.page, (d) => Object.assign(d, { update }));
  await until('the update slot', async () => /Update from the app on the PC/.test(await admin.page.locator('[data-slot="update"]').innerText()));
  assert.equal(await admin.page.locator('#bUpdate').isHidden(), true);
  assert.equal(await admin.page.locator('#whatsnew').isHidden(), true);
  await done(admin);
});

test('the pause pill and the hero\'s pause line, the ring\'s offset by the fraction, "Update to" sends the update on yes', async () => {
  const v = await open(browser, s, 'local', { path: '/', before: (c) => c.addInitScript(() => localStorage.setItem('tavroNewSeen', '1.0.47')) });
  const { page } = v;
  const sent = [];
  await page.route('**/_tavro/api/action', quiet(async (route) => {
    sent.push(route.request().postDataJSON());
    await route.fulfill({ json: { ok: true } });
  }));
  let dl = { name: 'flux.safetensors', done: 1, total: 4, install: false, eta: '' };
  await overState(page, (d) => Object.assign(d, {
    phase: 'running', admin: true, pause: 'Cyberpunk 2077', download: dl, gpu_pause_on: true,
    update: { version: '1.0.47', notes: '', changes: [] },
  }));
  await until('the pause pill', async () => (await page.locator('#pPause').isVisible()) && (await text(page, '#tPause')) === 'Paused: Cyberpunk 2077');
  // a quarter done: the ring's dash offset is 50.27 × 0.75
  await until('the ring', async () => (await page.locator('#rDl').getAttribute('stroke-dashoffset')) === '37.70');
  assert.equal(await text(page, '#tDl'), '25% · flux.safetensors');
  dl = { ...dl, done: 4 };
  await until('a full ring', async () => (await page.locator('#rDl').getAttribute('stroke-dashoffset')) === '0.00');
  dl = { ...dl, done: 9, total: 0 };
  await until('no total: an empty ring', async () => (await page.locator('#rDl').getAttribute('stroke-dashoffset')) === '50.27');
  assert.equal(await text(page, '#tDl'), '0% · flux.safetensors');
  // the pill goes to the status page, where the pause line offers to go on now
  await page.click('#pPause');
  await until('the status page', () => new URL(page.url()).pathname === '/_tavro/status');
  await page.locator('.hero', { hasText: 'Generation paused: Cyberpunk 2077 is running. It goes on when it closes.' }).waitFor();
  await page.locator('.hero').getByRole('button', { name: 'Go on now' }).click();
  await until('the pause action', () => sent.length === 1);
  assert.deepEqual(sent[0], { op: 'gpu-pause', arg: 'off' });
  // the update asks, and sends "update" only on yes
  await page.click('#bUpdate');
  await page.click('#mActs .btn-main');
  await until('the update action', () => sent.length === 2);
  assert.deepEqual(sent[1], { op: 'update' });
  // phones hide the pause pill
  await page.setViewportSize({ width: 390, height: 844 });
  assert.equal(await page.locator('#pPause').isVisible(), false);
  await done(v, stoppedChat);
});

test('a poll that brings the same document changes no element', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/status' });
  const { page } = v;
  const fixed = await s.state();
  fixed.cpu = 12.5;
  fixed.ram_used = 16000;
  fixed.queue = [job('j1', { running: true, running_s: 10, eta_s: 60, left_s: 50 }), job('j2', {})];
  fixed.activity = null;
  let polls = 0;
  await page.route('**/_tavro/api/state', (route) => { polls++; return route.fulfill({ json: fixed }); });
  await until('the fixed document drawn', async () => (await rows(page).count()) === 2);
  await sleep(1600);
  const changes = await page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    const o = new MutationObserver((list) => list.forEach((m) => seen.push(m.type + ' ' + (m.target.id || m.target.className || m.target.nodeName))));
    o.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    setTimeout(() => { o.disconnect(); resolve(seen); }, 4000);
  }));
  assert.ok(polls >= 3, 'polls every 1.5 s on the status page: ' + polls);
  assert.deepEqual(changes.filter((c) => !c.startsWith('attributes toast')), []);
  await done(v);
});

test('the GPU tab: the report of the NVIDIA card, its raw output with Copy; an AMD card from a fixture', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/status/gpu' });
  const { page } = v;
  let asked = 0;
  page.on('request', (r) => { if (r.url().endsWith('/_tavro/api/gpu')) asked++; });
  await page.locator('.kv').first().waitFor();
  const body = await page.locator('#page').innerText();
  assert.match(body, /RTX 4090/);
  assert.match(body, /Driver \S+ · VBIOS/);
  assert.match(body, /What limits the clocks/);
  assert.match(body, /Spare rows per bank/);
  // the fixture has no kernel log: the tab says so, never that the log holds no errors
  assert.match(body, /The log could not be read: driver errors are unknown/);
  assert.doesNotMatch(body, /No driver errors/);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('.raw-block summary');
  await page.click('.raw-block button');
  await until('the toast', async () => (await text(page, '#toast')) === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.locator('pre.raw').innerText());
  await sleep(4000);
  assert.equal(asked, 0, 'the report is asked at most every 10 seconds');

  // a chat administrator on another computer: plain http, no navigator.clipboard, Copy works all the same
  const lan = await open(browser, s, 'admin', { path: '/_tavro/status/gpu', lan: true });
  assert.equal(new URL(lan.page.url()).hostname, LAN);
  assert.deepEqual(await lan.page.evaluate(() => [window.isSecureContext, typeof navigator.clipboard]), [false, 'undefined']);
  await lan.page.locator('.kv').first().waitFor();
  await lan.page.click('.raw-block summary');
  // the copy command copies the selection, and WebKit on iOS refuses it while nothing is selected:
  // here it copies only a selection, as there
  await lan.page.evaluate(() => {
    const copy = document.execCommand.bind(document);
    window.selectedAtCopy = [];
    document.execCommand = (cmd) => {
      const f = document.activeElement;
      const picked = f && f.tagName === 'TEXTAREA' ? f.value.slice(f.selectionStart, f.selectionEnd) : String(getSelection());
      window.selectedAtCopy.push({ picked, readOnly: Boolean(f && f.readOnly) });
      return picked !== '' && copy(cmd);
    };
  });
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  await lan.page.click('.raw-block button');
  await until('the toast', async () => (await text(lan.page, '#toast')) === 'Copied');
  const raw = await lan.page.locator('pre.raw').innerText();
  assert.ok(raw.length > 100);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), raw, 'the raw report is on the clipboard');
  assert.deepEqual(await lan.page.evaluate(() => window.selectedAtCopy), [{ picked: raw, readOnly: true }]);
  // the field was there only for the copy; the focus is back on the button
  assert.equal(await lan.page.locator('textarea').count(), 0);
  assert.equal(await lan.page.evaluate(() => document.activeElement.textContent), 'Copy');
  // where the browser refuses even that, the toast says so instead of "Copied"
  await lan.page.evaluate(() => { document.execCommand = () => false; });
  await lan.page.click('.raw-block button');
  await until('the refusal', async () => (await text(lan.page, '#toast')) === 'Could not copy: select the text and copy it yourself');
  await done(lan);
  await done(v);

  const amd = await open(browser, s, 'local', {
    path: '/_tavro/status/gpu',
    before: (c) => c.route('**/_tavro/api/gpu', (route) => route.fulfill({ json: {
      vendor: 'amd', at: '12:00:01', verdict: 'ok', findings: [], events: [], days: { '2026-12-01': 2, '2026-12-03': 1 },
      values: { name: 'AMD Radeon RX 7900 XTX', driver_version: '26.2.2', 'temperature.gpu': '51', 'temperature.warning': '100',
        'power.percent': '40', 'utilization.gpu': '12', 'memory.used': '2048', 'memory.total': '24576', 'fan.rpm': '0', 'fan.max_rpm': '0' } } })),
  });
  await amd.page.locator('.kv').first().waitFor();
  const a = await amd.page.locator('#page').innerText();
  assert.match(a, /AMD Adrenalin driver 26\.2\.2/);
  assert.doesNotMatch(a, /What limits the clocks|VBIOS|Fan/);
  assert.match(a, /none: Radeon video memory has no ECC, its errors are not visible/);
  assert.match(a, /warning 100 °C/);
  assert.match(a, /Per day: 12-03 — 1, 12-01 — 2/);
  assert.match(a, /No driver errors in the log/);
  assert.match(a, /Healthy/);
  await done(amd);

  const anon = await open(browser, s, 'anonymous', { path: '/_tavro/status/gpu' });
  await until('the sign-in note', async () => /sign in to the chat/.test(await anon.page.locator('#page').innerText()));
  assert.equal(await anon.page.locator('.kv').isVisible().catch(() => false), false);
  // the panel's refusal is the answer shown
  await done(anon, (e) => /status of 401 \(Unauthorized\) at .*\/_tavro\/api\/gpu$/.test(e));
});

// An NVIDIA card whose nvidia-smi fails: the card as the system lists it and the failure as its finding,
// nothing that was not read shown as read; in both languages and themes.
test('the GPU tab of a card whose nvidia-smi fails', async () => {
  const unread = {
    vendor: 'nvidia', at: '12:00:02', verdict: 'warn', error: 'nvidia-smi: exit status 18: Failed to initialize NVML: Driver/library version mismatch',
    findings: ['nvidia-smi: exit status 18: Failed to initialize NVML: Driver/library version mismatch'], events: [], days: {},
    values: { name: 'NVIDIA GeForce RTX 4090', driver_version: '580.95.05', 'memory.total': '24576' },
  };
  for (const [lang, colorScheme] of [['en', 'light'], ['ru', 'dark']]) {
    const nv = await open(browser, s, 'local', {
      path: '/_tavro/status/gpu', colorScheme,
      before: (c) => c.route('**/_tavro/api/gpu', (route) => route.fulfill({ json: unread })),
    });
    await overState(nv.page, (d) => Object.assign(d, { lang }));
    await nv.page.reload();
    await until('the language', async () => (await nv.page.getAttribute('html', 'lang')) === lang);
    await nv.page.locator('.kv').first().waitFor();
    const n = await nv.page.locator('#page').innerText();
    assert.match(n, /NVIDIA GeForce RTX 4090/);
    assert.match(n, /580\.95\.05/);
    assert.match(n, /Driver\/library version mismatch/);
    assert.match(n, lang === 'en' ? /No driver errors in the log/ : /В журнале нет ошибок драйвера/);
    assert.doesNotMatch(n, lang === 'en' ? /What limits the clocks\s+none/ : /Что ограничивает частоты\s+нет/);
    fs.mkdirSync(path.join(BUILD, 'e2e-shots'), { recursive: true });
    await nv.page.screenshot({ path: path.join(BUILD, 'e2e-shots', `gpu-unread-${lang}-${colorScheme}-1280.png`), fullPage: true });
    await done(nv, stoppedChat);  // the chat's own files, where the studio is stopped
  }
});

test('keyboard: every control of the bar and the status page is reached by Tab, with a visible focus', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/status' });
  const { page } = v;
  await page.locator('.hero .acts button').first().waitFor();
  const reached = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const f = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || el.id === 'chat') return null;
      const st = getComputedStyle(el);
      return { text: (el.innerText || el.title || '').trim().split('\n').pop(), outline: st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0 };
    });
    if (f) reached.push(f);
  }
  const texts = reached.map((f) => f.text);
  for (const want of ['Tavro Studio', 'Chat', 'Gallery', 'Scan', 'Status', 'Settings', 'Idle', 'Overview', 'GPU', 'Stop', 'Restart', 'Open'])
    assert.ok(texts.includes(want), want + ' is reached by Tab: ' + texts.join(', '));
  assert.deepEqual(reached.filter((f) => !f.outline).map((f) => f.text), [], 'focus shows');
  await done(v);
});

test('with the launcher closed the page keeps its last state and its polls fail silently', async () => {
  const v = await open(browser, s, 'local', { path: '/_tavro/status' });
  const { page } = v;
  await page.locator('.svc').first().waitFor();
  const shown = await page.locator('#page').innerText();
  const busy = await text(page, '#tBusy');
  await s.stop();
  s = null;
  await sleep(6000);
  assert.equal(await page.locator('#page').innerText(), shown);
  assert.equal(await text(page, '#tBusy'), busy);
  // a closing launcher stops the chat before its panel: the chat's requests meanwhile answer 502
  await done(v, (e) => stoppedChat(e) || /Failed to load resource: net::ERR_CONNECTION_REFUSED at .*\/_tavro\/api\/state$/.test(e));
});
