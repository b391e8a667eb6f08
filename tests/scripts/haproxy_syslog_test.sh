#!/usr/bin/env bash
# scripts/haproxy-syslog.sh starts rsyslogd exactly when nothing listens on HAProxy's log sockets,
# whatever the process list shows: the script runs under a temporary root (DODIVE_SYSLOG_ROOT)
# with an `rsyslogd` on PATH that records its call and, like the real one, returns once it
# listens on /dev/log and in HAProxy's chroot.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -s "$tmp/root/run/rsyslogd.pid" ]; then kill "$(cat "$tmp/root/run/rsyslogd.pid")" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/bin"

# listen READY PATH...: binds a datagram socket at each path, then creates READY and waits.
cat >"$tmp/bin/listen" <<'PY'
#!/usr/bin/python3 -I
import os, signal, socket, sys
held = []
for p in sys.argv[2:]:
    os.makedirs(os.path.dirname(p), exist_ok=True)
    if os.path.exists(p):
        os.unlink(p)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(p)
    held.append(s)
open(sys.argv[1], "w").close()
signal.pause()
PY
# The stand-in rsyslogd: forks a listener on the sockets the system's configuration names
# (unless told to listen on nothing) and returns once they are bound.
cat >"$tmp/bin/rsyslogd" <<'SH'
#!/usr/bin/env bash
echo called >>"$RSYSLOGD_LOG"
[ -n "${RSYSLOGD_DEAF:-}" ] && exit 0
r="$DODIVE_SYSLOG_ROOT"
rm -f "$r/ready"
listen "$r/ready" "$r/dev/log" "$r/var/lib/haproxy/dev/log" </dev/null >/dev/null 2>&1 &
mkdir -p "$r/run" && echo $! >"$r/run/rsyslogd.pid"
for _ in $(seq 600); do [ -e "$r/ready" ] && exit 0; sleep 0.1; done
exit 1
SH
chmod +x "$tmp/bin/listen" "$tmp/bin/rsyslogd"
export PATH="$tmp/bin:$PATH" RSYSLOGD_LOG="$tmp/rsyslogd.log"

fail=0
calls() { [ -f "$RSYSLOGD_LOG" ] && wc -l <"$RSYSLOGD_LOG" || echo 0; }
# check DESCRIPTION WANT_EXIT WANT_CALLS: runs the script once under $DODIVE_SYSLOG_ROOT.
check() {
  local rc=0 got
  scripts_out="$("$src/scripts/haproxy-syslog.sh" 2>&1)" || rc=$?
  got="$(calls)"
  if [ "$rc" = "$2" ] && [ "$got" = "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1 (exit $rc, rsyslogd started $got times; expected exit $2, $3 times): $scripts_out"
    fail=1
  fi
}
# A background listener on the given paths; returns once they are bound.
hold() {
  local ready="$tmp/hold.$RANDOM"
  listen "$ready" "$@" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do [ -e "$ready" ] && return 0; sleep 0.1; done
  echo "FAIL the test's listener did not bind $*"; exit 1
}

# 1. Another machine's rsyslogd in the process list, and no socket at all: started.
export DODIVE_SYSLOG_ROOT="$tmp/root"
mkdir -p "$tmp/other" &&
  cp "$(command -v sleep)" "$tmp/other/rsyslogd"
"$tmp/other/rsyslogd" 600 &
pids+=($!)
check "a foreign rsyslogd in the process list does not count: rsyslogd is started" 0 1
[ -f "$tmp/root/var/log/haproxy.log" ] && [ -f "$tmp/root/etc/rsyslog.d/49-haproxy.conf" ] &&
  echo "ok   the log file and the haproxy snippet are in place" ||
  { echo "FAIL the log file or the snippet is missing"; fail=1; }
# 2. Both sockets answer now: left as it is.
check "a daemon on both sockets is left alone" 0 1
# 3. Socket files left by a daemon that died: started again.
kill "$(cat "$tmp/root/run/rsyslogd.pid")"
for _ in $(seq 600); do
  python3 -I -c 'import socket,sys; s=socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.connect(sys.argv[1])' \
    "$tmp/root/dev/log" 2>/dev/null || break
  sleep 0.1
done
[ -S "$tmp/root/dev/log" ] || { echo "FAIL the dead daemon's socket file is gone"; fail=1; }
check "socket files nobody holds do not count: rsyslogd is started" 0 2
kill "$(cat "$tmp/root/run/rsyslogd.pid")"

# 4. A daemon on /dev/log only: no second rsyslogd over it, the missing chroot socket said.
export DODIVE_SYSLOG_ROOT="$tmp/root4"
hold "$tmp/root4/dev/log"
check "a daemon on /dev/log alone is reported, not doubled" 1 2
case "$scripts_out" in *"var/lib/haproxy/dev/log"*) echo "ok   the message names the chroot socket" ;;
  *) echo "FAIL the message does not name the chroot socket: $scripts_out"; fail=1 ;; esac

# 5. rsyslogd that opens no socket: the script fails instead of reporting a delivered log.
export DODIVE_SYSLOG_ROOT="$tmp/root5"
RSYSLOGD_DEAF=1 check "an rsyslogd that never listens fails the script" 1 3
exit $fail
