#!/usr/bin/env python3
"""A device on the network without an account floods the panel's action route with 1 MiB bodies on 32
connections; beside it the PC's own proxied request is timed, quiet and under the flood.
usage: bench/lan_flood.py [requests per run, default 400] [flood connections, default 32]
The panel is build/launcher/panel_probe (BUILD_DIR to take another), run with sign-in on, so only
127.0.0.1 is this machine and 127.0.0.2 plays the device on the network. FLOOD_PATH: the route flooded
(default /_tavro/api/action). The flood's answers are counted with the new connections they took: one
refused from its header ends its connection, one whose body was read keeps it."""
import http.client
import http.server
import multiprocessing
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BODY = b'{"op":"start","pad":[' + b",".join([b'"xxxxxxxxxxxxxxxx"'] * 55000) + b"]}"


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # header and body are two writes: no wait for an ACK between them

    def do_GET(self):
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def flood(port, stop, done, conns, status):
    head = (f"POST {os.environ.get('FLOOD_PATH', '/_tavro/api/action')} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(BODY)}\r\n\r\n").encode()

    def one():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.2", 0)) as s:
                    with conns.get_lock():
                        conns.value += 1
                    while not stop.is_set():
                        s.sendall(head + BODY)
                        got = b""
                        while b"\r\n\r\n" not in got:
                            chunk = s.recv(65536)
                            if not chunk:
                                raise OSError("closed")
                            got += chunk
                        length = int(got.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                        rest = got.split(b"\r\n\r\n", 1)[1]
                        while len(rest) < length:
                            rest += s.recv(65536)
                        with done.get_lock():
                            done.value += 1
                        status.value = int(got.split(b" ", 2)[1])
                        if b"connection: close" in got.lower():
                            break
            except OSError:
                pass

    threads = [threading.Thread(target=one, daemon=True) for _ in range(int(os.environ["FLOOD_CONNS"]))]
    for t in threads:
        t.start()
    stop.wait()


def timed(port, n):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", "/api/ping", headers={"Accept": "application/json"})
        r = conn.getresponse()
        r.read()
        times.append((time.perf_counter() - t0) * 1000)
        assert r.status == 200, r.status
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.95)], times[-1]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    os.environ["FLOOD_CONNS"] = sys.argv[2] if len(sys.argv) > 2 else "32"
    up = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=up.serve_forever, daemon=True).start()
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "panel_probe"
    with tempfile.TemporaryDirectory(prefix="tavro-lanflood-") as root:
        proc = subprocess.Popen([str(probe), root, "0", str(up.server_address[1])], stdout=subprocess.PIPE,
                                env=dict(os.environ, PANEL_PROBE_OTHERS="1"))
        try:
            port = int(proc.stdout.readline().split()[1])
            timed(port, 50)  # warm
            quiet = timed(port, n)
            stop = multiprocessing.Event()
            done, conns = multiprocessing.Value("l", 0), multiprocessing.Value("l", 0)
            status = multiprocessing.Value("i", 0)
            flooder = multiprocessing.Process(target=flood, args=(port, stop, done, conns, status))
            flooder.start()
            time.sleep(1)
            t0, n0, c0 = time.monotonic(), done.value, conns.value
            loud = timed(port, n)
            took = time.monotonic() - t0
            rate, conn_rate = (done.value - n0) / took, (conns.value - c0) / took
            stop.set()
            flooder.join(10)
            if flooder.is_alive():
                flooder.kill()
        finally:
            proc.terminate()
            proc.wait(10)
    print(f"local proxied request, ms   p50     p95     max")
    print(f"quiet                    {quiet[0]:7.2f} {quiet[1]:7.2f} {quiet[2]:7.2f}")
    print(f"LAN flood ({os.environ['FLOOD_CONNS']} x 1 MiB)    {loud[0]:7.2f} {loud[1]:7.2f} {loud[2]:7.2f}")
    print(f"p50 under flood / quiet: {loud[0] / quiet[0]:.2f}; the flood's refused bodies: {rate:.0f}/s "
          f"(status {status.value}) on {conn_rate:.0f} new connections/s")


if __name__ == "__main__":
    main()
