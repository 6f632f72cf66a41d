// What the top bar and the status page read from the state document: when-texts, emoji,
// the busy indicator, download figures and who may cancel a job.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { f, setLang, t } from '../../launcher/web/lib/i18n.js';
import {
  busyState, canCancel, changes, download, jobEmoji, jobProgress, jobWhen, phaseText, queueTotal, viewerFor, viewerLookup, viewerName,
} from '../../launcher/web/lib/studio.js';

const inLang = (lang, fn) => { setLang(lang); try { return fn(); } finally { setLang('ru'); } };

test('job when-texts, both languages', () => {
  const cases = [
    [{ running: true, eta_s: 60, running_s: 100, left_s: 0 }, 'longer than usual', 'дольше обычного'],
    [{ running: true, eta_s: 60, running_s: 70, left_s: 0 }, 'almost done', 'почти готово'],
    [{ running: true, eta_s: 60, running_s: 55, left_s: 5 }, 'almost done', 'почти готово'],
    [{ running: true, eta_s: 600, running_s: 30, left_s: 570 }, '~10 min left', 'осталось ~10 мин'],
    [{ running: true, eta_s: 0, running_s: 75 }, '~1 min', '~1 мин'],
    [{ running: false, eta_s: 40, starts_in_s: 125 }, 'starts ~2 min', 'начнётся через ~2 мин'],
  ];
  for (const [job, en, ru] of cases) {
    assert.equal(inLang('en', () => jobWhen(job, t, f)), en, JSON.stringify(job));
    assert.equal(inLang('ru', () => jobWhen(job, t, f)), ru, JSON.stringify(job));
  }
  assert.equal(jobProgress({ running: true, eta_s: 60, left_s: 15 }), 75);
  assert.equal(jobProgress({ running: false, eta_s: 60, left_s: 60 }), null);
  assert.equal(queueTotal([{ running: true, left_s: 4, eta_s: 60 }, { running: false, eta_s: 30, left_s: 30 }]), 34);
});

test('emoji by the kind of job, in either language, without regard to case', () => {
  const cases = [
    ['Видео из картинки', '🎬'], ['GIF loop', '🎬'], ['Продление ролика', '🎬'], ['extend the clip', '🎬'],
    ['3D figure', '🧊'], ['Превью модели', '🧊'], ['preview', '🧊'],
    ['Правка фото', '✏️'], ['Ракурс', '✏️'], ['Change outfit', '✏️'], ['POSE', '✏️'], ['new view', '✏️'],
    ['Картинка', '🎨'], ['Image: a cat', '🎨'], ['Рисунок', '🎨'],
    ['Mesh repair', '⚙️'], ['', '⚙️'],
  ];
  for (const [what, e] of cases) assert.equal(jobEmoji(what), e, what);
});

const running = (extra = {}) => ({ phase: 'running', services: [], queue: null, activity: null, ...extra });

test('busy indicator: phase, busy text, bar and tooltip', () => {
  setLang('en');
  try {
    const job = { id: 'j1', what: 'Image: a cat', running: true, eta_s: 60, left_s: 0, running_s: 10 };
    const acts = [{ what: 'Thinking' }, { what: 'Writing' }];
    let b = busyState(running({ queue: [job], activity: acts }), t, f, true);
    assert.deepEqual(b, { tone: 'warn', text: 'Busy · Image: a cat', bar: 0.97, tip: 'Image: a cat (+2)' });
    b = busyState(running({ queue: [job], activity: acts }), t, f, false);
    assert.equal(b.text, 'Busy');
    b = busyState(running({ activity: acts }), t, f, true);
    assert.deepEqual(b, { tone: 'warn', text: 'Busy · Writing', bar: null, tip: 'Writing' });
    const ollama = { name: 'ollama', running: true, tps: 42.4, prompt_tps: 300, generating: true };
    b = busyState(running({ services: [ollama] }), t, f, true);
    assert.deepEqual(b, { tone: 'warn', text: 'Busy · 42 tok/s', bar: null, tip: 'writing 42 tok/s, prompt 300 tok/s' });
    b = busyState(running({ services: [{ ...ollama, generating: false, prompt_tps: 0, tps: 8.25 }] }), t, f, true);
    assert.deepEqual(b, { tone: 'ok', text: 'Idle', bar: null, tip: 'last answer 8.3 tok/s' });
    assert.deepEqual(busyState({ phase: 'busy', step: 'Installing ComfyUI' }, t, f, true),
      { tone: 'warn', text: 'Installing ComfyUI', bar: null, tip: '' });
    assert.equal(busyState({ phase: 'busy', step: '' }, t, f, true).text, 'Starting');
    assert.deepEqual(busyState({ phase: 'error' }, t, f, true), { tone: 'bad', text: 'Error', bar: null, tip: '' });
    assert.deepEqual(busyState({ phase: 'stopped' }, t, f, true), { tone: '', text: 'Stopped', bar: null, tip: '' });
    assert.equal(phaseText({ phase: 'running' }, t), 'Running');
  } finally {
    setLang('ru');
  }
});

test('a download of unknown total shows 0 % and "…"; files and the queue follow', () => {
  setLang('en');
  try {
    assert.deepEqual(download({ done: 5 * 2 ** 20, total: 0 }, t, f), { frac: 0, pct: 0, line: '0% · 5 MB of …' });
    const d = download({ done: 999, total: 1000, eta: '~5 s', file: 2, files: 7, queued: 3 }, t, f);
    assert.equal(d.pct, 99);
    assert.equal(d.line, '99% · 1 KB of 1 KB · ~5 s left · file 2 of 7 · 3 more queued');
  } finally {
    setLang('ru');
  }
});

test('cancel rights go by the chat user id: an administrator, or the job\'s owner', () => {
  const job = { id: 'a', who: 'guest', uid: 'user-2' };
  assert.equal(canCancel(job, { admin: true }, { id: '' }), true);
  assert.equal(canCancel(job, { admin: false }, { id: 'user-2' }), true);
  // the same display name is not the same user
  assert.equal(canCancel(job, { admin: false }, { id: 'user-3', name: 'guest' }), false);
  assert.equal(canCancel({ id: 'b', who: 'guest' }, { admin: false }, { id: '' }), false);
  assert.equal(viewerName({ name: 'User' }, 'ru'), 'гость');
  assert.equal(viewerName({}, 'en'), 'guest');
  assert.equal(viewerName({ name: 'Alice' }, 'ru'), 'Alice');
});

test('release changes lose their backquotes', () => {
  assert.deepEqual(changes({ changes: [{ version: '1.0.47', date: '2026-12-01', items: ['New `scan` page'] }, { version: '1.0.46', items: [] }] }),
    [{ head: '1.0.47 · 2026-12-01', items: ['New scan page'] }, { head: '1.0.46', items: [] }]);
});

test('the bar asks who the user is again after no answer, a 5xx or a 401, at most once a second', () => {
  const cases = [
    // status of the first answer, whether it is asked again a second later
    [0, true], [502, true], [500, true], [401, true], [403, false], [404, false], [200, false],
  ];
  for (const [status, again] of cases) {
    let clock = 5000;
    const v = viewerLookup(() => clock);
    assert.equal(v.mayAsk('a'), true, `first ask (${status})`);
    v.asked('a');
    assert.equal(v.mayAsk('a'), false, `not while asking (${status})`);
    clock += 300;
    v.answered(status);
    clock += 999;
    assert.equal(v.mayAsk('a'), false, `within the second (${status})`);
    clock += 1;
    assert.equal(v.mayAsk('a'), again, `a second later (${status})`);
  }
  // a fresh token after the expired one: the second answer settles it
  let clock = 0;
  const v = viewerLookup(() => clock);
  v.asked('old');
  v.answered(401);
  assert.equal(v.mayAsk('new'), true, 'a fresh token is asked at once');
  clock += 1000;
  v.asked('new');
  v.answered(200);
  clock += 5000;
  assert.equal(v.mayAsk('new'), false);
});

test('the viewer is the one the page is signed in as: another sign-in in the chat frame is asked again', () => {
  const clock = 0;
  const v = viewerLookup(() => clock);
  v.asked('tok-ann');
  v.answered(200);
  const ann = { id: 'ann', name: 'Ann', token: 'tok-ann' };
  assert.equal(v.mayAsk('tok-ann'), false, 'known for her token');
  // Bob signs in inside the frame, with no reload of the page
  assert.equal(v.mayAsk('tok-bob'), true, 'asked at once for his token');
  assert.equal(viewerFor(ann, 'tok-bob'), null, 'Ann is not the viewer meanwhile');
  assert.equal(canCancel({ id: 'j1', uid: 'ann' }, { admin: false }, viewerFor(ann, 'tok-bob')), false, 'no cancel of her job for him');
  v.asked('tok-bob');
  v.answered(200);
  assert.equal(v.mayAsk('tok-bob'), false);
  // a refusal for one token does not stand for the next
  v.asked('tok-gone');
  v.answered(403);
  assert.equal(v.mayAsk('tok-gone'), false);
  assert.equal(v.mayAsk('tok-ann'), true, 'back to Ann: asked again, as nothing holds for her now');
  assert.equal(viewerFor(ann, 'tok-ann'), ann);
  for (const tok of ['', null, undefined]) assert.equal(viewerFor({ id: 'x', token: '' }, tok), null, 'no sign-in, no viewer');
  assert.equal(viewerFor({ id: '', token: 't' }, 't'), null, 'an answer without an id is nobody');
});
