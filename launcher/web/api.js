// The one way to the network: the panel's routes (`api`, `act`) and the chat server's own
// interface (`chat`, `upload`), each with the chat's sign-in token as bearer.
import { safeURL } from './lib/routes.js';
import { toast } from './ui/overlay.js';

// The chat's sign-in token as its own page keeps it; '' when missing or unreadable.
export function token() {
  try {
    return localStorage.getItem('token') || '';
  } catch {
    return '';
  }
}

// The launcher's own key, which its sign-in address left in this origin's storage: the panel
// takes its caller as the local user only with it (a cookie would ride to every other port).
function localKey() {
  try {
    return localStorage.getItem('tavroLocal') || '';
  } catch {
    return '';
  }
}

// No token, no Authorization: a bare "Bearer" would only make the panel ask the chat about nobody.
const bearer = (tok = token()) => (tok ? { Authorization: 'Bearer ' + tok } : {});
// The local key goes to the panel's routes only, never to the chat server.
const headers = () => ({ ...bearer(), ...(localKey() ? { 'X-Tavro-Local': localKey() } : {}), 'Content-Type': 'application/json' });

async function readJSON(r) {
  try {
    const v = await r.json();
    return v !== null && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

// GET /_tavro/api/<path>, or POST with body as JSON. A status outside 2xx throws the answer's
// "error", or the status number as text ("403"); the error's `status` is the answer's.
export async function api(path, body) {
  const init = { method: body === undefined ? 'GET' : 'POST', cache: 'no-store', credentials: 'same-origin', headers: headers() };
  if (body !== undefined) init.body = JSON.stringify(body);
  const r = await fetch('/_tavro/api/' + path, init);
  const data = await readJSON(r);
  if (r.status < 200 || r.status > 299) throw Object.assign(new Error(data.error || String(r.status)), { status: r.status });
  return data;
}

// An action: its "msg" as a toast, its "url" in a new tab; a failure as a toast and undefined.
export async function act(op, extra = {}) {
  let res;
  try {
    res = await api('action', { ...extra, op });
  } catch (e) {
    toast(e.message);
    return undefined;
  }
  if (res.msg) toast(res.msg);
  const url = safeURL(res.url);
  if (url) window.open(url, '_blank', 'noopener');
  return res;
}

// A request to the chat server (path such as "/api/v1/auths/"). as: "json" (default; the
// answer read as JSON, {} when it is not), "blob" or "response". Never throws for a status:
// {ok, status, data}; a network failure gives status 0. token: the sign-in to ask with, when the
// answer is kept as that one's.
export async function chat(path, { method = 'GET', body, as = 'json', json = true, token: tok = token() } = {}) {
  const init = { method, cache: 'no-store', credentials: 'same-origin', headers: bearer(tok) };
  if (body !== undefined) {
    if (json && !(body instanceof FormData)) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    } else {
      init.body = body;
    }
  }
  let r;
  try {
    r = await fetch(path, init);
  } catch {
    return { ok: false, status: 0, data: {} };
  }
  if (as === 'response') return { ok: r.ok, status: r.status, data: r };
  const data = as === 'blob' ? await r.blob().catch(() => null) : await readJSON(r);
  return { ok: r.ok, status: r.status, data };
}

// A multipart upload to the chat server with progress (0..1, or null when the size is unknown).
// Resolves {status, data}; status 0 for a network failure.
export function upload(path, form, onProgress) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open('POST', path);
    if (token()) x.setRequestHeader('Authorization', 'Bearer ' + token());
    x.upload.onprogress = (e) => onProgress && onProgress(e.lengthComputable ? e.loaded / e.total : null);
    x.onload = () => {
      let data = {};
      try {
        data = JSON.parse(x.responseText) || {};
      } catch { /* not JSON */ }
      resolve({ status: x.status, data });
    };
    x.onerror = () => resolve({ status: 0, data: {} });
    x.send(form);
  });
}
