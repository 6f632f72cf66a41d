#!/bin/sh
# Resident memory and CPU share of the launcher running idle with its live
# sampler, over a given time (default 60 s).
# usage: bench/idle_sampler.sh [seconds]
set -eu
secs="${1:-60}"
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/build/launcher/Tavro-Studio"
[ -x "$bin" ] || { echo "build first: bash scripts/build" >&2; exit 1; }
root="$(mktemp -d /tmp/tavro-bench-XXXXXX)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT
cp -r "$here/config" "$root/config"
# a free panel port, so a running studio is not disturbed
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
printf 'PANEL_PORT=%s\r\n' "$port" >> "$root/config/settings.env"
TAVRO_ROOT="$root" "$bin" --tray >/dev/null 2>&1 &
pid=$!
sleep 3  # start-up
ticks() { awk '{print $14+$15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(date +%s.%N)
maxrss=0; sum=0; n=0
end=$(( $(date +%s) + secs ))
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 "$pid" 2>/dev/null || { echo "launcher ended early; see $root/data/logs/launcher.log" >&2; cat "$root/data/logs/launcher.log" >&2 || true; exit 1; }
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status")
  [ "$rss" -gt "$maxrss" ] && maxrss=$rss
  sum=$((sum + rss)); n=$((n + 1))
  sleep 1
done
t1=$(ticks); s1=$(date +%s.%N)
python3 - "$t0" "$t1" "$s0" "$s1" "$hz" "$maxrss" "$sum" "$n" "$secs" <<'PY'
import sys
t0,t1,s0,s1,hz,maxrss,total,n,secs=sys.argv[1:]
cpu=(int(t1)-int(t0))/int(hz); wall=float(s1)-float(s0)
print(f"idle {secs} s: resident max {int(maxrss)/1024:.1f} MiB, mean {int(total)/max(int(n),1)/1024:.1f} MiB; "
      f"CPU {cpu:.2f} s of {wall:.1f} s = {100*cpu/wall:.2f} % of one core")
PY
grep -c . "$root/data/logs/launcher.log" >/dev/null 2>&1 && tail -5 "$root/data/logs/launcher.log"
