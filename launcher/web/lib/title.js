// Window titles. No DOM.

export const BRAND = 'Tavro Studio';

// The chat frame's title without the chat server's own name at its end, then " · Tavro Studio".
export function chatTitle(frameTitle) {
  let s = String(frameTitle || '').trim();
  s = s.replace(/\s*\((?:Open WebUI|Tavro Studio)\)\s*$/, '');
  s = s.replace(/\s*[|•·/-]\s*Tavro Studio\s*$/, '').trim();
  return !s || s === BRAND ? BRAND : s + ' · ' + BRAND;
}

export const pageTitle = (name) => name + ' · ' + BRAND;
