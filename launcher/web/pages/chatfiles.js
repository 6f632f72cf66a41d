// What the gallery and the scan page share: the chat user's id and the chat frame's message box.
import { chat, token } from '../api.js';
import { viewerFor } from '../lib/studio.js';
import * as G from '../lib/gallery.js';
import { $ } from '../ui/dom.js';
import { go, openChat } from '../shell/nav.js';
import { S } from '../shell/store.js';

let mine = { id: '', token: '' }; // the chat user, for the sign-in token she was learnt with

// The chat user: {id}, or {why} when the chat does not say who the caller is: "login" when it
// refused her, "down" when it is not running (see callerOf). Asked again once the page keeps
// another sign-in (somebody else signed in inside the chat frame).
export async function whoAmI() {
  const tok = token();
  const known = viewerFor(mine, tok) || viewerFor(S.viewer, tok);
  if (known) return { id: known.id };
  const me = G.callerOf(await chat('/api/v1/auths/', { token: tok }));
  if (me.id) mine = { id: me.id, token: tok };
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
