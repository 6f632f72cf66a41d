// A closed-loop HTTP load of one address, for machines without wrk: like wrk -t4, four threads
// share the connections, and each connection keeps one request in flight for the given time;
// prints the lines of wrk's that panel_docs.sh reads.
// usage: node bench/http_load.mjs <url> <connections> <seconds> [header: value]...
import http from 'node:http';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const THREADS = 4;

async function load({ url, conns, secs, headers }) {
  const target = new URL(url);
  const agent = new http.Agent({ keepAlive: true, maxSockets: conns });
  const times = [];
  let errors = 0;
  const end = performance.now() + secs * 1000;
  const once = () =>
    new Promise((resolve) => {
      const t0 = performance.now();
      const req = http.get({ host: target.hostname, port: target.port, path: target.pathname + target.search, agent, headers }, (res) => {
        res.on('data', () => {});
        res.on('end', () => {
          if (res.statusCode !== 200) errors++;
          times.push(performance.now() - t0);
          resolve();
        });
      });
      req.on('error', () => {
        errors++;
        resolve();
      });
    });
  const loop = async () => {
    while (performance.now() < end) await once();
  };
  await Promise.all(Array.from({ length: conns }, loop));
  agent.destroy();
  return { times, errors };
}

if (!isMainThread) {
  parentPort.postMessage(await load(workerData));
} else {
  const [url, conns, secs, ...headerArgs] = process.argv.slice(2);
  if (!url || !(Number(conns) > 0) || !(Number(secs) > 0)) {
    console.error('usage: http_load.mjs <url> <connections> <seconds> [header: value]...');
    process.exit(2);
  }
  const headers = {};
  for (const h of headerArgs) {
    const at = h.indexOf(':');
    if (at > 0) headers[h.slice(0, at).trim()] = h.slice(at + 1).trim();
  }
  const threads = Math.min(THREADS, Number(conns));
  const start = performance.now();
  const parts = await Promise.all(
    Array.from({ length: threads }, (_, i) => {
      const share = Math.floor(Number(conns) / threads) + (i < Number(conns) % threads ? 1 : 0);
      const w = new Worker(new URL(import.meta.url), { workerData: { url, conns: share, secs: Number(secs), headers } });
      return new Promise((resolve, reject) => {
        w.once('message', resolve);
        w.once('error', reject);
      });
    }),
  );
  const took = (performance.now() - start) / 1000;
  const times = parts.flatMap((p) => p.times).sort((a, b) => a - b);
  const errors = parts.reduce((n, p) => n + p.errors, 0);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))] ?? 0;
  const shown = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)}s` : `${ms.toFixed(2)}ms`);
  console.log(`    50% ${shown(at(0.5))}`);
  console.log(`    99% ${shown(at(0.99))}`);
  console.log(`    max ${shown(times.at(-1) ?? 0)}`);
  console.log(`Requests/sec: ${(times.length / took).toFixed(2)}`);
  if (errors) console.log(`Non-2xx or failed: ${errors}`);
}
