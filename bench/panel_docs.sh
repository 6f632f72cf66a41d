#!/usr/bin/env bash
# The two documents the web application polls, on loopback: the state document at 50
# connections (target p99 under 5 ms), and the models document at 8 with the shipped catalog
# and N files in the model folder (target p99 under 20 ms with 5,000 files, under 100 ms with
# 50,000), laid ten minutes old. Runs last 12 s by default, so each passes expiries of the
# index's 5 s sharing. The two run in interleaved rounds (three by default), with another build's
# panel beside this one in each round when asked; the medians of the rounds are printed, and the
# other build's figures over ours.
# usage: bench/panel_docs.sh [seconds per run, default 12] [model files, default 5000] [rounds, default 3]
#   BENCH_BUILD=<build folder>  measures the panel_probe of that build instead of building one
#   BENCH_BASE=<build folder>   also measures that build's panel (another revision) on the same folder
# The load comes from wrk (scripts/deps bench installs it), else from bench/http_load.mjs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
command -v wrk >/dev/null || bash "$here/scripts/deps" bench >/dev/null
secs="${1:-12}"
files="${2:-5000}"
rounds="${3:-3}"
base="${BENCH_BASE:-}"
if [ -n "${BENCH_BUILD:-}" ]; then
  bin="$BENCH_BUILD"
else
  # the build users get, in a folder of its own: the tests' build may differ
  bin="$here/build-bench"
  launcher_opt=()
  command -v ccache >/dev/null && launcher_opt=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  cmake -S "$here" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher_opt[@]}" >/dev/null
  cmake --build "$bin" -j "${JOBS:-$(nproc)}" --target panel_probe >/dev/null
fi
loader=wrk
command -v wrk >/dev/null || loader=node
work="$(mktemp -d /tmp/tavro-docsbench-XXXXXX)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
chat=$(freeport); panel=$(freeport); theirs=$(freeport)
root="$work/root"
mkdir -p "$root/data/comfyui/models/checkpoints"
cp -r "$here/config" "$root/config"
# the model files, spread over a few sub-folders as a real folder is
python3 - "$root/data/comfyui/models" "$files" <<'PY'
import os, sys
base, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(base, ("checkpoints", "loras", "vae", "unet", "clip")[i % 5], "set%02d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"model_{i:05d}.safetensors"), "wb") as f:
        f.write(b"x" * (i % 97))
# a library that has sat a while, as a user's has: older than the windows in which the index
# lists a folder again and reads a new file's size again, so the runs measure the steady state
old = os.stat(base).st_mtime - 600
for top, dirs, names in os.walk(base, topdown=False):
    for n in names:
        os.utime(os.path.join(top, n), (old, old))
    os.utime(top, (old, old))
PY
# the fake chat server answers the role of the administrator's token (cached by the panel for a minute)
cd "$here"
.venv/bin/python -c "import sys; sys.path.insert(0, 'tests'); from fakes.child import main; main('openwebui')" \
  serve --host 127.0.0.1 --port "$chat" > "$work/chat.log" 2>&1 & pids+=($!)
"$bin/launcher/panel_probe" "$root" "$panel" "$chat" > "$work/probe.out" & pids+=($!)
# the other build's panel serves a copy of the folder (times kept): the same files, the same catalog
if [ -n "$base" ]; then
  cp -a "$root" "$work/rootbase"
  "$base/launcher/panel_probe" "$work/rootbase" "$theirs" "$chat" > "$work/probebase.out" & pids+=($!)
fi
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$chat/health" && curl -sf -o /dev/null "http://127.0.0.1:$panel/_tavro/api/state" \
    && { [ -z "$base" ] || curl -sf -o /dev/null "http://127.0.0.1:$theirs/_tavro/api/state"; } && break
  sleep 0.1
done
auth="Authorization: Bearer fake-admin-token"

ms() {  # a wrk latency (850.00us, 1.20ms, 1.00s) in milliseconds
  awk -v t="$1" 'BEGIN { u = t; sub(/[0-9.]+/, "", u); v = t + 0; print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : v) }'
}
run() {  # name connections url target-ms round
  local status out p50 p99 max rps
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$3")
  if [ "$status" != 200 ]; then
    printf '%-16s not measured: the route answers %s\n' "$1" "$status"
    return
  fi
  if [ "$loader" = wrk ]; then
    out=$(wrk -t4 -c"$2" -d"${secs}s" --latency -H "$auth" "$3")
  else
    out=$(node "$here/bench/http_load.mjs" "$3" "$2" "$secs" "$auth")
  fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  max=$(awk '$1=="Latency" {print $4} $1=="max" {print $2}' <<<"$out")
  printf '  %-16s %4s conns %10s req/s   p50 %-9s p99 %-9s max %-9s (target p99 < %s ms)\n' "$1" "$2" "$rps" "$p50" "$p99" "$max" "$4"
  echo "$rps $(ms "$p99")" > "$work/$1.$5.res"
}
target=20
[ "$files" -gt 5000 ] && target=100
echo "panel documents, ${secs}s each, load by $loader, $files model files, $rounds interleaved rounds ($(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo))"
for r in $(seq "$rounds"); do
  echo "round $r"
  run state 50 "http://127.0.0.1:$panel/_tavro/api/state" 5 "$r"
  run models 8 "http://127.0.0.1:$panel/_tavro/api/models" "$target" "$r"
  if [ -n "$base" ]; then
    run state-base 50 "http://127.0.0.1:$theirs/_tavro/api/state" 5 "$r"
    run models-base 8 "http://127.0.0.1:$theirs/_tavro/api/models" "$target" "$r"
  fi
done
python3 - "$work" "$rounds" "$target" "$base" <<'PY'
import os, statistics, sys
work, rounds, target, base = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
def rows(name):
    got = []
    for r in range(1, rounds + 1):
        path = f"{work}/{name}.{r}.res"
        if os.path.exists(path):
            got.append(tuple(map(float, open(path).read().split())))
    return got
for name, goal in (("state", 5.0), ("models", target)):
    ours = rows(name)
    if not ours:
        continue
    p99 = [p for _, p in ours]
    print(f"{name}: p99 median {statistics.median(p99):.2f} ms (range {min(p99):.2f}-{max(p99):.2f}, target < {goal:g} ms); "
          f"{statistics.median([q for q, _ in ours]):.0f} req/s")
    theirs = rows(name + "-base")
    if base and len(theirs) == len(ours):
        slower = [a[1] / b[1] for a, b in zip(ours, theirs)]
        faster = [a[0] / b[0] for a, b in zip(ours, theirs)]
        print(f"{name} against {base}: p99 ratio median {statistics.median(slower):.2f} (range {min(slower):.2f}-{max(slower):.2f}, "
              f"target <= 1.00); throughput ratio median {statistics.median(faster):.2f} (range {min(faster):.2f}-{max(faster):.2f})")
PY
