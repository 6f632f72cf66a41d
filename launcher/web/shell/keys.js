// Keys of the whole page: the gallery viewer first, then Escape for the open windows.
import { $ } from '../ui/dom.js';
import { asking, cancelAsk } from '../ui/overlay.js';
import { hooks } from './store.js';

export function startKeys() {
  document.addEventListener('keydown', (e) => {
    if (hooks.viewerOpen && hooks.viewerOpen() && !asking()) {
      if (hooks.viewerKeys) hooks.viewerKeys(e);
      return;
    }
    if (e.key !== 'Escape') return;
    if (asking()) cancelAsk();
    else if (!$('pmodal').hidden) {
      // the system prompt window closes as with its first button
      const first = $('pmodal').querySelector('button');
      if (first) first.click();
    } else if (!$('whatsnew').hidden) {
      // as "Later": the window closes and the focus goes back
      const later = $('whatsnew').querySelector('button');
      if (later) later.click();
      else $('whatsnew').hidden = true;
    }
    else return;
    e.preventDefault();
  });
}
