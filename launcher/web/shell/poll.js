// The state document, polled as a chain: the next request is sent once this one has ended.
import { api } from '../api.js';
import { lang, setLang } from '../lib/i18n.js';
import { offerNews, refreshBar, refreshBusy } from './bar.js';
import { chatLang } from './frame.js';
import { refreshGate } from './gate.js';
import { fast, render, renderOnState, show } from './nav.js';
import { $ } from '../ui/dom.js';
import { S, hooks } from './store.js';

export function applyState(doc) {
  const first = !S.doc;
  const cameUp = !first && S.doc.phase !== 'running' && doc.phase === 'running';
  const langChanged = setLang(doc.lang);
  S.doc = doc;
  if (document.documentElement.lang !== lang()) document.documentElement.lang = lang();
  chatLang(doc);
  refreshBar();
  refreshGate();
  // one window at a time: the welcome first; the news waits while the welcome is being opened
  // or shown, and a welcome that could not open yet waits for the news to be closed
  if (doc.welcome && !S.welcomeOpened && hooks.welcome && $('whatsnew').hidden) {
    S.welcomeOpened = true;
    S.welcomeOpening = true;
    Promise.resolve(hooks.welcome(doc)).finally(() => { S.welcomeOpening = false; });
  }
  offerNews(doc);
  refreshBusy();
  // a page that said the chat is not running asks again once it runs
  if (langChanged || (cameUp && S.data && S.data.why === 'down')) show();
  else if (first) render();
  else renderOnState();
}

export async function poll() {
  try {
    applyState(await api('state'));
  } catch {
    // the launcher is closed or the network is gone: keep the last document
  }
  setTimeout(poll, fast() ? 1500 : 2500);
}
