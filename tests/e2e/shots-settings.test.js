'use strict';
// Screenshots of the settings tabs, the model catalog, the system prompt window and the welcome
// window at 1280×800 and 390×844, light and dark, in both languages (build/e2e-shots/). The
// catalog's rows and the welcome flag come from fixtures laid over the launcher's answers.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { studio, launchBrowser, open, until, BUILD } = require('./studio');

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

const GIB = 2 ** 30;
function models(doc, lang) {
  const ru = lang === 'ru';
  return Object.assign(doc, {
    components: [
      { name: 'Python', desc: ru ? 'среда для ComfyUI и Open WebUI (через uv)' : 'runtime for ComfyUI and Open WebUI (through uv)', state: (ru ? 'установлено' : 'installed') + ' · 3.11.9, 3.12.8', color: 'ok' },
      { name: 'PyTorch', desc: ru ? 'вычисления на GPU и зависимости ComfyUI' : 'GPU compute and the ComfyUI dependencies', state: (ru ? 'скачивается' : 'downloading') + ' 40% · 1.6 GB / 4.0 GB', color: 'accent', progress: 0.4 },
      { name: 'Ollama', desc: ru ? 'запускает локальную LLM' : 'runs the local LLM', state: ru ? 'ставится при запуске · ~1.5 ГБ' : 'installs on start · ~1.5 GB', color: 'idle' },
    ],
    rows: [
      { id: 'flux', name: 'FLUX.1 dev', styles: 'Photo', state: (ru ? 'скачивается' : 'downloading') + ' 25% · 3.0 GB / 11.9 GB', color: 'accent', action: 'cancel', progress: 0.25 },
      { id: 'wan', name: 'Wan 2.2 I2V', styles: 'video', state: (ru ? 'в очереди' : 'queued') + ' · 14.0 GB', color: 'warn', action: 'cancel' },
      { id: 'sdxl', name: 'Juggernaut XL', styles: 'Realism', state: (ru ? 'ошибка: ' : 'download failed: ') + '404 Not Found', color: 'bad', action: 'retry' },
      { id: 'zimage', name: 'Z-Image Turbo', styles: 'Photo, Anime', state: 'default · installed · 12.0 GB', color: 'ok', action: '', installed: true },
      { id: 'qwen-edit', name: 'Qwen Image Edit', styles: 'editing', state: 'installed · 20.1 GB', color: 'ok', action: 'delete', installed: true },
      { id: 'anima', name: 'WAI Anima', styles: 'Anime', state: 'not downloaded · 6.5 GB', color: 'idle', action: 'download' },
    ],
    disk: { used: 32 * GIB, free: 410 * GIB, dir: 'C:\\Tavro\\data\\comfyui\\models' },
    all: { count: 2, size: 9 * GIB, unknown: 0 },
    unused: [{ path: 'C:\\Tavro\\data\\comfyui\\models\\loras\\old.safetensors', name: 'loras/old.safetensors', size: 300 * 2 ** 20 }],
  });
}

async function setLanguage(lang) {
  const cookie = s.localCookies.map((c) => c.name + '=' + c.value).join('; ');
  const r = await fetch(s.url + '/_tavro/api/settings', { method: 'POST', headers: { Cookie: cookie, 'Content-Type': 'application/json' },
    body: JSON.stringify({ values: { LANGUAGE: lang } }) });
  assert.equal(r.status, 200, await r.text());
}

const VIEWS = [
  ['set-chat', '/_tavro/settings/chat', '[data-choice="llm"] select'],
  ['set-gen', '/_tavro/settings/gen', '[data-choice="styles"] .chip'],
  ['set-catalog', '/_tavro/settings/catalog', '.mrow[data-id="flux"]'],
  ['set-print', '/_tavro/settings/print', '.pr-sec + .pr-sec h3'],
  ['set-net', '/_tavro/settings/net', '[data-key="BIND_HOST"]'],
  ['set-app', '/_tavro/settings/app', '[data-key="LANGUAGE"]'],
  ['set-prompt', '/_tavro/settings/chat', '.field .btns button'],
  ['welcome', '/', '#welcome .chip'],
];

test('screenshots of the settings tabs and their windows in both sizes, themes and languages', async () => {
  let shots = 0;
  for (const lang of ['en', 'ru']) {
    // the launcher writes the schema's texts in its own language
    if (s.localCookies) await setLanguage(lang);
    for (const [name, at, ready] of VIEWS) {
      for (const theme of ['light', 'dark']) {
        for (const [w, hgt] of [[1280, 800], [390, 844]]) {
          const v = await open(browser, s, 'local', {
            path: at, viewport: { width: w, height: hgt }, colorScheme: theme,
            before: async (c) => {
              await c.route('**/_tavro/api/state', async (route) => {
                const r = await route.fetch();
                const doc = await r.json();
                doc.lang = lang;
                doc.welcome = name === 'welcome';
                await route.fulfill({ response: r, json: doc });
              });
              if (name === 'set-catalog') {
                await c.route('**/_tavro/api/models', async (route) => {
                  if (route.request().method() !== 'GET') return route.fallback();
                  const r = await route.fetch();
                  await route.fulfill({ response: r, json: models(await r.json(), lang) });
                });
              }
            },
          });
          const { page } = v;
          await until('the language', async () => (await page.getAttribute('html', 'lang')) === lang);
          await page.locator(ready).first().waitFor();
          if (name === 'set-prompt') {
            await page.locator(ready).first().click();
            await page.locator('#pmodal .prompt-text').waitFor();
          }
          await page.waitForTimeout(300);
          await page.screenshot({ path: path.join(OUT, `${name}-${lang}-${theme}-${w}.png`) });
          shots++;
          await v.close();
        }
      }
    }
  }
  await setLanguage('en');
  assert.equal(shots, VIEWS.length * 8);
});
