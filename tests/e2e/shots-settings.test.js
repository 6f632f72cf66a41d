'use strict';
// Screenshots of the settings tabs, the model catalog, the system prompt window and the welcome
// window at 1280×800 and 390×844, light and dark, in both languages (build/e2e-shots/). The
// catalog's rows and the welcome flag come from fixtures laid over the launcher's answers.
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

const GIB = 2 ** 30;
// The catalog's states in the launcher's own words of each language, sizes and all.
const WORDS = {
  en: {
    python: 'runtime for ComfyUI and Open WebUI (through uv)', torch: 'GPU compute and the ComfyUI dependencies', ollama: 'runs the local LLM',
    installedC: 'installed · 3.11.9, 3.12.8', torchState: 'downloading 40% · 1.6 GB of 4.0 GB', ollamaState: 'installs on start · ~1.5 GB',
    flux: 'downloading 25% · 3.0 GB of 11.9 GB', wan: 'queued · 14.0 GB', sdxl: 'download failed: 404 Not Found',
    zimage: 'default · installed · 12.0 GB', qwen: 'installed · 20.1 GB', anima: 'not downloaded · 6.5 GB',
    photo: 'Photo', anime: 'Anime', realism: 'Realism', edit: 'editing', video: 'video',
  },
  ru: {
    python: 'среда для ComfyUI и Open WebUI (через uv)', torch: 'вычисления на видеокарте и зависимости ComfyUI', ollama: 'запускает локальную LLM',
    installedC: 'установлен · 3.11.9, 3.12.8', torchState: 'скачивается 40% · 1,6 ГБ из 4,0 ГБ', ollamaState: 'установится при запуске · ~1,5 ГБ',
    flux: 'скачивается 25% · 3,0 ГБ из 11,9 ГБ', wan: 'в очереди · 14,0 ГБ', sdxl: 'не скачалось: 404 Not Found',
    zimage: 'по умолчанию · установлена · 12,0 ГБ', qwen: 'установлена · 20,1 ГБ', anima: 'не скачана · 6,5 ГБ',
    photo: 'Фото', anime: 'Аниме', realism: 'Реализм', edit: 'правка', video: 'видео',
  },
};

function models(doc, lang) {
  const w = WORDS[lang];
  return Object.assign(doc, {
    components: [
      { name: 'Python', desc: w.python, state: w.installedC, color: 'ok' },
      { name: 'PyTorch', desc: w.torch, state: w.torchState, color: 'accent', progress: 0.4 },
      { name: 'Ollama', desc: w.ollama, state: w.ollamaState, color: 'idle' },
    ],
    rows: [
      { id: 'flux', name: 'FLUX.1 dev', styles: w.photo, state: w.flux, color: 'accent', action: 'cancel', progress: 0.25 },
      { id: 'wan', name: 'Wan 2.2 I2V', styles: w.video, state: w.wan, color: 'warn', action: 'cancel' },
      { id: 'sdxl', name: 'Juggernaut XL', styles: w.realism, state: w.sdxl, color: 'bad', action: 'retry' },
      { id: 'zimage', name: 'Z-Image Turbo', styles: w.photo + ', ' + w.anime, state: w.zimage, color: 'ok', action: '', installed: true },
      { id: 'qwen-edit', name: 'Qwen Image Edit', styles: w.edit, state: w.qwen, color: 'ok', action: 'delete', installed: true },
      { id: 'anima', name: 'WAI Anima', styles: w.anime, state: w.anima, color: 'idle', action: 'download' },
    ],
    disk: { used: 32 * GIB, free: 410 * GIB, dir: '/home/alice/Tavro-Studio/data/comfyui/models' },
    all: { count: 2, size: 9 * GIB, unknown: 0 },
    unused: [{ path: '/home/alice/Tavro-Studio/data/comfyui/models/loras/old.safetensors', name: 'loras/old.safetensors', size: 300 * 2 ** 20 }],
  });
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
    if (s.localKey) await setStudioLanguage(s, lang);
    for (const [name, at, ready] of VIEWS) {
      for (const theme of ['light', 'dark']) {
        for (const [w, hgt] of [[1280, 800], [390, 844]]) {
          const v = await open(browser, s, 'local', {
            path: at, viewport: { width: w, height: hgt }, colorScheme: theme,
            before: async (c) => {
              await c.route('**/_tavro/api/state', quiet(async (route) => {
                const r = await route.fetch();
                const doc = await r.json();
                doc.lang = lang;
                doc.welcome = name === 'welcome';
                await route.fulfill({ response: r, json: doc });
              }));
              if (name === 'set-catalog') {
                await c.route('**/_tavro/api/models', quiet(async (route) => {
                  if (route.request().method() !== 'GET') return route.fallback();
                  const r = await route.fetch();
                  await route.fulfill({ response: r, json: models(await r.json(), lang) });
                }));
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
          await assertShown(v, name === 'welcome' ? '#welcome' : name === 'set-prompt' ? '#pmodal' : '#page');
          shots++;
          await v.close();
        }
      }
    }
  }
  await setStudioLanguage(s, 'en');
  assert.equal(shots, VIEWS.length * 8);
});
