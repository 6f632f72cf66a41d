// The status page: the overview (phase, update, download, queue, load, services, applied
// settings) and the graphics-card tab. Each slot is rewritten only when its markup changes.
import { act, token } from '../api.js';
import { clamp01, mibGB } from '../lib/fmt.js';
import { f, lang, t } from '../lib/i18n.js';
import {
  canCancel, download, jobEmoji, jobProgress, jobWhen, list, phaseText, phaseTone, queueTotal, service, speedText,
  viewerFor,
} from '../lib/studio.js';
import { dot, h, isDark, logo, spinner, swap } from '../ui/dom.js';
import { icon } from '../ui/icons.js';
import { ask } from '../ui/overlay.js';
import { askUpdate } from '../shell/bar.js';
import { moveJob } from '../shell/queue.js';
import { S } from '../shell/store.js';
import { renderGpu } from './status-gpu.js';
import { head } from './status-head.js';

const SLOTS = ['hero', 'update', 'download', 'now', 'pair', 'applied'];

export const bar = (frac, cls) => h('div', { class: ['bar', cls] }, h('i', { style: 'width:' + (clamp01(frac) * 100).toFixed(1) + '%' }));

// A button that stays disabled while its action runs.
function actButton(label, cls, run, disabled = false) {
  return h('button', { class: ['btn', cls], text: label, disabled, on: { click: async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    try {
      await run();
    } finally {
      b.disabled = false;
    }
  } } });
}

function hero(doc) {
  const on = doc.phase === 'running' || doc.phase === 'error';
  const busy = doc.phase === 'busy';
  const kids = [
    h('div', { class: 'hero-head' }, dot(phaseTone(doc.phase), 'dot-lg'),
      h('div', {}, h('h2', { text: phaseText(doc, t) }),
        h('div', { class: 'dim', text: t('sysT', doc.version || '') + (doc.error ? ' · ' + doc.error : '') }))),
  ];
  if (doc.admin) {
    const stopStart = on
      ? actButton(t('stop'), 'btn-danger', async () => {
        // with the chat stopped nobody elsewhere can be told apart: only the PC can start it again
        if (await ask(t('stop'), t(doc.local ? 'confirmStop' : 'confirmStopPhone'), t('stop'), true)) await act('stop');
      })
      : actButton(t('start'), 'btn-main', () => act('start'), busy);
    kids.push(h('div', { class: 'acts' }, stopStart, actButton(t('restart'), '', () => act('restart'), !(on && !busy))));
  }
  if (doc.pause) kids.push(h('p', { class: 'warn', text: t('pausedLong', doc.pause) }));
  if (doc.models_disk_absent) kids.push(h('p', { class: 'warn', text: t('modelsDiskGone', doc.models_disk_absent) }));
  if (doc.chat_password_kept) kids.push(h('p', { class: 'warn', text: t('chatPwKept') }));
  if (doc.bind_fallback) kids.push(h('p', { class: 'warn', text: t('bindGone', doc.bind_fallback) }));
  if (doc.signin_needs_redis) kids.push(h('p', { class: 'dim', text: t('signinNeedsRedis') }));
  if (doc.admin) {
    const arg = doc.gpu_pause_on ? 'off' : 'on';
    const send = () => act('gpu-pause', { arg });
    let line;
    if (doc.pause) line = [actButton(t('gpuPauseNow'), 'btn-sm', send), h('span', { class: 'dim', text: t('gpuPauseOff') })];
    else if (doc.gpu_pause_on) line = [actButton(t('gpuPauseOff'), 'btn-sm', send)];
    else line = [actButton(t('gpuPauseOn'), 'btn-sm', send), h('span', { class: 'dim', text: t('gpuPauseOffHint') })];
    kids.push(h('div', { class: 'pause-line' }, line));
  }
  return h('section', { class: 'card hero' }, kids);
}

function update(doc) {
  const u = doc.update;
  const failed = doc.update_failed;
  const failure = failed ? h('p', { class: 'warn', text: t('updFailed', String(failed.version || ''), String(failed.error || '')) }) : null;
  if (!u) return failure ? h('section', { class: 'card row-card' }, icon('download', 'ic-md'), h('div', { class: 'grow' }, failure)) : null;
  const v = String(u.version || '');
  return h('section', { class: 'card row-card' }, icon('download', 'ic-md'),
    h('div', { class: 'grow' }, h('b', { text: t('updTitle', v) }), failure, u.notes ? h('p', { class: 'dim pre', text: u.notes }) : null),
    doc.local ? h('button', { class: 'btn btn-main', text: t('update', v), on: { click: () => askUpdate(u) } })
      : h('span', { class: 'dim', text: t('updRemote') }));
}

function downloadSlot(doc) {
  const d = doc.download;
  if (!d) return null;
  const p = download(d, t, f);
  return h('section', { class: 'card' },
    h('div', { class: 'row-card' }, icon('download', 'ic-md'),
      h('div', { class: 'grow' }, h('b', { text: (d.install ? t('inst') : t('dl')) + ' · ' + (d.name || '') }),
        h('div', { class: 'dim', text: p.line })),
      h('a', { class: 'btn', href: '/_tavro/settings/catalog', data: { page: 'settings', tab: 'catalog' }, text: t('k_tabs').catalog })),
    bar(p.frac, 'bar-7'));
}

function jobRow(j, doc, data) {
  const waiting = !j.running;
  const progress = jobProgress(j);
  // the when-text wraps as a whole: "осталось ~1 мин" never leaves its unit on the next line
  const head = [j.who, j.running ? t('nowT') : ''].filter(Boolean).join(' · ');
  const when = jobWhen(j, t, f);
  const line = [head || null, head && when ? ' · ' : null, when ? h('span', { class: 'nowrap', text: when }) : null];
  // moving a job, like cancelling it, is for its own user and administrators
  // the viewer as the page's sign-in is now: another user signed in inside the frame is not the one learnt before
  const viewer = viewerFor(S.viewer, token());
  const movable = waiting && canCancel(j, doc, viewer);
  const row = h('div', { class: ['job', waiting && 'job-wait'], draggable: movable, data: { job: j.id } },
    h('span', { class: 'handle', text: movable ? '⋮⋮' : '' }),
    h('span', { class: 'emoji', text: jobEmoji(j.what) }),
    h('div', { class: 'grow' }, h('b', { class: 'ell', title: j.what, text: j.what }), h('div', { class: 'dim' }, line),
      progress !== null ? bar(progress / 100) : null),
    canCancel(j, doc, viewer) ? h('button', { class: 'btn btn-x', title: t('jCancel'), attrs: { 'aria-label': t('jCancel') }, data: { cancel: j.id }, text: '✕' }) : null);
  row.addEventListener('dragstart', (e) => {
    if (!movable) return e.preventDefault();
    data.dragging = j.id;
    e.dataTransfer.setData('text/plain', j.id);
    e.dataTransfer.effectAllowed = 'move';
  });
  row.addEventListener('dragover', (e) => {
    if (!data.dragging || data.dragging === j.id) return;
    e.preventDefault();
    row.classList.add('drop');
  });
  row.addEventListener('dragleave', () => row.classList.remove('drop'));
  row.addEventListener('drop', (e) => {
    e.preventDefault();
    row.classList.remove('drop');
    if (data.dragging && data.dragging !== j.id) moveJob(data.dragging, j.id);
  });
  row.addEventListener('dragend', () => {
    data.dragging = null;
    if (data.redraw) data.redraw();
  });
  return row;
}

function activityRow(a) {
  const since = Number(a.since) > 0 ? f.dur(Date.now() / 1000 - Number(a.since)) : '';
  const line = [a.who, a.said ? '«' + a.said + '»' : '', since].filter(Boolean).join(' · ');
  return h('div', { class: 'job' }, spinner('spin-sm'),
    h('div', { class: 'grow' }, h('b', { class: 'ell', text: a.what || '' }), h('div', { class: 'dim', text: line })));
}

function now(doc, data) {
  const jobs = list(doc.queue);
  const acts = list(doc.activity);
  const total = queueTotal(jobs);
  const kids = [h('div', { class: 'card-head' }, icon('queue', 'ic-md'), h('b', { text: t('now') }),
    jobs.length && total > 5 ? h('span', { class: 'dim', text: f.dur(total) }) : null)];
  if (jobs.length) kids.push(h('h4', { text: t('gpuQ') }), h('div', { class: 'jobs' }, jobs.map((j) => jobRow(j, doc, data))));
  if (acts.length) kids.push(h('h4', { text: t('chatAct') }), h('div', { class: 'jobs' }, acts.map(activityRow)));
  if (!jobs.length && !acts.length) kids.push(h('p', { class: 'dim', text: t('idle') }));
  return h('section', { class: 'card' }, kids);
}

function meter(label, value, frac) {
  return h('div', { class: 'meter' }, h('div', { class: 'meter-top' }, h('span', { text: label }), h('b', { text: value })), bar(frac));
}

function loadCard(doc) {
  const g = doc.gpu || {};
  const gb = ' ' + t('gbs').gb;
  const parts = [];
  if (Number(g.temp)) parts.push(g.temp + ' °C');
  if (Number(g.power)) parts.push(Math.round(g.power) + ' ' + t('gbs').w);
  parts.push(doc.hardware || '');
  // null: not read (the card's tool failed); a total of 0 is unknown too
  const mem = (used, total) => (used == null ? '—' : mibGB(used, lang())) + ' / ' + (Number(total) ? mibGB(total, lang(), true) : '—') + gb;
  return h('section', { class: 'card' },
    h('div', { class: 'card-head' }, logo(g.vendor || 'nvidia'), h('div', {}, h('b', { text: g.name || t('load') }),
      h('div', { class: 'dim', text: parts.filter(Boolean).join(' · ') }))),
    meter(t('gpu'), Math.round(Number(g.util) || 0) + '%', (Number(g.util) || 0) / 100),
    meter(t('vram'), mem(g.vram_used, g.vram_total), (Number(g.vram_used) || 0) / (Number(g.vram_total) || 1)),
    meter(t('cpu'), Math.round(Number(doc.cpu) || 0) + '%', (Number(doc.cpu) || 0) / 100),
    meter(t('ram'), mem(doc.ram_used, doc.ram_total), (Number(doc.ram_used) || 0) / (Number(doc.ram_total) || 1)));
}

const OPEN = { openwebui: 'webui', comfyui: 'comfyui' };

function serviceRow(s, doc) {
  const known = ['openwebui', 'comfyui', 'ollama', 'redis'].includes(s.name);
  let line = (s.running ? t('running') : t('stopped')) + (s.url ? ' · ' + s.url : '');
  if (s.running && s.name === 'ollama') {
    const loaded = list(s.loaded);
    line += loaded.length ? t('inVram', loaded.join(', ')) : t('unloaded');
    const speed = speedText(s, t, f);
    if (speed) line += ' · ' + speed;
  }
  if (s.name === 'redis') line += t('redisWhat');
  if (s.running && s.name === 'comfyui') {
    line += Number(s.running_jobs) > 0 ? t('comfyBusy', Number(s.pending_jobs) || 0) : t('comfyIdle');
  }
  // the Redis has no logo of its own: the lock says what it keeps
  const mark = s.name === 'redis' ? icon('lock', 'logo') : known ? logo(s.name) : icon('chip', 'logo');
  return h('div', { class: 'svc' }, mark, dot(s.running ? 'ok' : ''),
    h('div', { class: 'grow' }, h('b', { text: known ? t('s_' + s.name) : String(s.name) }), h('div', { class: 'dim', text: line })),
    doc.local && s.running && OPEN[s.name] ? actButton(t('open'), 'btn-sm', () => act('open:' + OPEN[s.name])) : null);
}

function servicesCard(doc) {
  const l = doc.learn;
  return h('section', { class: 'card' }, h('div', { class: 'card-head' }, h('b', { text: t('services') })),
    list(doc.services).map((s) => serviceRow(s, doc)),
    l ? h('p', { class: 'dim small', text: t('learn', l.memories, l.results, l.files, f.gb(l.bytes)) }) : null);
}

const pair = (doc) => h('div', { class: 'pair' }, loadCard(doc), servicesCard(doc));

function applied(doc) {
  const groups = list(doc.applied);
  if (!groups.length) return null;
  return h('section', { class: 'card' },
    h('div', { class: 'card-head' }, h('b', { class: 'grow', text: t('appliedT') }),
      doc.admin ? h('a', { class: 'btn btn-sm', href: '/_tavro/settings/gen', data: { page: 'settings', tab: 'gen' }, text: t('change') }) : null),
    groups.map((g) => [h('h4', { text: g.title || '' }), h('dl', { class: 'kv' }, list(g.items).map((it) => [
      h('dt', { text: it.k || '' }), h('dd', {}, h('span', { text: it.v || '' }), it.hint ? h('small', { class: 'dim', text: it.hint }) : null)]))]));
}

const BUILD = { hero, update, download: downloadSlot, now, pair, applied };

function overview({ root, data, doc }) {
  if (!doc) {
    data.skel = '';
    root.replaceChildren(...head(''), spinner());
    return;
  }
  const skel = lang() + '|' + isDark();
  if (data.skel !== skel) {
    data.skel = skel;
    data.slots = Object.fromEntries(SLOTS.map((s) => [s, h('div', { class: 'slot', data: { slot: s } })]));
    root.replaceChildren(...head(''), h('div', { class: 'slots' }, SLOTS.map((s) => data.slots[s])));
  }
  data.redraw = () => swap(data.slots.now, now(S.doc, data));
  for (const s of SLOTS) {
    if (s === 'now' && data.dragging) continue; // a poll must not pull the row from under the pointer
    swap(data.slots[s], BUILD[s](doc, data));
  }
}

export default {
  icon: 'status',
  redraw: 'always',
  onState: true,
  fast: () => true,
  render(ctx) {
    if (ctx.tab === 'gpu') renderGpu(ctx);
    else overview(ctx);
  },
};
