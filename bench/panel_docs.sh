#!/usr/bin/env bash
# The two documents the web application polls, on loopback with wrk: the state
# document at 50 connections (target p99 under 5 ms), and the models document
# with the shipped catalog and 5,000 files in the model folder (target p50 under 10 ms).
# usage: bench/panel_docs.sh [seconds per run, default 10]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
bash "$here/scripts/deps" bench >/dev/null
# the build users get, in a folder of its own: the tests' build may differ
bin="$here/build-bench"
cmake -S "$here" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$bin" --target panel_probe >/dev/null
work="$(mktemp -d /tmp/tavro-docsbench-XXXXXX)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
chat=$(freeport); panel=$(freeport)
root="$work/root"
mkdir -p "$root/data/comfyui/models/checkpoints"
cp -r "$here/config" "$root/config"
# 5,000 files in the model folder, spread over a few sub-folders as a real one is
python3 - "$root/data/comfyui/models" <<'PY'
import os, sys
base = sys.argv[1]
for i in range(5000):
    d = os.path.join(base, ("checkpoints", "loras", "vae", "unet", "clip")[i % 5])
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"model_{i:05d}.safetensors"), "wb") as f:
        f.write(b"x" * (i % 97))
PY
# the fake chat server answers the role of the administrator's token (cached by the panel for a minute)
cd "$here"
.venv/bin/python -c "import sys; sys.path.insert(0, 'tests'); from fakes.child import main; main('openwebui')" \
  serve --host 127.0.0.1 --port "$chat" > "$work/chat.log" 2>&1 & pids+=($!)
"$bin/launcher/panel_probe" "$root" "$panel" "$chat" > "$work/probe.out" & pids+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$chat/health" && curl -sf -o /dev/null "http://127.0.0.1:$panel/_tavro/api/state" && break
  sleep 0.1
done
auth="Authorization: Bearer fake-admin-token"

run() {  # name connections url target-percentile target-ms
  local status out p50 p99 rps
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$3")
  if [ "$status" != 200 ]; then
    printf '%-16s not measured: the route answers %s\n' "$1" "$status"
    return
  fi
  out=$(wrk -t4 -c"$2" -d"${secs}s" --latency -H "$auth" "$3")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-16s %4s conns %10s req/s   p50 %-9s p99 %-9s (target %s < %s ms)\n' "$1" "$2" "$rps" "$p50" "$p99" "$4" "$5"
}
echo "panel documents, ${secs}s each, wrk -t4 ($(nproc) cores)"
run state 50 "http://127.0.0.1:$panel/_tavro/api/state" p99 5
run models 8 "http://127.0.0.1:$panel/_tavro/api/models" p50 10
