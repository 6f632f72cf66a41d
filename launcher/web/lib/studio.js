// What the top bar and the status page read from the state document. No DOM: every text
// comes through t (the dictionary) and f (sizes and durations in the page's language).

export const list = (x) => (Array.isArray(x) ? x : []);

const TONES = { running: 'ok', busy: 'warn', error: 'bad', stopped: '' };

export const phaseTone = (phase) => TONES[phase] || '';

export function phaseText(doc, t) {
  switch (doc && doc.phase) {
    case 'running': return t('running');
    case 'busy': return doc.step || t('busy');
    case 'error': return t('error');
    default: return t('stopped');
  }
}

// The emoji for a job, from its "what" in either language.
const KINDS = [
  ['🎬', ['видео', 'video', 'gif', 'продлени', 'extend']],
  ['🧊', ['3d', 'превью', 'preview']],
  ['✏️', ['правк', 'ракурс', 'одежд', 'поз', 'edit', 'view', 'outfit', 'pose']],
  ['🎨', ['картин', 'image', 'рис']],
];

export function jobEmoji(what) {
  const w = String(what || '').toLowerCase();
  for (const [e, words] of KINDS) if (words.some((x) => w.includes(x))) return e;
  return '⚙️';
}

const hasEstimate = (j) => j.running && Number(j.eta_s) > 0;

// Percent done of a running job with an estimate, else null.
export function jobProgress(j) {
  if (!hasEstimate(j)) return null;
  return Math.min(100, 100 * (1 - (Number(j.left_s) || 0) / Number(j.eta_s)));
}

export function jobWhen(j, t, f) {
  if (hasEstimate(j)) {
    const left = Number(j.left_s) || 0;
    if (left > 5) return t('left', f.dur(left));
    if ((Number(j.running_s) || 0) > 1.5 * Number(j.eta_s)) return t('jLong');
    return t('almost');
  }
  if (j.running) return f.dur(j.running_s);
  return t('waits', f.dur(j.starts_in_s));
}

// The time the queue still needs: "left_s" of running jobs, "eta_s" of waiting ones.
export const queueTotal = (jobs) =>
  list(jobs).reduce((s, j) => s + (Number(j.running ? j.left_s : j.eta_s) || 0), 0);

// Rights go by the chat user's id, never by the display name: an administrator, or the job's owner.
export const canCancel = (job, doc, viewer) =>
  Boolean(doc && doc.admin) || Boolean(job.uid && viewer && viewer.id && job.uid === viewer.id);

// The owner word the chat tools write for a nameless chat user: matched against the jobs'
// "who", so it is data of the tools rather than a text of the dictionary.
const GUEST = { ru: 'гость', en: 'guest' };

// The viewer's display name as the chat tools write a job's owner.
export function viewerName(me, lang) {
  const n = me && typeof me.name === 'string' ? me.name : '';
  return !n || n === 'User' ? GUEST[lang === 'en' ? 'en' : 'ru'] : n;
}

export const service = (doc, name) => list(doc && doc.services).find((s) => s && s.name === name);

// "writing 42 tok/s, prompt 300 tok/s" for the local model, '' without a speed.
export function speedText(o, t, f) {
  if (!o || !(Number(o.tps) > 0)) return '';
  return t('tps', f.tps(o.tps), Boolean(o.generating), Number(o.prompt_tps) > 0 ? f.tps(o.prompt_tps) : '');
}

// The busy indicator: {tone, text, bar (fraction or null), tip}; wide is a window over 760 px.
export function busyState(doc, t, f, wide) {
  const jobs = list(doc.queue);
  const acts = list(doc.activity);
  const J = jobs.find((j) => j && j.running) || jobs[0];
  const A = acts[acts.length - 1];
  const ol = service(doc, 'ollama');
  const O = ol && ol.running && Number(ol.tps) > 0 ? ol : null;
  let tip = '';
  if (J) tip = J.what + (jobs.length + acts.length > 1 ? ' (+' + (jobs.length + acts.length - 1) + ')' : '');
  else if (A) tip = A.what;
  else if (O) tip = speedText(O, t, f);
  if (doc.phase !== 'running') return { tone: phaseTone(doc.phase), text: phaseText(doc, t), bar: null, tip };
  if (J || A || (O && O.generating)) {
    let text = t('sBusy');
    if (wide) text += ' · ' + (J ? J.what : A ? A.what : t('tpsBar', f.tps(O.tps)));
    const bar = J && hasEstimate(J) ? Math.min(0.97, 1 - (Number(J.left_s) || 0) / Number(J.eta_s)) : null;
    return { tone: 'warn', text, bar, tip };
  }
  return { tone: 'ok', text: t('sFree'), bar: null, tip };
}

// Download progress: fraction, floored percent and the status line.
export function download(d, t, f) {
  const total = Number(d.total) || 0;
  const frac = total > 0 ? Math.min(1, Math.max(0, (Number(d.done) || 0) / total)) : 0;
  const pct = Math.floor(frac * 100);
  let line = pct + '% · ' + t('of', f.gb(d.done), total > 0 ? f.gb(total) : '…');
  if (d.eta) line += ' · ' + t('left', d.eta);
  if (Number(d.files) > 0) line += ' · ' + t('file', d.file, d.files);
  if (Number(d.queued) > 0) line += ' · ' + t('queued', d.queued);
  return { frac, pct, line };
}

// The release notes' change entries: heading and items with every backquote removed.
export const changes = (update) =>
  list(update && update.changes).map((c) => ({
    head: String(c.version || '') + (c.date ? ' · ' + c.date : ''),
    items: list(c.items).map((x) => String(x).replaceAll('`', '')),
  }));

// When the bar asks the chat who the user is (now: the clock, for tests). What the chat said holds
// for the sign-in token it was asked with: once the page keeps another (somebody else signed in
// inside the chat frame), it is asked again at once. After no answer or a 5xx (the chat down or
// starting) and after a 401 (a token that expired, and the page may store a fresh one) the same
// token is asked again, at most once a second; any other refusal stands for that token.
export function viewerLookup(now = Date.now) {
  let settled = null; // the token whose answer stands
  let asking = null;
  let failed = null;
  let next = 0;
  return {
    mayAsk: (tok) => tok !== settled && asking === null && (tok !== failed || now() >= next),
    asked(tok) { asking = tok; },
    answered(status) {
      const tok = asking;
      asking = null;
      if (status === 0 || status === 401 || status >= 500) {
        failed = tok;
        next = now() + 1000;
      } else settled = tok;
    },
  };
}

// The viewer the bar learnt, while the page still holds the token it was learnt with; else nobody yet.
export const viewerFor = (viewer, tok) => (viewer && viewer.id && tok && viewer.token === tok ? viewer : null);
