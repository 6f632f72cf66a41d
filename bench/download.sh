#!/usr/bin/env bash
# A 1 GiB file from a local nginx (ranges on), fetched with the studio's
# downloader and with curl -o, in interleaved rounds: both wall times, the median of the
# rounds' ratios with their range, and our peak memory.
# usage: bench/download.sh [size in MiB, default 1024] [rounds, default 3]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mib="${1:-1024}"
rounds="${2:-3}"
[ "$rounds" -ge 3 ] || { echo "at least three rounds, so a median means something" >&2; exit 2; }
for tool in /usr/sbin/nginx bc; do command -v "$tool" >/dev/null || { bash "$here/scripts/deps" bench >/dev/null; break; }; done
cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
cmake --build "$here/build" --target tavro-dlbench >/dev/null
work="$(mktemp -d /tmp/tavro-dlbench-XXXXXX)"
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/logs"
head -c "$((mib << 20))" /dev/urandom > "$work/www/big.bin"
# nginx workers run as another user when started by root
chmod a+rx "$work" "$work/www" && chmod a+r "$work/www/big.bin"
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.bin" && break; sleep 0.1; done
url="http://127.0.0.1:$port/big.bin"
# curl and the downloader take turns within each round (the first of a round alternates), so a
# change in the machine's load falls on both; the ratios are taken within a round
ratios=()
for r in $(seq "$rounds"); do
  rm -f "$work/curl.bin" "$work/ours.bin"
  fetch_curl() {
    local t0 t1 t2
    t0=$(date +%s.%N)
    curl -sf -o "$work/curl.bin" "$url"
    t1=$(date +%s.%N)
    sync "$work/curl.bin"  # the downloader flushes its file before the rename; curl does not
    t2=$(date +%s.%N)
    curl_s=$(echo "$t1 - $t0" | bc -l)
    curl_sync_s=$(echo "$t2 - $t0" | bc -l)
  }
  fetch_ours() { read -r ours_s peak_kib < <("$here/build/bench/tavro-dlbench" "$url" "$work/ours.bin"); }
  if [ $((r % 2)) -eq 1 ]; then fetch_curl; fetch_ours; else fetch_ours; fetch_curl; fi
  cmp -s "$work/curl.bin" "$work/ours.bin" || { echo "the two files differ" >&2; exit 1; }
  ratio=$(echo "$ours_s / $curl_s" | bc -l)
  ratio_sync=$(echo "$ours_s / $curl_sync_s" | bc -l)
  ratios+=("$ratio $ratio_sync")
  printf 'round %d: curl -o %.2f s (flushed %.2f s), downloadCtx %.2f s, ratio %.2f (flushed %.2f), peak memory (ours) %.1f MiB\n' \
    "$r" "$curl_s" "$curl_sync_s" "$ours_s" "$ratio" "$ratio_sync" "$(echo "$peak_kib / 1024" | bc -l)"
done
printf '%s\n' "${ratios[@]}" | python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
for i, label in ((0, "ratio"), (1, "ratio against the flushed curl")):
    v = [r[i] for r in rows]
    print(f"{label}: median {statistics.median(v):.2f} (range {min(v):.2f}-{max(v):.2f}) over {len(v)} rounds")
' | sed "1s/^/file: $mib MiB\n/"
