// The chat frame: its cookie, its address, how the page follows it (address, theme, title)
// and the chat's language.
import { chatTitle, pageTitle } from '../lib/title.js';
import { isChatPath } from '../lib/routes.js';
import { t } from '../lib/i18n.js';
import { $ } from '../ui/dom.js';
import { toast } from '../ui/overlay.js';
import { S } from './store.js';

export const setFrameCookie = () => { document.cookie = 'tavro_frame=1; max-age=15; path=/; samesite=strict'; };
export const clearFrameCookie = () => { document.cookie = 'tavro_frame=; max-age=0; path=/; samesite=strict'; };
export const hasFrameCookie = () => document.cookie.split(';').some((c) => /^\s*tavro_frame=./.test(c));

const here = () => location.pathname + location.search + location.hash;

// Loads addr into the frame (or sets its source when the frame cannot be reached).
function load(addr) {
  setFrameCookie();
  const f = $('chat');
  try {
    f.contentWindow.location.replace(addr);
  } catch {
    f.src = addr;
  }
}

// The chat's own menu drops a sign-out that failed without a word, and the sign-in stays: the
// answer's own text (or ours) is told here.
function watchSignOut() {
  try {
    const w = $('chat').contentWindow;
    if (!w || w.tavroSignOutWatched) return;
    const inner = w.fetch.bind(w);
    w.fetch = async (input, init) => {
      const r = await inner(input, init);
      try {
        const url = new URL(typeof input === 'string' ? input : input.url, w.location.href);
        if (!r.ok && url.pathname === '/api/v1/auths/signout') {
          const said = await r.clone().json().catch(() => ({}));
          toast(typeof said.detail === 'string' && said.detail ? said.detail : t('signOutFailed'));
        }
      } catch {
        // the answer stays the chat's, told or not
      }
      return r;
    };
    w.tavroSignOutWatched = true;
  } catch {
    // a frame of another origin or still loading: nothing to watch
  }
}

export function startFrame() {
  // only a path of this origin goes into the frame: "//host" and "/\\host" are other sites to the browser
  S.chatAddr = S.page === 'chat' && isChatPath(here()) ? here() : '/';
  const f = $('chat');
  // a reload of the whole page must get the application again, not the chat
  f.addEventListener('load', clearFrameCookie);
  f.addEventListener('load', watchSignOut);
  setFrameCookie();
  f.src = S.chatAddr;
}

export const reloadFrame = () => load(S.chatAddr);

// Shows addr in the chat frame and goes to the chat page.
export function openChat(addr, go) {
  S.chatAddr = isChatPath(addr) ? addr : '/';
  load(S.chatAddr);
  go('chat');
}

function storedTheme() {
  try {
    return localStorage.getItem('theme') || '';
  } catch {
    return '';
  }
}

function toggle(cls, on) {
  const c = document.documentElement.classList;
  if (c.contains(cls) === on) return false;
  c.toggle(cls, on);
  return true;
}

let frameTitle = ''; // the chat's title as the watcher last read it

// The page's title; on the chat, from the chat's last known title.
export function setTitle() {
  const want = S.page === 'chat' ? chatTitle(frameTitle) : pageTitle(t(S.page));
  if (document.title !== want) document.title = want;
}

function themeColour() {
  const bg = getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta && bg && meta.content !== bg) meta.content = bg;
}

// Every 700 ms: address, theme, title. Any failure (a frame still loading) skips the round.
export function watchFrame(redraw) {
  try {
    const w = $('chat').contentWindow;
    const d = w.document;
    const addr = w.location.pathname + w.location.search + w.location.hash;
    if (w.location.href !== 'about:blank' && isChatPath(addr)) {
      S.chatAddr = addr;
      if (S.page === 'chat' && addr !== here()) history.replaceState(history.state, '', addr);
    }
    const cls = d.documentElement.classList;
    if (cls.length) {
      const dark = cls.contains('dark');
      const changed = toggle('dark', dark);
      toggle('oled', dark && storedTheme().includes('oled'));
      if (changed && S.page !== 'chat') redraw();
    }
    frameTitle = d.title;
  } catch {
    return;
  } finally {
    themeColour();
  }
  setTitle();
}

// The chat takes the studio's language once per browser and per change of the studio's language.
export function chatLang(doc) {
  const loc = doc.lang === 'en' ? 'en-US' : 'ru-RU';
  try {
    if (localStorage.getItem('tavroLocale') === loc) return;
    localStorage.setItem('locale', loc);
    localStorage.setItem('tavroLocale', loc);
  } catch {
    return;
  }
  reloadFrame();
}
