#!/usr/bin/env bash
# Delivers HAProxy's log the way a Debian host does: HAProxy sends its lines to /dev/log (in its
# chroot /var/lib/haproxy/dev/log), rsyslog with the haproxy package's snippet
# /etc/rsyslog.d/49-haproxy.conf listens there and writes /var/log/haproxy.log, the file the
# live log, the client and latency figures and the ban detector read.
#
#   scripts/haproxy-syslog.sh   (as root; scripts/run.sh calls it before it starts HAProxy)
#
# Where a syslog daemon already runs (a systemd host's rsyslog), nothing is changed. Otherwise
# (a container, a machine without systemd) rsyslogd is started with the system's own
# configuration.
set -euo pipefail

snippet=/etc/rsyslog.d/49-haproxy.conf
chroot_sock=/var/lib/haproxy/dev/log

# A live process with this exact program name (read from /proc, no name guessing by pattern).
alive() {
  local d
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}

if alive rsyslogd || alive syslog-ng || alive syslogd; then
  echo "haproxy-syslog: a syslog daemon is running; HAProxy's log goes where it sends it"
  exit 0
fi
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  # A systemd host: the package's service, as the host starts it at boot.
  systemctl start rsyslog.service
  echo "haproxy-syslog: rsyslog started through systemd"
  exit 0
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
if [ ! -e /var/log/haproxy.log ]; then
  install -m 0640 -o root -g adm /dev/null /var/log/haproxy.log 2>/dev/null ||
    install -m 0640 /dev/null /var/log/haproxy.log
fi

# rsyslogd forks into the background once its inputs are open; a pid file left by an earlier
# run that died would make it refuse to start.
if [ -e /run/rsyslogd.pid ] && ! alive rsyslogd; then rm -f /run/rsyslogd.pid; fi
rsyslogd
for _ in $(seq 50); do
  [ -S "$chroot_sock" ] && [ -S /dev/log ] && break
  sleep 0.1
done
if [ ! -S "$chroot_sock" ]; then
  echo "haproxy-syslog: rsyslogd started, but $chroot_sock did not appear" >&2
  exit 1
fi
echo "haproxy-syslog: rsyslogd started (pid $(cat /run/rsyslogd.pid 2>/dev/null || echo ?)); HAProxy logs to /var/log/haproxy.log"
