// The gate over the chat while the services are stopped or starting.
import { act } from '../api.js';
import { phaseText, phaseTone } from '../lib/studio.js';
import { lang, t } from '../lib/i18n.js';
import { $, dot, h } from '../ui/dom.js';
import { reloadFrame } from './frame.js';
import { S } from './store.js';

let drawn = '';
let lastPhase = '';

export function refreshGate() {
  const doc = S.doc;
  const gate = $('chatOff');
  const was = lastPhase;
  lastPhase = doc.phase;
  if (doc.phase === 'running' || doc.phase === 'error') {
    drawn = '';
    if (!gate.hidden) {
      gate.hidden = true;
      // the chat it showed was loaded before the services stopped
      reloadFrame();
    } else if (was === 'running' && doc.phase === 'error') {
      // the chat was stopped under its page (its Redis lost): the frame shows why instead
      reloadFrame();
    }
    return;
  }
  const sig = [doc.phase, doc.step, doc.admin, lang()].join('|');
  if (sig === drawn && !gate.hidden) return;
  drawn = sig;
  const stopped = doc.phase === 'stopped';
  let foot;
  if (!stopped) foot = null;
  else if (doc.admin) {
    foot = h('button', { class: 'btn btn-main', text: t('start'), on: { click: async (e) => {
      const b = e.currentTarget;
      b.disabled = true;
      b.textContent = t('busy');
      if (!(await act('start'))) {
        drawn = '';
        refreshGate();
      }
    } } });
  } else foot = h('p', { class: 'dim', text: t('chatOffRemote') });
  gate.replaceChildren(h('div', { class: 'card gate' },
    h('div', { class: 'gate-head' }, dot(phaseTone(doc.phase), 'dot-lg'), h('h2', { text: stopped ? t('chatOff') : phaseText(doc, t) })),
    h('p', { class: 'dim', text: stopped ? t('chatOffD') : t('chatStarting') }),
    foot));
  gate.hidden = false;
}
