// Addresses of the pages, old addresses, and which addresses may become links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fixedAddress, isChatPath, pageAddress, readAddress, safeURL, target } from '../../launcher/web/lib/routes.js';

test('an address is read as a page and a tab; everything else is the chat', () => {
  const cases = [
    ['/', 'chat', ''],
    ['/c/1f2e', 'chat', ''],
    ['/_tavro/gallery', 'gallery', ''],
    ['/_tavro/scan/', 'scan', ''],
    ['/_tavro/status', 'status', ''],
    ['/_tavro/status/gpu', 'status', 'gpu'],
    ['/_tavro/status/nope', 'status', ''],
    ['/_tavro/settings', 'settings', 'chat'],
    ['/_tavro/settings/net', 'settings', 'net'],
    ['/_tavro/settings/unknown_1', 'settings', 'chat'],
    ['/_tavro/settings/keys', 'settings', 'chat'],
    ['/_tavro/settings/printers', 'settings', 'print'],
    ['/_tavro/settings/slicers', 'settings', 'print'],
    ['/_tavro/settings/models', 'settings', 'catalog'],
    ['/_tavro/settings/general', 'settings', 'app'],
    ['/_tavro/models', 'settings', 'catalog'],
    ['/_tavro/models/anything', 'settings', 'catalog'],
    ['/_tavro/settings/a-b', 'chat', ''],
    ['/_tavro/settings/net/more', 'chat', ''],
    ['/_tavro/app/app.js', 'chat', ''],
    ['/_tavro/galleryx', 'chat', ''],
  ];
  for (const [path, page, tab] of cases) assert.deepEqual(readAddress(path), { page, tab }, path);
});

test('an old or unknown address is replaced by the page\'s own; the own one and the chat stay', () => {
  assert.equal(fixedAddress('/_tavro/models'), '/_tavro/settings/catalog');
  assert.equal(fixedAddress('/_tavro/settings/keys'), '/_tavro/settings/chat');
  assert.equal(fixedAddress('/_tavro/settings'), '/_tavro/settings/chat');
  assert.equal(fixedAddress('/_tavro/status/'), '');
  assert.equal(fixedAddress('/_tavro/status/gpu'), '');
  assert.equal(fixedAddress('/c/abc'), '');
  assert.equal(fixedAddress('/'), '');
  // the panel's own addresses that name no page: the chat at "/", never the application in its frame
  for (const path of ['/_tavro/', '/_tavro', '/_tavro/nothing', '/_tavro/api/state/', '/_tavro/settings/net/more', '/_tavro/galleryx'])
    assert.equal(fixedAddress(path), '/', path);
});

test('navigation maps old names as an address would, and writes the page\'s address', () => {
  assert.deepEqual(target('settings', 'keys'), { page: 'settings', tab: 'chat' });
  assert.deepEqual(target('models', ''), { page: 'settings', tab: 'catalog' });
  assert.deepEqual(target('chat', 'x'), { page: 'chat', tab: '' });
  assert.equal(pageAddress('status', 'gpu'), '/_tavro/status/gpu');
  assert.equal(pageAddress('gallery', ''), '/_tavro/gallery');
  assert.equal(pageAddress('chat', ''), '/');
  assert.equal(isChatPath('/c/x?y=1#z'), true);
  assert.equal(isChatPath('/_tavro/status'), false);
});

test('only a path of this origin is the chat\'s: one "/" followed by neither "/" nor "\\"', () => {
  const cases = [
    ['/', true],
    ['/c/1f2e?x=//y#//z', true],
    ['/auth?redirect=%2F%2Fother', true],
    ['//other.example/login', false],
    ['/\\other.example/login', false],
    ['/\\/other.example', false],
    ['///other.example', false],
    ['\\\\other.example', false],
    ['https://other.example/', false],
    ['c/relative', false],
    ['', false],
    [undefined, false],
    ['/\tother', false],
    ['/_tavro/status', false],
  ];
  for (const [path, chat] of cases) assert.equal(isChatPath(path), chat, JSON.stringify(path));
  for (const path of ['//other.example/login', '/\\other.example/login'])
    assert.equal(fixedAddress(path), '/', path); // the address bar shows the chat's own "/" instead
});

test('links from data: http and https only', () => {
  assert.equal(safeURL('https://huggingface.co/x'), 'https://huggingface.co/x');
  assert.equal(safeURL('http://127.0.0.1:8081/'), 'http://127.0.0.1:8081/');
  for (const bad of ['javascript:alert(1)', 'data:text/html,x', '/relative', '', undefined, 'file:///etc/passwd'])
    assert.equal(safeURL(bad), '', String(bad));
});
