// The window title follows the chat's title without the chat server's own name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chatTitle, pageTitle } from '../../launcher/web/lib/title.js';

test('chat titles', () => {
  const cases = [
    ['', 'Tavro Studio'],
    ['Open WebUI', 'Open WebUI · Tavro Studio'],
    ['Tavro Studio', 'Tavro Studio'],
    ['Tavro Studio (Open WebUI)', 'Tavro Studio'],
    ['Dragon figure • Tavro Studio', 'Dragon figure · Tavro Studio'],
    ['Dragon figure | Tavro Studio (Open WebUI)', 'Dragon figure · Tavro Studio'],
    ['A - B / Tavro Studio', 'A - B · Tavro Studio'],
    ['Notes · Tavro Studio  ', 'Notes · Tavro Studio'],
    ['Кошка (Tavro Studio)', 'Кошка · Tavro Studio'],
  ];
  for (const [frame, want] of cases) assert.equal(chatTitle(frame), want, frame);
  assert.equal(pageTitle('Status'), 'Status · Tavro Studio');
});
