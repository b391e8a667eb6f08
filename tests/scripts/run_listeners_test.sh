#!/usr/bin/env bash
# scripts/run.sh and packaging/dodive.service start dodive with the same listeners: the web
# interface's address, HTTPS, and the HTTP→HTTPS redirect. What the proxy-host form accepts under
# one (it refuses the ports of these listeners) is then accepted under the other. Read from both
# files as they stand: the unit's ExecStart with its continuation lines joined, as systemd reads
# it, and run.sh's defaults and the command line of its start_dodive.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
fail=0
check() { # description, want, got
  if [ "$2" = "$3" ]; then echo "ok   $1 ($2)"; else echo "FAIL $1: unit '$2', run.sh '$3'"; fail=1; fi
}

exec_start="$(sed -n '/^ExecStart=/,/[^\\]$/p' "$src/packaging/dodive.service" | sed 's/\\$//' | tr '\n' ' ')"
flag() { # the value after --$1 in the text $2
  sed -nE "s/.*--$1[ =]([^ ]+).*/\1/p" <<<"$2"
}
unit_addr="$(flag addr "$exec_start")"
unit_redirect="$(flag http-redirect "$exec_start")"
unit_cert="$(flag tls-cert "$exec_start")"

run="$src/scripts/run.sh"
run_addr="$(sed -nE 's/^addr="\$\{DODIVE_ADDR:-([^}]*)\}"$/\1/p' "$run")"
run_redirect="$(sed -nE 's/^redirect="([^"]*)"$/\1/p' "$run")"
start="$(sed -n '/^start_dodive() {$/,/^}$/p' "$run" | sed 's/\\$//' | tr '\n' ' ')"
run_data="$(sed -nE 's/^data=([^ ]+)$/\1/p' "$run")"
run_tls="$(sed -nE 's/^tls="?([^"]*)"?$/\1/p' "$run")"
run_tls="${run_tls/\$data/$run_data}"

check "web interface address" "$unit_addr" "$run_addr"
check "redirect address" "$unit_redirect" "$run_redirect"
check "HTTPS certificate" "$unit_cert" "$(flag tls-cert "$start" | sed "s#\"\$tls#$run_tls#; s#\"##g")"
check "run.sh passes the redirect" '"$redirect"' "$(flag http-redirect "$start")"
[ -n "$unit_addr" ] && [ -n "$unit_redirect" ] || { echo "FAIL the unit names no listeners"; fail=1; }
exit "$fail"
