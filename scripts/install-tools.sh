#!/usr/bin/env bash
# Installs dodive's privileged side from packaging/: the tools under /usr/local/sbin (root,
# 0755), their systemd units where systemd runs, and the sudo rule that lets the service's
# account (dodi-ve) start exactly these tools and units without a password. A service that runs
# as root (scripts/run.sh, packaging/dodive.service) calls the tools directly, without sudo.
#
#   scripts/install-tools.sh      (as root; scripts/run.sh calls it)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "install-tools: please run it as root" >&2
  exit 1
fi

for tool in packaging/sbin/dodi-ve-*; do
  install -D -o root -g root -m 0755 "$tool" "/usr/local/sbin/$(basename "$tool")"
done

# The release key the update tool verifies downloads against, when this tree ships one.
if [ -s packaging/release/release-key.pem ]; then
  install -D -o root -g root -m 0644 packaging/release/release-key.pem \
    /etc/dodi-ve/release-key.pem
fi

# The update tool's root-owned configuration (/etc/dodi-ve/service.json: the service's user,
# binary, database, the places a rollback restores, the release source) when there is none;
# DODIVE_SERVICE_USER and DODIVE_UPDATE_SERVER set the user and the source of a new one, and
# DODIVE_SERVICE_USER replaces the user and group of an existing one (keeping the rest). Also
# removes an earlier version's root-owned folders from /var/lib/dodi-ve and records the
# installed release number (0 for a build from source) when none is recorded.
/usr/local/sbin/dodi-ve-update install

# While the service runs as its own account (the user service.json names), that account owns
# /etc/haproxy, and HAProxy's configuration can run code while it is parsed: HAProxy's master
# then runs as the user haproxy, by the drop-in below (installed whether or not systemd runs
# now, removed again when service.json names root). A changed drop-in restarts a running HAProxy.
dropin=/etc/systemd/system/haproxy.service.d/dodi-ve-account.conf
account="$(python3 -I -c 'import json, sys; print(json.load(open(sys.argv[1])).get("user") or "root")' \
  /etc/dodi-ve/service.json)"
haproxy_changed=0
if [ "$account" != root ]; then
  if ! cmp -s packaging/systemd/haproxy.service.d/dodi-ve-account.conf "$dropin"; then
    # The restart must not leave the appliance without HAProxy: the configuration has to load as
    # the user haproxy first (checked as that user, never as root).
    if command -v haproxy >/dev/null && [ -f /etc/haproxy/haproxy.cfg ] &&
      ! out="$(cd / && timeout 60 setpriv --reuid=haproxy --regid=haproxy --clear-groups -- \
        haproxy -c -q -f /etc/haproxy/haproxy.cfg 2>&1)"; then
      echo "$out" >&2
      echo "install-tools: HAProxy's configuration does not load as the user haproxy (above);" \
        "its drop-in is not installed and HAProxy's master still runs as root: make what it" \
        "reads readable to the group haproxy and run this again" >&2
      exit 1
    fi
    install -D -o root -g root -m 0644 packaging/systemd/haproxy.service.d/dodi-ve-account.conf \
      "$dropin"
    haproxy_changed=1
  fi
  echo "install-tools: HAProxy's master runs as the user haproxy (service account $account, $dropin)"
elif [ -e "$dropin" ] || [ -L "$dropin" ]; then
  rm -f "$dropin"
  haproxy_changed=1
fi

if [ -d /run/systemd/system ]; then
  for unit in packaging/systemd/*.service packaging/systemd/*.timer; do
    [ -e "$unit" ] || continue
    install -o root -g root -m 0644 "$unit" "/etc/systemd/system/$(basename "$unit")"
  done
  systemctl daemon-reload
  if [ "$haproxy_changed" = 1 ]; then
    systemctl try-restart haproxy.service
  fi
  for timer in packaging/systemd/*.timer; do
    [ -e "$timer" ] && systemctl enable --now "$(basename "$timer")"
  done
else
  echo "install-tools: systemd is not running here; units not installed" \
    "(update and CrowdSec setup need them)"
fi

if command -v visudo >/dev/null; then
  tmp="$(mktemp)"
  trap 'rm -f "$tmp"' EXIT
  install -m 0440 packaging/sudoers.d/dodi-ve "$tmp"
  # A drop-in with an error would lock sudo as a whole: only a checked file goes in place.
  visudo -cqf "$tmp"
  # Debian ships /etc/sudoers.d (0755); only a missing one is created, an existing one keeps
  # its mode.
  [ -d /etc/sudoers.d ] || install -d -o root -g root -m 0755 /etc/sudoers.d
  install -o root -g root -m 0440 "$tmp" /etc/sudoers.d/dodi-ve
else
  echo "install-tools: sudo is not installed; only a service running as root can use the tools"
fi
echo "install-tools: tools installed in /usr/local/sbin"
