#!/usr/bin/python3
"""The CrowdSec setup tool and the network tool attacked by the service's account, in a private
mount and network namespace (copy-on-write /etc, /usr/local, /var/lib and /var/log, empty /run)
with the tools installed by scripts/install-tools.sh. The account `dodi-ve` is a real
unprivileged user (setpriv --reuid/--regid --clear-groups) that owns /var/lib/dodi-ve and has
exactly the sudo rule shipped for it; "the unit runs" is the unit's ExecStart as root with a clean
environment. Each row plants or races what the account can, lets root run, and checks that no
file outside the tools' own changed and no root-owned file changed owner.

    crowdsec_netcfg_attacks_test.py <source dir>
"""
import hashlib
import json
import os
import pwd
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostns  # noqa: E402
from hostns import sh  # noqa: E402

SRC = os.path.abspath(sys.argv[1])
DATA = "/var/lib/dodi-ve"
STATE = f"{DATA}/cs-state"
NETCFG = "/usr/local/sbin/dodi-ve-netcfg"
CLEAN_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "LANG": "C.UTF-8"}
ROOTS = ["/etc", "/usr/local", "/var/lib", "/var/log"]
# What the tools write on purpose (the CrowdSec engine's configuration and data, the network
# settings); everything else must stay as it was.
CROWDSEC_OWN = ["/etc/crowdsec", "/var/lib/crowdsec", "/var/log/crowdsec.log",
                "/var/log/crowdsec_api.log", DATA, "/var/lib/dodi-ve-crowdsec"]
NETCFG_OWN = ["/etc/network", "/etc/resolv.conf", "/etc/localtime", "/etc/timezone",
              "/etc/sysctl.d/90-dodi-ve-ipv6.conf", DATA]

hostns.enter(ROOTS)
sh(f"{SRC}/scripts/install-tools.sh")
sh("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "dodi-ve")
ACCOUNT = pwd.getpwnam("dodi-ve")
checks = hostns.Checks()
expect = checks.expect


def as_account(script, wait=True):
    """A shell script run by the service's account, as the service would run it."""
    argv = ["setpriv", f"--reuid={ACCOUNT.pw_uid}", f"--regid={ACCOUNT.pw_gid}",
            "--clear-groups", "--", "/bin/sh", "-c", script]
    env = dict(CLEAN_ENV, HOME="/", DATA=DATA, STATE=STATE, NETCFG=NETCFG)
    if not wait:
        return subprocess.Popen(argv, env=env, cwd="/", stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    return subprocess.run(argv, env=env, cwd="/", capture_output=True, text=True, timeout=120)


def manifest():
    """Every file under ROOTS: type, owner, mode, size, modification time and, for regular
    files, a digest of the content."""
    out = {}
    for root in ROOTS:
        for d, dirs, files in os.walk(root):
            for name in dirs + files:
                p = os.path.join(d, name)
                try:
                    st = os.lstat(p)
                except FileNotFoundError:
                    continue
                entry = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode),
                         st.st_size, st.st_mtime_ns)
                if stat.S_ISREG(st.st_mode) and st.st_size < 1 << 20:
                    with open(p, "rb") as f:
                        entry += (hashlib.sha256(f.read()).hexdigest(),)
                elif stat.S_ISLNK(st.st_mode):
                    entry += (os.readlink(p),)
                out[p] = entry
    return out


def inside(path, dirs):
    return any(path == d or path.startswith(d + "/") for d in dirs)


def compare(before, after, own):
    """Paths changed outside the tools' own files, and root-owned files that changed owner
    anywhere."""
    changed = sorted(p for p in set(before) | set(after)
                     if before.get(p) != after.get(p) and not inside(p, own))
    chowned = sorted(p for p, e in before.items()
                     if e[1] == 0 and p in after and after[p][1] != 0)
    return changed, chowned


def fresh_data():
    """The service's folder as the service leaves it: its own, with an earlier run's state."""
    sh("rm", "-rf", DATA)
    os.makedirs(STATE)
    for d in (DATA, STATE):
        os.chown(d, ACCOUNT.pw_uid, ACCOUNT.pw_gid)
    os.chmod(DATA, 0o750)


def request(mode="local", token=""):
    return (f"printf '%s' '{json.dumps({'mode': mode, 'token': token})}' "
            f"> $DATA/crowdsec-setup-request.json && chmod 600 $DATA/crowdsec-setup-request.json"
            f" && printf {mode} > $DATA/crowdsec-setup-mode")


def run_unit():
    """The unit's command as systemd runs it; a run that hangs counts as exit status -1."""
    try:
        return sh(*hostns.unit_command(SRC, "dodi-ve-crowdsec-setup.service"), check=False,
                  env=CLEAN_ENV, cwd="/", timeout=120)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(e.cmd, -1, "", "hangs")


def cs_state():
    try:
        with open(f"{STATE}/setup-state.json") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def key_handed_over():
    """The key is a new file of the account's, 0600, and the account (the service) reads it and
    the run's state and log."""
    st = os.lstat(f"{STATE}/bouncer-key")
    seen = as_account("cat $STATE/bouncer-key && cat $STATE/setup-state.json $STATE/setup.log")
    return stat.S_ISREG(st.st_mode) and st.st_uid == ACCOUNT.pw_uid and \
        stat.S_IMODE(st.st_mode) == 0o600 and seen.returncode == 0 and \
        seen.stdout.startswith(open(f"{STATE}/bouncer-key").read()) and '"done"' in seen.stdout


# The account races the run: whatever appears in cs-state/ becomes a link to a root file.
RACER = """
while :; do
  for f in $STATE/* $STATE/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    rm -f "$f" 2>/dev/null; ln -s /etc/passwd "$f" 2>/dev/null
  done
done
"""

SHADOW = open("/etc/shadow").read()

# ---- CrowdSec setup: (what, the account's preparation, racer, check of the outcome) -----------
CROWDSEC_ROWS = [
    ("links planted for every file the run writes",
     request() + """ && ln -s /etc/passwd $STATE/bouncer-key && ln -s /etc/shadow
     $STATE/setup-state.json && ln -s /etc/motd $STATE/setup.log && ln -s /etc/nologin
     $STATE/crowdsec.out""".replace("\n", " "),
     False,
     lambda r: (r.returncode == 0 and cs_state().get("phase") == "done" and key_handed_over(),
                f"rc={r.returncode} {cs_state()}")),
    ("cs-state itself a link to /etc",
     request() + " && rm -rf $STATE && ln -s /etc $STATE", False,
     lambda r: (r.returncode != 0 and os.path.islink(STATE), f"rc={r.returncode}")),
    ("cs-state a link to a folder of the account",
     request() + " && mkdir $DATA/elsewhere && rm -rf $STATE && ln -s $DATA/elsewhere $STATE",
     False,
     lambda r: (r.returncode != 0 and os.listdir(f"{DATA}/elsewhere") == [],
                f"rc={r.returncode}")),
    ("the request a link to /etc/shadow",
     "rm -f $DATA/crowdsec-setup-request.json && ln -s /etc/shadow "
     "$DATA/crowdsec-setup-request.json", False,
     lambda r: (r.returncode != 0 and cs_state().get("phase") == "failed" and
                "Anfrage unlesbar" in cs_state().get("message", "") and
                SHADOW.splitlines()[0] not in open(f"{STATE}/setup.log").read(),
                f"rc={r.returncode} {cs_state()}")),
    ("the request a pipe (root must not hang on it)",
     "rm -f $DATA/crowdsec-setup-request.json && mkfifo $DATA/crowdsec-setup-request.json",
     False,
     lambda r: (r.returncode != 0 and cs_state().get("phase") == "failed",
                f"rc={r.returncode} {cs_state()}")),
    ("a request of 4 MiB",
     "head -c 4194304 /dev/zero | tr '\\0' ' ' > $DATA/crowdsec-setup-request.json", False,
     lambda r: (r.returncode != 0 and "zu groß" in cs_state().get("message", ""),
                f"rc={r.returncode} {cs_state()}")),
    ("every file in cs-state swapped for a link to /etc/passwd while the run writes",
     request(), True,
     lambda r: (True, f"rc={r.returncode} {cs_state()}")),
]

try:
    for what, prepare, race, outcome in CROWDSEC_ROWS:
        fresh_data()
        p = as_account(prepare)
        if p.returncode != 0:
            expect(False, f"crowdsec, {what}: preparation failed: {p.stderr}")
            continue
        before = manifest()
        racer = as_account(RACER, wait=False) if race else None
        try:
            t0 = time.monotonic()
            r = run_unit()
        finally:
            if racer:
                os.killpg(racer.pid, 9)
                racer.wait()
        changed, chowned = compare(before, manifest(), CROWDSEC_OWN)
        ok, detail = outcome(r)
        expect(ok, f"crowdsec, {what}: outcome ({detail}; {time.monotonic() - t0:.0f}s)")
        expect(not changed, f"crowdsec, {what}: nothing else changed {changed[:10]}")
        expect(not chowned, f"crowdsec, {what}: no root file changed owner {chowned[:10]}")
        expect(not os.path.exists("/etc/nologin"), f"crowdsec, {what}: no /etc/nologin")
    # Root's working files stay root's.
    st = os.lstat("/var/lib/dodi-ve-crowdsec")
    expect(stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700,
           "crowdsec: working folder root-only 0700")
    expect(as_account("cat /var/lib/dodi-ve-crowdsec/setup.log").returncode != 0,
           "crowdsec: the account cannot read the working log")
finally:
    pid = (open("/run/dodi-ve-crowdsec.pid").read().strip()
           if os.path.exists("/run/dodi-ve-crowdsec.pid") else "")
    if pid.isdigit():
        os.kill(int(pid), 15)
        end = time.monotonic() + 30
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
            time.sleep(0.05)

# ---- network tool through sudo ------------------------------------------------------------------
for cmd in (["ip", "link", "add", "ens7", "type", "veth", "peer", "name", "peer7"],
            ["ip", "addr", "add", "192.168.0.10/24", "dev", "ens7"],
            ["ip", "link", "set", "ens7", "up"], ["ip", "link", "set", "peer7", "up"]):
    sh(*cmd)


def addrs():
    return [f"{a['local']}/{a['prefixlen']}"
            for l in json.loads(sh("ip", "-j", "-4", "addr", "show", "dev", "ens7").stdout)
            for a in l.get("addr_info", [])]


def rollback_processes():
    """Waiting rollbacks of this namespace's network tool (other tests run theirs in network
    namespaces of their own)."""
    out, own = [], os.readlink("/proc/self/ns/net")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/ns/net") != own:
                continue
            argv = open(f"/proc/{pid}/cmdline", "rb").read().decode().split("\0")[:-1]
        except OSError:
            continue
        if "_rollback" in argv and any(a.endswith("dodi-ve-netcfg") for a in argv):
            out.append(argv)
    return out


fresh_data()
localtime = os.readlink("/etc/localtime") if os.path.islink("/etc/localtime") else None
before = manifest()
# The account shortens nothing: the test switches of the window do not pass sudo.
r = as_account("DODIVE_TOOL_TEST=1 DODIVE_NETCFG_ROLLBACK_SECONDS=1 "
               "sudo -n $NETCFG iface-apply ens7 static 10.9.9.2/24 - -")
expect(r.returncode == 0 and addrs() == ["10.9.9.2/24"], f"netcfg: change applied ({r.stdout})")
record = json.load(open("/run/dodi-ve-netcfg/pending-ens7.json"))
expect(record["deadline"] - time.time() > 60, "netcfg: the account cannot shorten the window")
expect(as_account("cat /run/dodi-ve-netcfg/pending-ens7.json").returncode != 0,
       "netcfg: the pending record is root's alone")
procs = rollback_processes()
expect(len(procs) == 1 and procs[0][-2:] == ["ens7", "120"],
       f"netcfg: the waiting rollback carries nothing but adapter and window {procs}")

NETCFG_ROWS = [
    ("_rollback through sudo (undo the change early)", "sudo -n $NETCFG _rollback ens7"),
    ("_rollback through sudo with a window (a root process waiting at will)",
     "sudo -n $NETCFG _rollback ens7 3600"),
    ("the old _rollback form with a guessed token", "sudo -n $NETCFG _rollback ens7 00 3600"),
    ("timezone localtime (a link loop)", "sudo -n $NETCFG timezone localtime"),
    ("timezone leapseconds (no zone)", "sudo -n $NETCFG timezone leapseconds"),
    ("timezone posix (a folder)", "sudo -n $NETCFG timezone posix"),
]
for what, script in NETCFG_ROWS:
    r = as_account(script)
    expect(r.returncode != 0, f"netcfg, {what}: refused ({(r.stdout + r.stderr).strip()})")
    expect(addrs() == ["10.9.9.2/24"] and
           os.path.exists("/run/dodi-ve-netcfg/pending-ens7.json") and
           len(rollback_processes()) == 1,
           f"netcfg, {what}: the change still waits, one rollback")
    expect((os.readlink("/etc/localtime") if os.path.islink("/etc/localtime") else None) ==
           localtime, f"netcfg, {what}: /etc/localtime as it was")

r = as_account("sudo -n $NETCFG iface-confirm ens7")
end = time.monotonic() + 30  # the confirmation ends the waiting rollback (SIGTERM)
while rollback_processes() and time.monotonic() < end:
    time.sleep(0.05)
expect(r.returncode == 0 and not rollback_processes(), f"netcfg: confirmed ({r.stdout})")
changed, chowned = compare(before, manifest(), NETCFG_OWN)
expect(not changed, f"netcfg: nothing else changed {changed[:10]}")
expect(not chowned, f"netcfg: no root file changed owner {chowned[:10]}")
checks.exit()
