#!/usr/bin/env bash
# scripts/run.sh's `running`: a pid file names a running program only while that process lives.
# A process that ended but is not reaped yet (a zombie, as in a container whose first process
# reaps nothing) keeps its name and its number and must count as ended. The function is taken
# from the script as it stands and run against processes of the test's own.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
eval "$(sed -n '/^running() {$/,/^}$/p' "$src/scripts/run.sh")"
declare -F running >/dev/null || { echo "FAIL scripts/run.sh has no running()"; exit 1; }

cp "$(command -v sleep)" "$tmp/haproxy" # a program whose process is named haproxy
fail=0
expect() { # description, expected result (0 running, 1 not), pid file
  local got=0
  running "$3" haproxy || got=1
  if [ "$got" = "$2" ]; then echo "ok   $1"; else echo "FAIL $1 (running gave $got)"; fail=1; fi
}
state() { local s; s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0; s="${s##*) }"; echo "${s%% *}"; }

"$tmp/haproxy" 1000 &
live=$!
pids+=("$live")
echo "$live" >"$tmp/live.pid"
expect "a live haproxy is running" 0 "$tmp/live.pid"

# A parent that never reaps: its child named haproxy ends at once and stays a zombie.
python3 -c 'import os, signal, sys
pid = os.posix_spawn(sys.argv[1], [sys.argv[1], "0"], dict(os.environ))
print(pid, flush=True)
signal.pause()' "$tmp/haproxy" >"$tmp/zombie.pid" &
pids+=("$!")
for _ in $(seq 600); do
  [ -s "$tmp/zombie.pid" ] && [ "$(state "$(cat "$tmp/zombie.pid")")" = Z ] && break
  sleep 0.1
done
zombie="$(cat "$tmp/zombie.pid")"
if [ "$(state "$zombie")" != Z ] || [ "$(cat "/proc/$zombie/comm")" != haproxy ]; then
  echo "FAIL the unreaped haproxy is a zombie named haproxy (state $(state "$zombie"))"
  fail=1
fi
expect "an ended, unreaped haproxy is not running" 1 "$tmp/zombie.pid"

echo "$$" >"$tmp/other.pid"
expect "another program under the number is not haproxy" 1 "$tmp/other.pid"
kill -9 "$live"
wait "$live" 2>/dev/null || true
expect "an ended, reaped haproxy is not running" 1 "$tmp/live.pid"
exit "$fail"
