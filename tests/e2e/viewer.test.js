'use strict';
// Who the user is, when the page was opened before the chat ran: the chat server answers the
// identity only once the studio runs, and the page asks again then, without a reload by hand.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { studio, launchBrowser, open, until } = require('./studio');

let s, browser;

before(async () => {
  [s, browser] = await Promise.all([studio(), launchBrowser()]);
});

after(async () => {
  if (browser) await browser.close();
  if (s) await s.stop();
});

// the chat is down at first: its proxied addresses answer 502; a chat with no files answers 404
const down = (e) => /status of 502/.test(e) || /404.*files\/search/.test(e);

test('a page opened while the chat is down knows its user once the studio runs', async () => {
  const local = await open(browser, s, 'local', { path: '/_tavro/status' });
  const user = await open(browser, s, 'user', { path: '/_tavro/gallery' });
  const { page } = user;
  await page.locator('text=Sign in to the chat to see your work').waitFor();
  const asked = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/v1/auths/')) asked.push(r.url()); });
  const started = await local.page.evaluate(async () => {
    const { api } = await import('/_tavro/app/api.js');
    await api('action', { op: 'start' });
    return true;
  });
  assert.ok(started);
  await until('the studio to run', async () => (await s.state()).phase === 'running', 120000);
  // the gallery is drawn again for the user the chat now names
  await page.locator('text=Sign in to the chat to see your work').waitFor({ state: 'detached', timeout: 30000 });
  assert.ok(asked.length >= 1, 'the identity was asked again');
  assert.equal(await page.evaluate(() => document.body.innerText.includes('Sign in to the chat to see your work')), false);
  const errors = user.errors.filter((e) => !down(e));
  assert.deepEqual(errors, [], 'console or page errors');
  await user.close();
  await local.close();
});
