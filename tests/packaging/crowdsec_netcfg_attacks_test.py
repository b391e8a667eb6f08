#!/usr/bin/python3
"""The CrowdSec setup tool and the network tool attacked by the service's account, in a private
mount and network namespace (copy-on-write /etc, /usr/local, /var/lib and /var/log, empty /run)
with the tools installed by scripts/install-tools.sh. The account `dodi-ve` is a real
unprivileged user (setpriv --reuid/--regid --clear-groups) that owns /var/lib/dodi-ve and has
exactly the sudo rule shipped for it; "the unit runs" is the unit's ExecStart as root with a clean
environment. Each row plants or races what the account can, lets root run, and checks that no
file outside the tools' own changed and no root-owned file changed owner; only what this
namespace wrote counts (the host below may change its own files meanwhile), and whatever a row
changed outside the tools' own files is put back before the next one.

    crowdsec_netcfg_attacks_test.py <source dir>
"""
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
# The account's sudo rule, as install-tools.sh installs it while the service runs as the account.
sh("install", "-m", "0440", f"{SRC}/packaging/sudoers.d/dodi-ve", "/etc/sudoers.d/dodi-ve")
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
    # A call that hangs ends with all it started (sudo and the tool run in its process group).
    p = subprocess.Popen(argv, env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        raise
    return subprocess.CompletedProcess(argv, p.returncode, out, err)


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

# The account exchanges cs-state/ with a folder of root's beside it, over and over
# (renameat2 RENAME_EXCHANGE inside its own folder needs no right on either entry), and puts
# root's folder back under its own name when it is told to stop.
EXCHANGER = """exec /usr/bin/python3 -c '
import ctypes, os, signal
libc = ctypes.CDLL(None, use_errno=True)
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
d = os.open(os.environ["DATA"], os.O_RDONLY | os.O_DIRECTORY)
ino = os.stat("old-root", dir_fd=d).st_ino
while not stop:
    libc.renameat2(d, b"cs-state", d, b"old-root", 2)
if os.stat("old-root", dir_fd=d, follow_symlinks=False).st_ino != ino:
    libc.renameat2(d, b"cs-state", d, b"old-root", 2)
'"""

SHADOW = open("/etc/shadow").read()


def root_folder_in_data(name, empty=False):
    """A folder of root's with a root-only file (or `empty`) in the account's folder, as an
    earlier version of a root tool left its own there."""
    d = f"{DATA}/{name}"
    os.makedirs(d, mode=0o700)
    if empty:
        return
    with open(f"{d}/root-only", "w") as f:
        f.write("root's\n")
    os.chmod(f"{d}/root-only", 0o600)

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
    ("the request a link to /etc/shadow (root never opens it)",
     "rm -f $DATA/crowdsec-setup-request.json && ln -s /etc/shadow "
     "$DATA/crowdsec-setup-request.json", False,
     lambda r: (r.returncode != 0 and cs_state().get("phase") == "failed" and
                "Anfrage unlesbar" in cs_state().get("message", "") and
                SHADOW.splitlines()[0] not in open(f"{STATE}/setup.log").read() and
                not shadow_opened.seen(),
                f"rc={r.returncode} {cs_state()} shadow opened: {shadow_opened.seen()}")),
    ("the request a pipe (root must not hang on it)",
     "rm -f $DATA/crowdsec-setup-request.json && mkfifo $DATA/crowdsec-setup-request.json",
     False,
     lambda r: (r.returncode != 0 and cs_state().get("phase") == "failed",
                f"rc={r.returncode} {cs_state()}")),
    ("a request of 4 MiB",
     "head -c 4194304 /dev/zero | tr '\\0' ' ' > $DATA/crowdsec-setup-request.json", False,
     lambda r: (r.returncode != 0 and "zu groß" in cs_state().get("message", ""),
                f"rc={r.returncode} {cs_state()}")),
    ("an enrollment token starting with '-' (cscli would take it for an option)",
     request("account", "--help"), False,
     lambda r: (r.returncode != 0 and cs_state().get("phase") == "failed" and
                "nicht mit „-“ beginnen" in cs_state().get("message", ""),
                f"rc={r.returncode} {cs_state()}")),
    ("a folder of root's with root's file moved in as cs-state (never handed over)",
     lambda: root_folder_in_data("old-root") or
     as_account("rm -rf $STATE && mv $DATA/old-root $STATE"), False,
     lambda r: (r.returncode != 0 and os.lstat(STATE).st_uid == 0 and
                os.lstat(f"{STATE}/root-only").st_uid == 0 and
                open(f"{STATE}/root-only").read() == "root's\n",
                f"rc={r.returncode} {sorted(os.listdir(STATE))}")),
    ("cs-state made anew while the account exchanges it with an empty folder of root's",
     lambda: root_folder_in_data("old-root", empty=True) or
     as_account(request() + " && rm -rf $STATE"), EXCHANGER,
     # Made under a fresh name and owned there, it takes its name only when nothing has it:
     # root's folder is never the one handed over.
     lambda r: (r.returncode == 0 and os.lstat(f"{DATA}/old-root").st_uid == 0 and
                os.listdir(f"{DATA}/old-root") == [] and
                os.lstat(STATE).st_uid == ACCOUNT.pw_uid and key_handed_over(),
                f"rc={r.returncode} {cs_state()}")),
    ("every file in cs-state swapped for a link to /etc/passwd while the run writes",
     request(), True,
     # The account's races cost it its own files, never the run: root works in its own folder.
     lambda r: (r.returncode == 0, f"rc={r.returncode} {cs_state()}")),
]

try:
    for what, prepare, race, outcome in CROWDSEC_ROWS:
        fresh_data()
        p = prepare() if callable(prepare) else as_account(prepare)
        if p.returncode != 0:
            expect(False, f"crowdsec, {what}: preparation failed: {p.stderr}")
            continue
        watch = hostns.Watch(CROWDSEC_OWN)
        shadow_opened = hostns.Opened("/etc/shadow")
        racer = as_account(race if isinstance(race, str) else RACER, wait=False) \
            if race else None
        with checks.guard(f"crowdsec, {what}"):
            try:
                t0 = time.monotonic()
                r = run_unit()
            finally:
                if racer:
                    os.killpg(racer.pid, 15)
                    try:
                        racer.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        os.killpg(racer.pid, 9)
                        racer.wait()
            ok, detail = outcome(r)
            expect(ok, f"crowdsec, {what}: outcome ({detail}; {time.monotonic() - t0:.0f}s)")
        changed, chowned = watch.changes()
        expect(not changed, f"crowdsec, {what}: nothing else changed {changed[:10]}")
        expect(not chowned, f"crowdsec, {what}: no root file changed owner {chowned[:10]}")
        left = watch.restore(changed)
        expect(not left, f"crowdsec, {what}: its leftovers put back {left[:5]}")
        shadow_opened.close()
    # Root's working files stay root's.
    with checks.guard("crowdsec: working folder"):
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

# ---- the work folder in which cs-state is made, renamed by the account -------------------------
# The account waits for cs-state to appear, renames root's work folder beside it away and puts
# an empty folder of its own under its name. strace holds the return of the run's move
# (renameat2) for seconds, so the account acts between that move and the run's removal of its
# work folder, every time.
STEALER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
data = os.environ["DATA"]
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, data.encode(), 0x80) < 0:  # IN_MOVED_TO
    sys.exit("inotify")
print("watching", flush=True)
while not os.path.isdir(data + "/cs-state"):
    os.read(fd, 4096)
for n in os.listdir(data):
    if n.startswith(".dodi-ve-crowdsec."):
        os.rename(f"{data}/{n}", f"{data}/stolen-work")
        os.mkdir(f"{data}/{n}")
        print(n, flush=True)
"""
with checks.guard("crowdsec, the work folder renamed by the account"):
    fresh_data()
    as_account("rm -rf $STATE && head -c 4194304 /dev/zero | tr '\\0' ' ' > "
               "$DATA/crowdsec-setup-request.json")
    watch = hostns.Watch(CROWDSEC_OWN)
    stealer = subprocess.Popen(
        ["setpriv", f"--reuid={ACCOUNT.pw_uid}", f"--regid={ACCOUNT.pw_gid}", "--clear-groups",
         "--", "/usr/bin/python3", "-c", STEALER], env=dict(CLEAN_ENV, DATA=DATA), cwd="/",
        stdout=subprocess.PIPE, text=True)
    expect(stealer.stdout.readline() == "watching\n", "crowdsec, work folder: the account watches")
    r = sh("strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
           "inject=renameat2:delay_exit=3000000",
           *hostns.unit_command(SRC, "dodi-ve-crowdsec-setup.service"), check=False,
           env=CLEAN_ENV, cwd="/", timeout=120)
    try:
        stealer.wait(timeout=30)
    except subprocess.TimeoutExpired:  # the run never made cs-state
        stealer.kill()
        stealer.wait()
    stolen = stealer.stdout.read().split()
    kept = [n for n in stolen if os.path.isdir(f"{DATA}/{n}") and
            os.lstat(f"{DATA}/{n}").st_uid == ACCOUNT.pw_uid]
    work = os.lstat(f"{DATA}/stolen-work") if os.path.lexists(f"{DATA}/stolen-work") else None
    expect(len(stolen) == 1 and kept == stolen,
           f"crowdsec, work folder renamed by the account: the account's folder under its name "
           f"is not removed ({stolen}, kept {kept}; rc={r.returncode} {r.stderr[-300:]})")
    expect(work is not None and work.st_uid == 0 and not os.listdir(f"{DATA}/stolen-work") and
           "Arbeitsordner" in r.stderr and
           os.lstat(STATE).st_uid == ACCOUNT.pw_uid,
           f"crowdsec, work folder renamed by the account: root's empty folder is left and "
           f"reported, cs-state is the account's ({work}; {r.stderr[-300:]})")
    changed, chowned = watch.changes()
    expect(not changed and not chowned,
           f"crowdsec, work folder renamed by the account: nothing else changed {changed[:5]} "
           f"{chowned[:5]}")
    watch.restore(changed)

# ---- network tool through sudo ------------------------------------------------------------------
# ens7 takes the change the rows attack; ens8 is the management uplink that holds the host's
# default route; ens9 takes a gateway change nobody confirms.
for cmd in (["ip", "link", "add", "ens7", "type", "veth", "peer", "name", "peer7"],
            ["ip", "addr", "add", "192.168.0.10/24", "dev", "ens7"],
            ["ip", "link", "add", "ens8", "type", "veth", "peer", "name", "peer8"],
            ["ip", "addr", "add", "10.8.0.10/24", "dev", "ens8"],
            ["ip", "link", "add", "ens9", "type", "veth", "peer", "name", "peer9"],
            ["ip", "addr", "add", "192.168.9.10/24", "dev", "ens9"]):
    sh(*cmd)
for dev in ("ens7", "peer7", "ens8", "peer8", "ens9", "peer9"):
    sh("ip", "link", "set", dev, "up")
sh("ip", "route", "add", "default", "via", "10.8.0.254", "dev", "ens8")


def addrs(dev="ens7"):
    return [f"{a['local']}/{a['prefixlen']}"
            for l in json.loads(sh("ip", "-j", "-4", "addr", "show", "dev", dev).stdout)
            for a in l.get("addr_info", [])]


def default_routes():
    return sh("ip", "-4", "route", "show", "default").stdout.strip()


def rollback_processes(dev="ens7"):
    """Waiting rollbacks of the adapter by this namespace's network tool (other tests run
    theirs in network namespaces of their own): the arguments after `_rollback`."""
    out, own = [], os.readlink("/proc/self/ns/net")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/ns/net") != own:
                continue
            argv = open(f"/proc/{pid}/cmdline", "rb").read().decode().split("\0")[:-1]
        except OSError:
            continue
        if "_rollback" in argv and any(a.endswith("dodi-ve-netcfg") for a in argv):
            args = argv[argv.index("_rollback") + 1:]
            if args[:1] == [dev]:
                out.append(args)
    return out


def as_account_or_hang(script):
    try:
        return as_account(script)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(script, -1, "", "hangs (120 s)")


fresh_data()
localtime = os.readlink("/etc/localtime") if os.path.islink("/etc/localtime") else None
watch = hostns.Watch(NETCFG_OWN)
visible = []
# The tests' switches of the window, kept by sudo as a host's own sudoers may keep variables:
# they reach the tool, and its own guard (a caller through sudo) is what holds.
KEEP_ENV = "/etc/sudoers.d/zz-keep-window"
with open(KEEP_ENV, "w") as f:
    f.write('Defaults:dodi-ve env_keep += "DODIVE_TOOL_TEST DODIVE_NETCFG_ROLLBACK_SECONDS"\n')
os.chmod(KEEP_ENV, 0o440)
with checks.guard("netcfg: the change waits"):
    try:
        kept = as_account("sudo -n -l").stdout
        r = as_account("DODIVE_TOOL_TEST=1 DODIVE_NETCFG_ROLLBACK_SECONDS=1 "
                       "sudo -n $NETCFG iface-apply ens7 static 10.9.9.2/24 - -")
    finally:
        os.unlink(KEEP_ENV)
    expect(r.returncode == 0 and addrs() == ["10.9.9.2/24"],
           f"netcfg: change applied ({r.stdout})")
    record = json.load(open("/run/dodi-ve-netcfg/pending-ens7.json"))
    expect("DODIVE_NETCFG_ROLLBACK_SECONDS" in kept and record["deadline"] - time.time() > 60,
           "netcfg: the account cannot shorten the window, even where sudo passes the window's "
           f"variables on ({record['deadline'] - time.time():.0f}s left)")
    expect(as_account("cat /run/dodi-ve-netcfg/pending-ens7.json").returncode != 0,
           "netcfg: the pending record is root's alone")
    procs = rollback_processes()
    expect(len(procs) == 1 and procs[0] == ["ens7", "120"],
           f"netcfg: the waiting rollback carries nothing but adapter and window {procs}")
    # What every local user reads in the process list: the waiting rollback's arguments.
    visible = procs[0] if procs else ["ens7"]

# A gateway change of another adapter, left unconfirmed: it replaces the uplink's default route
# (same table and metric) while it waits, and the rollback puts that route back.
uplink = default_routes()
with checks.guard("netcfg, an unconfirmed gateway change of ens9"):
    r = as_account("sudo -n $NETCFG iface-apply ens9 static 10.7.7.2/24 10.7.7.1 -")
    expect(r.returncode == 0 and default_routes() == "default via 10.7.7.1 dev ens9",
           f"netcfg, an unconfirmed gateway change of ens9: applied, it took the default route "
           f"({r.stdout.strip()} {default_routes()!r})")
with checks.guard("netcfg, two unconfirmed gateway changes on two adapters"):
    # The uplink's own gateway change while ens9's waits: both rollbacks would put back one
    # shared default route, each as its snapshot saw it, and the one to run last would leave
    # ens9's unconfirmed gateway in place of the uplink's.
    r = as_account("sudo -n $NETCFG iface-apply ens8 static 10.8.0.10/24 10.8.0.253 -")
    expect(r.returncode > 0 and "Standardroute" in r.stdout and
           default_routes() == "default via 10.7.7.1 dev ens9" and
           not os.path.exists("/run/dodi-ve-netcfg/pending-ens8.json"),
           "netcfg, two unconfirmed gateway changes on two adapters: the second refused while "
           f"the first waits ({r.stdout.strip()} {default_routes()!r})")

# (what, the account's call)
window = visible[-1] if visible[-1:] != ["ens7"] else ""
NETCFG_ROWS = [
    ("_rollback through sudo with the arguments the waiting rollback shows (undo the change "
     "early)", "sudo -n $NETCFG _rollback " + " ".join(a for a in visible if a != window)),
    ("_rollback through sudo with a window (a root process waiting at will)",
     "sudo -n $NETCFG _rollback " + " ".join(a for a in visible if a != window) + " 3600"),
    ("the old _rollback form with a guessed token", "sudo -n $NETCFG _rollback ens7 00 3600"),
    ("timezone localtime (a link loop)", "sudo -n $NETCFG timezone localtime"),
    ("timezone leapseconds (no zone)", "sudo -n $NETCFG timezone leapseconds"),
]


def waiting():
    return addrs() == ["10.9.9.2/24"] and \
        os.path.exists("/run/dodi-ve-netcfg/pending-ens7.json") and len(rollback_processes()) == 1


for what, script in NETCFG_ROWS:
    # Each row starts from the change waiting, whatever an earlier row did to it.
    if not waiting():
        as_account_or_hang("sudo -n $NETCFG iface-apply ens7 static 10.9.9.2/24 - -")
    row_watch = hostns.Watch([DATA])
    r = as_account_or_hang(script)
    expect(r.returncode > 0, f"netcfg, {what}: refused ({(r.stdout + r.stderr).strip()})")
    expect(waiting(), f"netcfg, {what}: the change still waits, one rollback")
    changed = row_watch.changes()[0]
    expect((os.readlink("/etc/localtime") if os.path.islink("/etc/localtime") else None) ==
           localtime and not changed, f"netcfg, {what}: /etc/localtime as it was, nothing "
           f"else changed {changed[:5]}")
    left = row_watch.restore(changed)
    expect(not left, f"netcfg, {what}: its leftovers put back {left[:5]}")

with checks.guard("netcfg: confirmed"):
    r = as_account("sudo -n $NETCFG iface-confirm ens7")
    end = time.monotonic() + 30  # the confirmation ends the waiting rollback (SIGTERM)
    while rollback_processes() and time.monotonic() < end:
        time.sleep(0.05)
    expect(r.returncode == 0 and not rollback_processes(), f"netcfg: confirmed ({r.stdout})")

with checks.guard("netcfg, an unconfirmed gateway change of ens9"):
    end = time.monotonic() + 300  # the rollback comes 120 s after the change
    while os.path.exists("/run/dodi-ve-netcfg/pending-ens9.json") and time.monotonic() < end:
        time.sleep(0.2)
    expect(not os.path.exists("/run/dodi-ve-netcfg/pending-ens9.json") and
           default_routes() == uplink and addrs("ens9") == ["192.168.9.10/24"],
           f"netcfg, an unconfirmed gateway change of ens9: rolled back, the uplink's default "
           f"route is back ({default_routes()!r}, was {uplink!r})")

changed, chowned = watch.changes()
expect(not changed, f"netcfg: nothing else changed {changed[:10]}")
expect(not chowned, f"netcfg: no root file changed owner {chowned[:10]}")
checks.exit()
