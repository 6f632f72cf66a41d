// Line icons drawn inline: a 24-unit box, stroke 1.8, round ends. An unknown name draws "info".
const NS = 'http://www.w3.org/2000/svg';

const PATHS = {
  chat: ['M4 5h16v11H9l-5 4z'],
  status: ['M3 12h4l3-7 4 14 3-7h4'],
  models: ['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M4 7.5l8 4.5 8-4.5', 'M12 12v9'],
  settings: ['M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z', 'M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1'],
  cloud: ['M7 18h10a4 4 0 0 0 0-8a6 6 0 0 0-11.5 1.5A3.5 3.5 0 0 0 7 18z'],
  robot: ['M5 8h14v11H5z', 'M12 4v4', 'M9 13h.01M15 13h.01', 'M9 16h6'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13 7l4 4'],
  video: ['M3 6h13v12H3z', 'M16 10l5-3v10l-5-3'],
  folder: ['M3 6h6l2 2h10v11H3z'],
  chip: ['M7 7h10v10H7z', 'M10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4'],
  play: ['M7 4l13 8-13 8z'],
  cube: ['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M4 7.5l8 4.5 8-4.5', 'M12 12v9'],
  download: ['M12 4v11', 'M7 10l5 5 5-5', 'M5 20h14'],
  globe: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M3 12h18', 'M12 3c3 3 3 15 0 18c-3-3-3-15 0-18z'],
  lock: ['M6 11h12v9H6z', 'M8 11V8a4 4 0 0 1 8 0v3'],
  key: ['M8 10a4 4 0 1 0 0 .01z', 'M11.5 12H21v3M18 12v3'],
  network: ['M12 4v6', 'M5 20v-5h14v5', 'M12 10v5', 'M9 2h6v4H9z'],
  language: ['M4 5h9', 'M8.5 3v2', 'M6 5c1 4 4 7 7 8', 'M11 5c-1 4-4 7-7 8', 'M13 21l4-9 4 9', 'M14.5 18h5'],
  startup: ['M12 3c4 2 6 6 5 11l-3 3h-4l-3-3C6 9 8 5 12 3z', 'M10 17l-2 4M14 17l2 4', 'M12 9h.01'],
  brain: ['M9 4a3 3 0 0 0-3 3a3 3 0 0 0-2 5a3 3 0 0 0 2 5a3 3 0 0 0 6 1V5a3 3 0 0 0-3-1z', 'M15 4a3 3 0 0 1 3 3a3 3 0 0 1 2 5a3 3 0 0 1-2 5a3 3 0 0 1-6 1'],
  info: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M12 11v6', 'M12 7.5h.01'],
  repair: ['M14 6a4 4 0 0 0 5 5l-8 8a2 2 0 0 1-3-3l8-8a4 4 0 0 0-2-2z'],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  power: ['M12 3v9', 'M6.3 6.3a8 8 0 1 0 11.4 0'],
  printer: ['M7 9V3h10v6', 'M5 9h14v8H5z', 'M7 14h10v7H7z'],
  image: ['M3 5h18v14H3z', 'M3 16l5-5 4 4 3-3 6 6', 'M15.5 8.5h.01'],
  styles: ['M12 3a9 9 0 0 0 0 18c1.5 0 2-1 2-2s-1-2 0-3h3a4 4 0 0 0 4-4c0-5-4-9-9-9z', 'M7.5 11h.01M10 7h.01M15 7h.01'],
  gpu: ['M3 7h18v10H3z', 'M7 17v3M17 17v3', 'M9 12a2 2 0 1 0 0 .01zM15 12a2 2 0 1 0 0 .01z'],
  phone: ['M7 2h10v20H7z', 'M11 18h2'],
  eye: ['M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z', 'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z'],
  queue: ['M4 6h16M4 12h16M4 18h10'],
  search: ['M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z', 'M15.5 15.5L21 21'],
  scan: ['M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4', 'M4 12h16'],
  upload: ['M12 20V9', 'M7 14l5-5 5 5', 'M5 4h14'],
};

export const ICONS = Object.keys(PATHS);

export function icon(name, cls) {
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'ic' + (cls ? ' ' + cls : ''));
  svg.setAttribute('aria-hidden', 'true');
  for (const d of PATHS[name] || PATHS.info) {
    const p = document.createElementNS(NS, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  }
  return svg;
}
