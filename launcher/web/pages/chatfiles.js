// What the gallery and the scan page share: the chat user's id and the chat frame's message box.
import { chat } from '../api.js';
import * as G from '../lib/gallery.js';
import { $ } from '../ui/dom.js';
import { go, openChat } from '../shell/nav.js';
import { S } from '../shell/store.js';

let uid = ''; // kept for the page's life once known

// The chat user: {id}, or {why} when the chat does not say who the caller is: "login" when it
// refused her, "down" when it is not running (see callerOf).
export async function whoAmI() {
  if (uid) return { id: uid };
  if (S.viewer && S.viewer.id) {
    uid = S.viewer.id;
    return { id: uid };
  }
  const me = G.callerOf(await chat('/api/v1/auths/'));
  if (me.id) uid = me.id;
  return me;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function frameDoc() {
  try {
    return $('chat').contentDocument;
  } catch {
    return null;
  }
}

const ready = (d) => Boolean(d && d.getElementById('chat-pane') && d.getElementById('chat-input'));

// The chat frame's document with its message box, after opening a new chat when asked or when the
// frame shows no chat; null when none came within 20 s.
export async function chatBox(fresh) {
  const before = frameDoc();
  const load = fresh || !ready(before);
  if (load) openChat('/');
  else go('chat');
  for (let i = 0; i < 80; i++) {
    const d = frameDoc();
    if (ready(d) && (!load || d !== before)) {
      // the chat attaches its handlers right after it shows
      if (load) await sleep(400);
      return d;
    }
    await sleep(250);
  }
  return null;
}
