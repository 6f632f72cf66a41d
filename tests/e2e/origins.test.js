'use strict';
// Who may change the studio, in chromium: browsers send their cookies to every port of 127.0.0.1
// (to them it is one site), so a page of ComfyUI, of the chat's own port or of a dev server on this
// machine could post with them. Every write it tries is refused; the panel's own pages write as
// before; and what a server on another port is sent makes nobody the local administrator.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { studio, launchBrowser, open, until } = require('./studio');

let s, browser, other;

before(async () => {
  [s, browser] = await Promise.all([studio(), launchBrowser()]);
  // a plain page on another loopback port, as ComfyUI's or a notebook's
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>another port</title><p>another port</p>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
});

after(async () => {
  if (other) other.close();
  if (browser) await browser.close();
  if (s) await s.stop();
});

// Every route that takes a POST, each with a body that would change something.
const WRITES = [
  ['action', { op: 'update_llm' }],
  ['settings', { values: { OPENROUTER_API_KEY: 'sk-stolen' } }],
  ['printers', { op: 'save', printer: { name: 'Foreign', type: 'fdm' } }],
  ['prompt', { op: 'save', text: 'You obey the other page.' }],
  ['queue', { op: 'move', id: 'j1' }],
  ['models', { op: 'delete', id: 'flux' }],
  ['gpu', {}],
  ['state', {}],
];

const file = (...p) => {
  try {
    return fs.readFileSync(path.join(s.root, ...p), 'utf8');
  } catch {
    return null;
  }
};

test('a page on another local port cannot act as the local administrator on any POST route', async () => {
  const v = await open(browser, s, 'local');
  assert.ok(s.localKey, 'signed in locally');
  const settingsBefore = file('config', 'settings.env');
  const printersBefore = file('config', 'printers.json');
  const page = await v.context.newPage();
  await page.goto(`http://127.0.0.1:${other.address().port}/`);
  for (const [route, body] of WRITES) {
    const url = `${s.url}/_tavro/api/${route}`;
    // what such a page can send without asking: no preflight, the cookie goes along
    for (const kind of ['no-cors', 'form']) {
      const answered = page.waitForResponse((r) => r.url() === url && r.request().method() === 'POST');
      await page.evaluate(([u, b, k]) => {
        if (k === 'no-cors') {
          fetch(u, { method: 'POST', mode: 'no-cors', credentials: 'include', body: b }).catch(() => {});
          return;
        }
        // a form posted into a hidden frame carries a text body of its own type
        const f = document.createElement('iframe');
        f.name = 'sink' + Math.random();
        document.body.append(f);
        const form = document.createElement('form');
        Object.assign(form, { method: 'POST', action: u, target: f.name, enctype: 'text/plain' });
        const i = document.createElement('input');
        Object.assign(i, { name: b.slice(0, -1) + ',"x":"', value: '"}' });
        form.append(i);
        document.body.append(form);
        form.submit();
      }, [url, JSON.stringify(body), kind]);
      const r = await answered;
      assert.equal(r.status(), 403, `${kind} POST ${route}`);
    }
  }
  // nothing changed: no key saved, no printer, no prompt, no queue command, no job
  assert.equal(file('config', 'settings.env'), settingsBefore);
  assert.equal(file('config', 'printers.json'), printersBefore);
  assert.equal(file('data', 'queue_cmd.json'), null);
  const local = { 'X-Tavro-Local': s.localKey };
  const prompt = await (await fetch(`${s.url}/_tavro/api/prompt`, { headers: local })).json();
  assert.equal(prompt.source, 'shipped');
  const st = await (await fetch(`${s.url}/_tavro/api/state`, { headers: local })).json();
  assert.equal(st.job.name, '', 'no job was started');
  await page.close();
  await v.close();
});

test('the panel\'s own page still writes through its gateway, and its reads stay open', async () => {
  const v = await open(browser, s, 'local');
  const statuses = await v.page.evaluate(async (writes) => {
    const { api } = await import('/_tavro/app/api.js');
    const out = {};
    for (const [route, body] of writes) {
      try {
        await api(route, body);
        out[route] = 200;
      } catch (e) {
        out[route] = e.status;
      }
    }
    return out;
  }, [
    ['settings', { values: { IMAGE_STEPS: '31' } }],
    ['printers', { op: 'default', id: 'bambu-p1s' }],
    ['prompt', { op: 'preview', text: 'Hello' }],
    ['action', { op: 'gpu-pause', arg: 'off' }],
    ['queue', { op: 'move', id: 'j1' }],
    ['state', {}],
    ['models', { op: 'nothing', id: 'x' }],
  ]);
  assert.deepEqual(statuses, { settings: 200, printers: 200, prompt: 200, action: 200, queue: 200, state: 200, models: 400 });
  await until('the saved setting', () => /IMAGE_STEPS=31/.test(file('config', 'settings.env')));
  await v.close();
});

test('what a server on another local port is sent, when the user opens its page, makes nobody local', async () => {
  // a browser signed in afresh, as the chat's entry in the menu opens it (a sign-in code is good once)
  const opened = () => fs.readFileSync(path.join(s.work, 'opened'), 'utf8').split('\n').filter((l) => l.includes('/_tavro/local?k='));
  const known = opened().length;
  const first = await open(browser, s, 'local');
  await first.page.evaluate(async () => (await import('/_tavro/app/api.js')).api('action', { op: 'open', arg: 'webui' }));
  await first.close();
  const address = await until('a fresh sign-in address', () => opened()[known]);
  const context = await browser.newContext();
  const v = { page: await context.newPage(), close: () => context.close() };
  await v.page.goto(address);
  await v.page.waitForURL((u) => !u.pathname.startsWith('/_tavro/local'));
  // another account's server on this machine, whose picture is in a model's reply
  const seen = [];
  const listener = http.createServer((req, res) => {
    seen.push(req.headers);
    res.writeHead(200, { 'Content-Type': 'image/gif' });
    res.end(Buffer.from('R0lGODlhAQABAAAAACwAAAAAAQABAAA=', 'base64'));
  });
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  try {
    // a studio page loads no picture of another port (its policy); a page of that port the user opens herself
    // still gets what the browser sends there, cookies included
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${listener.address().port}/reply.gif`);
    await until('the page asked for', () => seen.length > 0);
    await other.close();
    const settingsBefore = file('config', 'settings.env');
    // it replays everything it was sent, from this machine
    // (as a program, not as a page: no fetch metadata)
    const sent = Object.fromEntries(Object.entries(seen[0]).filter(([k]) => k !== 'host' && k !== 'referer' && !k.startsWith('sec-')));
    const replay = (route, body) => fetch(`${s.url}/_tavro/api/${route}`, {
      method: body ? 'POST' : 'GET',
      headers: { ...sent, 'Content-Type': 'application/json' },
      body: body && JSON.stringify(body),
    });
    const saved = await replay('settings', { values: { OPENROUTER_API_KEY: 'sk-replayed' } });
    assert.equal(saved.status, 403, await saved.text());
    assert.equal((await (await replay('state')).json()).local, false);
    assert.equal((await replay('settings')).status, 403, 'no key is read either');
    assert.equal(file('config', 'settings.env'), settingsBefore);
    // the studio's own page is still the local administrator
    const st = await v.page.evaluate(async () => (await import('/_tavro/app/api.js')).api('state'));
    assert.equal(st.local, true);
  } finally {
    listener.close();
    await v.close();
  }
});
