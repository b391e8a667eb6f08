#!/usr/bin/env bash
# scripts/install-tools.sh as installed on a host, in private mount, network and pid namespaces
# (copy-on-write /etc, /usr/local, /var/lib and /var/log, an empty /run) that start from what a
# fresh Debian host has (Debian's haproxy.cfg, no /etc/dodi-ve, no installed tools, no account),
# whatever the machine itself runs: the tools land root-owned 0755, the switch to the service's
# account and back, and what the account may run through `sudo -n`. Argument: the dodive binary
# (the switch back restores the account's backup with it).
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "${1:-}" != inside ]; then
  # A pid namespace of its own: the switch back ends every process of the account and of the
  # user haproxy, and those of the machine's own appliance are not the test's.
  exec unshare -m -n -p -f --mount-proc "$0" inside "$(realpath "$1")"
fi
dodive="$2"

mount --make-rprivate /
mount -t tmpfs tmpfs /run
# The folders everyone may write, the namespace's own (the switch back clears set-ID bits there),
# and Debian's cron and at spools as their packages make them. What the test was given that
# lies in one of them (the checkout, the binary) is not the test's to hide: it is bound back
# into the empty folder at its own path.
given=()
for p in "$src" "$dodive"; do
  case "$p/" in "$src"/*) [ "$p" = "$src" ] || continue ;; esac
  case "$p/" in /tmp/* | /var/tmp/* | /dev/shm/* | /var/spool/*) given+=("$p") ;; esac
done
for i in "${!given[@]}"; do
  if [ -d "${given[$i]}" ]; then mkdir -p "/run/given/$i"; else
    mkdir -p /run/given && touch "/run/given/$i"; fi
  mount --bind "${given[$i]}" "/run/given/$i"
done
for d in /tmp /var/tmp /dev/shm /var/spool; do mount -t tmpfs -o mode=1777 tmpfs "$d"; done
for i in "${!given[@]}"; do
  if [ -d "/run/given/$i" ]; then mkdir -p "${given[$i]}"; else
    mkdir -p "$(dirname "${given[$i]}")" && touch "${given[$i]}"; fi
  mount --bind "/run/given/$i" "${given[$i]}"
done
chmod 0755 /var/spool
for d in /etc /usr/local /var/lib /var/log; do
  s="/run/ov$(echo "$d" | tr / _)"
  mkdir -p "$s/u" "$s/w"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$s/u,workdir=$s/w" "$d"
done
ip link set lo up

# What a fresh host has: Debian's haproxy package as shipped, nothing of dodive's.
if id -u dodi-ve >/dev/null 2>&1; then userdel dodi-ve 2>/dev/null || true; fi
rm -rf /etc/dodi-ve /etc/sudoers.d/dodi-ve /etc/default/dodive /var/lib/dodi-ve \
  /var/log/dodi-ve /var/lib/dodi-ve-update /usr/local/bin/dodi-ve /usr/local/sbin/dodi-ve-* \
  /usr/local/sbin/dodi_ve_root.py \
  /etc/systemd/system/dodive.service /etc/systemd/system/dodive.service.d \
  /etc/systemd/system/haproxy.service.d /etc/haproxy /etc/haproxy.konto-* \
  /var/lib/dodi-ve.konto-* /var/log/dodi-ve.konto-* /var/log/haproxy.log
install -d -m 0755 /etc/haproxy /etc/haproxy/errors
cat >/etc/haproxy/haproxy.cfg <<'CFG'
global
	log /dev/log	local0
	log /dev/log	local1 notice
	chroot /var/lib/haproxy
	stats socket /run/haproxy/admin.sock mode 660 level admin
	stats timeout 30s
	user haproxy
	group haproxy
	daemon

	# Default SSL material locations
	ca-base /etc/ssl/certs
	crt-base /etc/ssl/private

	# See: https://ssl-config.mozilla.org/#server=haproxy&server-version=2.0.3&config=intermediate
        ssl-default-bind-ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384
        ssl-default-bind-ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256
        ssl-default-bind-options ssl-min-ver TLSv1.2 no-tls-tickets

defaults
	log	global
	mode	http
	option	httplog
	option	dontlognull
        timeout connect 5000
        timeout client  50000
        timeout server  50000
	errorfile 400 /etc/haproxy/errors/400.http
	errorfile 403 /etc/haproxy/errors/403.http
	errorfile 408 /etc/haproxy/errors/408.http
	errorfile 500 /etc/haproxy/errors/500.http
	errorfile 502 /etc/haproxy/errors/502.http
	errorfile 503 /etc/haproxy/errors/503.http
	errorfile 504 /etc/haproxy/errors/504.http
CFG
for code in 400 403 408 500 502 503 504; do
  printf 'HTTP/1.0 %s Error\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n<html><body><h1>%s</h1></body></html>\n' \
    "$code" "$code" >"/etc/haproxy/errors/$code.http"
done
chmod 0644 /etc/haproxy/haproxy.cfg /etc/haproxy/errors/*
install -m 0640 -g adm /dev/null /var/log/haproxy.log
install -m 0755 "$dodive" /usr/local/bin/dodi-ve

STANDIN=/run/standin-systemd
STANDIN_CALLS=$STANDIN/calls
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
# Waits for a state (a command that succeeds) within a ceiling no loaded host reaches.
wait_for() { # description, command...
  local what="$1" end=$((SECONDS + 120)); shift
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$end" ]; then echo "FAIL waiting for $what"; fail=1; return 1; fi
    sleep 0.1
  done
}

"$src/scripts/install-tools.sh"

for t in dodi-ve-netcfg dodi-ve-update dodi-ve-switch dodi-ve-crowdsec; do
  [ -e "$src/packaging/sbin/$t" ] || continue
  check "$t is root:root 0755" test "$(stat -c '%U:%G %a' "/usr/local/sbin/$t")" = "root:root 755"
  check "$t is the shipped file" cmp "$src/packaging/sbin/$t" "/usr/local/sbin/$t"
done
shared=/usr/local/sbin/dodi_ve_root.py
check "the shared module is root:root 0644" test "$(stat -c '%U:%G %a' $shared)" = "root:root 644"
check "the shared module is the shipped file" cmp "$src/packaging/sbin/dodi_ve_root.py" $shared
# The root tools load the module beside them only while it and its folder are root's alone, the
# module no link: anything else is refused before the tool does anything.
cp -p $shared /run/shared.keep
for attack in "chmod g+w $shared" "chmod o+w /usr/local/sbin" "chown nobody $shared" \
  "ln -sf /run/shared.keep $shared"; do
  sh -c "$attack"
  for t in "dodi-ve-update preflight" "dodi-ve-switch install-check"; do
    # shellcheck disable=SC2016  # expanded by the check's shell
    check "${t% *} refuses its module after: $attack" sh -c '
      out="$(/usr/local/sbin/$0 2>&1)" && exit 1
      echo "$out" | grep -q "dodi_ve_root.py.*abgebrochen"' "$t"
  done
  rm -f $shared
  cp -p /run/shared.keep $shared
  chmod 0755 /usr/local/sbin
done
check "with the module root's again, the tools load it" \
  sh -c '/usr/local/sbin/dodi-ve-switch install-check >/dev/null'
check "a service that runs as root gets no sudo rule" test ! -e /etc/sudoers.d/dodi-ve

# ---- the service as its own account ------------------------------------------------------
# The README's command, as written there.
readme_steps="$(awk '/^### The service as its own account/ {on=1} on && /^```sh/ {code=1; next}
  code && /^```/ {exit} code' "$src/README.md" | grep -v '^#')"
back_to_root="DODIVE_SERVICE_USER=root scripts/install-tools.sh"
dropin=/etc/systemd/system/haproxy.service.d/dodi-ve-account.conf
service_dropin=/etc/systemd/system/dodive.service.d/dodi-ve-account.conf
# As after scripts/run.sh: its install-tools.sh wrote the updater's configuration naming root
# (here with a release source of its own, which the switch must keep).
rm -f /etc/dodi-ve/service.json
DODIVE_UPDATE_SERVER=https://releases.example.invalid/o/r "$src/scripts/install-tools.sh" >/dev/null
cfg_value() { /usr/bin/python3 -c 'import json, sys; print(json.load(open("/etc/dodi-ve/service.json")).get(sys.argv[1]))' "$1"; }
check "before the switch the updater's configuration names root" test "$(cfg_value user)" = root
places_before="$(cfg_value places)"

# What this namespace has written (owner, mode, size, time and content of every entry of the
# copy-on-write layers): a refusal leaves it as it was.
written() {
  find /run/ov_*/u -printf '%p %U:%G %m %y %s %T@ %l\n' | sort
  find /run/ov_*/u -type f ! -empty -print0 | sort -z | xargs -0 -r sha256sum
}
err=/tmp/install-tools-test.err.$$
out=/tmp/install-tools-test.out.$$
# description, a grep pattern of the reason[, the command; the README's by default]: refused
refused_unchanged() {
  local what="$1" why="$2" cmd="${3:-$readme_steps}" before
  before="$(written)"
  check "$what: refused, says why" sh -c "cd '$src' && ! ($cmd) >/dev/null 2>$err &&
    grep -q -- '$why' $err && grep -q 'nothing was changed' $err || { cat $err; exit 1; }"
  check "$what: nothing changed (no account, nothing given away, service.json as it was)" \
    unchanged_since "$before"
}
# shellcheck disable=SC2317  # called through check
unchanged_since() { # what `written` said before; says what changed since
  local now; now="$(written)"
  [ "$now" = "$1" ] || { diff <(echo "$1") <(echo "$now") | head -n 20; return 1; }
}

# No systemd here: Debian's init script would start HAProxy's master as root.
refused_unchanged "account mode on a host without systemd" "braucht systemd"

# From here on this host runs systemd (a stand-in that records what is asked of it and runs
# dodive.service and Debian's haproxy.service as systemd would, as the user their drop-ins name),
# with a dodive unit installed, and /run/haproxy as Debian's tmpfiles.d makes it.
/usr/bin/python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import hostns
hostns.systemd_standin(['dodive.service', 'haproxy.service'])" "$src/tests/packaging"
install -d -o haproxy -g haproxy -m 2775 /run/haproxy
# Its start also starts a process of the account's when /run/late.start asks for one (the row
# "started after the first look" below): something that runs before a switch back reports done.
cat >/etc/systemd/system/dodive.service <<'UNIT'
[Unit]
Description=dodive (the install test's: HTTP on loopback)
[Service]
EnvironmentFile=-/etc/default/dodive
ExecStartPre=/bin/sh -c 'test ! -e /run/late.start || { rm /run/late.start; setpriv --reuid=dodi-ve --regid=dodi-ve --clear-groups -- sleep 600 </dev/null >/dev/null 2>&1 & echo $! >/run/late.pid; }'
ExecStart=/usr/local/bin/dodi-ve --addr 127.0.0.1:8443 --http-redirect 127.0.0.1:8080
UNIT
install -m 0600 /dev/null /etc/default/dodive
echo ZERV_ADMIN_PASS=Install-Test-Passwort-1 >/etc/default/dodive
dodive_log=$STANDIN/dodive.service.log
# dodive.service started and serving: its log says so since `mark` lines.
# shellcheck disable=SC2317  # called through wait_for
serving_since() { tail -n "+$1" "$dodive_log" 2>/dev/null | grep -q 'listening on 127.0.0.1:8443'; }
mark() { wc -l <"$dodive_log" 2>/dev/null | awk '{print $1 + 1}' || echo 1; }
start_dodive() {
  local from; from="$(mark)"
  systemctl start dodive.service
  wait_for "dodive.service to serve" serving_since "$from"
}
# An appliance run by root: dodive made its database and keys, and serves a TLS site whose
# certificate root keeps 0600 (HAProxy's master reads it as root).
start_dodive
systemctl stop dodive.service
ln -s secret.key /var/lib/dodi-ve/key-link
install -d -m 0750 -g haproxy /etc/haproxy/certs
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=shop.example.test -keyout /run/shop.key -out /run/shop.crt 2>/dev/null
cat /run/shop.crt /run/shop.key >/etc/haproxy/certs/shop.example.test.pem
chmod 0600 /etc/haproxy/certs/shop.example.test.pem
printf '%s\n' '' 'frontend shop' \
  '	bind 127.0.0.1:443 ssl crt /etc/haproxy/certs/shop.example.test.pem' \
  '	default_backend shop' 'backend shop' '	server s 127.0.0.1:9' >>/etc/haproxy/haproxy.cfg
cp -p /etc/haproxy/haproxy.cfg /run/roots-haproxy.cfg

# HAProxy as Debian's unit runs it, as systemd runs it (the stand-in: ExecStart of
# /lib/systemd/system/haproxy.service with the drop-ins in haproxy.service.d), serving as the
# user $1: its master runs with that user's ids, every worker with haproxy's (the configuration's
# "user haproxy"), the TLS site answers on 127.0.0.1:443 with its certificate, the runtime socket
# answers. Says what is not so.
hp_uid="$(id -u haproxy)"
# shellcheck disable=SC2317  # called through check and wait_for
uids_of() { awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$1/status" 2>/dev/null; }
# shellcheck disable=SC2317
haproxy_serves() {
  local m want w workers code
  m="$(cat "$STANDIN/haproxy.service.pid" 2>/dev/null)" || { echo "haproxy.service not started"; return 1; }
  want="$(id -u "$1")"
  [ "$(uids_of "$m")" = "$want $want $want $want" ] ||
    { echo "master $m: uids $(uids_of "$m"), not $1's"; return 1; }
  workers="$(pgrep -P "$m")" || { echo "master $m has no worker"; return 1; }
  for w in $workers; do
    [ "$(uids_of "$w")" = "$hp_uid $hp_uid $hp_uid $hp_uid" ] ||
      { echo "worker $w: uids $(uids_of "$w")"; return 1; }
  done
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert /run/shop.crt \
    --resolve shop.example.test:443:127.0.0.1 https://shop.example.test/)"
  [ "$code" = 503 ] || { echo "the TLS site answers $code"; return 1; }
  echo "show info" | socat -t 20 - UNIX-CONNECT:/run/haproxy/admin.sock | grep -q '^Pid: ' ||
    { echo "the runtime socket does not answer"; return 1; }
}
# How long the TLS site was offline while a switch ran: a request every 0.25 s from gap_begin
# to gap_end, which prints how many failed and the longest time from the end of a request that
# was answered to the start of the next one that was, around failed ones, or to the end when
# none was answered again (for the record, not a check: on a busy host a request alone may take
# seconds).
gap_begin() {
  rm -f /run/gap.stop
  (
    while [ ! -e /run/gap.stop ]; do
      t="$(date +%s.%N)"
      if curl -s -o /dev/null --max-time 5 --cacert /run/shop.crt \
        --resolve shop.example.test:443:127.0.0.1 https://shop.example.test/; then
        echo "$t $(date +%s.%N) up"; else echo "$t $(date +%s.%N) down"; fi
      sleep 0.25
    done >/run/gap.log
  ) &
  gap_loop=$!
}
gap_end() { # what the switch was
  touch /run/gap.stop
  wait "$gap_loop"
  awk -v what="$1" '$3 == "down" {n++; if (!s) s = last ? last : $1}
    $3 == "up" {if (s && $1 - s > m) m = $1 - s; s = 0; last = $2} {e = $2}
    END {if (s && e - s > m) m = e - s
      printf "info: back to root %s: %d of %d requests to the TLS site failed, the longest" \
        " offline time %.1f s\n", what, n, NR, m}' /run/gap.log
}

# An appliance whose HAProxy ran as root with Debian's stock configuration: the runtime socket
# /run/haproxy/admin.sock is root's.
systemctl start haproxy.service
wait_for "root's HAProxy to serve" haproxy_serves root
check "root's HAProxy left its runtime socket root's in /run/haproxy" \
  test "$(stat -c %U /run/haproxy/admin.sock)" = root

# A configuration that does not load as the user haproxy: HAProxy's own reason, and nothing
# changed.
cp -p /etc/haproxy/haproxy.cfg /run/haproxy.cfg.good
sed -i 's|^global$|global\n\tno-such-keyword|' /etc/haproxy/haproxy.cfg
refused_unchanged "a configuration that does not load as the user haproxy" \
  '\[ALERT\].*haproxy.cfg.*no-such-keyword'
cp -p /run/haproxy.cfg.good /etc/haproxy/haproxy.cfg

# A configuration that loads as haproxy, but whose HAProxy cannot start as haproxy: a second
# runtime socket in root's /run, which root's HAProxy made and which haproxy can neither replace
# nor make anew there ("haproxy -c" binds nothing; the switch leaves root's folders alone). The
# switch restarts HAProxy as haproxy, which does not come up: everything is put back, root's
# HAProxy serves again, dodive runs as root again, and the command fails with HAProxy's reason,
# again when run again.
sed -i 's|^global$|global\n\tstats socket /run/haproxy-roots.sock mode 600 level admin|' \
  /etc/haproxy/haproxy.cfg
systemctl restart haproxy.service
wait_for "root's HAProxy to serve with a socket in /run" haproxy_serves root
start_dodive
for run in "" "run again: "; do
  from="$(mark)"
  check "${run}a switch whose HAProxy cannot start as haproxy: fails with HAProxy's reason, put back" \
    sh -c "cd '$src' && ! ($readme_steps) >$out 2>$err &&
      grep -q 'ALERT.*/run/haproxy-roots.sock' $err && grep -q 'alles zurückgenommen' $err &&
      grep -q 'service.json and the drop-ins are as they were' $err || { cat $out $err; exit 1; }"
  wait_for "dodive.service to serve again" serving_since "$from"
  check "... root's HAProxy serves again (master root's, the site, the runtime socket)" \
    haproxy_serves root
  check "... service.json names root, no drop-in, the folders root's, dodive as root" sh -c "
    test \"$(cfg_value user)\" = root && test ! -e $dropin -a ! -e $service_dropin &&
    test \"\$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/secret.key /var/log/dodi-ve \
      /etc/haproxy /etc/haproxy/haproxy.cfg /etc/haproxy/certs/shop.example.test.pem | sort -u)\" = root &&
    test \"\$(stat -c %U /proc/\$(cat $STANDIN/dodive.service.pid))\" = root"
done
systemctl stop dodive.service
cp -p /run/haproxy.cfg.good /etc/haproxy/haproxy.cfg
systemctl restart haproxy.service
wait_for "root's HAProxy to serve" haproxy_serves root

# The README's account line on a host whose root HAProxy ran with Debian's stock configuration:
# its check loads the configuration as haproxy over the files as the handover leaves them (the
# certificate in the group haproxy), and HAProxy, restarted as haproxy, takes over the runtime
# socket root's HAProxy left: it serves as haproxy, the site answers.
check "the README's command moves an appliance serving a TLS site to its account" sh -c "
  cd '$src' && ($readme_steps) >$out 2>$err || { cat $err; exit 1; }"
check "... then HAProxy serves as haproxy (master and workers), the TLS site and runtime socket answer" \
  haproxy_serves haproxy
check "... then HAProxy's configuration loads as the user haproxy" \
  setpriv --reuid=haproxy --regid=haproxy --clear-groups -- haproxy -c -q -f /etc/haproxy/haproxy.cfg
check "... the certificate is the account's, group haproxy, 0640" \
  test "$(stat -c '%U:%G %a' /etc/haproxy/certs/shop.example.test.pem)" = "dodi-ve:haproxy 640"
check "... root's configuration is kept root-only as the base of a switch back" sh -c "
  cmp /run/roots-haproxy.cfg /var/lib/dodi-ve-update/haproxy-base/haproxy.cfg &&
  test \"\$(stat -c '%U %a' /var/lib/dodi-ve-update /var/lib/dodi-ve-update/haproxy-base/haproxy.cfg)\" = \"root 700
root 644\""
# Account mode whose HAProxy is down (failed), with a runtime socket and pid file of root's in
# /run/haproxy, as an earlier version's switch left such a host: the README's command, run
# again, does not call that done: it starts HAProxy as haproxy, which then serves.
kill -KILL -- "-$(cat "$STANDIN/haproxy.service.pid")"
# shellcheck disable=SC2317  # called through wait_for
haproxy_down() { ! systemctl is-active --quiet haproxy.service; }
wait_for "HAProxy to be down" haproxy_down
rm -f /run/haproxy/admin.sock /run/haproxy/haproxy.pid
/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("/run/haproxy/admin.sock")'
echo 1 >/run/haproxy/haproxy.pid
check "account mode with HAProxy down over root's socket: the README's command again brings it up" \
  sh -c "cd '$src' && ($readme_steps) >$out 2>$err || { cat $out $err; exit 1; }"
check "... HAProxy serves as haproxy" haproxy_serves haproxy

check "the updater's configuration names the account and its group" \
  test "$(cfg_value user) $(cfg_value group)" = "dodi-ve dodi-ve"
check "the updater's configuration keeps its release source and places" \
  test "$(cfg_value release_source)|$(cfg_value places)" = \
  "https://releases.example.invalid/o/r|$places_before"
check "HAProxy's drop-in (master as the user haproxy) is installed root:root 0644" \
  sh -c "cmp '$src/packaging/systemd/haproxy.service.d/dodi-ve-account.conf' $dropin &&
    test \"\$(stat -c '%U:%G %a' $dropin)\" = 'root:root 644'"
check "dodive's drop-in runs it as the account, root:root 0644" \
  sh -c "grep -qx User=dodi-ve $service_dropin && grep -qx Group=dodi-ve $service_dropin &&
    grep -qx 'SupplementaryGroups=haproxy' $service_dropin &&
    test \"\$(stat -c '%U:%G %a' $service_dropin)\" = 'root:root 644'"
check "systemd reloaded its units and restarted what changed" sh -c "
  grep -qx daemon-reload $STANDIN_CALLS && grep -qx 'try-restart dodive.service' $STANDIN_CALLS"
check "sudoers drop-in root:root 0440" \
  test "$(stat -c '%U:%G %a' /etc/sudoers.d/dodi-ve)" = "root:root 440"
check "visudo accepts the whole configuration" visudo -c
check "HAProxy's configuration stays in the group haproxy" \
  test "$(stat -c %G /etc/haproxy /etc/haproxy/certs/shop.example.test.pem | sort -u)" = haproxy
# The user given must exist; nothing changes when it does not.
cp /etc/dodi-ve/service.json /tmp/install-tools-test.cfg.$$
# shellcheck disable=SC2016  # expanded by the check's shell
check "an account that does not exist is refused, named" sh -c '
  out="$(DODIVE_SERVICE_USER=no-such-account /usr/local/sbin/dodi-ve-switch install 2>&1)" && exit 1
  echo "$out" | grep "no-such-account.*gibt es nicht"'
check "... and the configuration stays as it was" cmp /etc/dodi-ve/service.json /tmp/install-tools-test.cfg.$$
rm -f /tmp/install-tools-test.cfg.$$
# shellcheck disable=SC2317  # called through check
in_group() { id -nG "$1" | tr " " "\n" | grep -qx "$2"; }
check "the account is in the group haproxy, not in adm (the whole journal and /var/log)" \
  sh -c "$(declare -f in_group); in_group dodi-ve haproxy && ! in_group dodi-ve adm"
check "the account owns its folders, what is in them (a link too) and HAProxy's configuration" \
  test "$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/secret.key /var/lib/dodi-ve/key-link \
    /var/log/dodi-ve /etc/haproxy /etc/haproxy/certs/shop.example.test.pem | sort -u)" = dodi-ve
check "its folders are 0750" test "$(stat -c %a /var/lib/dodi-ve /var/log/dodi-ve | sort -u)" = 750
as_service() { setpriv --reuid=dodi-ve --regid=dodi-ve --init-groups -- "$@"; }
# Of /var/log the account reads HAProxy's log only (its group is the account's; rotation keeps
# it), no other file of adm's.
check "the account reads HAProxy's log" as_service head -c1 /var/log/haproxy.log
check "HAProxy's log stays root's, 0640" \
  test "$(stat -c '%U:%G %a' /var/log/haproxy.log)" = "root:dodi-ve 640"
install -m 0640 -g adm /dev/null /var/log/adm-only.log
refuse "the account reads no other file of adm's" as_service cat /var/log/adm-only.log
# An account in adm from an earlier version leaves it at the next run.
usermod -a -G adm dodi-ve
(cd "$src" && eval "$readme_steps") >/dev/null
check "an account in adm from an earlier version leaves it" sh -c "$(declare -f in_group);
  ! in_group dodi-ve adm && in_group dodi-ve haproxy"
# A host without /etc/sudoers.d gets Debian's 0755 with the rule.
mv /etc/sudoers.d /etc/sudoers.d.away
(cd "$src" && eval "$readme_steps") >/dev/null
check "a missing /etc/sudoers.d is created root:root 0755" \
  test "$(stat -c '%U:%G %a' /etc/sudoers.d)" = "root:root 755"
rm -rf /etc/sudoers.d
mv /etc/sudoers.d.away /etc/sudoers.d

check "service runs the network tool through sudo -n" \
  sh -c 'setpriv --reuid=dodi-ve --regid=dodi-ve --init-groups -- sudo -n /usr/local/sbin/dodi-ve-netcfg status | grep -q "\"ipv6\""'
allowed_calls=(
  "/usr/local/sbin/dodi-ve-netcfg iface-apply eth0 dhcp"
  "/usr/local/sbin/dodi-ve-update preflight"
  "/usr/local/sbin/dodi-ve-crowdsec preflight"
  "/usr/bin/systemctl start --no-block dodi-ve-update.service"
  "/usr/bin/systemctl start --no-block dodi-ve-activate.service"
  "/usr/bin/systemctl start --no-block dodi-ve-crowdsec-setup.service")
for allowed in "${allowed_calls[@]}"; do
  # shellcheck disable=SC2086  # the words of the call
  set -- $allowed
  [ -e "$1" ] || continue  # a tool this tree does not ship yet
  # shellcheck disable=SC2086
  check "may: $allowed" as_service sudo -n -l $allowed
done
# Every call the service makes through `sudo -n`, as it makes it (the command by name where the
# service names it so; sudo finds it on its secure_path): src/haproxy/manager.cpp (the reload
# after a deploy), src/api/system/update.cpp, src/api/security/crowdsec_setup.cpp,
# src/api/system/timesync.cpp and the network page (the tools by their full paths).
service_calls=(
  "systemctl reload haproxy"
  "systemctl start --no-block dodi-ve-update.service"
  "systemctl start --no-block dodi-ve-activate.service"
  "systemctl start --no-block dodi-ve-crowdsec-setup.service"
  "/usr/local/sbin/dodi-ve-update preflight"
  "/usr/local/sbin/dodi-ve-crowdsec preflight"
  "/usr/local/sbin/dodi-ve-netcfg status")
for call in "${service_calls[@]}"; do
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

# ---- back to root: a restore, over what the account planted --------------------------------
# dodive runs as the account (its database and keys are the account's now).
start_dodive
check "dodive runs as the account" sh -c "
  test \"\$(stat -c %U /proc/\$(cat $STANDIN/dodive.service.pid))\" = dodi-ve"
# A freeze step that fails (here gpasswd, which cannot replace a /etc/gshadow mounted over) is
# named and stops the switch back before anything stops: what it froze stays frozen (and is
# said), nothing else changes.
cp -p /etc/gshadow /run/gshadow.pinned
mount --bind /run/gshadow.pinned /etc/gshadow
check "back to root, a freeze step failing: named, says what is frozen, stops before anything else" \
  sh -c "cd '$src' && ! ($back_to_root) >$out 2>$err &&
    grep -q 'Einfrieren: dodi-ve aus der Gruppe haproxy nehmen (gpasswd -d) fehlgeschlagen: .*eingefroren ist: dodi-ve gesperrt (abgelaufen)' $err &&
    grep -q 'stopped (reason above); nothing else was changed' $err || { cat $out $err; exit 1; }"
umount /etc/gshadow
check "... dodive runs on as the account, the folders and service.json as they were" sh -c "
  test \"$(cfg_value user)\" = dodi-ve &&
  test \"\$(stat -c %U /proc/\$(cat $STANDIN/dodive.service.pid) /var/lib/dodi-ve /etc/haproxy | sort -u)\" = dodi-ve &&
  test -z \"\$(ls -d /var/lib/dodi-ve.konto-* /var/log/dodi-ve.konto-* /etc/haproxy.konto-* 2>/dev/null)\""
# A switch back that fails after the account's folders were set aside (here /var/log, read-only
# for the moment, takes no folder of root's): everything but the freeze is put back; the account
# stays frozen, and the output says what is frozen.
mount --bind /var/log /var/log
mount -o remount,bind,ro /var/log
check "back to root failing half-way: stops, says what is frozen and that the rest was put back" \
  sh -c "cd '$src' && ! ($back_to_root) >$out 2>$err &&
    grep -q 'eingefroren: dodi-ve gesperrt' $out && grep -q 'alles zurückgenommen' $err &&
    grep -q 'dodi-ve bleibt eingefroren' $err || { cat $out $err; exit 1; }"
systemctl stop dodive.service  # started again as before, its log in the read-only /var/log
umount /var/log
check "... the account's folders under their names, service.json names it, the account frozen" sh -c "
  $(declare -f in_group)
  test \"$(cfg_value user)\" = dodi-ve && test -e $dropin -a -e $service_dropin &&
  test \"\$(stat -c %U /var/lib/dodi-ve /var/lib/dodi-ve/zerv.db /var/log/dodi-ve /etc/haproxy | sort -u)\" = dodi-ve &&
  test -z \"\$(ls -d /var/lib/dodi-ve.konto-* /var/log/dodi-ve.konto-* /etc/haproxy.konto-* 2>/dev/null)\" &&
  ! in_group dodi-ve haproxy && test \"\$(getent shadow dodi-ve | cut -d: -f8)\" = 1 &&
  test ! -e /etc/sudoers.d/dodi-ve"
start_dodive

# What the account writes before the administrator switches back. Lines that load or reach
# something (root's HAProxy would act on them as uid 0), a process that holds HAProxy's
# configuration open for append, a link where dodive keeps a file of its own, a 70-deep tree,
# a restore's staging folder with a record naming /etc/shadow, and its modes open to everyone.
item1_lines=(
  "	filter opentracing id x config /etc/haproxy/ot.cfg"
  "	stats socket /etc/shadow mode 666 level admin"
  "	http-request return status 200 file /etc/gshadow"
  "	server s unix@/run/systemd/private")
as_service sh -ec '
  printf "%s\n" "[x]" "ot-tracer x" "config /etc/haproxy/ot.yaml" \
    "plugin /etc/haproxy/evil.so" >/etc/haproxy/ot.cfg
  echo "not a plugin" >/etc/haproxy/evil.so
  sed -i "/^\t\(user\|group\|chroot\) /d" /etc/haproxy/haproxy.cfg'
printf '%s\n' "global" "${item1_lines[1]}" "frontend planted" "	bind 127.0.0.1:81" \
  "${item1_lines[0]}" "${item1_lines[2]}" "backend planted" "${item1_lines[3]}" |
  as_service sh -ec 'cat >>/etc/haproxy/haproxy.cfg'
printf 'root keeps this\n' >/run/victim
as_service sh -ec "cd /var/lib/dodi-ve && rm -f .schema-version && ln -s /run/victim .schema-version
  mkdir -p $(printf 'd/%.0s' $(seq 70)) restore-staging/certs
  echo '{\"files\":[{\"dest\":\"/etc/shadow\"}]}' >restore-staging/manifest.json
  chmod -R a+rwX /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy
  chmod 0666 /var/lib/dodi-ve/secret.key /etc/haproxy/haproxy.cfg"
# The account's process holds haproxy.cfg open for append; the test opens the same file through
# it (a descriptor that would outlive the account's processes) and writes after the switch.
setpriv --reuid=dodi-ve --regid=dodi-ve --init-groups -- \
  sh -c 'exec 3>>/etc/haproxy/haproxy.cfg; exec sleep 600' &
holder=$!
# shellcheck disable=SC2317  # called through wait_for
holds_cfg() { test "$(readlink "/proc/$holder/fd/3")" = /etc/haproxy/haproxy.cfg; }
wait_for "the account's process to hold haproxy.cfg" holds_cfg
exec 9>>"/proc/$holder/fd/3"
# The threads of the account's and of haproxy's processes still running ("PID TID comm" each;
# exited ones, a zombie main thread among them, hold nothing), or with an argument those of that
# process. A HAProxy started by root (its master root's, its workers haproxy's) is not counted.
# shellcheck disable=SC2317  # called through checks
running_of_accounts() {
  /usr/bin/python3 - "$@" <<'PY'
import glob, os, pwd, sys
uids = {pwd.getpwnam(n).pw_uid for n in ("dodi-ve", "haproxy")}
def status(path):
    try:
        return dict(l.split(":", 1) for l in open(path).read().splitlines() if ":" in l)
    except OSError:
        return {}
def roots_haproxy(pid):
    s = status(f"/proc/{pid}/status")
    p = status(f"/proc/{s.get('PPid', '0').strip()}/status")
    return s.get("Name", "").strip() == "haproxy" and p.get("Name", "").strip() == "haproxy" \
        and p.get("Uid", "x").split()[0] == "0"
pids = sys.argv[1:] or [p for p in os.listdir("/proc") if p.isdigit()]
for pid in pids:
    for t in glob.glob(f"/proc/{pid}/task/*/status"):
        s = status(t)
        if s.get("State", "Z").split()[0] in ("Z", "X") or roots_haproxy(pid):
            continue
        if {int(u) for u in s.get("Uid", "").split()} & uids:
            print(pid, t.split("/")[4], s.get("Name", "").strip())
PY
}
# shellcheck disable=SC2317  # passed to a check's shell
ended() { test -z "$(running_of_accounts "$1")"; }

# What outlives an account: a crontab of haproxy's (as Debian's setgid crontab writes it: the
# spool root:crontab 1730, the file haproxy:crontab 0600), an at job of the account's (its file
# the account's, as atd runs it as its owner), a lingering user manager; a process of the
# account's whose main thread exited while another thread goes on writing; a process started
# after the switch back's first look (as cron would start a job; here the start of root's dodive
# near the end of the switch back starts it, before the command reports done); set-ID programs
# of the account's in its folder and of haproxy's in /tmp; a certificate the restore refuses; an
# export grant.
getent group crontab >/dev/null || groupadd --system crontab
install -d -m 1730 -g crontab /var/spool/cron/crontabs
install -d -m 1770 -o daemon -g daemon /var/spool/cron/atjobs
install -m 0600 -o haproxy -g crontab /dev/null /var/spool/cron/crontabs/haproxy
echo '* * * * * /bin/sh /etc/haproxy/job.sh' >/var/spool/cron/crontabs/haproxy
install -m 0700 -o dodi-ve -g daemon /dev/null /var/spool/cron/atjobs/a0000101b2c3d4
install -d /var/lib/systemd/linger
touch /var/lib/systemd/linger/dodi-ve
install -d -m 1777 /run/zl
printf '%s\n' 'import ctypes, threading, time' \
  'def work():' \
  '    while True:' \
  '        with open("/run/zl/out", "a") as f:' \
  '            f.write("x")' \
  '        time.sleep(0.05)' \
  'threading.Thread(target=work).start()' \
  'ctypes.CDLL(None).pthread_exit(None)' >/run/zl/main-exits.py
setpriv --reuid=dodi-ve --regid=dodi-ve --clear-groups -- /usr/bin/python3 /run/zl/main-exits.py &
zombie_main=$!
# shellcheck disable=SC2317  # called through wait_for
main_exited() { grep -q '^State:.*Z' "/proc/$zombie_main/status" && test -n "$(running_of_accounts "$zombie_main")"; }
wait_for "the account's process to run on with its main thread exited" main_exited
rm -f /run/late.pid
touch /run/late.start
as_service install -m 4755 /usr/bin/id /var/lib/dodi-ve/setuid-id
setpriv --reuid=haproxy --regid=haproxy --clear-groups -- install -m 6755 /usr/bin/id /tmp/haproxy-id
as_service sh -ec 'echo "no certificate" >/etc/haproxy/certs/broken.pem'
ssh-keygen -q -t ed25519 -N '' -C export-test -f /run/export-key
as_service sh -ec "mkdir -p /var/lib/dodi-ve/certexport && cat >/var/lib/dodi-ve/certexport/grants.json" <<JSON
{"enabled": true, "grants": {"shop-export": {"id": "shop-export", "name": "Shop",
  "public_key": "$(cat /run/export-key.pub)", "cert_name": "shop.example.test", "enabled": true}}}
JSON

# ---- the account's database comes back as data (block: the database import) ----------------
# What the account writes into its own database before the switch back: an index, a trigger and
# a view of its own; 20,000 bans beside two the ban form never stores, whose refusals read alike
# (their first 64 characters are the same); a viewer of its own; and a sign-in of its own (its
# token's hash, the administrator, second factor verified, valid until 2030), which dodive, run
# as the account, honours.
konto_token="$(/usr/bin/python3 -c 'import secrets; print(secrets.token_urlsafe(32))')"
konto_hash="$(printf %s "$konto_token" | sha256sum | cut -d' ' -f1)"
konto_ban="$(printf '7%.0s' $(seq 70))"
as_service sqlite3 /var/lib/dodi-ve/zerv.db <<SQL
CREATE INDEX konto_idx ON users(username);
CREATE TRIGGER konto_trg AFTER INSERT ON banned_ips BEGIN SELECT 1; END;
CREATE VIEW konto_view AS SELECT username, password_hash FROM users;
INSERT INTO users(username, email, password_hash, role)
  VALUES ('konto-viewer', 'viewer@localhost', 'x', 'viewer');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
  INSERT INTO banned_ips(ip)
  SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256) FROM n;
INSERT INTO banned_ips(ip) VALUES ('${konto_ban}a'), ('${konto_ban}b');
INSERT INTO sessions(token, user_id, two_fa_verified, expires_at)
  VALUES ('$konto_hash', 1, 1, '2030-01-01 00:00:00');
SQL
# What a page for signed-in users answers with the session cookie $1 ("status redirect"):
# signed out, dodive sends the browser to /login; signed in, it shows the page (or the first-run
# wizard).
# shellcheck disable=SC2317  # called through check
signed_in_as() {
  curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 20 -b "zerv_session=$1" \
    http://127.0.0.1:8443/profile
}
konto_before="$(signed_in_as "$konto_token")"
check "the account's own sign-in row signs in to dodive run as the account" sh -c "
  case '$konto_before' in '200 '|'303 http://127.0.0.1:8443/setup') ;; *) echo '$konto_before'; exit 1;; esac"
# ---- end of block: the database import ------------------------------------------------------

from="$(mark)"
gap_begin
check "back to root: the README's switch back goes through" sh -c "
  cd '$src' && ($back_to_root) >$out 2>$err || { cat $out $err; exit 1; }"
gap_end "over what the account planted"
echo 'lua-load /var/tmp/x.lua' >&9
exec 9>&-
wait_for "dodive.service to serve as root" serving_since "$from"
new=/etc/haproxy/haproxy.cfg
for line in "${item1_lines[@]}"; do
  check "back to root with »${line#	}« in the account's haproxy.cfg: not in root's configuration" \
    sh -c "! grep -rqF -- '${line#	}' /etc/haproxy && grep -qF -- '${line#	}' /etc/haproxy.konto-*/haproxy/haproxy.cfg"
done
# What dodive itself writes into HAProxy's configuration when it deploys (its marked blocks, the
# group of the runtime socket, blank lines) left out, root's haproxy.cfg and the base compare.
# shellcheck disable=SC2317  # passed to a check's shell
outside_dodive() {
  sed -e '/# BEGIN DODI-VE-[A-Z]*/,/# END DODI-VE-[A-Z]*/d' \
    -e 's/^\(\s*stats socket \S*\) group haproxy/\1/' -e '/^\s*$/d' "$1"
}
check "... root's haproxy.cfg is the base root kept (dodive adds only what it writes itself)" bash -c "
  $(declare -f outside_dodive); diff <(outside_dodive $new) <(outside_dodive /run/roots-haproxy.cfg)"
check "... and it loads as root" haproxy -c -q -f "$new"
check "... nothing of the account's is in root's folders (the opentracing file, its plugin)" sh -c "
  test ! -e /etc/haproxy/ot.cfg -a ! -e /etc/haproxy/evil.so &&
  test -z \"\$(find /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy ! -user root)\""
check "a descriptor held across the switch: its holder ended, its write landed in the set-aside file" \
  bash -c "$(declare -f ended running_of_accounts); ended $holder || { echo holder runs; exit 1; }
    ! grep -q lua-load $new && tail -n1 /etc/haproxy.konto-*/haproxy/haproxy.cfg | grep -qx 'lua-load /var/tmp/x.lua' ||
    { tail -n3 /etc/haproxy.konto-*/haproxy/haproxy.cfg; exit 1; }"
check "the account's link in its data folder, then dodive started as root: its target untouched" \
  sh -c "test \"\$(cat /run/victim)\" = 'root keeps this' && test ! -L /var/lib/dodi-ve/.schema-version &&
    test -L /var/lib/dodi-ve.konto-*/dodi-ve/.schema-version"
check "back to root: the account's folders are set aside whole, still its own, for root alone, and the output says where" \
  sh -c "for d in /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy; do
      a=\$(ls -d \$d.konto-*/\${d##*/}) && test \"\$(stat -c %U \$a)\" = dodi-ve &&
        test \"\$(stat -c '%U %a' \${a%/*})\" = 'root 700' && grep -qF \"\$a\" $out || exit 1
    done
    test -d /var/lib/dodi-ve.konto-*/dodi-ve/$(printf 'd/%.0s' $(seq 70)) &&
    test -e /var/lib/dodi-ve.konto-*/dodi-ve/restore-staging/manifest.json"
check "back to root: the output says nothing outside the managed block comes back" \
  grep -q 'Nichts außerhalb des verwalteten Blocks' "$out"
check "back to root: the account's database, key and certificate are restored, root's" sh -c "
  test \"\$(stat -c '%U %a' /var/lib/dodi-ve/zerv.db /var/lib/dodi-ve/secret.key)\" = 'root 600
root 600' && cmp /var/lib/dodi-ve/secret.key /var/lib/dodi-ve.konto-*/dodi-ve/secret.key &&
  cmp /etc/haproxy/certs/shop.example.test.pem /etc/haproxy.konto-*/haproxy/certs/shop.example.test.pem"
check "back to root: nothing in the service's folders is writable for others or set-user-ID" sh -c "
  find /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy ! -type l -perm /4002 | grep . && exit 1
  exit 0"
check "back to root: no restore staging folder of the account's" \
  test ! -e /var/lib/dodi-ve/restore-staging
check "back to root: HAProxy's log is adm's again" \
  test "$(stat -c '%U:%G %a' /var/log/haproxy.log)" = "root:adm 640"
check "back to root: the configuration names root" test "$(cfg_value user)" = root
check "back to root: both drop-ins are gone" test ! -e "$dropin" -a ! -e "$service_dropin"
check "back to root: dodive runs as root" sh -c "
  test \"\$(stat -c %U /proc/\$(cat $STANDIN/dodive.service.pid))\" = root"
check "back to root: the account is out of the group haproxy and locked (expired)" sh -c "
  $(declare -f in_group); ! in_group dodi-ve haproxy &&
  test \"\$(getent shadow dodi-ve | cut -d: -f8)\" = 1"
check "back to root: the sudo rule is gone" test ! -e /etc/sudoers.d/dodi-ve
check "back to root: the output says what is frozen" \
  grep -q 'eingefroren: dodi-ve gesperrt (abgelaufen); dodi-ve nicht \(mehr \)\?in der Gruppe haproxy; \(keine \)\?Sudo-Regel /etc/sudoers.d/dodi-ve' "$out"
check "back to root: haproxy's crontab, the account's at job and lingering are gone, and said so" \
  sh -c "test -z \"\$(find /var/spool/cron/crontabs /var/spool/cron/atjobs /var/lib/systemd/linger -mindepth 1)\" &&
    grep -q 'entfernt: /var/spool/cron/crontabs/haproxy, /var/spool/cron/atjobs/a0000101b2c3d4' $out &&
    grep -q 'aufgehoben: dodi-ve' $out"
refuse "... and haproxy cannot put a crontab back (the spool is root:crontab 1730)" \
  setpriv --reuid=haproxy --regid=haproxy --clear-groups -- sh -c 'echo x >/var/spool/cron/crontabs/haproxy'
check "back to root: the account's process whose main thread exited, another thread writing, ended" \
  bash -c "$(declare -f ended running_of_accounts); ended $zombie_main"
check "back to root: a process of the account's started after the first look was ended" \
  bash -c "$(declare -f ended running_of_accounts); test -s /run/late.pid && ended \$(cat /run/late.pid)"
check "back to root: no process of the account's or haproxy's runs any more" \
  bash -c "$(declare -f running_of_accounts); test -z \"\$(running_of_accounts)\" || { running_of_accounts; exit 1; }"
check "back to root: set-ID bits gone, the account's program unreachable in its set-aside folder" sh -c "
  test \"\$(stat -c %a /var/lib/dodi-ve.konto-*/dodi-ve/setuid-id /tmp/haproxy-id)\" = '755
755' && grep -q 'Set-ID-Bits entfernt' $out &&
  ! setpriv --reuid=nobody --regid=nogroup --clear-groups -- test -e /var/lib/dodi-ve.konto-*/dodi-ve/setuid-id"
check "back to root: the certificate the restore refuses is left out and named; the switch finished" sh -c "
  grep -q '^  certs/broken.pem: ' $out && test ! -e /etc/haproxy/certs/broken.pem &&
  test -e /etc/haproxy.konto-*/haproxy/certs/broken.pem"
check "back to root: the export grant comes back, and sshd's authorized_keys offers it" sh -c "
  grep -q '\"shop-export\"' /var/lib/dodi-ve/certexport/grants.json &&
  grep -F -- '--grant-id=shop-export' /var/lib/dodi-ve/certexport/authorized_keys |
    grep -qF \"\$(cut -d' ' -f2 /run/export-key.pub)\" &&
  test \"\$(stat -c %U /var/lib/dodi-ve/certexport/grants.json)\" = root"
check "back to root: the output names what stays in the set-aside folders (a link of the account's)" \
  grep -q 'nicht zurückgeholt, liegt nur in /var/lib/dodi-ve.konto-[^ ]*/dodi-ve: .*key-link' "$out"
# ---- the account's database came back as data (block: the database import) -----------------
# shellcheck disable=SC2317  # called through checks
roots_db() { sqlite3 -readonly /var/lib/dodi-ve/zerv.db "$1"; }
check "back to root with an index, a trigger and a view in the account's database: none is root's" \
  test "$(roots_db "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'konto%'")" = 0
check "back to root: the 20,000 bans came back, the two refused ones named each, with one text" \
  sh -c "test \"\$(sqlite3 -readonly /var/lib/dodi-ve/zerv.db 'SELECT COUNT(*) FROM banned_ips')\" = 20000 &&
    test \"\$(grep -cxF '  zerv.db: Zeile in banned_ips: \"$(printf '7%.0s' $(seq 64))\"… ist keine einzelne IP-Adresse' $out)\" = 2 ||
    { grep -F 'banned_ips' $out; exit 1; }"
check "back to root: the output names the users it brought back with their roles" \
  grep -qF 'zurückgeholte Benutzer (2, Name und Rolle; Anmeldungen des Kontos sind nicht übernommen, alle melden sich neu an): "admin" (admin), "konto-viewer" (viewer)' "$out"
check "back to root: the account's sign-in is not carried, its token signs nobody in" \
  sh -c "test \"\$(sqlite3 -readonly /var/lib/dodi-ve/zerv.db 'SELECT COUNT(*) FROM sessions')\" = 0 &&
    test \"$(signed_in_as "$konto_token")\" = '303 http://127.0.0.1:8443/login'"
check "back to root: the audit row counts the refused rows as rows, the refused file as a file" \
  sh -c "roots_db() { sqlite3 -readonly /var/lib/dodi-ve/zerv.db \"\$1\"; }
    roots_db \"SELECT detail FROM activity_log WHERE action = 'restore' ORDER BY id DESC LIMIT 1\" |
      grep -F '(1 Datei(en) nicht übernommen) (2 Zeile(n) der Datenbank nicht übernommen)'"
# ---- end of block: the database import ------------------------------------------------------
for call in "${service_calls[@]}"; do
  # shellcheck disable=SC2086
  refuse "back to root, the account may not: sudo -n $call" as_service sudo -n -l $call
done
rm -rf /var/lib/dodi-ve.konto-* /var/log/dodi-ve.konto-* /etc/haproxy.konto-*

# A switch to the account whose HAProxy drop-in cannot be written (a file where its folder
# goes): the drop-ins go in place before anything is handed over, so it stops there, and nothing
# is the account's: no start of HAProxy parses the account's configuration as root. dodive and
# HAProxy serve as root as before. Run again, it finishes.
rm -rf /etc/systemd/system/haproxy.service.d
touch /etc/systemd/system/haproxy.service.d
from="$(mark)"
check "a drop-in that cannot be written: stops before anything is handed over, says so" sh -c "
  cd '$src' && ! ($readme_steps) >$out 2>$err && grep -q 'Drop-ins: .*haproxy.service.d' $err &&
  grep -q 'service.json and the drop-ins are as they were' $err || { cat $out $err; exit 1; }"
wait_for "dodive.service to serve again" serving_since "$from"
check "... nothing is the account's, service.json names root, dodive runs as root" sh -c "
  test \"$(cfg_value user)\" = root && test ! -e $service_dropin &&
  test -z \"\$(find /var/lib/dodi-ve /var/log/dodi-ve /etc/haproxy ! -user root)\" &&
  test \"\$(stat -c %U /proc/\$(cat $STANDIN/dodive.service.pid))\" = root"
check "... HAProxy serves as root" haproxy_serves root
rm /etc/systemd/system/haproxy.service.d
check "... run again, the switch finishes" sh -c "
  cd '$src' && ($readme_steps) >$out 2>$err && test -e $dropin || { cat $out $err; exit 1; }"
check "... HAProxy serves as haproxy" haproxy_serves haproxy
# Back to root over the base kept at that switch, when root's dodive had written its managed
# block (and the files it names) before: HAProxy starts as root on the base, then dodive adds
# its block again.
from="$(mark)"
(cd "$src" && eval "$back_to_root") >/dev/null
wait_for "dodive.service to serve as root" serving_since "$from"
check "... back to root, HAProxy serves as root" haproxy_serves root
rm -rf /var/lib/dodi-ve.konto-* /var/log/dodi-ve.konto-* /etc/haproxy.konto-*

# ---- the account line with HAProxy stopped; back to root over what outruns an end or a sweep --
# The README's account line while root's HAProxy is stopped, its runtime socket left in
# /run/haproxy as a stopped HAProxy leaves it: it goes through, and HAProxy, started afterwards,
# starts as haproxy and serves.
systemctl stop haproxy.service
wait_for "HAProxy to be down" haproxy_down
[ -S /run/haproxy/admin.sock ] ||
  /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("/run/haproxy/admin.sock")'
check "the README's account line with root's HAProxy stopped goes through" sh -c "
  cd '$src' && ($readme_steps) >$out 2>$err || { cat $out $err; exit 1; }"
systemctl start haproxy.service
wait_for "HAProxy, started after the account line, to serve as haproxy" haproxy_serves haproxy
check "... HAProxy, started afterwards, serves as haproxy" haproxy_serves haproxy

# Then, in account mode: a fork loop of the account's (held to 300 processes by prlimit, so it
# never reaches the machine), 510,000 names the account made in /tmp before its 6755 program in
# the group haproxy 70 folders deep in /var/tmp, processes of another user running with the
# group haproxy or the account's group, and in HAProxy's runtime folder a FIFO where dodive
# looks for the master's pid, a pid file naming a live process of another program and a folder
# of haproxy's. A TLS request every 0.25 s says how long the site was offline.
gone() { ! [ -e "/proc/$1" ] || grep -q '^State:.*[ZX]' "/proc/$1/status"; }
# Every process of the loop forks again and again and reaps its own children: a slot a kill
# frees is taken again at once.
printf '%s\n' 'import os, time' 'while True:' '    try:' '        pid = os.fork()' \
  '    except OSError:' '        time.sleep(0.2)' '        continue' '    if pid:' '        try:' \
  '            while os.waitpid(-1, os.WNOHANG)[0]:' '                pass' \
  '        except ChildProcessError:' '            pass' '        time.sleep(0.05)' >/run/forkloop.py
prlimit --nproc=300 setpriv --reuid=dodi-ve --regid=dodi-ve --clear-groups -- \
  /usr/bin/python3 /run/forkloop.py >/dev/null 2>&1 &
# shellcheck disable=SC2317  # called through wait_for
looping() { [ "$(pgrep -c -u dodi-ve)" -ge 100 ]; }
wait_for "the account's fork loop to hold 100 processes" looping
as_service /usr/bin/python3 -c 'import os
os.makedirs("/tmp/many")
open("/tmp/many/f", "w").close()
for i in range(510000): os.link("/tmp/many/f", f"/tmp/many/{i}")'
deep="/var/tmp/$(printf 'd/%.0s' $(seq 70))"
as_service sh -ec "mkdir -p $deep && install -m 6755 -g haproxy /usr/bin/id ${deep}id"
others=()
for ids in "--regid=haproxy --clear-groups" "--regid=nogroup --groups=$(id -g dodi-ve)"; do
  # shellcheck disable=SC2086  # the words of the ids
  setpriv --reuid=nobody $ids -- sleep 600 &
  others+=("$!")
done
sleep 600 &
other_program=$!
as_haproxy() { setpriv --reuid=haproxy --regid=haproxy --clear-groups -- "$@"; }
as_haproxy sh -ec "mkfifo /run/haproxy/master.pid; echo $other_program >/run/haproxy/haproxy.pid
  mkdir -p /run/haproxy/kept/deeper"
gap_begin
from="$(mark)"
check "back to root over a fork loop, 510.000 names in /tmp and a deep set-ID program: goes through" \
  sh -c "cd '$src' && ($back_to_root) >$out 2>$err || { cat $out $err; exit 1; }"
gap_end "over a fork loop and 510.000 names"
wait_for "dodive.service to serve as root" serving_since "$from"
check "... the fork loop ended: no process of the account's or haproxy's runs" \
  bash -c "$(declare -f running_of_accounts); test -z \"\$(running_of_accounts)\" || { running_of_accounts | head; exit 1; }"
for i in "${!others[@]}"; do
  check "... a process of another user with $([ "$i" = 0 ] && echo "the group haproxy" || echo "the account's group") ended" \
    gone "${others[$i]}"
done
runs() { ! gone "$1"; }
check "... the process of another program the stale pid file named runs on" runs "$other_program"
check "... the set-ID program 70 folders deep in /var/tmp lost its bits, and the output names it" sh -c "
  test \"\$(stat -c %a ${deep}id)\" = 755 && grep -q 'Set-ID-Bits entfernt.*${deep}id' $out"
check "... nothing of haproxy's is left in /run/haproxy (the FIFO, the stale pid file, its folder)" sh -c "
  test ! -e /run/haproxy/master.pid -a ! -e /run/haproxy/haproxy.pid -a ! -e /run/haproxy/kept &&
  test \"\$(stat -c '%U:%G %a' /run/haproxy)\" = 'haproxy:haproxy 2775'"
check "... HAProxy serves as root" haproxy_serves root
kill "$other_program"
rm -rf /tmp/many /var/tmp/d /var/lib/dodi-ve.konto-* /var/log/dodi-ve.konto-* /etc/haproxy.konto-*
# From here on dodive stays stopped: what it writes while it runs (its database, HAProxy's
# configuration when it deploys) is none of the rows' below.
systemctl stop dodive.service

# ---- the switch to the account, within its bounds --------------------------------------------
# More entries than a handover takes (200,000), or deeper than 64 levels: refused before
# anything changes. (The many entries on a tmpfs of their own inside the folder: quick to make
# and to drop on a loaded host; their owners are compared besides the layers.)
mkdir /var/log/dodi-ve/many
mount -t tmpfs -o mode=0755 tmpfs /var/log/dodi-ve/many
/usr/bin/python3 -c 'import os; d = "/var/log/dodi-ve/many"
for i in range(200001): os.close(os.open(f"{d}/{i}", os.O_CREAT | os.O_EXCL | os.O_WRONLY))'
refused_unchanged "to the account over 200.001 entries" "mehr als 200.000 Einträge"
check "... the 200.001 entries are root's still" \
  test -z "$(find /var/log/dodi-ve/many ! -user root -print -quit)"
umount /var/log/dodi-ve/many
rmdir /var/log/dodi-ve/many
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

# The README's command from an administrator's terminal (script's pseudo-terminal, its keyboard
# open and silent), while HAProxy's configuration loads a Lua file that tries to type a command
# into that terminal (TIOCSTI on /dev/tty): the check as haproxy has no terminal, and nothing
# reaches the shell that reads the terminal after the command. (An account locked by the switch
# back is taken again.)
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
check "the account locked by the switch back is unlocked, in the group haproxy again" sh -c "
  $(declare -f in_group); in_group dodi-ve haproxy &&
  test -z \"\$(getent shadow dodi-ve | cut -d: -f8)\""

# A first installation names the account given.
rm -f /etc/dodi-ve/service.json
DODIVE_SERVICE_USER=dodi-ve "$src/scripts/install-tools.sh" >/dev/null
check "a first installation names the account" test "$(cfg_value user)" = dodi-ve
rm -f "$err" "$out"
rm -f /tmp/install-tools-test.$$
exit "$fail"
