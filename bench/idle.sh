#!/usr/bin/env bash
# The launcher at rest: the studio runs with the fake Ollama, ComfyUI and Open WebUI,
# the panel listens and the loops tick, and nothing else happens. Over the given time
# (default 60 s) it reports the launcher's own resident memory, CPU share, thread count
# and wake-ups per second (context switches of its threads), then each thread by name
# with what it woke and used, so a loop that wakes without work shows by name.
# The services are children of their own and are not counted.
# usage: bench/idle.sh [seconds] [--json FILE]   (TAVRO_BIN: another launcher program; BUILD_DIR: another build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs=60
json=""
while [ $# -gt 0 ]; do
  case "$1" in
    --json) json="$2"; shift 2 ;;
    *) secs="$1"; shift ;;
  esac
done
bin="${TAVRO_BIN:-${BUILD_DIR:-$here/build}/launcher/Tavro-Studio}"
py="$here/.venv/bin/python"
[ -x "$bin" ] || { echo "build first: bash scripts/build" >&2; exit 1; }

root="$(mktemp -d /tmp/tavro-idle-XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

# an installation as scripts/demo-fakes lays it, in a folder of its own
(cd "$here" && find ./config ./comfyui ./openwebui -type f -not -path './openwebui/src/*' \
   -not -path './openwebui/tests/*' -not -path './openwebui/build.py' -not -name '*.pyc' -print0 |
   while IFS= read -r -d '' f; do mkdir -p "$root/$(dirname "$f")"; cp "$f" "$root/$f"; done)
cp "$here/VERSION" "$root/VERSION"
"$py" "$here/tests/fakes/lay_fakes.py" "$root" >/dev/null
# no model file to fetch (this machine reaches no model host): catalogs keep only the
# language models, the profile lists nothing, the chat's embedding model is there
"$py" - "$root" <<'PY'
import json, os, sys
c = os.path.join(sys.argv[1], "config")
with open(os.path.join(c, "catalog.json"), encoding="utf-8") as f:
    cat = json.load(f)
with open(os.path.join(c, "catalog.json"), "w", encoding="utf-8") as f:
    json.dump({"llm": cat["llm"], "tags": cat["tags"]}, f, indent=2)
with open(os.path.join(c, "models.json"), "w") as f:
    f.write('{"comfyui": [], "ollama": []}')
with open(os.path.join(c, "catalog_3d.json"), "w") as f:
    f.write('{"image": [], "threed": []}')
emb = os.path.join(sys.argv[1], "data/models/embedding/paraphrase-multilingual-MiniLM-L12-v2")
os.makedirs(emb, exist_ok=True)
with open(os.path.join(emb, "model.safetensors"), "w") as f:
    f.write("stub")
PY
mkdir -p "$root/.bin"
ln -sf "$here/tests/fakes/bin/nvidia-smi" "$root/.bin/nvidia-smi"
# free ports, so a studio or a test running beside this one is not disturbed
# (IDLE_PORT_BASE: four ports from there, for a caller that has claimed them)
if [ -n "${IDLE_PORT_BASE:-}" ]; then
  read -r panel ollama comfy webui <<<"$IDLE_PORT_BASE $((IDLE_PORT_BASE + 1)) $((IDLE_PORT_BASE + 2)) $((IDLE_PORT_BASE + 3))"
else
  read -r panel ollama comfy webui < <("$py" -c '
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')
fi
printf 'PANEL_PORT=%s\r\nOLLAMA_PORT=%s\r\nCOMFYUI_PORT=%s\r\nOPENWEBUI_PORT=%s\r\nLOCAL_MODEL=qwen3:8b\r\n' \
  "$panel" "$ollama" "$comfy" "$webui" >> "$root/config/settings.env"

PATH="$root/.bin:$PATH" FAKE_GPU_DIR="$here/launcher/tests/fixtures/gpu/rtx4090" TAVRO_ROOT="$root" \
  "$bin" --tray >/dev/null 2>&1 </dev/null &
pid=$!
log="$root/data/logs/launcher.log"
for _ in $(seq 1800); do  # a loaded machine can take a minute or more to start the fakes
  kill -0 "$pid" 2>/dev/null || { echo "the launcher ended during its start:" >&2; cat "$log" >&2 || true; exit 1; }
  grep -qx '.*running' "$log" 2>/dev/null && break
  sleep 0.1
done
grep -qx '.*running' "$log" || { echo "the studio did not reach phase running:" >&2; cat "$log" >&2; exit 1; }
sleep 5  # the start's last work (provisioning, first samples) settles

"$py" - "$pid" "$secs" "$json" <<'PY'
import json, os, sys, time

pid, secs, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
hz = os.sysconf("SC_CLK_TCK")
base = f"/proc/{pid}"


def status(path):
    d = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.partition(":")
            d[k] = v.strip()
    return d


def ticks(path):
    with open(path) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])  # utime, stime


def threads():
    snap = {}
    for tid in os.listdir(f"{base}/task"):
        t = f"{base}/task/{tid}"
        try:
            st = status(f"{t}/status")
            snap[tid] = {"name": st["Name"],
                         "wakes": int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"]),
                         "ticks": ticks(f"{t}/stat")}
        except (OSError, KeyError, IndexError):
            pass  # ended meanwhile
    return snap


t0, c0, w0 = time.monotonic(), ticks(f"{base}/stat"), threads()
rss, nthreads = [], []
end = t0 + secs
while time.monotonic() < end:
    st = status(f"{base}/status")
    rss.append(int(st["VmRSS"].split()[0]))
    nthreads.append(int(st["Threads"]))
    time.sleep(min(1.0, max(0.0, end - time.monotonic())))
t1, c1, w1 = time.monotonic(), ticks(f"{base}/stat"), threads()
wall = t1 - t0
rows = []
for tid, now in w1.items():
    was = w0.get(tid, {"wakes": 0, "ticks": 0})
    rows.append({"tid": int(tid), "name": now["name"], "wakes": now["wakes"] - was["wakes"],
                 "cpu_s": (now["ticks"] - was["ticks"]) / hz, "new": tid not in w0})
rows.sort(key=lambda r: (-r["wakes"], r["name"]))
wakes = sum(r["wakes"] for r in rows)
libs = set()
with open(f"{base}/maps") as f:
    for line in f:
        name = line.split()[-1]
        if ".so" in name:
            libs.add(os.path.basename(name))


def resident():
    """What is resident, by what maps it: the program and each library (file pages, and pages of
    theirs written since, such as relocations), the heap and the threads' stacks, in KiB."""
    by, name = {}, None
    with open(f"{base}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                path = head[5] if len(head) > 5 else ""
                name = os.path.basename(path) if path.startswith("/") else (path or "[anonymous]")
                continue
            if head[0] in ("Rss:", "Anonymous:"):
                row = by.setdefault(name, {"rss_kib": 0, "anon_kib": 0})
                row["rss_kib" if head[0] == "Rss:" else "anon_kib"] += int(head[1])
    return sorted(({"map": k, **v} for k, v in by.items() if v["rss_kib"]), key=lambda r: -r["rss_kib"])


maps = resident()
res = {"seconds": round(wall, 1), "rss_max_mib": max(rss) / 1024, "rss_mean_mib": sum(rss) / len(rss) / 1024,
       "cpu_percent": 100 * (c1 - c0) / hz / wall, "threads": max(nthreads),
       "wakeups_per_s": wakes / wall, "per_thread": rows, "libraries": sorted(libs),
       "resident": maps}
print(f"idle {wall:.0f} s: resident max {res['rss_max_mib']:.1f} MiB (mean {res['rss_mean_mib']:.1f}); "
      f"CPU {res['cpu_percent']:.3f} % of one core; {res['threads']} threads; "
      f"{res['wakeups_per_s']:.2f} wake-ups/s")
print(f"{len(libs)} shared libraries mapped")
print(f"{'resident at the end, by map':<32} {'KiB':>7} {'written':>8}")
for r in maps[:12]:
    print(f"{r['map']:<32} {r['rss_kib']:>7} {r['anon_kib']:>8}")
rest = maps[12:]
if rest:
    print(f"{'(%d more)' % len(rest):<32} {sum(r['rss_kib'] for r in rest):>7} {sum(r['anon_kib'] for r in rest):>8}")
print(f"{'thread':<16} {'tid':>8} {'wake-ups':>9} {'per s':>7} {'CPU s':>7}")
for r in rows:
    print(f"{r['name']:<16} {r['tid']:>8} {r['wakes']:>9} {r['wakes'] / wall:>7.2f} {r['cpu_s']:>7.2f}"
          + ("  (new)" if r["new"] else ""))
if out:
    with open(out, "w") as f:
        json.dump(res, f, indent=1)
PY
