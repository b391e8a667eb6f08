#!/usr/bin/env bash
# Installs dodive's privileged side from packaging/: the tools under /usr/local/sbin (root,
# 0755) with the module the root tools share beside them (dodi_ve_root.py: root, 0644; a tool
# loads it only when it and its folder are root's alone), their systemd units where systemd runs, and, while the service runs as its own account
# (dodi-ve), the sudo rule that lets it start exactly these tools and units without a password.
# A service that runs as root (scripts/run.sh, packaging/dodive.service) calls the tools
# directly, without sudo; no rule is installed then.
#
#   scripts/install-tools.sh                                (as root; scripts/run.sh calls it)
#   DODIVE_SERVICE_USER=dodi-ve scripts/install-tools.sh    the service as its own account
#   DODIVE_SERVICE_USER=root scripts/install-tools.sh       back to root
#
# With DODIVE_SERVICE_USER the run switches the service's account (README: "The service as its
# own account"): the account is made when missing (a system account without a login, in the
# group haproxy), root's HAProxy configuration is kept as the base of a later switch back,
# drop-ins run dodive as the account and HAProxy's master as the user haproxy (in place before
# anything is the account's), the service's folders (/var/lib/dodi-ve, /var/log/dodi-ve,
# HAProxy's configuration in the group haproxy, readable by it) become its own, HAProxy's log
# /var/log/haproxy.log is given to its group, a running HAProxy is restarted as haproxy and
# waited for until it answers, the updater's /etc/dodi-ve/service.json names the account, and
# the sudo rule lets the account run the tools; a running dodive is stopped for the switch and
# started again.
# Back to root is a restore: the account is frozen first (locked, out of the group haproxy, its
# sudo rule and the cron and at jobs of the account and of the user haproxy gone), dodive stops,
# every process of the account ends, the account makes its full backup as itself, HAProxy stops
# and every process of the account's and of the user haproxy's ends, HAProxy's runtime folder is
# made anew, the account's folders are set aside as they are into folders of root's alone (named
# in the output), root restores the backup into fresh folders of its own, leaving out and naming
# what the restore's checks refuse, and writes HAProxy's configuration anew from the kept base
# (dodive adds its managed block when it starts; nothing else of the account's configuration
# comes back); then the drop-ins go and HAProxy starts as root. Its last step, once dodive runs
# again, ends whatever of the account's or haproxy's was started meanwhile. Everything either
# switch would refuse is checked before anything changes: a refusal changes nothing, and a switch
# that fails half-way is put back and says so (back to root: account mode as before, the account
# still frozen).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "install-tools: please run it as root" >&2
  exit 1
fi

dropin_src=packaging/systemd/haproxy.service.d/dodi-ve-account.conf
dropin=/etc/systemd/system/haproxy.service.d/dodi-ve-account.conf
service_dropin=/etc/systemd/system/dodive.service.d/dodi-ve-account.conf

# ---- checks: nothing changes before all of them pass ----------------------------------------
# The switch tool of this tree names the user the service runs as after this run
# (DODIVE_SERVICE_USER, else the one /etc/dodi-ve/service.json names, else root) and the one it
# runs as before, and refuses what its installation would refuse: a configuration that is not
# root's alone or not valid, a user that cannot be the account. An account needs systemd
# (without it Debian's init script starts HAProxy's master as root, which would parse the
# account's configuration as root), and when HAProxy's master is about to move to the user
# haproxy (its drop-in missing or changed), the configuration has to load as that user: checked
# as haproxy over HAProxy's folder as the handover leaves it (a copy in the group haproxy,
# mounted over it for the check alone), in a session of its own without a terminal, stdin
# /dev/null, bounded in output and time (a Lua file in it runs while it is parsed). HAProxy's
# own reasons are printed. Back to root it needs the root-owned binary that restores.
check_haproxy=0
cmp -s "$dropin_src" "$dropin" || check_haproxy=1
if ! users="$(DODIVE_CHECK_HAPROXY=$check_haproxy packaging/sbin/dodi-ve-switch install-check)"
then
  echo "install-tools: refused (reason above); nothing was changed" >&2
  exit 1
fi
read -r account before <<<"$users"
switch_back=0
if [ -n "${DODIVE_SERVICE_USER:-}" ] && [ "$account" = root ] && [ "$before" != root ]; then
  switch_back=1
fi
sudo_rule=""
dodive_was_active=0
haproxy_was_active=0
recorded=0
finished=0
cleanup() {
  rm -f "$sudo_rule"
  if [ "$switch_back" = 1 ] && [ "$recorded" = 1 ] && [ "$finished" = 0 ]; then
    /usr/local/sbin/dodi-ve-switch finish "$before" || true
  fi
  if [ "$dodive_was_active" = 0 ] && [ "$haproxy_was_active" = 0 ]; then
    return
  fi
  if [ "$recorded" = 1 ]; then
    # service.json names the new user, but a later step (a drop-in) did not finish: dodive
    # must not start as a user its folders do not belong to.
    echo "install-tools: service.json names $account, but a later step failed (above);" \
      "dodive and a HAProxy stopped for the switch stay stopped: run the command again" >&2
    return
  fi
  # A switch that ends half-way leaves dodive and HAProxy running, as it found them.
  if [ "$haproxy_was_active" = 1 ]; then
    systemctl start haproxy.service || true
  fi
  if [ "$dodive_was_active" = 1 ]; then
    systemctl start dodive.service || true
  fi
}
trap cleanup EXIT
# A sudo drop-in with an error would lock sudo as a whole: only a checked file goes in place.
if command -v visudo >/dev/null; then
  sudo_rule="$(mktemp)"
  install -m 0440 packaging/sudoers.d/dodi-ve "$sudo_rule"
  visudo -cqf "$sudo_rule"
fi
if [ "$account" != root ] && ! systemctl cat dodive.service >/dev/null 2>&1; then
  echo "install-tools: dodive.service is not installed (packaging/dodive.service; its header" \
    "lists the steps), and only systemd runs dodive as $account; nothing was changed" >&2
  exit 1
fi

# ---- changes --------------------------------------------------------------------------------
# The shared module first: no tool is in place without the module it loads.
install -D -o root -g root -m 0644 packaging/sbin/dodi_ve_root.py /usr/local/sbin/dodi_ve_root.py
for tool in packaging/sbin/dodi-ve-*; do
  install -D -o root -g root -m 0755 "$tool" "/usr/local/sbin/$(basename "$tool")"
done

# The release key the update tool verifies downloads against, when this tree ships one.
if [ -s packaging/release/release-key.pem ]; then
  install -D -o root -g root -m 0644 packaging/release/release-key.pem \
    /etc/dodi-ve/release-key.pem
fi

# The account: a system account without a login, at home in its folder, in the group haproxy
# (HAProxy's runtime socket and configuration). Not in adm (an earlier version put it there):
# that group reads the whole journal and /var/log; of these the account reads HAProxy's log
# only, through its own group (dodi-ve-switch install).
# An account locked by a switch back to root is unlocked (its expiry cleared; it never had a
# password).
if [ "$account" != root ]; then
  if ! id -u "$account" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /var/lib/dodi-ve --shell /usr/sbin/nologin \
      --groups haproxy "$account"
  else
    usermod -a -G haproxy -e '' "$account"
    if id -nG "$account" | tr ' ' '\n' | grep -qx adm; then
      gpasswd -d "$account" adm >/dev/null
    fi
  fi
fi

# Back to root, the account is frozen before anything of it stops or ends: locked, out of the
# group haproxy, its sudo rule and the cron and at jobs of the account and of the user haproxy
# gone (dodi-ve-switch freeze; it says what is frozen). A freeze that fails stops the run here,
# and what it froze stays frozen.
if [ "$switch_back" = 1 ] && ! /usr/local/sbin/dodi-ve-switch freeze; then
  echo "install-tools: stopped (reason above); nothing else was changed" >&2
  exit 1
fi

# A switch hands the service's folders over while dodive is stopped: whatever it writes meanwhile
# would belong to the user it ran as before. Back to root, HAProxy serves on until the switch
# tool has the account's backup, and stops there (its master and its workers run as haproxy,
# which reads the account's files); the tool starts it again as root once the restore went
# through, and a switch back that fails is put back with HAProxy started again as before.
if [ -n "${DODIVE_SERVICE_USER:-}" ] && [ -d /run/systemd/system ]; then
  if systemctl is-active --quiet dodive.service; then
    dodive_was_active=1
    systemctl stop dodive.service
  fi
  if [ "$switch_back" = 1 ] && systemctl is-active --quiet haproxy.service; then
    haproxy_was_active=1
  fi
fi

# The update tool removes an earlier version's root-owned folders from /var/lib/dodi-ve (before
# the switch hands that folder over) and records the installed release number (0 for a build
# from source) when none is recorded.
# The switch tool writes the root-owned configuration (/etc/dodi-ve/service.json: the service's
# user, binary, database, the places a rollback restores, the release source) when there is
# none; DODIVE_SERVICE_USER and DODIVE_UPDATE_SERVER set the user and the source of a new one,
# and DODIVE_SERVICE_USER replaces the user and group of an existing one (keeping the rest)
# after it switched the service's folders (back to root: the restore, see the header). To an
# account it goes in one order: the drop-ins of HAProxy (packaging/systemd/haproxy.service.d)
# and dodive in place and read by systemd, then the folders handed over through descriptors, a
# running HAProxy restarted with its master as haproxy (what root's HAProxy left in /run/haproxy
# that haproxy cannot replace removed first) and waited for until it answers, and service.json
# last. A switch that stops half-way is put back (status 1: service.json and the drop-ins as
# they were, a HAProxy restarted for it running as root again, dodive started again as before);
# status 3 says that even that failed (named above), and dodive and HAProxy stay stopped.
install_rc=0
/usr/local/sbin/dodi-ve-update install || install_rc=$?
if [ "$install_rc" = 0 ]; then
  /usr/local/sbin/dodi-ve-switch install --haproxy-dropin "$dropin_src" || install_rc=$?
fi
if [ "$install_rc" = 3 ]; then
  dodive_was_active=0
  haproxy_was_active=0
  echo "install-tools: the switch of the service's folders stopped half-way and could not be" \
    "undone (above: what is left); dodive and HAProxy stay stopped" >&2
  exit 1
elif [ "$install_rc" != 0 ]; then
  echo "install-tools: stopped (reason above); service.json and the drop-ins are as they were" >&2
  exit 1
fi
if [ -n "${DODIVE_SERVICE_USER:-}" ]; then
  recorded=1
fi

# While the service runs as its own account, that account owns /etc/haproxy, and HAProxy's
# configuration can run code while it is parsed: HAProxy's master then runs as the user haproxy,
# dodive as the account, each by a drop-in that the switch tool put in place above, before it
# handed the folders over (and restarted a running HAProxy as haproxy). Both go again with the
# account.
haproxy_changed=0
service_changed=0
if [ "$account" != root ]; then
  echo "install-tools: dodive runs as $account ($service_dropin), HAProxy's master as the user" \
    "haproxy ($dropin)"
else
  for f in "$dropin" "$service_dropin"; do
    if [ -e "$f" ] || [ -L "$f" ]; then
      rm -f "$f"
      [ "$f" = "$dropin" ] && haproxy_changed=1 || service_changed=1
    fi
  done
fi

# The sudo rule only while the service runs as the account: as root it calls the tools itself.
# In place before dodive starts as the account: its first deploy reloads HAProxy through it.
if [ "$account" = root ]; then
  rm -f /etc/sudoers.d/dodi-ve
elif [ -n "$sudo_rule" ]; then
  # Debian ships /etc/sudoers.d (0755); only a missing one is created, an existing one keeps
  # its mode.
  [ -d /etc/sudoers.d ] || install -d -o root -g root -m 0755 /etc/sudoers.d
  install -o root -g root -m 0440 "$sudo_rule" /etc/sudoers.d/dodi-ve
else
  echo "install-tools: sudo is not installed; the service as $account cannot use the tools"
fi

if [ -d /run/systemd/system ]; then
  for unit in packaging/systemd/*.service packaging/systemd/*.timer; do
    [ -e "$unit" ] || continue
    install -o root -g root -m 0644 "$unit" "/etc/systemd/system/$(basename "$unit")"
  done
  systemctl daemon-reload
  # HAProxy first: back to root it starts on the base configuration, and dodive, started
  # after it, writes its managed block into it and reloads HAProxy.
  if [ "$haproxy_was_active" = 1 ]; then
    systemctl start haproxy.service
    haproxy_was_active=0
  elif [ "$haproxy_changed" = 1 ]; then
    systemctl try-restart haproxy.service
  fi
  if [ "$dodive_was_active" = 1 ]; then
    systemctl start dodive.service
    dodive_was_active=0
  elif [ "$service_changed" = 1 ]; then
    systemctl try-restart dodive.service
  fi
  for timer in packaging/systemd/*.timer; do
    [ -e "$timer" ] && systemctl enable --now "$(basename "$timer")"
  done
else
  echo "install-tools: systemd is not running here; units not installed" \
    "(update and CrowdSec setup need them)"
fi

echo "install-tools: tools installed in /usr/local/sbin"

# Back to root, the last step: whatever of the account's or of haproxy's runs by now (started by
# anything before this command reports done) ends, root's own HAProxy excepted.
if [ "$switch_back" = 1 ]; then
  finished=1
  /usr/local/sbin/dodi-ve-switch finish "$before"
fi
