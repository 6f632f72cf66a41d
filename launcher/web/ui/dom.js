// A small node builder. Text goes in only as text nodes: nothing from data is ever parsed as HTML.
import { safeURL } from '../lib/routes.js';

export const $ = (id) => document.getElementById(id);

// An address for a link: the application's own ("/..." but not "//...") or http(s).
export function href(url) {
  const s = String(url || '');
  if (s.startsWith('/') && !s.startsWith('//')) return s;
  return safeURL(s);
}

function add(el, kid) {
  if (kid === null || kid === undefined || kid === false) return;
  if (Array.isArray(kid)) kid.forEach((k) => add(el, k));
  else el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
}

// h('button', {class: 'btn', on: {click}, data: {page: 'status'}}, 'text', node, [more])
// Props: class, id, title, text, href, on, data, attrs (plain attributes), and any DOM property.
export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = Array.isArray(v) ? v.filter(Boolean).join(' ') : v;
    else if (k === 'text') el.textContent = String(v);
    else if (k === 'href') {
      const u = href(v);
      if (u) el.setAttribute('href', u);
    } else if (k === 'on') for (const [ev, fn] of Object.entries(v)) el.addEventListener(ev, fn);
    else if (k === 'data') for (const [dk, dv] of Object.entries(v)) el.dataset[dk] = String(dv);
    else if (k === 'attrs') for (const [ak, av] of Object.entries(v)) el.setAttribute(ak, String(av));
    else if (k === 'style') el.style.cssText = v;
    else el[k] = v;
  }
  add(el, kids);
  return el;
}

// Sets an element's text only when it differs, so the page changes nothing that stays the same.
export function setText(el, text) {
  const s = String(text);
  if (el.textContent !== s) el.textContent = s;
}

export function setAttr(el, name, value) {
  if (value === null || value === undefined || value === '') {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== String(value)) el.setAttribute(name, String(value));
}

export function showEl(el, on) {
  if (el.hidden === on) el.hidden = !on;
}

// Replaces el's content with node only when its markup differs; true when replaced.
const drawn = new WeakMap();
export function swap(el, node) {
  const html = node ? node.outerHTML : '';
  if (drawn.get(el) === html) return false;
  drawn.set(el, html);
  el.replaceChildren(...(node ? [node] : []));
  return true;
}

export const spinner = (cls) => h('div', { class: ['spin', cls] });

// A dot of a tone: ok, warn, bad, accent or none.
export const dot = (tone, cls) => h('span', { class: ['dot', tone && 'dot-' + tone, cls] });

export const isDark = () => document.documentElement.classList.contains('dark');

// A product's small logo for the page's theme.
const logoSrc = (name) => '/_tavro/icons/' + encodeURIComponent(name) + (isDark() ? '-dark' : '-light') + '.png';
export const logo = (name, cls) => h('img', { class: ['logo', cls], alt: '', src: logoSrc(name), data: { logo: name } });

// Points the logos under root at the pictures of the theme now in force.
export function relogo(root) {
  for (const img of root.querySelectorAll('img[data-logo]')) {
    const src = logoSrc(img.dataset.logo);
    if (img.getAttribute('src') !== src) img.src = src;
  }
}

// Puts text on the clipboard; true only when it got there. A browser gives navigator.clipboard
// only to a secure origin, so a phone or another PC on plain http runs the copy command (the
// click that asked is the user's gesture it needs). That command copies the selection, and
// WebKit on iOS keeps it disabled with nothing selected: the text is put in a field of its own
// for the moment and selected there.
export async function copyText(text) {
  if (window.isSecureContext && navigator.clipboard) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch { /* refused: the copy command may still be allowed */ }
  }
  const before = document.activeElement;
  // read-only, so a phone opens no keyboard; 16px, so iOS does not zoom in on it
  const area = h('textarea', {
    readOnly: true, value: String(text), attrs: { 'aria-hidden': 'true', tabindex: '-1' },
    style: 'position:fixed;top:0;left:0;width:1px;height:1px;padding:0;border:0;opacity:0;font-size:16px',
  });
  document.body.append(area);
  try {
    area.focus({ preventScroll: true });
    area.select();
    area.setSelectionRange(0, area.value.length);
    return document.execCommand('copy') === true;
  } catch {
    return false;
  } finally {
    area.remove();
    if (before && typeof before.focus === 'function') before.focus({ preventScroll: true });
  }
}
