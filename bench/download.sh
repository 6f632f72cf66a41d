#!/usr/bin/env bash
# A 1 GiB file from a local nginx (ranges on), fetched once with the studio's
# downloader and once with curl -o: both wall times, the ratio and our peak memory.
# usage: bench/download.sh [size in MiB, default 1024]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mib="${1:-1024}"
bash "$here/scripts/deps" bench >/dev/null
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
t0=$(date +%s.%N)
curl -sf -o "$work/curl.bin" "$url"
t1=$(date +%s.%N)
sync "$work/curl.bin"  # the downloader flushes its file before the rename; curl does not
t2=$(date +%s.%N)
curl_s=$(echo "$t1 - $t0" | bc -l)
curl_sync_s=$(echo "$t2 - $t0" | bc -l)
read -r ours_s peak_kib < <("$here/build/bench/tavro-dlbench" "$url" "$work/ours.bin")
cmp -s "$work/curl.bin" "$work/ours.bin" || { echo "the two files differ" >&2; exit 1; }
printf 'file: %d MiB\ncurl -o: %.2f s (with the file flushed: %.2f s)\ndownloadCtx: %.2f s\nratio: %.2f (against the flushed curl: %.2f)\npeak memory (ours): %.1f MiB\n' \
  "$mib" "$curl_s" "$curl_sync_s" "$ours_s" "$(echo "$ours_s / $curl_s" | bc -l)" "$(echo "$ours_s / $curl_sync_s" | bc -l)" \
  "$(echo "$peak_kib / 1024" | bc -l)"
