'use strict';
// The built launcher over the fakes, sent requests whose declared sizes are far past what the panel
// reads: each is answered (or its connection alone ends), and the studio goes on answering.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { studio } = require('./studio');

let s, port;

before(async () => {
  s = await studio();
  port = Number(new URL(s.url).port);
});

after(async () => {
  if (s) await s.stop();
});

// What the panel answers to the raw bytes sent, up to the end of its header ('' when it closes
// without one); closed: whether the panel closed the connection within ms.
function exchange(text, ms = 10000) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    let got = '';
    let closed = false;
    const done = () => {
      clearTimeout(timer);
      c.destroy();
      resolve({ got, closed });
    };
    const timer = setTimeout(done, ms);
    c.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n\r\n')) done();
    });
    c.on('error', () => { closed = true; done(); });
    c.on('close', () => { closed = true; done(); });
    c.write(text);
  });
}
const raw = async (text, ms) => (await exchange(text, ms)).got;

async function stillAnswers(what) {
  assert.equal(s.child.exitCode, null, `the launcher ended after ${what}:\n${s.log().slice(-2000)}`);
  assert.equal(s.child.signalCode, null, `the launcher was killed after ${what}`);
  const r = await fetch(s.url + '/_tavro/api/state');
  assert.equal(r.status, 200, `the panel after ${what}`);
}

const host = () => `Host: 127.0.0.1:${port}\r\n`;
const signIn = (headers, body) =>
  `POST /api/v1/auths/signin HTTP/1.1\r\n${host()}Content-Type: application/json\r\n${headers}\r\n${body}`;

test('a sign-in that declares a body past its bound is refused before it is read', async () => {
  const body = '{"email":"a@b.c","password":"x"}'.slice(0, 30);
  for (const length of ['4611686018427387904', String(64 * 2 ** 30), '18446744073709551615', String(64 * 1024 + 1)]) {
    for (const expect of ['', 'Expect: 100-continue\r\n']) {
      const answer = await raw(signIn(`Content-Length: ${length}\r\n${expect}`, body));
      assert.match(answer, /^HTTP\/1\.1 413 /, `Content-Length ${length} ${expect.trim()}`);
      assert.doesNotMatch(answer, /100 Continue/, 'no body is asked for');
      await stillAnswers(`a sign-in of ${length} bytes`);
    }
  }
});

test('a chunked sign-in whose chunk sizes run past the bound, or whose chunk line never ends, ends only itself', async () => {
  const chunked = 'Transfer-Encoding: chunked\r\n';
  for (const chunks of ['ffffffffffffffff\r\nab', '10001\r\nab', '-5\r\nab']) {
    const answer = await raw(signIn(chunked, chunks), 3000);
    assert.ok(answer === '' || /^HTTP\/1\.1 (400|413) /.test(answer), `${chunks.slice(0, 20)}: ${answer.slice(0, 40)}`);
    await stillAnswers(`chunks ${chunks.slice(0, 20)}`);
  }
  // a size line of 16 MB, its end never sent: the connection ends long before its header time-out
  for (const path of ['/api/v1/auths/signin', '/api/v1/chats/new']) {
    const line = `POST ${path} HTTP/1.1\r\n${host()}Content-Type: application/json\r\n${chunked}\r\n1;${'x'.repeat(16 << 20)}`;
    const started = Date.now();
    const { got, closed } = await exchange(line, 5000);
    assert.ok((closed || got) && Date.now() - started < 5000, `${path}: the panel kept reading a chunk line without end`);
    await stillAnswers(`a chunk line without end to ${path}`);
  }
});

test('a request whose rebuilt header would pass a field\'s limit gets 431 and the studio goes on', async () => {
  const cases = {
    'one Cookie of 32,000 pairs': `Cookie: ${'a;'.repeat(32000)}\r\n`,
    'two Cookies of 16,000 pairs each': `Cookie: ${'a;'.repeat(16000)}\r\n`.repeat(2),
    'pairs the panel takes its own cookie from': `Cookie: tavro_x=1;${'a;'.repeat(31000)}\r\n`,
  };
  for (const [what, headers] of Object.entries(cases)) {
    const answer = await raw(`GET /api/config HTTP/1.1\r\n${host()}${headers}\r\n`);
    assert.match(answer, /^HTTP\/1\.1 431 /, what);
    await stillAnswers(what);
  }
});
