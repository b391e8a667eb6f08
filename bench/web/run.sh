#!/bin/bash
# Web core throughput beside nginx on the same machine, in the same run:
#   GET /healthz and a signed-in page of the web core, and a static file from nginx, each
#   under wrk on loopback (requests/s and p99 latency); then the resident memory of the
#   web core before and after 1,000 idle WebSocket connections.
# Usage: bench/web/run.sh [build-dir]   (the build needs -DDODIVE_BENCH=ON)
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/web/bench_web"
[ -x "$BIN" ] || { echo "missing $BIN (configure with -DDODIVE_BENCH=ON and build bench_web)"; exit 1; }
DUR=${DUR:-10s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
WS=${WS:-1000}
TMP=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$TMP/nginx.pid" ] && kill "$(cat "$TMP/nginx.pid")" 2>/dev/null; rm -rf "$TMP"' EXIT

mkfifo "$TMP/in"
"$BIN" serve "$TMP" <"$TMP/in" >"$TMP/out" &
SRV=$!
exec 3>"$TMP/in"
for _ in $(seq 50); do grep -q COOKIE "$TMP/out" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '/^PORT/{print $2}' "$TMP/out")
COOKIE=$(awk '/^COOKIE/{print $2}' "$TMP/out")

# nginx serving a static file of the same size as the signed-in page.
mkdir -p "$TMP/www" "$TMP/ngx"
curl -s -H "Cookie: $COOKIE" "http://127.0.0.1:$PORT/page" >"$TMP/www/page.html"
NPORT=$((PORT + 1))
cat >"$TMP/nginx.conf" <<NGX
worker_processes 2;
pid $TMP/nginx.pid;
error_log $TMP/ngx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/ngx; proxy_temp_path $TMP/ngx; fastcgi_temp_path $TMP/ngx;
  uwsgi_temp_path $TMP/ngx; scgi_temp_path $TMP/ngx;
  server { listen 127.0.0.1:$NPORT; root $TMP/www; }
}
NGX
nginx -c "$TMP/nginx.conf" -p "$TMP"
sleep 0.3

run() { # name url [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DUR" --latency -H "$3" "$2")
  else
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DUR" --latency "$2")
  fi
  local rps p99
  rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}
echo "wrk -t$THREADS -c$CONNS -d$DUR on loopback, $(nproc) CPUs"
run "nginx static file" "http://127.0.0.1:$NPORT/page.html"
run "dodive GET /healthz" "http://127.0.0.1:$PORT/healthz"
run "dodive signed-in page" "http://127.0.0.1:$PORT/page" "Cookie: $COOKIE"

rss() { awk '/^VmRSS/{print $2}' "/proc/$SRV/status"; }
BEFORE=$(rss)
mkfifo "$TMP/win"
"$BIN" wsclients "$PORT" "$WS" "$COOKIE" <"$TMP/win" >"$TMP/wout" &
exec 4>"$TMP/win"
for _ in $(seq 300); do grep -q OPEN "$TMP/wout" 2>/dev/null && break; sleep 0.1; done
sleep 1
AFTER=$(rss)
echo "idle WebSockets: $(awk '{print $2}' "$TMP/wout") open; server RSS ${BEFORE} kB -> ${AFTER} kB ($(( (AFTER - BEFORE) / ${WS} )) kB per connection)"
exec 4>&-
exec 3>&-
wait "$SRV" 2>/dev/null || true
