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
# description, a grep pattern of the reason[, the command; the README's by default]: refused
refused_unchanged() {
  local what="$1" why="$2" cmd="${3:-$readme_steps}" before
  before="$(written)"
  check "$what: refused, says why" sh -c "cd '$src' && ! ($cmd) >/dev/null 2>$err &&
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
    grep -qx 'SupplementaryGroups=haproxy' $service_dropin &&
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
in_group() { id -nG "$1" | tr " " "\n" | grep -qx "$2"; }
check "the account is in the group haproxy, not in adm (the whole journal and /var/log)" \
  sh -c "$(declare -f in_group); in_group dodi-ve haproxy && ! in_group dodi-ve adm"
check "the account owns its folders, what is in them (a link too) and HAProxy's configuration" \
  test "$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/secret.key /var/lib/dodi-ve/key-link \
    /var/log/dodi-ve /etc/haproxy /etc/haproxy/certs/site.pem | sort -u)" = dodi-ve
check "its folders are 0750" test "$(stat -c %a /var/lib/dodi-ve /var/log/dodi-ve | sort -u)" = 750
as_service() { setpriv --reuid=dodi-ve --regid=dodi-ve --init-groups -- "$@"; }
# Of /var/log the account reads HAProxy's log only (its group is the account's; rotation keeps
# it), no other file of adm's.
check "the account reads HAProxy's log" as_service head -c1 /var/log/haproxy.log
check "HAProxy's log stays root's, 0640" \
  test "$(stat -c '%U:%G %a' /var/log/haproxy.log)" = "root:dodi-ve 640"
install -m 0640 -g adm /dev/null /var/log/adm-only.log
refuse "the account reads no other file of adm's" as_service cat /var/log/adm-only.log
# An account an earlier version put into adm leaves it at the next run.
usermod -a -G adm dodi-ve
(cd "$src" && eval "$readme_steps") >/dev/null
check "an account in adm from an earlier version leaves it" sh -c "$(declare -f in_group);
  ! in_group dodi-ve adm && in_group dodi-ve haproxy"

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

# ---- back to root, over what the account planted -----------------------------------------
back_to_root="DODIVE_SERVICE_USER=root scripts/install-tools.sh"
cp -p /etc/haproxy/haproxy.cfg /run/haproxy.cfg.kept
# The account's modes: everything writable for everyone, its keys readable; a restore's staging
# folder with its record left behind.
as_service sh -ec 'mkdir -p /var/lib/dodi-ve/tls /var/lib/dodi-ve/restore-staging/certs
  echo key >/var/lib/dodi-ve/tls/key.pem
  echo "{\"files\":[{\"dest\":\"/etc/shadow\"}]}" >/var/lib/dodi-ve/restore-staging/manifest.json
  chmod -R a+rwX /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy
  chmod 0777 /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy
  chmod 0666 /var/lib/dodi-ve/tls/key.pem /etc/haproxy/haproxy.cfg'
# A line that runs code, wherever HAProxy may read it (any *.cfg, a file Debian's unit names
# through /etc/default/haproxy): root's HAProxy parses the configuration after the switch. Each
# is refused with its file and line; nothing changes.
cp -a /etc/default/haproxy /run/default-haproxy.kept 2>/dev/null || true
echo 'EXTRAOPTS="-S /run/haproxy-master.sock -f /etc/haproxy/extra.conf"' >>/etc/default/haproxy
while IFS='|' read -r file line why; do
  as_service sh -ec "mkdir -p /etc/haproxy/conf.d; printf '%s\n' '$line' >>'$file'"
  refused_unchanged "back to root with »$line« in $file" "$file, Zeile [0-9]*: ».*($why)" \
    "$back_to_root"
  as_service sh -ec "cp /run/haproxy.cfg.kept /etc/haproxy/haproxy.cfg
    rm -rf /etc/haproxy/conf.d /etc/haproxy/extra.conf"
done <<'ROWS'
/etc/haproxy/haproxy.cfg|    lua-load /etc/haproxy/x.lua|lua-load
/etc/haproxy/haproxy.cfg|	lua-load-per-thread /etc/haproxy/x.lua # comment|lua-load-per-thread
/etc/haproxy/haproxy.cfg|lua-prepend-path /etc/haproxy/?.lua|lua-prepend-path
/etc/haproxy/haproxy.cfg|program evil|program
/etc/haproxy/haproxy.cfg|  option external-check|external-check
/etc/haproxy/haproxy.cfg|  external-check command /etc/haproxy/x.sh|external-check
/etc/haproxy/haproxy.cfg|  insecure-fork-wanted|insecure-fork-wanted
/etc/haproxy/haproxy.cfg|  ssl-provider-path /etc/haproxy|ssl-provider-path
/etc/haproxy/haproxy.cfg|  setenv X lua-load|setenv
/etc/haproxy/haproxy.cfg|  "${X}" /etc/haproxy/x.lua|Schlüsselwort nicht als reiner Text geschrieben
/etc/haproxy/haproxy.cfg|  lua\-load /etc/haproxy/x.lua|Schlüsselwort nicht als reiner Text geschrieben
/etc/haproxy/conf.d/10-x.cfg|lua-load /etc/haproxy/x.lua|lua-load
/etc/haproxy/extra.conf|lua-load /etc/haproxy/x.lua|lua-load
ROWS
rm -f /etc/default/haproxy
cp -a /run/default-haproxy.kept /etc/default/haproxy 2>/dev/null || true
# A tree deeper than the handover walks (64 levels): refused before anything changes, the
# service.json, the drop-ins and every owner as before.
as_service sh -ec "cd /var/lib/dodi-ve && mkdir -p $(printf 'd/%.0s' $(seq 70))"
refused_unchanged "back to root over a 70-deep tree of the account's" \
  "/var/lib/dodi-ve: tiefer als 64 Ebenen" "$back_to_root"
as_service rm -rf /var/lib/dodi-ve/d
# The account's Lua files stay; without a line that loads them the switch goes through.
as_service sh -ec 'echo "core.log(core.alert, \"x\")" >/etc/haproxy/x.lua; chmod 0666 /etc/haproxy/x.lua'
DODIVE_SERVICE_USER=root "$src/scripts/install-tools.sh" >/dev/null
check "back to root: nothing in the service's folders is writable for group or others" \
  test -z "$(find /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy ! -type l -perm /7022)"
modes() { stat -c %a "$@" | paste -sd " "; }
check "back to root: keys 0600, files 0640, folders 0750, the folders themselves 0755" sh -c "
  $(declare -f modes); got=\"\$(modes /var/lib/dodi-ve/tls/key.pem /var/lib/dodi-ve/secret.key)|\$(
    modes /etc/haproxy/haproxy.cfg /etc/haproxy/x.lua)|\$(modes /var/lib/dodi-ve/tls \
    /etc/haproxy/certs)|\$(modes /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy)\"
  test \"\$got\" = '600 600|640 640|750 750|755 755 755' || { echo \"\$got\"; exit 1; }"
check "back to root: the account's restore staging folder is gone" \
  test ! -e /var/lib/dodi-ve/restore-staging
check "back to root: HAProxy's log is adm's again" \
  test "$(stat -c '%U:%G %a' /var/log/haproxy.log)" = "root:adm 640"
check "back to root: the configuration names root" test "$(cfg_value user)" = root
check "back to root: both drop-ins are gone" test ! -e "$dropin" -a ! -e "$service_dropin"
check "back to root: the folders and what is in them are root's again" test \
  "$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/secret.key /var/lib/dodi-ve/key-link \
    /var/log/dodi-ve /etc/haproxy /etc/haproxy/certs/site.pem | sort -u)" = root

# ---- the switch to the account, within its bounds --------------------------------------------
# More entries than a handover takes (200,000), or deeper than 64 levels: refused before
# anything changes.
python3 -c 'import os; d = "/var/log/dodi-ve/many"; os.mkdir(d)
for i in range(200001): open(f"{d}/{i}", "x").close()'
refused_unchanged "to the account over 200.001 entries" "mehr als 200.000 Einträge"
rm -rf /var/log/dodi-ve/many
mkdir -p "/var/log/dodi-ve/$(printf 'd/%.0s' $(seq 70))"
refused_unchanged "to the account over a 70-deep tree" "/var/log/dodi-ve: tiefer als 64 Ebenen"
rm -rf /var/log/dodi-ve/d
# A file that has a second name elsewhere: its owner and mode would change there too.
install -m 0600 /dev/null /var/lib/roots-own
ln /var/lib/roots-own /var/lib/dodi-ve/second-name
refused_unchanged "to the account over a hard link" "second-name hat 2 Namen"
rm /var/lib/dodi-ve/second-name /var/lib/roots-own
# A handover that stops half-way (an entry whose owner cannot change, found after the check):
# undone, said so, service.json and the drop-ins as they were, dodive not started as the account.
touch /var/log/dodi-ve/stuck
chattr +i /var/log/dodi-ve/stuck
check "a handover that stops half-way is undone and says what changed" sh -c "cd '$src' &&
  ! ($readme_steps) >/dev/null 2>$err &&
  grep -q 'mittendrin abgebrochen.*die Ordner gehören wieder root' $err &&
  grep -q 'service.json and the drop-ins are as they were' $err || { cat $err; exit 1; }"
chattr -i /var/log/dodi-ve/stuck
rm /var/log/dodi-ve/stuck
check "... the folders are root's again, service.json names root, no drop-in" sh -c "
  test \"\$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/secret.key /var/log/dodi-ve \
    /etc/haproxy /etc/haproxy/haproxy.cfg | sort -u)\" = root &&
  test \"$(cfg_value user)\" = root && test ! -e '$dropin' -a ! -e '$service_dropin'"

# A first installation names the account given.
rm -f /etc/dodi-ve/service.json
DODIVE_SERVICE_USER=dodi-ve "$src/scripts/install-tools.sh" >/dev/null
check "a first installation names the account" test "$(cfg_value user)" = dodi-ve
rm -f "$err"
rm -f /tmp/install-tools-test.$$
exit "$fail"
