'use strict';
// The printers and slicers tab in chromium against the real launcher and its shipped printer
// files, opened at /_tavro/settings/print as a user opens it. A slicer found on the PC comes from
// a fixture laid over the printers document.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { studio, launchBrowser, open, until, quiet, setStudioLanguage, BUILD } = require('./studio');

let s, browser;

before(async () => {
  fs.mkdirSync(path.join(BUILD, 'e2e-shots'), { recursive: true });
  [s, browser] = await Promise.all([studio(), launchBrowser()]);
});

after(async () => {
  if (browser) await browser.close();
  if (s) await s.stop();
});

const printersFile = () => JSON.parse(fs.readFileSync(path.join(s.root, 'config', 'printers.json'), 'utf8'));

// The settings page on its tab "3D printing", opened by its address (a later local caller holds
// the key the first one's sign-in stored).
async function tab(caller, opts = {}) {
  const v = await open(browser, s, caller, { path: '/_tavro/settings/print', ...opts });
  assert.match(await v.page.locator('.subtab.on').innerText(), /^(3D printing|3D-печать)$/);
  return v;
}

const card = (page, name) => page.locator('.pr-card', { hasText: name });
const toast = (page, text) => page.locator('#toast', { hasText: text }).waitFor();
const stopped = (e) => /status of 502/.test(e);

async function done(v, allow = () => false) {
  assert.deepEqual(v.errors.filter((e) => !stopped(e) && !allow(e)), [], 'console or page errors');
  await v.close();
}

test('printer cards, the default, a printer by hand with its numbers read as typed, a preset, delete asks', async () => {
  const v = await tab('local');
  const { page } = v;
  await card(page, 'Bambu Lab P1S').waitFor();
  assert.equal(await card(page, 'Bambu Lab P1S').locator('.badge').innerText(), '✓ Default');
  assert.equal(await page.locator('.pr-card.on').count(), 1);
  await card(page, 'Prusa CORE One+').getByRole('button', { name: 'Make default' }).click();
  await until('the default moved', async () => (await card(page, 'Prusa CORE One+').locator('.badge').count()) === 1);
  assert.equal(printersFile().default, 'prusa-core-one-plus-g2');

  await page.getByRole('button', { name: 'Add printer' }).click();
  const form = page.locator('.pr-new .pr-form');
  await form.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name', 'the name takes the focus');
  assert.deepEqual(await form.locator('input[inputmode=decimal]').evaluateAll((els) => els.map((e) => e.value)), ['220', '220', '250', '0.4', '1']);
  assert.equal(await form.locator('select[name=slicer]').inputValue(), 'orca-slicer');
  assert.equal(await page.getByRole('button', { name: 'Add printer' }).count(), 0, 'hidden while adding');
  // a preset fills the form, its id stays empty
  const groups = await page.locator('.pr-new select optgroup').evaluateAll((gs) => gs.map((g) => g.label));
  assert.deepEqual(groups.slice(0, 3), ['Bambu Lab', 'Prusa', 'Creality']);
  await page.locator('.pr-new > select').selectOption({ label: 'X1 Carbon · FDM · 256×256×256' });
  await until('the preset in the form', async () => (await form.locator('input[name=build0]').inputValue()) === '256');
  assert.equal(await form.locator('input[name=name]').inputValue(), 'X1 Carbon');
  assert.equal(await form.locator('input[name=id]').inputValue(), '');
  assert.equal(await form.locator('select[name=slicer]').inputValue(), 'bambu-studio');
  assert.equal(await form.locator('input[name=enclosed]').isChecked(), true);
  await page.locator('.pr-new > select').selectOption('-1');
  await until('the own printer again', async () => (await form.locator('input[name=build2]').inputValue()) === '250');
  await form.locator('input[name=name]').fill('shelf printer');
  // a decimal comma as a Russian keyboard types it; arrow keys step by the field's step
  await form.locator('input[name=nozzle]').fill('0,35');
  await form.locator('input[name=nozzle]').press('ArrowUp');
  assert.equal(await form.locator('input[name=nozzle]').inputValue(), '0.4');
  await form.locator('input[name=nozzle]').fill('0,4');
  // what is no size, no colour count or no nozzle is refused with the reason in its field, and nothing is sent
  for (const [field, typed, why] of [
    ['build1', '', 'Build volume Y: enter the size in millimetres, for example 220'],
    ['build1', '25O', '«25O» is not a size: the build volume Y is a number in millimetres, for example 220'],
    ['build1', '0', '«0» is not a size: the build volume Y is more than 0 mm'],
    ['build1', '220,5', null],
    ['colors', '0', '«0» is not a colour count: type a whole number from 1, for example 1'],
    ['colors', '', 'Colours: enter how many colours the printer prints, for example 1'],
    ['colors', '1', null],
    ['nozzles', '0.6, big', '«big» is not a nozzle size: type a number in millimetres, for example 0.4'],
    ['nozzles', '4, 6', '«4» is not a nozzle size: nozzles are 0.1 to 2 mm']]) {
    await form.locator(`input[name=${field}]`).fill(typed);
    if (!why) continue;
    await form.getByRole('button', { name: 'Save' }).click();
    await toast(page, why);
    assert.equal(await form.locator(`input[name=${field}]`).evaluate((e) => e.validationMessage), why);
    assert.equal(await page.evaluate(() => document.activeElement.name), field, 'the field takes the focus');
    assert.equal(printersFile().printers.some((p) => p.name === 'shelf printer'), false, typed);
  }
  await form.locator('input[name=nozzles]').fill('0.6, 0,8');
  await form.getByRole('button', { name: 'Save' }).click();
  await toast(page, 'Saved');
  await card(page, 'shelf printer').waitFor();
  assert.equal(await card(page, 'shelf printer').locator('.pr-letter').innerText(), 'S', 'no logo: the first letter');
  const mine = printersFile().printers.find((p) => p.name === 'shelf printer');
  assert.deepEqual([mine.nozzle, mine.nozzles, mine.colors, mine.build, mine.slicer, mine.type, mine.slicer_args], [0.4, [0.6, 0.8], 1, [220, 220.5, 250], 'orca-slicer', 'fdm', []]);
  assert.match(mine.id, /^printer-\d+$/);

  await card(page, 'shelf printer').getByRole('button', { name: 'Edit' }).click();
  await card(page, 'shelf printer').getByRole('button', { name: 'Delete' }).click();
  assert.equal(await page.locator('#mBody').innerText(), 'Delete the profile «shelf printer»?');
  await page.locator('#mActs .btn-danger').click();
  await until('the card gone', async () => (await card(page, 'shelf printer').count()) === 0);
  assert.equal(printersFile().printers.some((p) => p.name === 'shelf printer'), false);
  await done(v);
});

// In Russian the form shows decimal commas; the list typed the same way is those nozzles.
test('in Russian the nozzles show as "0,2; 0,4" and "0,4, 0,6" typed saves 0.4 and 0.6', async () => {
  await tab('local').then((v) => v.close()); // the local cookie for the language change
  await setStudioLanguage(s, 'ru');
  try {
    const v = await tab('local');
    const { page } = v;
    const p1s = card(page, 'Bambu Lab P1S');
    await p1s.getByRole('button', { name: 'Изменить' }).click();
    const form = p1s.locator('.pr-form');
    assert.equal(await form.locator('input[name=nozzle]').inputValue(), '0,4');
    assert.equal(await form.locator('input[name=nozzles]').inputValue(), '0,2; 0,4; 0,6; 0,8');
    // a size and a colour count that the 3D tool cannot take, refused in Russian
    await form.locator('input[name=build0]').fill('25O');
    await form.getByRole('button', { name: 'Сохранить' }).click();
    await toast(page, '«25O» — не размер: область печати по X — число в миллиметрах, например 220');
    await form.locator('input[name=build0]').fill('256,5');
    await form.locator('input[name=colors]').fill('2,5');
    await form.getByRole('button', { name: 'Сохранить' }).click();
    await toast(page, '«2,5» — не число цветов: нужно целое число от 1, например 1');
    await form.locator('input[name=colors]').fill('4');
    await form.locator('input[name=nozzles]').fill('0,4, 0,6, 4');
    await form.getByRole('button', { name: 'Сохранить' }).click();
    await toast(page, '«4» — не размер сопла: сопла бывают от 0,1 до 2 мм');
    await form.locator('input[name=nozzles]').fill('0,4, 0,6');
    await form.getByRole('button', { name: 'Сохранить' }).click();
    await toast(page, 'Сохранено');
    const saved = printersFile().printers.find((p) => p.name === 'Bambu Lab P1S AMS Combo');
    assert.deepEqual([saved.nozzle, saved.nozzles, saved.build[0], saved.colors], [0.4, [0.4, 0.6], 256.5, 4]);
    await done(v);
  } finally {
    await setStudioLanguage(s, 'en');
  }
});

test('Save is off while its save runs: a double click makes one printer', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let posts = 0;
  const v = await tab('local', { before: (c) => c.route('**/_tavro/api/printers', quiet(async (route) => {
    if (route.request().method() === 'POST') {
      ++posts;
      await held;
    }
    await route.continue();
  })) });
  const { page } = v;
  await page.getByRole('button', { name: 'Add printer' }).click();
  const form = page.locator('.pr-new .pr-form');
  await form.locator('input[name=name]').fill('twice clicked');
  const save = form.getByRole('button', { name: 'Save' });
  await save.dblclick();
  await until('the save on its way', () => posts === 1);
  assert.equal(await save.isDisabled(), true, 'off while the save runs');
  await save.click({ force: true });
  release();
  await card(page, 'twice clicked').waitFor();
  assert.equal(posts, 1, 'one save sent');
  assert.equal(printersFile().printers.filter((p) => p.name === 'twice clicked').length, 1);
  await card(page, 'twice clicked').getByRole('button', { name: 'Edit' }).click();
  await card(page, 'twice clicked').getByRole('button', { name: 'Delete' }).click();
  await page.locator('#mActs .btn-danger').click();
  await until('the card gone', async () => (await card(page, 'twice clicked').count()) === 0);
  await done(v);
});

test('notes keep their lines through a save and an edit; a name of blanks says what is missing', async () => {
  const v = await tab('local');
  const { page } = v;
  const saves = [];
  page.on('request', (r) => { if (r.url().endsWith('/_tavro/api/printers') && r.method() === 'POST') saves.push(r.postDataJSON()); });
  await page.getByRole('button', { name: 'Add printer' }).click();
  const form = page.locator('.pr-new .pr-form');
  await form.locator('[name=name]').fill('   ');
  await form.getByRole('button', { name: 'Save' }).click();
  await toast(page, 'Enter the printer\'s name');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
  assert.deepEqual(saves, [], 'nothing sent');
  await form.locator('[name=name]').fill('notes printer');
  await form.locator('[name=notes]').fill('PEI sheet\nno ABS: the room is open');
  await form.getByRole('button', { name: 'Save' }).click();
  await toast(page, 'Saved');
  const notes = () => printersFile().printers.find((p) => p.name === 'notes printer').notes;
  assert.equal(notes(), 'PEI sheet\nno ABS: the room is open');
  assert.equal(await card(page, 'notes printer').locator('.pre').innerText(), 'PEI sheet\nno ABS: the room is open');
  // the next save of the form sends them as they are
  await card(page, 'notes printer').getByRole('button', { name: 'Edit' }).click();
  await card(page, 'notes printer').getByRole('button', { name: 'Save' }).click();
  await until('the second save', () => saves.length === 2);
  await card(page, 'notes printer').locator('.pr-form').waitFor({ state: 'detached' });
  assert.equal(notes(), 'PEI sheet\nno ABS: the room is open');
  await card(page, 'notes printer').getByRole('button', { name: 'Edit' }).click();
  await card(page, 'notes printer').getByRole('button', { name: 'Delete' }).click();
  await page.locator('#mActs .btn-danger').click();
  await until('the card gone', async () => (await card(page, 'notes printer').count()) === 0);
  await done(v);
});

test('saving a profile sends its own slicer arguments back unchanged', async () => {
  const file = printersFile();
  file.printers[1].slicer_args = ['--load', 'core-one.ini'];
  fs.writeFileSync(path.join(s.root, 'config', 'printers.json'), JSON.stringify(file, null, 2));
  const v = await tab('local');
  const { page } = v;
  await card(page, 'Prusa CORE One+').getByRole('button', { name: 'Edit' }).click();
  await card(page, 'Prusa CORE One+').locator('textarea[name=notes]').fill('new note');
  await card(page, 'Prusa CORE One+').getByRole('button', { name: 'Save' }).click();
  await toast(page, 'Saved');
  const p = printersFile().printers.find((x) => x.id === 'prusa-core-one-plus-g2');
  assert.deepEqual([p.notes, p.slicer_args], ['new note', ['--load', 'core-one.ini']]);
  await done(v);
});

test('slicers: rows and their buttons, the slicer switch through the settings, a phone may download but not open', async () => {
  const sent = [];
  // the launcher's own document, as a caller who is not on the studio's PC gets it
  const v = await tab('local', {
    before: async (c) => {
      await c.route('**/_tavro/api/printers', quiet(async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const r = await route.fetch();
        const doc = await r.json();
        doc.slicers[0].Exe = 'C:\\Program Files\\Bambu Studio\\bambu-studio.exe';
        doc.local = false;
        await route.fulfill({ response: r, json: doc });
      }));
      // a download page would open outside loopback: the action's answer is recorded, not followed
      await c.route('**/_tavro/api/action', async (route) => {
        sent.push(route.request().postDataJSON());
        await route.fulfill({ json: { ok: true } });
      });
    },
  });
  const { page } = v;
  const row = (name) => page.locator('.pr-sec .job', { hasText: name });
  await row('Bambu Studio').waitFor();
  assert.match(await row('Bambu Studio').innerText(), /Installed: C:\\Program Files\\Bambu Studio\\bambu-studio\.exe · for: Bambu Lab P1S AMS Combo/);
  assert.equal(await row('Bambu Studio').getByRole('button', { name: 'Open' }).isDisabled(), true, 'not local');
  assert.equal(await row('Bambu Studio').getByRole('button', { name: 'Open' }).getAttribute('title'), 'Only on the PC running the studio');
  assert.match(await row('PrusaSlicer').innerText(), /Not installed · for: Prusa CORE One\+/);
  assert.equal(await page.getByRole('button', { name: 'Profiles file' }).isDisabled(), true);
  await row('OrcaSlicer').getByRole('button', { name: 'Download' }).click();
  await until('the action', () => sent.length === 1);
  assert.deepEqual(sent[0], { op: 'slicer', arg: 'orca-slicer' });
  await page.getByRole('button', { name: 'Find slicers' }).click();
  await until('the rescan', () => sent.length === 2);
  assert.equal(sent[1].op, 'slicers_rescan');

  const sw = page.getByRole('switch', { name: 'Open the finished model in the slicer' });
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await sw.click();
  await toast(page, 'Applied');
  await until('the switch on', async () => (await sw.getAttribute('aria-checked')) === 'true');
  assert.match(fs.readFileSync(path.join(s.root, 'config', 'settings.env'), 'utf8'), /^AUTO_OPEN_SLICER=True$/m);
  await sw.click();
  await until('the switch off', async () => (await sw.getAttribute('aria-checked')) === 'false');
  await page.locator('#page .pg').screenshot({ path: path.join(BUILD, 'e2e-shots', 'printers-slicers-en-light-1280.png') });
  await done(v);
});

// The studio here is stopped: nobody can tell a chat user's rights, so the tab says why instead of
// asking her to sign in (the sign-in hint with the chat running is the settings tests').
test('a chat user with the studio stopped is told the chat is not running, not to sign in', async () => {
  const v = await tab('user');
  await v.page.locator('#page .empty p').waitFor();
  assert.equal(await v.page.locator('#page .empty p').innerText(),
    'The chat is not running, so the studio cannot tell who you are. Start the studio or wait until it has started');
  assert.equal(await v.page.locator('#page .pr-sec').count(), 0);
  await done(v, (e) => /status of 503/.test(e));
});

test('a theme change points the logos at the dark pictures and keeps an open form with what was typed', async () => {
  const v = await tab('local');
  const { page } = v;
  await card(page, 'Bambu Lab P1S').waitFor();
  const logos = () => page.locator('img.pr-logo').evaluateAll((els) => els.map((e) => e.getAttribute('src')));
  assert.ok((await logos()).length > 0 && (await logos()).every((x) => x.endsWith('-light.png')), String(await logos()));
  await page.getByRole('button', { name: 'Add printer' }).click();
  await page.locator('.pr-new .pr-form input[name=name]').fill('My own printer');
  const chat = page.frames().find((f) => f.parentFrame() === page.mainFrame());
  await until('the frame loaded', () => chat.evaluate(() => document.readyState === 'complete' && location.href !== 'about:blank'));
  await chat.evaluate(() => { document.documentElement.className = 'dark'; });
  await until('the dark logos', async () => (await logos()).every((x) => x.endsWith('-dark.png')), 3000);
  assert.equal(await page.locator('.pr-new .pr-form input[name=name]').inputValue(), 'My own printer');
  await done(v);
});

test('screenshots of the printers tab with a form open', async () => {
  for (const lang of ['en', 'ru']) {
    // the printers' summaries are the launcher's texts, in its language
    if (s.localKey) await setStudioLanguage(s, lang);
    for (const theme of ['light', 'dark']) {
      for (const [w, hgt] of [[1280, 800], [390, 844]]) {
        const v = await tab('local', {
          viewport: { width: w, height: hgt }, colorScheme: theme,
          before: (c) => c.route('**/_tavro/api/state', quiet(async (route) => {
            const r = await route.fetch();
            const doc = await r.json();
            doc.lang = lang;
            await route.fulfill({ response: r, json: doc });
          })),
        });
        const { page } = v;
        await until('the language', async () => (await page.getAttribute('html', 'lang')) === lang);
        await page.locator('.pr-card .btn').first().waitFor();
        await page.locator('.pr-card').first().getByRole('button').last().click();
        await page.locator('.pr-form').waitFor();
        await page.waitForTimeout(200);
        await page.screenshot({ path: path.join(BUILD, 'e2e-shots', `printers-${lang}-${theme}-${w}.png`) });
        await done(v);
      }
    }
  }
  await setStudioLanguage(s, 'en');
});
