#!/usr/bin/env bash
# Installs what is missing, builds, and runs dodive beside a real HAProxy.
#
#   scripts/run.sh          (as root; from another account: su -c scripts/run.sh)
#
# HAProxy runs in master-worker mode with its runtime socket at /run/haproxy/admin.sock (the
# Debian configuration's own "stats socket"); dodive serves its web interface over HTTPS with
# a self-signed certificate it makes itself. On the first run an initial admin password is
# generated and printed. For an appliance that boots into the service, see
# packaging/dodive.service.
#
# dodive listens as packaging/dodive.service starts it: the web interface on DODIVE_ADDR and
# the HTTP→HTTPS redirect on :8080, so a host the form accepts here is accepted there too (the
# form never offers the ports of these listeners).
#
# Environment: DODIVE_ADDR (listen address, default ":8443").
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "run: please start it as root (from another account: su -c scripts/run.sh)" >&2
  exit 1
fi

scripts/install-deps.sh

# --- Build ---------------------------------------------------------------------------------
# With the test command's settings (scripts/build-env.sh): the same folder, options and compiler
# cache, so what scripts/test.sh compiled is reused. The compiler's output goes to a log; a
# progress line is shown instead, and the log's messages when the build fails.
source scripts/build-env.sh
build_log="$dodive_build_dir/run-build.log"
mkdir -p "$dodive_build_dir"
if ! cmake -S . -B "$dodive_build_dir" "${dodive_cmake_args[@]}" >"$build_log.configure" 2>&1; then
  cat "$build_log.configure" >&2
  echo "run: configuring the build failed (log: $build_log.configure)" >&2
  exit 1
fi
# A build step in words: "compiling api (part 3)", "linking dodive".
build_step() {
  local d="$1"
  if [[ "$d" =~ ^Building\ CXX\ object\ src/([a-z_]+)/.*/Unity/unity_([0-9]+)_cxx ]]; then
    echo "compiling ${BASH_REMATCH[1]} (part $((BASH_REMATCH[2] + 1)))"
  elif [[ "$d" =~ ^Building\ CXX\ object\ (.*)/CMakeFiles/[^/]+/(.*)\.o$ ]]; then
    echo "compiling ${BASH_REMATCH[1]#src/}/${BASH_REMATCH[2]##*/}"
  elif [[ "$d" =~ ^Linking\ [A-Z]+\ [a-z\ ]+\ (.*)$ ]]; then
    echo "linking ${BASH_REMATCH[1]##*/}"
  elif [[ "$d" == */* ]]; then
    # A step on a file ("Generating /long/path/x.cpp"): its verb and the file's name.
    local verb="${d%% *}"
    echo "${verb,} ${d##*/}"
  else
    # A step in words ("Re-checking globbed directories...", "Building the built-in ..."): as
    # it stands, in the lower case of the steps above.
    echo "${d,}"
  fi
}
build_progress() {
  local line last=-1 pct step said_tail=0
  while IFS= read -r line; do
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
    pct=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
    step="$(build_step "${BASH_REMATCH[3]}")"
    if [ -t 1 ]; then
      printf '\rrun: building dodive ... %3d%% (%s/%s) %-50.50s' "$pct" "${BASH_REMATCH[1]}" \
        "${BASH_REMATCH[2]}" "done: $step"
    elif ((pct / 10 != last / 10)); then
      echo "run: building dodive ... $pct%"
    fi
    # The last steps are the largest: the web interface's modules and linking the program.
    if ((pct >= 90 && !said_tail)); then
      said_tail=1
      [ -t 1 ] && echo
      echo "run: the last steps compile the largest modules and link the program; this may take a few minutes"
    elif ((pct >= 90)) && [ ! -t 1 ]; then
      echo "run:   done: $step"
    fi
    last=$pct
  done
  if [ -t 1 ] && ((last >= 0)); then echo; fi
}
echo "run: building dodive (compiler output: $build_log)"
if ! NINJA_STATUS="[%f/%t] " cmake --build "$dodive_build_dir" -j "$(nproc)" --target dodive \
  2>&1 | tee "$build_log" | build_progress; then
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$build_log" | tail -n 80 >&2
  echo "run: the build failed (log: $build_log)" >&2
  exit 1
fi
# The certificate-export forced command points at this path.
install -D -m 0755 "$dodive_build_dir/src/cmd/dodive/dodive" /usr/local/bin/dodi-ve
scripts/install-tools.sh  # the privileged tools and their units
# Here dodive and HAProxy's master run as root. A host set up for the service's own account
# (README) runs both under systemd; starting or checking HAProxy from here would parse the
# account's configuration as root.
account="$(python3 -I -c 'import json, sys; print(json.load(open(sys.argv[1])).get("user") or "root")' \
  /etc/dodi-ve/service.json)"
if [ "$account" != root ]; then
  echo "run: /etc/dodi-ve/service.json names the service account $account: this host runs dodive" \
    "and HAProxy under systemd (README, \"The service as its own account\"), not from this script" >&2
  exit 1
fi
# HAProxy's configuration can run code while it is parsed, and HAProxy starts below as root: an
# entry of /etc/haproxy that is not root's was written by the service's account, and only the
# switch back (DODIVE_SERVICE_USER=root scripts/install-tools.sh) takes it over, after checking
# it for lines that run code.
foreign="$(find -P /etc/haproxy ! -user root -print -quit 2>&1 || echo "/etc/haproxy")"
if [ -n "$foreign" ]; then
  echo "run: $foreign does not belong to root (the service's account wrote it); HAProxy is not" \
    "started as root with it: DODIVE_SERVICE_USER=root scripts/install-tools.sh takes the" \
    "configuration back and checks it" >&2
  exit 1
fi

addr="${DODIVE_ADDR:-:8443}"
port="${addr##*:}"
redirect=":8080"
if [ "$port" = "${redirect##*:}" ]; then
  echo "run: DODIVE_ADDR $addr uses port ${redirect##*:}, where the HTTP→HTTPS redirect listens;" \
    "please choose another port" >&2
  exit 1
fi
data=/var/lib/dodi-ve
db="$data/zerv.db"
tls="$data/tls"
cfg=/etc/haproxy/haproxy.cfg
sock=/run/haproxy/admin.sock
hpid=/run/haproxy/master.pid
logdir=/var/log/dodi-ve
log="$logdir/dodive.log"
pidfile=/run/dodive.pid

# True when the pid file names a live process of that program (a stale file's pid may since
# belong to an unrelated process). A process that ended keeps its name until its parent reaps
# it (in a container whose first process reaps nothing, for good): its state in
# /proc/PID/stat, after the name in parentheses, is Z (or X) then, and it counts as ended.
running() {
  local pidfile="$1" comm="$2" pid stat state
  [ -s "$pidfile" ] || return 1
  pid="$(head -n1 "$pidfile")"
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 1
  stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
  state="${stat##*) }"
  state="${state%% *}"
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

mkdir -p /run/haproxy "$data" "$tls" "$logdir" /etc/haproxy/certs
chmod 0755 "$data"
chmod 0700 "$tls"

# --- HAProxy's log (rsyslog, as on a Debian host; started when no syslog runs) ---------------
scripts/haproxy-syslog.sh || echo "run: HAProxy's log is not delivered; monitoring sees no requests" >&2

# --- HAProxy -------------------------------------------------------------------------------
if ! grep -qE "^[[:space:]]*stats socket $sock .*level admin" "$cfg"; then
  echo "run: $cfg has no 'stats socket $sock ... level admin' line; dodive needs it" >&2
  exit 1
fi
if running "$hpid" haproxy; then
  echo "run: HAProxy is already running (master pid $(head -n1 "$hpid"))"
else
  # HAProxy's own messages ([NOTICE], [WARNING], and the [ALERT] lines that say why it does not
  # start; its quiet mode -q would silence those too) go to its log, and to the terminal only
  # when it does not start.
  haproxy_log="$logdir/haproxy-start.log"
  if ! haproxy -c -W -f "$cfg" >"$haproxy_log" 2>&1 ||
    ! haproxy -W -D -f "$cfg" -p "$hpid" -S /run/haproxy-master.sock >>"$haproxy_log" 2>&1; then
    cat "$haproxy_log" >&2
    echo "run: HAProxy did not start (log: $haproxy_log)" >&2
    exit 1
  fi
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  echo "run: HAProxy started (master pid $(head -n1 "$hpid"), runtime socket $sock; its messages: $haproxy_log)"
fi

# --- dodive --------------------------------------------------------------------------------
if running "$pidfile" dodi-ve; then
  echo "run: stopping the dodive started before (pid $(cat "$pidfile"))"
  kill -TERM "$(cat "$pidfile")"
  for _ in $(seq 200); do kill -0 "$(cat "$pidfile")" 2>/dev/null || break; sleep 0.1; done
fi
rm -f "$pidfile"

start_dodive() {
  # The password travels in the environment, never on the command line (visible in ps).
  setsid /usr/local/bin/dodi-ve \
    --addr "$addr" --db "$db" \
    --haproxy-config "$cfg" --haproxy-socket "$sock" \
    --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem" --http-redirect "$redirect" \
    >>"$log" 2>&1 </dev/null &
  echo $! >"$pidfile"
}

wait_ready() {
  local pid code
  pid="$(cat "$pidfile")"
  for _ in $(seq 300); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    # Any HTTP answer means the listener is up.
    code="$(curl -ks -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/login" || true)"
    if [ "${code:-000}" != "000" ]; then return 0; fi
    sleep 0.2
  done
  return 1
}

password=""
if [ ! -s "$db" ]; then
  password="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
fi
log_start=$(stat -c %s "$log" 2>/dev/null || echo 0)
ZERV_ADMIN_PASS="$password" start_dodive
if ! wait_ready; then
  if [ -z "$password" ] && tail -c +"$((log_start + 1))" "$log" | grep -q "No users in database"; then
    # A database without any account (an earlier first start that did not finish).
    password="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
    log_start=$(stat -c %s "$log")
    ZERV_ADMIN_PASS="$password" start_dodive
    wait_ready || { tail -c +"$((log_start + 1))" "$log" >&2; echo "run: dodive did not start" >&2; exit 1; }
  else
    tail -c +"$((log_start + 1))" "$log" >&2
    echo "run: dodive did not start (log: $log)" >&2
    exit 1
  fi
fi

host="$(hostname -I 2>/dev/null | awk '{print $1}')"
host="${host:-127.0.0.1}"
echo
echo "dodive is running (pid $(cat "$pidfile")), log: $log"
echo "  URL:      https://$host:$port/   (self-signed certificate)"
if [ -n "$password" ]; then
  echo "  User:     admin"
  echo "  Password: $password"
else
  echo "  Sign in with your existing account (the database $db was already set up)."
fi
echo "  Stop:     kill \$(cat $pidfile)"
