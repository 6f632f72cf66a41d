#!/usr/bin/env python3
"""Devices on the network flood the panel while the PC's own requests are timed beside them: the local
state poll (the panel's page, with the local key) and a proxied request to the chat server.
usage: bench/lan_flood.py [requests per run, default 300] [connections per address, default 32]
Run it pinned, the devices' processes on cores of their own: taskset -c 12-15 with FLOOD_CPUS=8,9,10,11.
The panel is build/launcher/panel_probe (BUILD_DIR to take another), run with sign-in on, so only
127.0.0.1 is this machine and 127.0.0.2, .3, ... play devices on the network. The cases, in one run:
quiet; 1, 10 and 50 flooding addresses, each connection alternating a state poll without an account
and a 1 MiB action body (FLOOD_PATH: the route those go to, default /_tavro/api/action) refused from
its header; one address sending oversized headers (a Connection field naming 15,000 names beside
6,000 fields) through the proxy; one address polling the state as a user signed in to the chat (a
token the chat server knows, so each answer is a whole document for her). Each flood follows a quiet
run of its own, so a change in the machine's load falls on both. Printed: p50, p95 and max of each
local request per case, and the p50 under each flood over the quiet run just before it (the target:
within 2x); the quiet row is the first of those runs."""
import asyncio
import http.client
import http.server
import multiprocessing
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# the signed-in device's token, and the account the chat server answers for it
TOKEN = "lan-phone-token"
ACCOUNT = b'{"id":"phone-1","name":"Phone","role":"user"}'
BODY = b'{"op":"start","pad":[' + b",".join([b'"xxxxxxxxxxxxxxxx"'] * 55000) + b"]}"


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # header and body are two writes: no wait for an ACK between them

    def do_GET(self):
        body = b'{"ok":true}'
        if self.path.startswith("/api/v1/auths/"):
            if self.headers.get("Authorization") != f"Bearer {TOKEN}":
                self.send_error(401)
                return
            body = ACCOUNT
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def requests(port, kind):
    host = f"Host: 127.0.0.1:{port}\r\n"
    if kind == "oversized":
        names = ",".join(["a"] * 15000)
        fields = "".join(f"b{i % 10}:1\r\n" for i in range(6000))
        return [f"GET /api/ping HTTP/1.1\r\n{host}Connection: {names}\r\n{fields}\r\n".encode()]
    if kind == "signed-in":
        return [f"GET /_tavro/api/state HTTP/1.1\r\n{host}Authorization: Bearer {TOKEN}\r\n\r\n".encode()]
    path = os.environ.get("FLOOD_PATH", "/_tavro/api/action")
    return [f"GET /_tavro/api/state HTTP/1.1\r\n{host}\r\n".encode(),
            (f"POST {path} HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
             f"Content-Length: {len(BODY)}\r\n\r\n").encode() + BODY]


async def one_connection(port, source, reqs, stop, done):
    i = 0
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.01)
            continue
        try:
            while not stop.is_set():
                w.write(reqs[i % len(reqs)])
                i += 1
                head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 30)
                low = head.lower()
                length = int(low.split(b"content-length:")[1].split(b"\r\n")[0]) if b"content-length:" in low else 0
                await asyncio.wait_for(r.readexactly(length), 30)
                with done.get_lock():
                    done.value += 1
                if b"connection: close" in low:
                    break
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            w.close()


def flood(port, sources, kind, conns, stop, done):
    # the devices are other machines: FLOOD_CPUS keeps them off the panel's cores
    if os.environ.get("FLOOD_CPUS"):
        os.sched_setaffinity(0, {int(c) for c in os.environ["FLOOD_CPUS"].split(",")})

    async def run():
        reqs = requests(port, kind)
        tasks = [asyncio.create_task(one_connection(port, s, reqs, stop, done)) for s in sources for _ in range(conns)]
        while not stop.is_set():
            await asyncio.sleep(0.05)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    asyncio.run(run())


def timed(port, n, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        r.read()
        times.append((time.perf_counter() - t0) * 1000)
        assert r.status == 200, (path, r.status)
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.95)], times[-1]


def measure(port, key, n):
    """The local state poll and the local proxied request, timed side by side."""
    out = {}

    def run(name, path, headers):
        out[name] = timed(port, n, path, headers)

    threads = [threading.Thread(target=run, args=("state", "/_tavro/api/state", {"X-Tavro-Local": key})),
               threading.Thread(target=run, args=("proxied", "/api/ping", {"Accept": "application/json"}))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def signed_in_role(port, source):
    """The role the panel gives the signed-in device's state poll: the flood is hers only if it is "user"."""
    import json
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    conn.request("GET", "/_tavro/api/state", headers={"Authorization": f"Bearer {TOKEN}"})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return json.loads(body).get("role") if r.status == 200 else r.status


def under_flood(port, key, n, addresses, kind, conns):
    if kind == "signed-in":
        role = signed_in_role(port, "127.0.0.2")
        assert role == "user", f"the device's token is not taken as signed in: {role}"
    stop = multiprocessing.Event()
    done = multiprocessing.Value("l", 0)
    sources = [f"127.0.0.{2 + a}" for a in range(addresses)]
    groups = [sources[i::4] for i in range(min(4, addresses))]  # a few processes share the addresses
    procs = [multiprocessing.Process(target=flood, args=(port, g, kind, conns, stop, done)) for g in groups]
    for p in procs:
        p.start()
    time.sleep(1.5)
    t0, n0 = time.monotonic(), done.value
    got = measure(port, key, n)
    rate = (done.value - n0) / (time.monotonic() - t0)
    stop.set()
    for p in procs:
        p.join(15)
        if p.is_alive():
            p.kill()
    time.sleep(2.5)  # what the flood left (drains, time-outs) ends before the next case
    return got, rate


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    conns = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    up = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=up.serve_forever, daemon=True).start()
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "panel_probe"
    rows = []
    with tempfile.TemporaryDirectory(prefix="tavro-lanflood-") as root:
        proc = subprocess.Popen([str(probe), root, "0", str(up.server_address[1])], stdout=subprocess.PIPE,
                                env=dict(os.environ, PANEL_PROBE_OTHERS="1", PANEL_PROBE_KEY="1"))
        try:
            port = int(proc.stdout.readline().split()[1])
            key = proc.stdout.readline().split()[1].decode()
            measure(port, key, 50)  # warm
            cases = [(f"{a} address{'es' if a > 1 else ''} x {conns}", a, "flood") for a in (1, 10, 50)]
            cases += [(f"oversized headers x {conns}", 1, "oversized"), (f"signed-in state x {conns}", 1, "signed-in")]
            for name, addresses, kind in cases:
                quiet = measure(port, key, n)
                if not rows:
                    rows.append(("quiet", quiet, 0, quiet))
                got, rate = under_flood(port, key, n, addresses, kind, conns)
                rows.append((name, got, rate, quiet))
        finally:
            proc.terminate()
            proc.wait(10)
    print("local request, ms           state p50   p95     max | proxied p50   p95     max | ratio state proxied"
          " | flood answers/s")
    for name, got, rate, quiet in rows:
        s, p = got["state"], got["proxied"]
        print(f"{name:26} {s[0]:9.2f} {s[1]:7.2f} {s[2]:7.2f} | {p[0]:11.2f} {p[1]:7.2f} {p[2]:7.2f} |"
              f" {s[0] / quiet['state'][0]:5.2f} {p[0] / quiet['proxied'][0]:7.2f} | {rate:8.0f}")


if __name__ == "__main__":
    main()
