// Pages, tabs and their addresses. No DOM.

// The tabs of the bars, in order; chat is "/".
export const PAGES = ['chat', 'gallery', 'scan', 'status', 'settings'];

export const SETTINGS_TABS = ['chat', 'gen', 'catalog', 'print', 'net', 'app'];
export const STATUS_TABS = ['', 'gpu'];

// Settings tabs that moved, old name -> new one.
const MOVED = { keys: 'chat', printers: 'print', slicers: 'print', models: 'catalog', general: 'app' };

const ADDRESS = /^\/_tavro\/(gallery|scan|status|models|settings)(?:\/([A-Za-z0-9_]+))?\/?$/;

// The page and tab an address path stands for; anything that is not an application page is the chat.
export function readAddress(path) {
  const m = ADDRESS.exec(String(path || ''));
  if (!m) return { page: 'chat', tab: '' };
  const page = m[1];
  const tab = m[2] || '';
  if (page === 'models') return { page: 'settings', tab: 'catalog' };
  if (page === 'settings') {
    const t = MOVED[tab] || tab;
    return { page, tab: SETTINGS_TABS.includes(t) ? t : 'chat' };
  }
  if (page === 'status') return { page, tab: STATUS_TABS.includes(tab) ? tab : '' };
  return { page, tab: '' };
}

// The page's own address: /_tavro/<page>[/<tab>]; "/" for the chat.
export function pageAddress(page, tab) {
  if (page === 'chat') return '/';
  return '/_tavro/' + page + (tab ? '/' + tab : '');
}

// Where navigation to (page, tab) lands, old names mapped as an address would be.
export function target(page, tab) {
  if (page === 'chat') return { page: 'chat', tab: '' };
  return readAddress(pageAddress(page, tab));
}

// The address to show instead of path, or '' when path is already the page's own (or the chat).
// An address of the panel's own that names no page is the chat at "/": the frame would get the
// application there, not the chat.
export function fixedAddress(path) {
  const { page, tab } = readAddress(path);
  if (page === 'chat') return isChatPath(path) ? '' : '/';
  const own = pageAddress(page, tab);
  const p = String(path).replace(/\/$/, '');
  return p === own ? '' : own;
}

// A frame address that belongs to the chat: a path of this origin (one "/", then neither "/" nor "\",
// which browsers read as another host), with no control characters, and not one of the application's own.
const OWN_PATH = /^\/(?![/\\])[^\x00-\x1f\x7f]*$/;
export const isChatPath = (path) => typeof path === 'string' && OWN_PATH.test(path) && !path.startsWith('/_tavro');

// Whether an address taken from data may become a link: http(s) only.
export function safeURL(url) {
  try {
    const u = new URL(String(url));
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch {
    return '';
  }
}
