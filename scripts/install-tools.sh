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
# DODIVE_SERVICE_USER and DODIVE_UPDATE_SERVER set the user and the source of a new one. Also
# removes an earlier version's root-owned folders from /var/lib/dodi-ve and records the
# installed release number (0 for a build from source) when none is recorded.
/usr/local/sbin/dodi-ve-update install

if [ -d /run/systemd/system ]; then
  for unit in packaging/systemd/*.service packaging/systemd/*.timer; do
    [ -e "$unit" ] || continue
    install -o root -g root -m 0644 "$unit" "/etc/systemd/system/$(basename "$unit")"
  done
  systemctl daemon-reload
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
