// The application's dictionary: one file per area (shell.js, and settings.js, models.js ... as
// they come), each exporting `ru` and `en` with the same keys. A key belongs to one file only.
import * as gallery from './gallery.js';
import * as models from './models.js';
import * as printers from './printers.js';
import * as settings from './settings.js';
import * as shell from './shell.js';

export const AREAS = { shell, settings, models, printers, gallery };

function merge(lang) {
  const out = {};
  for (const [area, d] of Object.entries(AREAS)) {
    for (const [k, v] of Object.entries(d[lang])) {
      if (k in out) throw new Error(`dictionary key ${k} of ${area} is already taken`);
      out[k] = v;
    }
  }
  return out;
}

export const DICT = { ru: merge('ru'), en: merge('en') };
