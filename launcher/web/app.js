// The control panel's entry: the page, its chat frame and the state of the studio.
import { hasFrameCookie, setFrameCookie, startFrame, watchFrame } from './shell/frame.js';
import { PAGES, TAB_ICONS } from './pages/index.js';
import { startBar } from './shell/bar.js';
import { startKeys } from './shell/keys.js';
import { fromAddress, render, show, startNavigation } from './shell/nav.js';
import { poll } from './shell/poll.js';
import { startQueue } from './shell/queue.js';
import { S, hooks } from './shell/store.js';

function boot() {
  // A browser without Fetch Metadata got the application inside its own chat frame: the
  // reload, with the frame cookie set, gets the chat. The cookie is the mark of that one reload:
  // where it is set and still the application comes, or where cookies are refused and it does
  // not stick, reloading again would only loop.
  if (window.top !== window.self) {
    if (!hasFrameCookie()) {
      setFrameCookie();
      if (hasFrameCookie()) location.reload();
    }
    return;
  }
  fromAddress();
  startFrame();
  setInterval(() => watchFrame(render), 700);
  if (matchMedia('(prefers-color-scheme: dark)').matches) document.documentElement.classList.add('dark');
  startNavigation(PAGES);
  startBar(TAB_ICONS);
  startKeys();
  startQueue();
  // a page that said "sign in" before the chat could tell who the user is draws itself again
  hooks.viewerKnown = () => {
    if (S.data && S.data.why) show();
  };
  show();
  poll();
}

boot();
