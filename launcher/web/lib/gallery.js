// The gallery's and the scan page's reading of the chat server's file listings. No DOM.

export const SCAN_TYPES = ['usdz', 'usdc', 'usda', 'usd', 'obj', 'ply', 'glb', 'gltf', 'stl', '3mf', 'off', 'zip'];
export const MESH_TYPES = ['stl', 'glb', 'gltf', 'obj', '3mf', 'ply'];
export const STEP = 120; // tiles shown at first and added by "Show more"
export const PAGE = 1000; // files per page of the gallery's listing
export const MAX_FILES = 20000;

// The part after the last "." in lower case; '' when there is none.
export function ext(name) {
  const s = String(name || '');
  const i = s.lastIndexOf('.');
  return i < 0 ? '' : s.slice(i + 1).toLowerCase();
}

// A model's base name: no extension and no trailing "_tts" (the tabletop copy of the same model).
export function baseName(name) {
  const s = String(name || '');
  const i = s.lastIndexOf('.');
  return (i < 0 ? s : s.slice(0, i)).replace(/_tts$/, '');
}

export const isScanType = (t) => SCAN_TYPES.includes(t);

const meta = (f) => (f && typeof f.meta === 'object' && f.meta) || {};
const fdata = (f) => (typeof meta(f).data === 'object' && meta(f).data) || {};
const fname = (f) => String(f.filename || meta(f).name || '');
const fsize = (f) => Number(meta(f).size) || 0;
const ftime = (f) => Number(f.created_at) || 0;

// What the chat's answer on the caller (/api/v1/auths/, {ok, status, data}) says: {id} when she
// is signed in; else why not: "login" when the chat refused her, "down" when it gave no answer
// (the panel says 502 while the studio is stopped or starting, 0 is no network), "error" otherwise
// (a 500 is the chat's own failure: it runs).
export function callerOf(r) {
  const id = r && r.ok && r.data && r.data.id;
  if (id) return { id: String(id) };
  return { why: whyNot(r && r.status) };
}

// Why a request to the chat failed, by its status: see callerOf.
export function whyNot(status) {
  if (status === 401 || status === 403) return 'login';
  if (!status || status === 502 || status === 503 || status === 504) return 'down';
  return 'error';
}

// A listing page as the server answers it: a list, or an object holding "items".
export function listOf(answer) {
  if (Array.isArray(answer)) return answer;
  if (answer && Array.isArray(answer.items)) return answer.items;
  return [];
}

// Files of one user turned into gallery items, newest first. The studio's results are walked
// before the uploads so that a result added to a chat (stored again as an upload with the same
// content) shows once, as the result; the ids of the copies it hides are kept in its "copies",
// so that deleting the item deletes them too.
export function buildItems(files, uid) {
  const sorted = files.filter((f) => f && typeof f === 'object').slice().sort((a, b) => ftime(b) - ftime(a));
  const isGen = (f) => Boolean(fdata(f).message_id);
  const walk = sorted.filter(isGen).concat(sorted.filter((f) => !isGen(f)));
  const models = new Map();
  const flat = [];
  const shown = new Map(); // content hash -> the item that shows it
  for (const f of walk) {
    if (String(f.user_id || '') !== uid || meta(f).collection_name) continue;
    const name = fname(f);
    const type = ext(name);
    const ct = String(meta(f).content_type || '');
    const d = fdata(f);
    const gen = isGen(f);
    const base = {
      id: String(f.id || ''), name, type, ct, time: ftime(f), size: fsize(f),
      chat: String(d.chat_id || ''), msg: String(d.message_id || ''), src: gen ? 'gen' : 'up',
    };
    if (MESH_TYPES.includes(type) || (!gen && isScanType(type))) {
      const key = gen ? base.msg + '|' + baseName(name) : 'up|' + base.id;
      let it = models.get(key);
      if (!it) {
        it = { ...base, key, kind: '3d', name: gen ? baseName(name) : name, files: {}, types: [], thumb: '' };
        models.set(key, it);
        it.size = 0;
      }
      if (!it.files[type]) {
        it.files[type] = f;
        it.types.push(type);
        it.size += base.size;
      }
      continue;
    }
    let kind = '';
    if (type === 'gif' || ct.startsWith('video/')) kind = 'video';
    else if (ct.startsWith('image/')) kind = 'image';
    else continue;
    const hash = meta(f).file_hash || f.hash || '';
    const first = hash && shown.get(hash);
    if (first) {
      first.copies.push(base.id);
      continue;
    }
    const it = { ...base, key: base.id, kind, hash, copies: [] };
    if (hash) shown.set(hash, it);
    flat.push(it);
  }
  const pictures = flat.filter((i) => i.kind === 'image').sort((a, b) => b.time - a.time);
  for (const it of models.values()) {
    const main = it.files.stl || it.files.glb || it.files[it.types[0]];
    it.id = String(main.id || '');
    if (it.src === 'gen' && it.chat) {
      const pic = pictures.find((p) => p.chat === it.chat && p.time <= it.time);
      if (pic) it.thumb = pic.id;
    }
    flat.push(it);
  }
  return flat.sort((a, b) => b.time - a.time);
}

// kind: "all", "image", "video" or "3d"; src: "any", "gen" or "up".
export const filterItems = (items, kind, src) =>
  items.filter((i) => (kind === 'all' || i.kind === kind) && (src === 'any' || i.src === src));

const dayStart = (ms) => {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

// Items grouped by their local day, in order: [{day, title, items}]. words: {today, yesterday}.
export function groupByDay(items, { now = Date.now(), locale = 'en-US', today = 'Today', yesterday = 'Yesterday' } = {}) {
  const t0 = dayStart(now);
  const t1 = dayStart(t0 - 12 * 3600 * 1000);
  const year = new Date(now).getFullYear();
  const groups = [];
  for (const it of items) {
    const ms = it.time * 1000;
    const day = dayStart(ms);
    let g = groups[groups.length - 1];
    if (!g || g.day !== day) {
      let title;
      if (day === t0) title = today;
      else if (day === t1) title = yesterday;
      else {
        const opts = { day: 'numeric', month: 'long' };
        if (new Date(ms).getFullYear() !== year) opts.year = 'numeric';
        title = new Date(ms).toLocaleDateString(locale, opts);
      }
      g = { day, title, items: [] };
      groups.push(g);
    }
    g.items.push(it);
  }
  return groups;
}

// Day, short month, hours and minutes.
export const when = (sec, locale) =>
  new Date(sec * 1000).toLocaleString(locale, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });

// The gallery's listing pages: skip values below the limit.
export const pageSkips = () => Array.from({ length: MAX_FILES / PAGE }, (_, i) => i * PAGE);

// The caller's files page by page through the search listing (the plain listing shows an administrator
// everyone's files, 50 a page, newest first, so her own scans fall off it): { files } or { status } of the
// first page that failed. get(url) answers as api.js's chat().
export async function readFiles(get) {
  const files = [];
  for (const skip of pageSkips()) {
    const r = await get('/api/v1/files/search?filename=*&content=false&limit=' + PAGE + '&skip=' + skip);
    if (r.status === 404) break; // no files at all
    if (!r.ok) return { files, status: r.status };
    const page = listOf(r.data);
    files.push(...page);
    if (page.length < PAGE) break;
  }
  return { files };
}

// A scan entry for a file of the user's listing, or null.
export function scanEntry(f, uid) {
  if (!f || typeof f !== 'object' || String(f.user_id || '') !== uid) return null;
  const name = fname(f);
  if (!isScanType(ext(name)) || name.startsWith('tavro_')) return null;
  return { id: String(f.id || ''), name, size: fsize(f), time: ftime(f) };
}

// The message box's text after adding 3D items: one "scan:" line each, ": " at the end.
// line(id, name) words one item's line.
const modelLine = (id, name) => '3D model scan:' + id + ' («' + name + '»)';
export function modelLines(current, items, line = modelLine) {
  const lines = items.map((it) => {
    const f = it.files.stl || it.files.glb;
    return line(it.id, f ? fname(f) : it.name);
  });
  const now = String(current || '').trim();
  return (now ? now + '\n' : '') + lines.join('\n') + ': ';
}

// A chat file's address; a download adds ?attachment=true.
export const fileURL = (id, download = false) =>
  '/api/v1/files/' + encodeURIComponent(id) + '/content' + (download ? '?attachment=true' : '');

// A new chat with a request, sent unless told not to.
export const newChatAddr = (text, send = true) => '/?q=' + encodeURIComponent(text) + (send ? '' : '&submit=false');

// The failures of one run of deletes or fetches as one toast: the first few, then how many more.
export function failNote(texts, few = 3) {
  const more = texts.length - few;
  return texts.slice(0, few).join(' · ') + (more > 0 ? ' · +' + more : '');
}
