// The web application's modules import one another without a circle: the entry hands the page
// table down, so shell/ never reaches back into pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const WEB = path.resolve(import.meta.dirname, '../../launcher/web');
const IMPORT = /^\s*import\s+(?:[^'";]*?\s+from\s+)?['"](\.[^'"]+)['"]/gm;

// module (relative to launcher/web) -> the modules it imports
function graph() {
  const g = new Map();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'vendor') walk(p);
      } else if (e.name.endsWith('.js')) {
        const src = fs.readFileSync(p, 'utf8');
        g.set(path.relative(WEB, p), [...src.matchAll(IMPORT)].map((m) => path.relative(WEB, path.resolve(dir, m[1]))));
      }
    }
  };
  walk(WEB);
  return g;
}

// the first circle met, as a list of modules, or null
function circle(g) {
  const state = new Map(); // 1 on the road, 2 done
  const road = [];
  const visit = (m) => {
    if (state.get(m) === 2) return null;
    if (state.get(m) === 1) return road.slice(road.indexOf(m)).concat(m);
    state.set(m, 1);
    road.push(m);
    for (const n of g.get(m) || []) {
      const c = visit(n);
      if (c) return c;
    }
    road.pop();
    state.set(m, 2);
    return null;
  };
  for (const m of g.keys()) {
    const c = visit(m);
    if (c) return c;
  }
  return null;
}

test('no module of the web application imports itself through others', () => {
  const g = graph();
  assert.ok(g.size > 20 && g.get('app.js').length > 0, 'the modules and their imports were read');
  assert.deepEqual(circle(g), null);
  // the finder itself: a circle laid by hand is found
  assert.deepEqual(circle(new Map([['a', ['b']], ['b', ['c']], ['c', ['b']]])), ['b', 'c', 'b']);
});

test('shell/ never imports pages/: the entry hands the pages to navigation', () => {
  const back = [...graph()].flatMap(([m, deps]) => (m.startsWith('shell/') ? deps.filter((d) => d.startsWith('pages/')).map((d) => m + ' -> ' + d) : []));
  assert.deepEqual(back, []);
});
