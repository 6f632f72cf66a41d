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
  const job = (id, uid) => ({ id, uid, who: 'Alice', what: 'Image: a cat', running: false, waited_s: 3, running_s: 0, eta_s: 40, left_s: 40, starts_in_s: 0 });
  // her own job and another user's, fresh (an old queue file is no queue)
  const layQueue = () => s.write('queue.json', { updated: Date.now() / 1000, jobs: [job('mine', 'user-1'), job('theirs', 'user-9')] });
  layQueue();
  const local = await open(browser, s, 'local', { path: '/_tavro/status' });
  const gallery = await open(browser, s, 'user', { path: '/_tavro/gallery' });
  const scan = await open(browser, s, 'user', { path: '/_tavro/scan' });
  const status = await open(browser, s, 'user', { path: '/_tavro/status' });
  // with the chat down the pages say so, not "sign in"
  const chatDown = 'text=The chat is not running: start the studio or wait until it has started';
  await gallery.page.locator(chatDown).waitFor();
  await scan.page.locator(chatDown).waitFor();
  assert.equal(await status.page.locator('[data-cancel]').count(), 0, 'no cancel before she is known');
  const started = await local.page.evaluate(async () => {
    const { api } = await import('/_tavro/app/api.js');
    await api('action', { op: 'start' });
    return true;
  });
  assert.ok(started);
  await until('the studio to run', async () => (await s.state()).phase === 'running', 120000);
  layQueue();
  // each page is drawn again for the user the chat now names
  await gallery.page.locator(chatDown).waitFor({ state: 'detached', timeout: 30000 });
  await scan.page.locator(chatDown).waitFor({ state: 'detached', timeout: 30000 });
  // her own job has its "✕", the other user's none: the page knows who she is
  await status.page.locator('.job[data-job="mine"] [data-cancel]').waitFor({ timeout: 30000 });
  assert.equal(await status.page.locator('.job[data-job="mine"] [data-cancel]').innerText(), '✕');
  assert.equal(await status.page.locator('.job[data-job="theirs"] [data-cancel]').count(), 0);
  for (const v of [gallery, scan, status]) {
    const errors = v.errors.filter((e) => !down(e));
    assert.deepEqual(errors, [], 'console or page errors');
    await v.close();
  }
  await local.close();
});
