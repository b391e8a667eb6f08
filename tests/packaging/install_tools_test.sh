#!/usr/bin/env bash
# scripts/install-tools.sh as installed on a host, in a private mount namespace (copy-on-write
# /etc, /usr/local and /var/lib, empty /run): the tools land root-owned 0755, the sudo rule passes visudo,
# and the service's account may run exactly the tools and unit starts it lists, through
# `sudo -n` as the service does, and nothing else.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "${1:-}" != inside ]; then
  exec unshare -m -n "$0" inside
fi

mount --make-rprivate /
mount -t tmpfs tmpfs /run
for d in /etc /usr/local /var/lib /var/log; do
  s="/run/ov$(echo "$d" | tr / _)"
  mkdir -p "$s/u" "$s/w"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$s/u,workdir=$s/w" "$d"
done
ip link set lo up

fail=0
check() { # description, command...
  local what="$1"; shift
  if "$@" >/tmp/install-tools-test.$$ 2>&1; then echo "ok   $what"; else
    echo "FAIL $what"; cat /tmp/install-tools-test.$$; fail=1; fi
}
refuse() {
  local what="$1"; shift
  if "$@" >/tmp/install-tools-test.$$ 2>&1; then echo "FAIL $what (was allowed)"; fail=1; else
    echo "ok   $what"; fi
}

sudoers_d_before="$(stat -c '%U:%G %a' /etc/sudoers.d 2>/dev/null || echo missing)"
"$src/scripts/install-tools.sh"

for t in dodi-ve-netcfg dodi-ve-update dodi-ve-crowdsec; do
  [ -e "$src/packaging/sbin/$t" ] || continue
  check "$t is root:root 0755" test "$(stat -c '%U:%G %a' "/usr/local/sbin/$t")" = "root:root 755"
  check "$t is the shipped file" cmp "$src/packaging/sbin/$t" "/usr/local/sbin/$t"
done
check "sudoers drop-in root:root 0440" \
  test "$(stat -c '%U:%G %a' /etc/sudoers.d/dodi-ve)" = "root:root 440"
check "visudo accepts the whole configuration" visudo -c
if [ "$sudoers_d_before" != missing ]; then
  check "/etc/sudoers.d keeps its owner and mode ($sudoers_d_before)" \
    test "$(stat -c '%U:%G %a' /etc/sudoers.d)" = "$sudoers_d_before"
fi
# A host without the folder gets Debian's 0755.
mv /etc/sudoers.d /etc/sudoers.d.away
"$src/scripts/install-tools.sh" >/dev/null
check "a missing /etc/sudoers.d is created root:root 0755" \
  test "$(stat -c '%U:%G %a' /etc/sudoers.d)" = "root:root 755"
rm -rf /etc/sudoers.d
mv /etc/sudoers.d.away /etc/sudoers.d

# The service's account, in this namespace's /etc only: made by the README's own steps, as
# written there (all but the systemctl lines; no systemd runs here).
readme_steps="$(awk '/^### The service as its own account/ {on=1} on && /^```sh/ {code=1; next}
  code && /^```/ {exit} code' "$src/README.md" | grep -v '^systemctl\|^#')"
# As after scripts/run.sh: its install-tools.sh wrote the updater's configuration naming root
# (here with a release source of its own, which the steps must keep), and dodive, running as
# root, wrote a certificate root:haproxy 0640.
rm -f /etc/dodi-ve/service.json
DODIVE_UPDATE_SERVER=https://releases.example.invalid/o/r "$src/scripts/install-tools.sh" >/dev/null
cfg_value() { python3 -c 'import json, sys; print(json.load(open("/etc/dodi-ve/service.json")).get(sys.argv[1]))' "$1"; }
check "before the steps the updater's configuration names root" test "$(cfg_value user)" = root
places_before="$(cfg_value places)"
install -d -m 0750 -g haproxy /etc/haproxy/certs
install -m 0640 -g haproxy /dev/null /etc/haproxy/certs/site.pem
check "the README's steps for the service account run" \
  bash -ec "cd '$src'; $readme_steps"
check "the updater's configuration names the account and its group" \
  test "$(cfg_value user) $(cfg_value group)" = "dodi-ve dodi-ve"
check "the updater's configuration keeps its release source and places" \
  test "$(cfg_value release_source)|$(cfg_value places)" = \
  "https://releases.example.invalid/o/r|$places_before"
dropin=/etc/systemd/system/haproxy.service.d/dodi-ve-account.conf
check "HAProxy's drop-in (master as the user haproxy) is installed root:root 0644" \
  sh -c "cmp '$src/packaging/systemd/haproxy.service.d/dodi-ve-account.conf' $dropin &&
    test \"\$(stat -c '%U:%G %a' $dropin)\" = 'root:root 644'"
check "the user haproxy still reads the certificate dodive wrote" \
  setpriv --reuid=haproxy --regid=haproxy --clear-groups -- cat /etc/haproxy/certs/site.pem
check "HAProxy's configuration stays in the group haproxy" \
  test "$(stat -c %G /etc/haproxy /etc/haproxy/certs/site.pem | sort -u)" = haproxy
# The user given must exist; nothing changes when it does not.
cp /etc/dodi-ve/service.json /tmp/install-tools-test.cfg.$$
check "an account that does not exist is refused, named" sh -c '
  out="$(DODIVE_SERVICE_USER=no-such-account /usr/local/sbin/dodi-ve-update install 2>&1)" && exit 1
  echo "$out" | grep "no-such-account.*gibt es nicht"'
check "... and the configuration stays as it was" cmp /etc/dodi-ve/service.json /tmp/install-tools-test.cfg.$$
rm -f /tmp/install-tools-test.cfg.$$
check "the account is in the groups haproxy and adm" \
  sh -c 'id -nG dodi-ve | tr " " "\n" | grep -qx haproxy && id -nG dodi-ve | tr " " "\n" | grep -qx adm'
check "the account owns its folders and HAProxy's configuration" \
  test "$(stat -c %U /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy | sort -u)" = dodi-ve
as_service() { setpriv --reuid=dodi-ve --regid=dodi-ve --init-groups -- "$@"; }

check "service runs the network tool through sudo -n" \
  sh -c 'setpriv --reuid=dodi-ve --regid=dodi-ve --init-groups -- sudo -n /usr/local/sbin/dodi-ve-netcfg status | grep -q "\"ipv6\""'
for allowed in \
  "/usr/local/sbin/dodi-ve-netcfg iface-apply eth0 dhcp" \
  "/usr/local/sbin/dodi-ve-update preflight" \
  "/usr/local/sbin/dodi-ve-crowdsec preflight" \
  "/usr/bin/systemctl start --no-block dodi-ve-update.service" \
  "/usr/bin/systemctl start --no-block dodi-ve-activate.service" \
  "/usr/bin/systemctl start --no-block dodi-ve-crowdsec-setup.service"; do
  set -- $allowed
  [ -e "$1" ] || continue  # a tool this tree does not ship yet
  # shellcheck disable=SC2086
  check "may: $allowed" as_service sudo -n -l $allowed
done
# Every call the service makes through `sudo -n`, as it makes it (the command by name where the
# service names it so; sudo finds it on its secure_path): src/haproxy/manager.cpp (the reload
# after a deploy), src/api/system/update.cpp, src/api/security/crowdsec_setup.cpp,
# src/api/system/timesync.cpp and the network page (the tools by their full paths).
for call in \
  "systemctl reload haproxy" \
  "systemctl start --no-block dodi-ve-update.service" \
  "systemctl start --no-block dodi-ve-activate.service" \
  "systemctl start --no-block dodi-ve-crowdsec-setup.service" \
  "/usr/local/sbin/dodi-ve-update preflight" \
  "/usr/local/sbin/dodi-ve-crowdsec preflight" \
  "/usr/local/sbin/dodi-ve-netcfg status"; do
  # shellcheck disable=SC2086
  check "the service may: sudo -n $call" as_service sudo -n -l $call
done
for denied in \
  "/bin/sh" \
  "/usr/bin/systemctl reload haproxy.service extra.service" \
  "/usr/bin/systemctl reload ssh" \
  "/usr/bin/systemctl restart haproxy" \
  "/usr/bin/systemctl stop haproxy" \
  "/usr/local/sbin/dodi-ve-update activate" \
  "/usr/local/sbin/dodi-ve-crowdsec setup" \
  "/usr/bin/systemctl start dodi-ve-update.service" \
  "/usr/bin/systemctl start --no-block ssh.service" \
  "/usr/bin/systemctl stop dodi-ve-update.service" \
  "/usr/bin/systemctl start --no-block dodi-ve-update.service extra.service"; do
  # shellcheck disable=SC2086
  refuse "may not: $denied" as_service sudo -n -l $denied
done

# Back to root: the drop-in goes; a first installation names the account given.
DODIVE_SERVICE_USER=root "$src/scripts/install-tools.sh" >/dev/null
check "back to root: the configuration names root" test "$(cfg_value user)" = root
check "back to root: HAProxy's drop-in is gone" test ! -e "$dropin"
# A configuration the user haproxy cannot load keeps the drop-in out (a restart would leave the
# host without HAProxy), and says so.
chmod 0600 /etc/haproxy/haproxy.cfg
check "a configuration the user haproxy cannot read: refused, no drop-in" sh -c "
  ! DODIVE_SERVICE_USER=dodi-ve '$src/scripts/install-tools.sh' >/dev/null 2>/tmp/install-tools-test.err.$$ &&
  grep -q 'does not load as the user haproxy' /tmp/install-tools-test.err.$$ && ! test -e $dropin"
rm -f /tmp/install-tools-test.err.$$
chmod 0644 /etc/haproxy/haproxy.cfg
rm -f /etc/dodi-ve/service.json
DODIVE_SERVICE_USER=dodi-ve "$src/scripts/install-tools.sh" >/dev/null
check "a first installation names the account" test "$(cfg_value user)" = dodi-ve
rm -f /tmp/install-tools-test.$$
exit "$fail"
