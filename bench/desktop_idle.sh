#!/usr/bin/env bash
# The launcher at rest with the desktop shell beside the headless one, in one run:
# bench/idle.sh without a display (the headless shell), then on a private X server and
# session bus (scripts/with-desktop) with the GTK shell, its tray icon registered with a
# stand-in tray host, and the window not opened (--tray). Each reports resident memory,
# CPU share and wake-ups by thread over the same time; the GTK shell's main thread
# ("Tavro-Studio") should wake only when work is posted: its loop never polls.
# usage: bench/desktop_idle.sh [seconds]   (default 60)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-60}"
build="${BUILD_DIR:-$here/build}"
peers="$build/launcher/desktop_peers"
[ -x "$peers" ] || { echo "build first: bash scripts/build" >&2; exit 1; }
out="$(mktemp -d /tmp/tavro-desktop-idle-XXXXXX)"
trap 'rm -rf "$out"' EXIT

echo "== headless (no display)"
env -u DISPLAY -u WAYLAND_DISPLAY bash "$here/bench/idle.sh" "$secs" --json "$out/headless.json"

echo "== GTK shell (Xvfb, tray shown, window hidden)"
bash "$here/scripts/with-desktop" bash -c '
  "$1" > "$2/peers.out" &
  ppid=$!
  for _ in $(seq 100); do grep -q ready "$2/peers.out" 2>/dev/null && break; sleep 0.05; done
  bash "$3/bench/idle.sh" "$4" --json "$2/gtk.json"
  rc=$?
  kill "$ppid"
  wait "$ppid" 2>/dev/null
  exit $rc' _ "$peers" "$out" "$here" "$secs"

"$here/.venv/bin/python" - "$out/headless.json" "$out/gtk.json" <<'PY'
import json, sys
h, g = (json.load(open(p)) for p in sys.argv[1:3])
print(f"{'':<10} {'RSS max MiB':>12} {'CPU % core':>11} {'wake-ups/s':>11} {'main thread/s':>14}")
for name, r in (("headless", h), ("gtk", g)):
    main = sum(t["wakes"] for t in r["per_thread"] if t["name"] == "Tavro-Studio") / r["seconds"]
    print(f"{name:<10} {r['rss_max_mib']:>12.1f} {r['cpu_percent']:>11.3f} {r['wakeups_per_s']:>11.2f} {main:>14.2f}")
print("target: the GTK shell under 0.5 % of a core")
PY
