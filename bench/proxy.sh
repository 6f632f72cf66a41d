#!/usr/bin/env bash
# The panel's chat proxy against nginx as a reverse proxy, on loopback, with wrk:
# requests per second and latency of a small page from the upstream directly,
# through the panel and through nginx in two forms (two workers without upstream
# keep-alive, as a plain install has it; and the fair one: one worker per core with
# keep-alive connections to the upstream, as the panel keeps them); then how long a
# piece of a streamed answer takes from the upstream writing it to the client reading it.
# The four are measured in interleaved rounds; the ratios printed are medians of the rounds'.
# usage: bench/proxy.sh [seconds per run, default 5] [connections, default 64] [rounds, default 3]
#   BENCH_BUILD=<build folder>  measures the panel_probe of that build instead of building one
#   BENCH_BASE=<build folder>   also measures that build's panel in each round (another revision), against ours
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-5}"
conns="${2:-64}"
rounds="${3:-3}"
[ "$rounds" -ge 3 ] || { echo "at least three rounds, so a median means something" >&2; exit 2; }
for tool in wrk /usr/sbin/nginx bc; do command -v "$tool" >/dev/null || { bash "$here/scripts/deps" bench >/dev/null; break; }; done
if [ -n "${BENCH_BUILD:-}" ]; then
  bin="$BENCH_BUILD"
else
  # the build users get (scripts/build's type), in a folder of its own
  bin="$here/build-bench"
  cmake -S "$here" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$bin" --target panel_probe >/dev/null
fi
base="${BENCH_BASE:-}"
work="$(mktemp -d /tmp/tavro-proxybench-XXXXXX)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
up=$(freeport); ngx=$(freeport); fair=$(freeport); ours=$(freeport); fake=$(freeport); ours2=$(freeport); theirs=$(freeport)
mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/root" "$work/fair/logs" "$work/fair/tmp"
head -c 1024 /dev/zero | tr '\0' 'x' | sed 's/^/{"data":"/; s/$/"}/' > "$work/www/small.json"
chmod -R a+rX "$work"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  default_type application/json;
  server { listen 127.0.0.1:$up; root $work/www; }
  server {
    listen 127.0.0.1:$ngx;
    location / { proxy_pass http://127.0.0.1:$up; proxy_buffering off; }
  }
}
CONF
cat > "$work/fair.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/fair/nginx.pid;
error_log $work/fair/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/fair/tmp;
  proxy_temp_path $work/fair/tmp;
  upstream chat { server 127.0.0.1:$up; keepalive 64; }
  server {
    listen 127.0.0.1:$fair;
    location / {
      proxy_pass http://chat;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" & pids+=($!)
/usr/sbin/nginx -p "$work/fair" -c "$work/fair.conf" & pids+=($!)
"$bin/launcher/panel_probe" "$work/root" "$ours" "$up" > "$work/probe.out" & pids+=($!)
if [ -n "$base" ]; then
  "$base/launcher/panel_probe" "$work/rootbase" "$theirs" "$up" > "$work/probebase.out" & pids+=($!)
fi
for _ in $(seq 100); do
  if [ -n "$base" ] && ! curl -sf -o /dev/null "http://127.0.0.1:$theirs/small.json"; then sleep 0.1; continue; fi
  curl -sf -o /dev/null "http://127.0.0.1:$up/small.json" && curl -sf -o /dev/null "http://127.0.0.1:$ours/small.json" \
    && curl -sf -o /dev/null "http://127.0.0.1:$ngx/small.json" \
    && curl -sf -o /dev/null "http://127.0.0.1:$fair/small.json" && break
  sleep 0.1
done

run() {  # name url round -> "name rps p50 p99"
  local out
  out=$(wrk -t4 -c"$conns" -d"${secs}s" --latency "$2")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '  %-20s %12s req/s   p50 %-9s p99 %s\n' "$1" "$rps" "$p50" "$p99"
  echo "$rps $p99" > "$work/$1.$3.res"
}
# the four (five with another build) run in turn within each round, so a change in the machine's load falls on all of them
# alike; the ratios are taken within a round, and their median and range over the rounds printed
echo "small page (1 KiB JSON), $conns connections, ${secs}s each, wrk -t4, $rounds interleaved rounds"
for r in $(seq "$rounds"); do
  echo "round $r"
  run upstream-direct "http://127.0.0.1:$up/small.json" "$r"
  run panel-proxy "http://127.0.0.1:$ours/small.json" "$r"
  run nginx-proxy "http://127.0.0.1:$ngx/small.json" "$r"
  run nginx-fair "http://127.0.0.1:$fair/small.json" "$r"
  if [ -n "$base" ]; then run panel-base "http://127.0.0.1:$theirs/small.json" "$r"; fi
done
python3 - "$work" "$rounds" "$base" <<'PY'
import statistics, sys
work, rounds, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def read(n, r):
    rps, p99 = open(f"{work}/{n}.{r}.res").read().split()
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    for u in ("us", "ms", "s"):
        if p99.endswith(u):
            return float(rps), float(p99[:-len(u)]) * unit[u]
against = [("nginx-proxy", "nginx, two workers", 0.80), ("nginx-fair", "nginx, a worker per core, upstream keep-alive", 1.0)]
if base:
    against.append(("panel-base", f"the panel of {base}", 1.0))
for name, label, target in against:
    ratios, gaps = [], []
    for r in range(1, rounds + 1):
        ours, ngx = read("panel-proxy", r), read(name, r)
        ratios.append(ours[0] / ngx[0])
        gaps.append(ours[1] - ngx[1])
    print(f"panel / {label}: throughput median {statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f}, target >= {target:.2f}); "
          f"p99 difference median {statistics.median(gaps):+.2f} ms (range {min(gaps):+.2f} to {max(gaps):+.2f}, target <= 0)")
PY

# streamed answer: the fake chat server stamps each piece with the monotonic clock as it writes it
cd "$here"
.venv/bin/python -c "import sys; sys.path.insert(0, 'tests'); from fakes.child import main; main('openwebui')" \
  serve --host 127.0.0.1 --port "$fake" > "$work/fake.log" 2>&1 & pids+=($!)
"$bin/launcher/panel_probe" "$work/root2" "$ours2" "$fake" > "$work/probe2.out" & pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$ours2/health" && break; sleep 0.1; done
.venv/bin/python - "$ours2" "$fake" <<'PY'
import http.client, statistics, sys, time
def delays(port):
    c = http.client.HTTPConnection("127.0.0.1", int(port))
    c.request("GET", "/_fake/stream?n=40&gap_ms=25")
    r = c.getresponse()
    out, buf = [], b""
    while True:
        chunk = r.read1(65536)
        if not chunk:
            break
        now = time.monotonic_ns()
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            out.append((now - int(line.split()[2])) / 1e6)
    return out
for name, port in (("direct", sys.argv[2]), ("through the panel", sys.argv[1])):
    d = delays(port)
    print(f"stream piece delay {name:18s} median {statistics.median(d):.2f} ms, max {max(d):.2f} ms over {len(d)} pieces")
PY
