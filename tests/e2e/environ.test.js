'use strict';
// What each service the launcher starts takes of the launcher's environment, read from the running
// process itself: the system's own variables and what the studio sets, never another program's
// setting for that service.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { studio, until, ROOT } = require('./studio');

// another program's settings, as a session that starts the studio may hold them
const INHERITED = {
  OLLAMA_ORIGINS: '*', OLLAMA_HOST: '0.0.0.0:11434', OLLAMA_MODELS: '/elsewhere/models', OLLAMA_KEEP_ALIVE: '-1',
  PYTORCH_CUDA_ALLOC_CONF: 'expandable_segments:True', PYTORCH_ENABLE_MPS_FALLBACK: '1',
  HF_ENDPOINT: 'http://127.0.0.1:9/hf', HF_TOKEN: 'hf_another_programs', COMFYUI_PATH: '/elsewhere/comfyui',
  COMFYUI_MODEL_PATH: '/elsewhere/models', REDIS_URL: 'redis://127.0.0.1:9/0', REDIS_PASSWORD: 'another',
  WEBHOOK_URL: 'http://127.0.0.1:9/hook', PYTHONPATH: '/elsewhere/python',
  // names that only look like the system's
  XDG_EVIL: '/elsewhere', LCX_ALL: 'C', DBUS_SESSION_BUS_ADDRESS_X: 'unix:path=/elsewhere', LD_PRELOAD: '',
  http_proxy_x: 'http://127.0.0.1:9', OPENAI_API_KEY: 'another-programs-key',
};
// the names the system's own variables have here, each of which a service may keep
const SYSTEM_NAME = /^(PATH|HOME|USER|LOGNAME|SHELL|LANG|LANGUAGE|TZ|TMPDIR|TEMP|TMP|(HTTPS?|ALL|NO|FTP)_PROXY|(https?|all|no|ftp)_proxy|SSL_CERT_(FILE|DIR)|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE|DISPLAY|WAYLAND_DISPLAY|XAUTHORITY|DBUS_SESSION_BUS_ADDRESS|XDG_(RUNTIME_DIR|SESSION_TYPE|SESSION_DESKTOP|CURRENT_DESKTOP|DATA_DIRS|CONFIG_DIRS|DATA_HOME|CONFIG_HOME|CACHE_HOME|STATE_HOME)|LC_\w+|TAVRO_\w+|CUDA_VISIBLE_DEVICES|HIP_VISIBLE_DEVICES|ROCR_VISIBLE_DEVICES|GPU_DEVICE_ORDINAL|HSA_OVERRIDE_GFX_VERSION)$/;
// and the system's own, which every service keeps
const SYSTEM = { HTTPS_PROXY: 'http://127.0.0.1:9', NO_PROXY: '127.0.0.1,localhost', LC_TIME: 'C', TZ: 'UTC' };

// service: what of its command line tells it (the fakes run where the real programs live; redis-server
// writes its own title), the inherited names it must not have, its own values
function table(root, base) {
  return {
    ollama: { is: (cmd) => cmd.includes('serve') && cmd[0].includes('/runtime/ollama/'), without: /^OLLAMA_ORIGINS$/,
      own: { OLLAMA_HOST: `127.0.0.1:${base}`, OLLAMA_MODELS: path.join(root, 'data', 'ollama', 'models') },
      other: { OLLAMA_KEEP_ALIVE: '-1' } },
    comfyui: { is: (cmd) => cmd.includes('main.py'), without: /^(PYTORCH_|COMFYUI_|HF_ENDPOINT$|HF_TOKEN$)/,
      own: { HF_HOME: path.join(root, 'runtime', 'cache', 'huggingface') } },
    redis: { is: (cmd) => cmd[0].includes('redis-server'), without: /^REDIS_/, own: {} },
    openwebui: { is: (cmd) => cmd.includes('serve') && cmd[0].includes('/runtime/venv-openwebui/'),
      without: /^(WEBHOOK_URL|REDIS_PASSWORD)$/,
      own: { REDIS_URL: 'unix://' + path.join(root, 'data', 'redis', 'redis.sock') } },
  };
}

function processesUnder(root) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (!cmd.some((a) => a.includes(root))) continue;
      const env = {};
      for (const kv of fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')) {
        const eq = kv.indexOf('=');
        if (eq > 0) env[kv.slice(0, eq)] = kv.slice(eq + 1);
      }
      out.push({ pid, cmd, env });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

test('each service takes the system\'s variables and the studio\'s own, none of another program\'s', async () => {
  // the system's Redis, whose environment stays readable (tests/fakes/readable-redis)
  const PATH = [path.join(ROOT, 'tests', 'fakes', 'readable-redis'), path.join(ROOT, 'tests', 'fakes', 'bin'), process.env.PATH].join(':');
  const s = await studio({ settings: { START_ON_LAUNCH: 'True' }, env: { ...INHERITED, ...SYSTEM, PATH } });
  try {
    await until('the studio to run', async () => (await s.state()).phase === 'running', 120000);
    const base = Number(fs.readFileSync(path.join(s.root, 'config', 'settings.env'), 'utf8').match(/OLLAMA_PORT=(\d+)/)[1]);
    const procs = processesUnder(s.root);
    for (const [name, want] of Object.entries(table(s.root, base))) {
      const found = procs.filter((p) => want.is(p.cmd));
      assert.ok(found.length > 0, `${name} runs: ` + JSON.stringify(procs.map((p) => p.cmd)));
      for (const { env } of found) {
        for (const k of Object.keys(INHERITED)) {
          if (want.without.test(k)) assert.equal(env[k], undefined, `${name} took ${k}`);
        }
        for (const [k, v] of Object.entries(want.other || {})) assert.notEqual(env[k], v, `${name} took ${k}`);
        for (const [k, v] of Object.entries(want.own)) assert.equal(env[k], v, `${name}: ${k}`);
        for (const [k, v] of Object.entries(SYSTEM)) {
          // the studio's loopback goes after her own no_proxy list
          const got = k === 'NO_PROXY' ? env[k].split(',').slice(0, v.split(',').length).join(',') : env[k];
          assert.equal(got, v, `${name} keeps ${k}: ` + JSON.stringify(env));
        }
        // of another program's settings a service holds none, whatever its name looks like
        for (const [k, v] of Object.entries(INHERITED)) {
          if (!SYSTEM_NAME.test(k)) assert.notEqual(env[k], v, `${name} took ${k}`);
        }
        assert.equal(env.PYTHONPATH, undefined, `${name} took PYTHONPATH`);
        assert.ok(env.PATH && env.HOME, name);
      }
    }
  } finally {
    await s.stop();
  }
});
