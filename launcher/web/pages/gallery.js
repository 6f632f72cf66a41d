// The gallery: the user's pictures, videos and 3D models from the chat server's files, the
// viewer, deleting, and handing picked items to the chat's message box.
import { chat } from '../api.js';
import * as G from '../lib/gallery.js';
import { f, locale, t } from '../lib/i18n.js';
import { $, h, spinner } from '../ui/dom.js';
import { icon } from '../ui/icons.js';
import { ask, toast } from '../ui/overlay.js';
import { openChat } from '../shell/nav.js';
import { S, hooks } from '../shell/store.js';
import { chatBox, whoAmI } from './chatfiles.js';

const KINDS = [['all', 'glAll'], ['image', 'glImg'], ['video', 'glVid'], ['3d', 'gl3d']];
const SOURCES = ['any', 'gen', 'up'];
const WHY_GALLERY = { login: 'glLogin', down: 'chatDown', error: 'glFailed' };
const VIEWER_URL = '/_tavro/vendor/model-viewer.min.js';

async function loadItems() {
  const me = await whoAmI();
  if (!me.id) return { why: me.why, items: [] };
  const uid = me.id;
  const { files, status } = await G.readFiles(chat);
  if (status) return { why: G.whyNot(status), items: [] };
  return { items: G.buildItems(files, uid) };
}

const shownHere = (data) => S.page === 'gallery' && S.data === data;

const filtered = (data) => G.filterItems(data.items || [], data.kind, data.src);

// Videos fetch their first frame only when they come near the visible area.
let near = null;
function watchVideo(v) {
  if (!near) {
    near = new IntersectionObserver((seen) => {
      for (const e of seen) {
        if (!e.isIntersecting) continue;
        near.unobserve(e.target);
        e.target.preload = 'metadata';
        e.target.src = e.target.dataset.src + '#t=0.5';
      }
    }, { root: $('page'), rootMargin: '300px' }); // the page area scrolls, not the window
  }
  near.observe(v);
}

function media(it) {
  if (it.kind === 'video' && it.type !== 'gif') {
    const v = h('video', { muted: true, loop: true, playsInline: true, preload: 'none', data: { src: G.fileURL(it.id) } });
    v.addEventListener('mouseenter', () => { if (v.src) v.play().catch(() => {}); });
    v.addEventListener('mouseleave', () => v.pause());
    watchVideo(v);
    return v;
  }
  const pic = it.kind === '3d' ? it.thumb : it.id;
  if (!pic) return h('div', { class: 'tile-cube' }, icon('cube', 'ic-lg'));
  return h('img', { src: G.fileURL(pic), loading: 'lazy', alt: '', draggable: false });
}

function badge(it) {
  if (it.kind === '3d') return h('span', { class: 'tile-badge' }, icon('cube'), it.types.map((x) => x.toUpperCase()).join(' · '));
  if (it.type === 'gif') return h('span', { class: 'tile-badge', text: 'GIF' });
  if (it.kind === 'video') return h('span', { class: 'tile-badge' }, icon('play'), it.type.toUpperCase());
  return null;
}

function tile(it, data) {
  const stop = (fn) => (e) => {
    e.stopPropagation();
    fn();
  };
  const press = (e) => {
    if (data.sel.size || e.ctrlKey || e.metaKey) toggle(data, it.key);
    else openViewer(data, it);
  };
  return h('div', {
    class: ['tile', data.sel.has(it.key) && 'on'], title: it.name, data: { key: it.key }, tabIndex: 0, attrs: { role: 'button' },
    on: {
      click: press,
      keydown: (e) => {
        if ((e.key !== 'Enter' && e.key !== ' ') || e.target !== e.currentTarget) return;
        e.preventDefault();
        press(e);
      },
    },
  }, media(it), badge(it),
  h('button', { class: 'tile-sel', type: 'button', title: t('glPick'), attrs: { 'aria-label': t('glPick') }, text: '✓', on: { click: stop(() => toggle(data, it.key)) } }),
  h('button', { class: 'tile-add', type: 'button', text: t('glToChat'), on: { click: stop(() => addToChat(data, [it], false)) } }));
}

function toggle(data, key) {
  if (data.sel.has(key)) data.sel.delete(key);
  else data.sel.add(key);
  paintSelection(data);
}

const picked = (data) => (data.items || []).filter((i) => data.sel.has(i.key));

function selBar(data) {
  if (!data.sel.size) return null;
  return h('div', { class: 'selbar' },
    h('b', { text: t('glSel', data.sel.size) }),
    h('button', { class: 'btn btn-sm', type: 'button', text: t('glClear'), on: { click: () => { data.sel.clear(); paintSelection(data); } } }),
    h('span', { class: 'gap' }),
    h('button', { class: 'btn btn-sm btn-danger', type: 'button', text: t('glDel'), on: { click: () => removeItems(data, picked(data)) } }),
    h('button', { class: 'btn btn-sm', type: 'button', text: t('glToNew'), on: { click: () => addToChat(data, picked(data), true) } }),
    h('button', { class: 'btn btn-sm btn-main', type: 'button', text: t('glToChat'), on: { click: () => addToChat(data, picked(data), false) } }));
}

// Marks the selected tiles and redraws the selection bar, leaving the tiles' media alone.
function paintSelection(data) {
  if (!data.root) return;
  for (const el of data.root.querySelectorAll('.tile')) el.classList.toggle('on', data.sel.has(el.dataset.key));
  const bar = selBar(data);
  data.barSlot.replaceChildren(...(bar ? [bar] : []));
}

function filters(data) {
  const chip = (on, label, set) => h('button', { class: ['chip', on && 'on'], type: 'button', text: label, on: { click: () => {
    set();
    data.shown = G.STEP;
    draw(data);
  } } });
  return h('div', { class: 'filters' },
    h('div', { class: 'chips' }, KINDS.map(([k, w]) => chip(data.kind === k, t(w), () => { data.kind = k; }))),
    h('div', { class: 'chips' }, SOURCES.map((k) => chip(data.src === k, t('glSrc')[k], () => { data.src = k; }))));
}

function body(data) {
  if (data.items === null) return h('div', { class: 'card empty' }, spinner());
  if (data.why) return h('div', { class: 'card empty' }, icon('image', 'ic-lg'), h('p', { class: 'dim', text: t(WHY_GALLERY[data.why]) }));
  const list = filtered(data);
  if (!list.length) {
    return h('div', { class: 'card empty' }, icon('image', 'ic-lg'),
      h('p', { class: 'dim', text: data.items.length ? t('glNoneF') : t('glNone') }));
  }
  const groups = G.groupByDay(list.slice(0, data.shown), { locale: locale(), today: t('glToday'), yesterday: t('glYest') });
  const rest = list.length - data.shown;
  return h('div', { class: 'gl-days' },
    groups.map((g) => h('section', { class: 'gl-day' }, h('h3', { text: g.title }), h('div', { class: 'tiles' }, g.items.map((it) => tile(it, data))))),
    rest > 0 ? h('button', { class: 'btn gl-more', type: 'button', text: t('glMore', Math.min(rest, G.STEP)), on: { click: () => {
      data.shown += G.STEP;
      draw(data);
    } } }) : null);
}

function draw(data) {
  if (!data.root) return;
  data.barSlot = h('div', { class: 'selslot' });
  data.root.replaceChildren(
    h('h1', { text: t('gallery') }),
    h('p', { class: 'dim', text: t('glSub') }),
    filters(data),
    body(data),
    data.barSlot);
  paintSelection(data);
}

// ---- the viewer ----

let open = null; // {data, item, seq}
let seq = 0;

function closeViewer() {
  if (!open) return;
  const key = open.item.key;
  open = null;
  const g = $('gview');
  g.hidden = true;
  g.replaceChildren();
  // the keyboard goes on from the tile the viewer showed last
  const tile = [...document.querySelectorAll('#page .tile')].find((el) => el.dataset.key === key);
  if (tile) tile.focus();
}

function move(step) {
  if (!open) return;
  const list = filtered(open.data);
  const i = list.findIndex((x) => x.key === open.item.key);
  const next = list[i + step];
  if (i >= 0 && next) openViewer(open.data, next);
}

hooks.viewerOpen = () => open !== null;
hooks.closeViewer = closeViewer;
hooks.viewerKeys = (e) => {
  if (e.key === 'Escape') closeViewer();
  else if (e.key === 'ArrowLeft') move(-1);
  else if (e.key === 'ArrowRight') move(1);
  else return;
  e.preventDefault();
};

let viewerScript = null;
// The 3D component, loaded once; a failed load may be tried again later.
function modelViewer() {
  if (customElements.get('model-viewer')) return Promise.resolve(true);
  if (!viewerScript) {
    viewerScript = import(VIEWER_URL).then(() => true, () => {
      viewerScript = null;
      return false;
    });
  }
  return viewerScript;
}

const GREY = [0.67, 0.67, 0.69, 1];

// The printable GLB has no material of its own: the grey plastic of the chat's preview.
function greyPlastic(mv) {
  for (const m of (mv.model && mv.model.materials) || []) {
    const p = m.pbrMetallicRoughness;
    p.setBaseColorFactor(GREY);
    p.setMetallicFactor(0);
    p.setRoughnessFactor(0.6);
  }
}

async function show3d(box, it, mine) {
  const still = () => open && open.seq === mine;
  const fallback = () => (it.thumb ? h('img', { src: G.fileURL(it.thumb), alt: '' }) : h('div', { class: 'tile-cube' }, icon('cube', 'ic-lg')));
  // without a GLB there is nothing to turn: the component is not even fetched
  if (!it.files.glb) {
    box.replaceChildren(fallback());
    return;
  }
  const ok = await modelViewer();
  if (!still()) return;
  if (!ok) {
    box.replaceChildren(fallback(), h('p', { class: 'dim gv-note', text: t('gl3dOff') }));
    return;
  }
  const mv = document.createElement('model-viewer');
  for (const [k, v] of [['camera-controls', ''], ['auto-rotate', ''], ['shadow-intensity', '1'], ['exposure', '0.9'], ['camera-orbit', '30deg 75deg auto']]) mv.setAttribute(k, v);
  mv.setAttribute('src', G.fileURL(it.files.glb.id));
  const wait = spinner();
  mv.addEventListener('load', () => {
    wait.remove();
    greyPlastic(mv);
  });
  box.replaceChildren(mv, wait);
}

function downloads(it) {
  const link = (label, file, name) => h('a', { class: 'btn btn-sm', href: G.fileURL(file, true), download: name, text: label });
  if (it.kind === '3d') return it.types.map((x) => link(x.toUpperCase(), it.files[x].id, it.files[x].filename || it.name));
  return [link(t('glDl'), it.id, it.name)];
}

function openViewer(data, it) {
  const mine = ++seq;
  open = { data, item: it, seq: mine };
  const list = filtered(data);
  const i = list.findIndex((x) => x.key === it.key);
  const info = [G.when(it.time, locale()), f.gb(it.size)].join(' · ') + (it.src === 'up' ? ' · ' + t('glUp') : '');
  let stage;
  if (it.kind === '3d') {
    stage = h('div', { class: 'gv-media gv-3d' }, spinner());
    show3d(stage, it, mine);
  } else if (it.kind === 'video' && it.type !== 'gif') {
    stage = h('video', { class: 'gv-media', src: G.fileURL(it.id), controls: true, autoplay: true, loop: true, playsInline: true });
  } else stage = h('img', { class: 'gv-media', src: G.fileURL(it.id), alt: it.name });
  const nav = (step, label, ok) => (ok ? h('button', { class: ['gv-nav', step < 0 ? 'gv-prev' : 'gv-next'], type: 'button', text: label, on: { click: () => move(step) } }) : null);
  const g = $('gview');
  g.replaceChildren(h('div', { class: 'gv', role: 'dialog', attrs: { 'aria-modal': 'true' } },
    h('div', { class: 'gv-top' },
      h('div', { class: 'grow' }, h('b', { class: 'ell', text: it.name }), h('div', { class: 'dim', text: info })),
      h('button', { class: 'btn btn-x', type: 'button', title: t('close'), attrs: { 'aria-label': t('close') }, text: '✕', on: { click: closeViewer } })),
    h('div', { class: 'gv-stage' }, nav(-1, '‹', i > 0), stage, nav(1, '›', i >= 0 && i < list.length - 1)),
    h('div', { class: 'acts gv-acts' },
      downloads(it),
      it.chat ? h('button', { class: 'btn btn-sm', type: 'button', text: t('glOpenChat'), on: { click: () => {
        closeViewer();
        openChat('/c/' + encodeURIComponent(it.chat));
      } } }) : null,
      h('button', { class: 'btn btn-sm btn-danger', type: 'button', text: t('glDel'), on: { click: () => removeItems(data, [it]) } }),
      h('span', { class: 'gap' }),
      h('button', { class: 'btn btn-sm', type: 'button', text: t('glToNew'), on: { click: () => addToChat(data, [it], true) } }),
      h('button', { class: 'btn btn-sm btn-main', type: 'button', text: t('glToChat'), on: { click: () => addToChat(data, [it], false) } }))));
  g.hidden = false;
  g.querySelector('.gv-top .btn-x').focus();
}

// A click on the dark area around the media closes the viewer.
$('gview').addEventListener('click', (e) => {
  const c = e.target instanceof Element ? e.target : null;
  if (c && (c.id === 'gview' || c.classList.contains('gv-stage'))) closeViewer();
});

// ---- deleting ----

// A model's files, or a picture with the copies of it that chats hold (it shows once for all):
// those known when the list was drawn and, from now (by content), those a chat made since.
function fileIds(it, now) {
  if (it.kind === '3d') return it.types.map((x) => String(it.files[x].id));
  const later = (it.hash && now.get(it.hash)) || [];
  return [...new Set([it.id, ...(it.copies || []), ...later])];
}

// The same user's files of each content hash as the chat holds them now; empty when it cannot say.
async function filesByHash() {
  const now = new Map();
  const got = await loadItems().catch(() => ({ items: [] }));
  for (const i of got.items || []) if (i.hash) now.set(i.hash, [i.id, ...i.copies]);
  return now;
}

async function removeItems(data, items) {
  if (!items.length) return;
  if (!(await ask(t('glDelT'), t('glDelQ', items.length), t('glDel'), true))) return;
  closeViewer();
  const now = await filesByHash();
  const gone = new Set();
  const failed = [];
  for (const it of items) {
    let ok = true;
    for (const id of fileIds(it, now)) {
      const r = await chat('/api/v1/files/' + encodeURIComponent(id), { method: 'DELETE' });
      if (!r.ok && r.status !== 404) ok = false;
    }
    if (ok) gone.add(it.key);
    else failed.push(t('glDelFail', it.name));
  }
  data.items = (data.items || []).filter((i) => !gone.has(i.key));
  for (const k of gone) data.sel.delete(k);
  draw(data);
  // a failure stays on screen instead of being replaced by the count at once
  toast(failed.length ? G.failNote(failed) : t('glDeleted', gone.size));
}

// ---- into the chat ----

async function fetchFile(it, failed) {
  const r = await chat(G.fileURL(it.id), { as: 'blob' });
  if (!r.ok || !r.data) {
    failed.push(t('glFail', it.name));
    return null;
  }
  return { it, blob: r.data, type: it.ct || r.data.type };
}

async function addToChat(data, items, fresh) {
  if (!items.length) return;
  closeViewer();
  toast(t('glAdding'));
  const models = items.filter((i) => i.kind === '3d');
  const failed = [];
  const files = (await Promise.all(items.filter((i) => i.kind !== '3d').map((i) => fetchFile(i, failed)))).filter(Boolean);
  if (!files.length && !models.length) {
    toast(G.failNote(failed));
    return;
  }
  const doc = await chatBox(fresh);
  if (!doc) {
    toast(t('glNoChat'));
    return;
  }
  const w = doc.defaultView;
  if (files.length) {
    // the frame's own classes, so the chat takes them as files dropped from the desktop
    const dt = new w.DataTransfer();
    for (const x of files) dt.items.add(new w.File([x.blob], x.it.name, { type: x.type }));
    doc.getElementById('chat-pane').dispatchEvent(new w.DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
  }
  if (models.length) {
    const box = doc.getElementById('chat-input');
    const now = 'value' in box ? box.value : box.innerText;
    w.postMessage({ type: 'input:prompt', text: G.modelLines(now, models, (id, name) => t('glAsk3d', id, name)) }, location.origin);
  }
  data.sel.clear();
  paintSelection(data);
  toast(failed.length ? G.failNote(failed) : t('glAdded', files.length + models.length));
}

// One listing at a time: the page drawn afresh again while one runs (the first state document in
// another language does that) waits for the same answer instead of asking for every page again.
let inFlight = null;
function listing() {
  if (!inFlight) inFlight = loadItems().finally(() => { inFlight = null; });
  return inFlight;
}

export default {
  icon: 'image',
  redraw: 'fresh',
  wide: () => true,
  render({ root, data }) {
    Object.assign(data, { root, items: null, why: '', kind: 'all', src: 'any', sel: new Set(), shown: G.STEP });
    draw(data);
    listing().then((got) => {
      if (!shownHere(data)) return; // the user left meanwhile
      Object.assign(data, got);
      draw(data);
    }, () => {
      if (!shownHere(data)) return;
      data.items = [];
      draw(data);
    });
  },
};
