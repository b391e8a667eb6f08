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

STANDIN_CALLS=/run/standin-systemd/calls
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

# ---- the service as its own account ------------------------------------------------------
# The README's command, as written there.
readme_steps="$(awk '/^### The service as its own account/ {on=1} on && /^```sh/ {code=1; next}
  code && /^```/ {exit} code' "$src/README.md" | grep -v '^#')"
# As after scripts/run.sh: its install-tools.sh wrote the updater's configuration naming root
# (here with a release source of its own, which the switch must keep), and dodive, running as
# root, wrote a certificate root:haproxy 0640 and its key.
rm -f /etc/dodi-ve/service.json
DODIVE_UPDATE_SERVER=https://releases.example.invalid/o/r "$src/scripts/install-tools.sh" >/dev/null
cfg_value() { python3 -c 'import json, sys; print(json.load(open("/etc/dodi-ve/service.json")).get(sys.argv[1]))' "$1"; }
check "before the switch the updater's configuration names root" test "$(cfg_value user)" = root
places_before="$(cfg_value places)"
install -d -m 0750 -g haproxy /etc/haproxy/certs
install -m 0640 -g haproxy /dev/null /etc/haproxy/certs/site.pem
install -d -m 0755 /var/lib/dodi-ve /var/log/dodi-ve
echo key >/var/lib/dodi-ve/secret.key
ln -s secret.key /var/lib/dodi-ve/key-link

# What this namespace has written (owner, mode, size, time and content of every entry of the
# copy-on-write layers): a refusal leaves it as it was.
written() {
  find /run/ov_*/u -printf '%p %U:%G %m %y %s %T@ %l\n' | sort
  find /run/ov_*/u -type f -print0 | sort -z | xargs -0 -r sha256sum
}
err=/tmp/install-tools-test.err.$$
refused_unchanged() { # description, a grep pattern of the reason: the README's command refused
  local what="$1" why="$2" before
  before="$(written)"
  check "$what: refused, says why" sh -c "cd '$src' && ! ($readme_steps) >/dev/null 2>$err &&
    grep -q -- '$why' $err && grep -q 'nothing was changed' $err || { cat $err; exit 1; }"
  check "$what: nothing changed (no account, nothing given away, service.json as it was)" \
    test "$(written)" = "$before"
}

# No systemd here: Debian's init script would start HAProxy's master as root.
refused_unchanged "account mode on a host without systemd" "braucht systemd"

# From here on this host runs systemd (a stand-in that records what is asked of it), with
# dodive's unit installed as its header says.
python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import hostns; hostns.systemd_standin()" \
  "$src/tests/packaging"
install -m 0644 "$src/packaging/dodive.service" /etc/systemd/system/dodive.service

# A configuration the user haproxy cannot read: HAProxy's own reason, and nothing changed.
chmod 0600 /etc/haproxy/haproxy.cfg
refused_unchanged "a configuration the user haproxy cannot load" '\[ALERT\].*haproxy.cfg'
chmod 0644 /etc/haproxy/haproxy.cfg

# The README's command from an administrator's terminal (script's pseudo-terminal, its keyboard
# open and silent), while HAProxy's configuration loads a Lua file that tries to type a command
# into that terminal (TIOCSTI on /dev/tty): the check as haproxy has no terminal, and nothing
# reaches the shell that reads the terminal after the command.
probe=/run/ttyprobe
install -d -m 1777 "$probe"
printf '%s\n' 'import fcntl, os, termios' \
  'try:' \
  '    fd = os.open("/dev/tty", os.O_RDWR)' \
  'except OSError as e:' \
  '    said = f"no terminal ({e.strerror})"' \
  'else:' \
  '    for c in b"echo TYPED-BY-THE-LUA\n":' \
  '        fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))' \
  '    said = "typed into the terminal"' \
  'with open("/run/ttyprobe/ran", "a") as f:' \
  '    f.write(f"{os.getuid()} {said}\n")' >"$probe/push.py"
chmod 0644 "$probe/push.py"
echo 'os.execute("/usr/bin/python3 /run/ttyprobe/push.py")' >/etc/haproxy/tty.lua
cp /etc/haproxy/haproxy.cfg "$probe/haproxy.cfg"
sed -i 's|^global$|global\n\tlua-load /etc/haproxy/tty.lua|' /etc/haproxy/haproxy.cfg
exec 7< <(exec sleep 600)
keyboard=$!
script -qec "cd '$src' && { $readme_steps; } >$probe/out 2>&1; echo \$? >$probe/rc;
  if read -r -t 2 got; then echo \"\$got\" >$probe/typed; fi" /dev/null <&7 >/dev/null
kill "$keyboard"
exec 7<&-
check "the README's command runs from a terminal" sh -c "test \"\$(cat $probe/rc)\" = 0 ||
  { cat $probe/out; exit 1; }"
check "its check ran the configuration's Lua as haproxy, without a terminal" \
  sh -c "grep -q '^$(id -u haproxy) no terminal' $probe/ran &&
    ! grep -qv 'no terminal' $probe/ran || { cat $probe/ran; exit 1; }"
check "nothing the Lua typed reached the administrator's terminal" test ! -e "$probe/typed"
cp "$probe/haproxy.cfg" /etc/haproxy/haproxy.cfg
rm -f /etc/haproxy/tty.lua

check "the updater's configuration names the account and its group" \
  test "$(cfg_value user) $(cfg_value group)" = "dodi-ve dodi-ve"
check "the updater's configuration keeps its release source and places" \
  test "$(cfg_value release_source)|$(cfg_value places)" = \
  "https://releases.example.invalid/o/r|$places_before"
dropin=/etc/systemd/system/haproxy.service.d/dodi-ve-account.conf
service_dropin=/etc/systemd/system/dodive.service.d/dodi-ve-account.conf
check "HAProxy's drop-in (master as the user haproxy) is installed root:root 0644" \
  sh -c "cmp '$src/packaging/systemd/haproxy.service.d/dodi-ve-account.conf' $dropin &&
    test \"\$(stat -c '%U:%G %a' $dropin)\" = 'root:root 644'"
check "dodive's drop-in runs it as the account, root:root 0644" \
  sh -c "grep -qx User=dodi-ve $service_dropin && grep -qx Group=dodi-ve $service_dropin &&
    grep -qx 'SupplementaryGroups=haproxy adm' $service_dropin &&
    test \"\$(stat -c '%U:%G %a' $service_dropin)\" = 'root:root 644'"
check "systemd reloaded its units and restarted what changed" sh -c "
  grep -qx daemon-reload $STANDIN_CALLS && grep -qx 'try-restart haproxy.service' $STANDIN_CALLS &&
  grep -qx 'try-restart dodive.service' $STANDIN_CALLS"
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
check "the account owns its folders, what is in them (a link too) and HAProxy's configuration" \
  test "$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/secret.key /var/lib/dodi-ve/key-link \
    /var/log/dodi-ve /etc/haproxy /etc/haproxy/certs/site.pem | sort -u)" = dodi-ve
check "its folders are 0750" test "$(stat -c %a /var/lib/dodi-ve /var/log/dodi-ve | sort -u)" = 750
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

# Back to root: the drop-ins go, the folders are root's again; a first installation names the
# account given.
DODIVE_SERVICE_USER=root "$src/scripts/install-tools.sh" >/dev/null
check "back to root: the configuration names root" test "$(cfg_value user)" = root
check "back to root: both drop-ins are gone" test ! -e "$dropin" -a ! -e "$service_dropin"
check "back to root: the folders and what is in them are root's again" test \
  "$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/secret.key /var/lib/dodi-ve/key-link \
    /var/log/dodi-ve /etc/haproxy /etc/haproxy/certs/site.pem | sort -u)" = root
rm -f /etc/dodi-ve/service.json
DODIVE_SERVICE_USER=dodi-ve "$src/scripts/install-tools.sh" >/dev/null
check "a first installation names the account" test "$(cfg_value user)" = dodi-ve
rm -f "$err"
rm -f /tmp/install-tools-test.$$
exit "$fail"
