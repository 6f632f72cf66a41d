'use strict';
// Screenshots of the shell, the chat gate, the status page (its queue and its services too), its GPU tab and the news window at
// 1280×800 and 390×844, light and dark, in both languages (build/e2e-shots/, kept by CI). The
// richer states come from a fixture laid over the launcher's own state document.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { studio, launchBrowser, open, until, quiet, setStudioLanguage, assertShown, BUILD } = require('./studio');

const OUT = path.join(BUILD, 'e2e-shots');
let s, browser;

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  [s, browser] = await Promise.all([studio(), launchBrowser()]);
});

after(async () => {
  if (browser) await browser.close();
  if (s) await s.stop();
});

function busy(doc, lang) {
  const now = Date.now() / 1000;
  return Object.assign(doc, {
    lang, phase: 'running', cpu: 23, ram_used: 14200,
    gpu: { ...doc.gpu, util: 64, vram_used: 15800, temp: 61, power: 287.4 },
    queue: [
      { id: 'a', who: 'Alice', uid: 'u1', what: lang === 'en' ? 'Video from a picture' : 'Видео из картинки', running: true, running_s: 40, eta_s: 120, left_s: 80, starts_in_s: 0 },
      { id: 'b', who: 'guest', uid: 'admin-1', what: lang === 'en' ? 'Image: a red fox in the snow' : 'Картинка: лиса в снегу', running: false, eta_s: 30, left_s: 30, starts_in_s: 80 },
      { id: 'c', who: 'Bob', uid: 'u9', what: '3D', running: false, eta_s: 300, left_s: 300, starts_in_s: 110 },
    ],
    activity: [{ since: now - 12, kind: 'chat', what: lang === 'en' ? 'Answering' : 'Отвечает', who: 'Alice', said: 'draw a fox' }],
    download: { name: 'flux1-dev-fp8.safetensors', done: 7.3 * 2 ** 30, total: 11.9 * 2 ** 30, install: false, eta: lang === 'en' ? '~4 min' : '~4 мин', queued: 2 }, // the launcher words the eta in its language
    update: { version: '1.0.47', notes: lang === 'en' ? 'Faster scans and a new gallery.' : 'Быстрее сканы и новая галерея.', changes: [{ version: '1.0.47', date: '2026-12-01', items: ['Scan page', 'Gallery `filters`'] }] },
    learn: { memories: 12, results: 48, files: 9, bytes: 3.4 * 2 ** 20 },
  });
}

// name, address, fixture, the view's own element
const VIEWS = [
  ['chat', '/', null, '#chatOff .gate'],
  ['status', '/_tavro/status', busy, '#page'],
  ['gpu', '/_tavro/status/gpu', null, '#page'],
  ['news', '/_tavro/status', busy, '#whatsnew .win'],
];

test('screenshots of every view in both sizes, themes and languages', async () => {
  let shots = 0;
  for (const lang of ['en', 'ru']) {
    // the card's health and its hints are the launcher's texts, in its language
    if (s.localKey) await setStudioLanguage(s, lang);
    for (const [name, at, fixture, main] of VIEWS) {
      for (const theme of ['light', 'dark']) {
        for (const [w, hgt] of [[1280, 800], [390, 844]]) {
          const v = await open(browser, s, 'local', {
            path: at, viewport: { width: w, height: hgt }, colorScheme: theme,
            before: async (c) => {
              await c.addInitScript((n) => { if (n !== 'news') localStorage.setItem('tavroNewSeen', '1.0.47'); else localStorage.removeItem('tavroNewSeen'); }, name);
              await c.route('**/_tavro/api/state', quiet(async (route) => {
                const r = await route.fetch();
                const doc = await r.json();
                doc.lang = lang;
                if (fixture) fixture(doc, lang);
                await route.fulfill({ response: r, json: doc });
              }));
            },
          });
          const { page } = v;
          if (name === 'news') await page.locator('#whatsnew .win').waitFor();
          else if (name === 'status') await page.locator('.job').first().waitFor();
          else if (name === 'gpu') await page.locator('.kv').first().waitFor();
          else await page.locator('#chatOff .gate').waitFor();
          await until('the language', async () => (await page.getAttribute('html', 'lang')) === lang);
          await assertShown(v, main);
          await page.waitForTimeout(300);
          await page.screenshot({ path: path.join(OUT, `${name}-${lang}-${theme}-${w}.png`) });
          await assertShown(v, main);  // still drawn as shot
          shots++;
          if (name === 'status') {
            // the queue's rows, further down
            await page.locator('.job').first().evaluate((e) => e.scrollIntoView({ block: 'start' }));
            await page.waitForTimeout(100);
            await page.screenshot({ path: path.join(OUT, `status-jobs-${lang}-${theme}-${w}.png`) });
            // the services, the chat's Redis among them
            const rows = await page.locator('.svc').allInnerTexts();
            assert.equal(rows.length, 4, rows.join('\n'));
            assert.ok(rows.some((r) => r.includes('(Redis)')), rows.join('\n'));
            await page.locator('.svc').first().evaluate((e) => e.closest('section').scrollIntoView({ block: 'start' }));
            await page.waitForTimeout(100);
            await page.screenshot({ path: path.join(OUT, `status-services-${lang}-${theme}-${w}.png`) });
          }
          await v.close();
        }
      }
    }
  }
  await setStudioLanguage(s, 'en');
  assert.equal(shots, VIEWS.length * 8);
});
