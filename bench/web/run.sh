#!/bin/bash
# Web core throughput beside nginx on the same machine, in the same run:
#   GET /healthz and a signed-in page of the web core (the proxy host list of the real web
#   application, rendered for an administrator's session), each against nginx serving the same
#   bytes from a file, under wrk on loopback (requests/s and p99 latency). Both servers
#   log every request to a file (the web core its request log on standard error, nginx its
#   access log). Prints each ratio with its goal; then the resident memory of the web core
#   before and after 1,000 idle WebSocket connections.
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
"$BIN" serve "$TMP" <"$TMP/in" >"$TMP/out" 2>"$TMP/dodive.log" &
SRV=$!
exec 3>"$TMP/in"
for _ in $(seq 50); do grep -q COOKIE "$TMP/out" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '/^PORT/{print $2}' "$TMP/out")
COOKIE=$(awk '/^COOKIE/{print $2}' "$TMP/out")
PAGE=$(awk '/^PAGE/{print $2}' "$TMP/out")

# nginx serving static files of the same sizes as /healthz and the signed-in page.
mkdir -p "$TMP/www" "$TMP/ngx"
CODE=$(curl -s -o "$TMP/www/page.html" -w '%{http_code}' -H "Cookie: $COOKIE" "http://127.0.0.1:$PORT$PAGE")
[ "$CODE" = 200 ] || { echo "the signed-in page $PAGE answered $CODE, not 200"; exit 1; }
curl -s "http://127.0.0.1:$PORT/healthz" >"$TMP/www/healthz.json"
NPORT=$((PORT + 1))
# nginx's workers do not run as root: they must be able to read the files.
chmod 755 "$TMP" "$TMP/www"
chmod 644 "$TMP/www/page.html" "$TMP/www/healthz.json"
cat >"$TMP/nginx.conf" <<NGX
worker_processes 2;
pid $TMP/nginx.pid;
error_log $TMP/ngx/error.log;
events { worker_connections 4096; }
http {
  access_log $TMP/ngx/access.log;
  client_body_temp_path $TMP/ngx; proxy_temp_path $TMP/ngx; fastcgi_temp_path $TMP/ngx;
  uwsgi_temp_path $TMP/ngx; scgi_temp_path $TMP/ngx;
  server { listen 127.0.0.1:$NPORT; root $TMP/www; }
}
NGX
nginx -c "$TMP/nginx.conf" -p "$TMP"
sleep 0.3

run() { # name url [header]; sets RPS and P99 (ms)
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DUR" --latency -H "$3" "$2")
  else
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DUR" --latency "$2")
  fi
  RPS=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$1: $(grep 'Non-2xx' <<<"$out" | sed 's/^ *//'): the figures below do not count" >&2
  fi
  local p99
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  P99=$(awk -v v="$p99" 'BEGIN{n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /[^m]s$/) n*=1000; print n}')
  printf '%-34s %12s req/s   p99 %s\n' "$1" "$RPS" "$p99"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.0f", 100*a/b}'; }
echo "wrk -t$THREADS -c$CONNS -d$DUR on loopback, $(nproc) CPUs; both servers log every request"
run "nginx file ($(stat -c %s "$TMP/www/healthz.json") B, /healthz size)" "http://127.0.0.1:$NPORT/healthz.json"
NGX_HZ=$RPS
run "dodive GET /healthz" "http://127.0.0.1:$PORT/healthz"
HZ=$RPS
run "nginx file ($(stat -c %s "$TMP/www/page.html") B, page size)" "http://127.0.0.1:$NPORT/page.html"
NGX_PAGE=$RPS
run "dodive signed-in page $PAGE" "http://127.0.0.1:$PORT$PAGE" "Cookie: $COOKIE"
PAGE_RPS=$RPS
PAGE_P99=$P99
echo "ratio /healthz against nginx:     $(ratio "$HZ" "$NGX_HZ") % (goal >= 50 %)"
echo "ratio signed-in page against nginx: $(ratio "$PAGE_RPS" "$NGX_PAGE") % (goal >= 25 %), p99 ${PAGE_P99} ms (goal < 10 ms)"
echo "request log lines: dodive $(wc -l <"$TMP/dodive.log"), nginx $(wc -l <"$TMP/ngx/access.log")"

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
# The server ends once its input closes; it gets a few seconds before it is stopped.
for _ in $(seq 50); do kill -0 "$SRV" 2>/dev/null || break; sleep 0.1; done
kill "$SRV" 2>/dev/null || true
wait 2>/dev/null || true
