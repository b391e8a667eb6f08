#!/usr/bin/env bash
# Delivers HAProxy's log the way a Debian host does: HAProxy sends its lines to /dev/log (in its
# chroot /var/lib/haproxy/dev/log), rsyslog with the haproxy package's snippet
# /etc/rsyslog.d/49-haproxy.conf listens there and writes /var/log/haproxy.log, the file the
# live log, the client and latency figures and the ban detector read.
#
#   scripts/haproxy-syslog.sh   (as root; scripts/run.sh calls it before it starts HAProxy)
#
# Where a syslog daemon already listens on HAProxy's sockets (a systemd host's rsyslog), nothing
# is changed. Otherwise (a container, a machine without systemd) rsyslogd is started with the
# system's own configuration. Whether a daemon listens is asked of the sockets themselves: a
# process list can show another machine's daemon (a host that sees a container's processes), and
# a socket file can be left behind by a daemon that died.
#
# DODIVE_SYSLOG_ROOT (default empty) puts every path below under another directory; the tests run
# the script there.
set -euo pipefail

root="${DODIVE_SYSLOG_ROOT:-}"
snippet=$root/etc/rsyslog.d/49-haproxy.conf
dev_log=$root/dev/log
chroot_sock=$root/var/lib/haproxy/dev/log
haproxy_log=$root/var/log/haproxy.log
pid_file=$root/run/rsyslogd.pid

# True when a process is bound to the datagram socket at $1: connecting succeeds only then (a
# socket file nobody holds refuses). Nothing is sent, so no empty line lands in the log.
listening() {
  [ -S "$1" ] || return 1
  python3 -I -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(1)
' "$1"
}

# A live process with this exact program name (read from /proc, no name guessing by pattern).
alive() {
  local d
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}

# Waits (5 s at most, rsyslogd opens its inputs at once) until a process listens on $1.
await_listening() {
  for _ in $(seq 50); do
    listening "$1" && return 0
    sleep 0.1
  done
  return 1
}

if listening "$chroot_sock"; then
  if listening "$dev_log"; then
    echo "haproxy-syslog: a syslog daemon listens on /dev/log and in HAProxy's chroot; HAProxy's log goes where it sends it"
  else
    echo "haproxy-syslog: a syslog daemon listens in HAProxy's chroot (not on /dev/log); HAProxy's log goes where it sends it"
  fi
  exit 0
fi
if [ -d "$root/run/systemd/system" ] && command -v systemctl >/dev/null; then
  # A systemd host: the package's service, as the host starts it at boot (journald alone owns
  # /dev/log there and writes no /var/log/haproxy.log).
  systemctl start rsyslog.service
  if ! await_listening "$chroot_sock"; then
    echo "haproxy-syslog: rsyslog runs, but nothing listens on $chroot_sock; add $snippet (from the haproxy package) and restart rsyslog" >&2
    exit 1
  fi
  echo "haproxy-syslog: rsyslog started through systemd"
  exit 0
fi
if listening "$dev_log"; then
  # A daemon owns /dev/log but not HAProxy's chroot socket (rsyslog without the haproxy
  # package's snippet, or another syslog daemon): a second rsyslogd would fight over /dev/log.
  echo "haproxy-syslog: a syslog daemon listens on /dev/log, but nothing on $chroot_sock; add $snippet (from the haproxy package) and restart it" >&2
  exit 1
fi
if ! command -v rsyslogd >/dev/null; then
  echo "haproxy-syslog: rsyslog is not installed (apt-get install rsyslog); HAProxy's log stays unwritten" >&2
  exit 1
fi

# Debian's haproxy package ships the snippet; write the same one where it was removed.
if [ ! -e "$snippet" ]; then
  mkdir -p "$(dirname "$snippet")"
  cat >"$snippet" <<'EOF'
# Create an additional socket in haproxy's chroot in order to allow logging via
# /dev/log to chroot'ed HAProxy processes
$AddUnixListenSocket /var/lib/haproxy/dev/log

# Send HAProxy messages to a dedicated logfile
:programname, startswith, "haproxy" {
  /var/log/haproxy.log
  stop
}
EOF
fi
mkdir -p "$(dirname "$chroot_sock")"
# The followers find the file at once, not only after HAProxy's first line (Debian's mode).
if [ ! -e "$haproxy_log" ]; then
  mkdir -p "$(dirname "$haproxy_log")"
  install -m 0640 -o root -g adm /dev/null "$haproxy_log" 2>/dev/null ||
    install -m 0640 /dev/null "$haproxy_log"
fi

# rsyslogd forks into the background once its inputs are open; a pid file left by an earlier
# run that died would make it refuse to start.
if [ -e "$pid_file" ] && ! alive rsyslogd; then rm -f "$pid_file"; fi
rsyslogd
if ! await_listening "$chroot_sock"; then
  echo "haproxy-syslog: rsyslogd started, but nothing listens on $chroot_sock" >&2
  exit 1
fi
echo "haproxy-syslog: rsyslogd started (pid $(cat "$pid_file" 2>/dev/null || echo ?)); HAProxy logs to /var/log/haproxy.log"
