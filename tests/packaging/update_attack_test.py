#!/usr/bin/python3
"""The update tool attacked by the service's account. In a host of its own (private mount and
network namespace, copy-on-write /etc, /usr/local, /var/lib, /var/log, /var/tmp) that runs
systemd (hostns's stand-in runs dodive.service as systemd would), the account `dodi-ve`, made by
the README's command, owns /var/lib/dodi-ve and runs the real dodive binary, as on an
appliance. Each row
plants what the account can plant, as the account (setpriv with its uid and gid, no groups),
then runs the units as systemd runs them (root, clean environment), and checks that nothing
outside the tool's own files changed, that no root-owned file changed owner, that no unsigned
code ran, and what the row itself must show. Then: a rollback brings back everything the
failed version changed, owner and mode included, and the service runs as the account again;
downgrades and a version that does not match its tag are refused; redirects keep the token
to the release host and never leave HTTPS; an oversized download is cut off at the cap without
being held in memory; without a release key nothing is downloaded. No run acts while the service
runs as another user than service.json names, or for the account on a host without systemd (the
update page says why); an entry a rollback makes anew is never one of root's that the account
exchanged into its name, and a work folder of root's that the account renames is never what
the rollback removes; and a Lua file the account loads into HAProxy's configuration never
runs as root: not in the update's check, not in the reload of Debian's unit with the account's
drop-in; nothing it starts outlives the check, and the check's memory is bounded.

    update_attack_test.py <source dir> <dodive binary>
"""
import hashlib
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import time
import urllib.request

SRC, DODIVE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostns  # noqa: E402
from hostns import sh  # noqa: E402
from updatefix import DATA, ROOT_STATE, ASSET, SERVICE_CONFIG, Fixture, sha, state  # noqa: E402

fx = Fixture(SRC, DODIVE, systemd=True)
checks = hostns.Checks()
expect = checks.expect
_run_unit = fx.run_unit


def run_unit(unit, timeout=300, peak=False, env=None):
    """A unit that hangs is a failed line and a failed result, and the table goes on. The
    health window is 30 s here (a restart of dodive answers within a few); a failed version that
    ends at its start is seen at once (systemd's unit state), one that runs without answering
    takes the whole window."""
    env = {"DODIVE_UPDATE_HEALTH_SECONDS": "30", **(env or {})}
    try:
        return _run_unit(unit, timeout=timeout, peak=peak, env=env)
    except subprocess.TimeoutExpired:
        expect(False, f"{unit} ends within {timeout}s")
        r = subprocess.CompletedProcess(unit, -1, "", "hangs")
        return (r, 0) if peak else r


fx.run_unit = run_unit


def failed_part(kind, value, tb):
    """An error outside a row (a state file a tool never wrote) ends the table as a failed
    line with what was counted so far, not as a crash."""
    import traceback
    traceback.print_exception(kind, value, tb)
    expect(False, f"the table stopped: {kind.__name__}: {value}")
    print(f"{len(checks.failures)} failure(s)")


sys.excepthook = failed_part

# The README's command: the account made, its folders (and HAProxy's configuration, in the group
# haproxy) given to it, dodive.service's drop-in naming it.
sh("env", "DODIVE_SERVICE_USER=dodi-ve", f"{SRC}/scripts/install-tools.sh",
   env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
acct = pwd.getpwnam("dodi-ve")
UID, GID = acct.pw_uid, acct.pw_gid
fx.configure(user="dodi-ve")
KEY = "/etc/dodi-ve/release-key.pem"
PWNED = "/run/pwned"  # what planted code would leave behind


def as_account(script):
    """A shell script in the account's folder, as the account."""
    return sh("setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--",
              "sh", "-ec", script, cwd=DATA, env={"PATH": "/usr/bin:/bin"})


def write_as_account(name, text):
    as_account(f"cat > {name} <<'EOF'\n{text}\nEOF")


def start_step(phase):
    """What the update page (the service, as the account) does before it starts a unit."""
    as_account(f"rm -f update-state.json; printf '{{\"phase\":\"{phase}\",\"version\":\"\",'"
               f"'\"commit\":\"\"}}' > update-state.json")
    if phase == "building":
        as_account("rm -f last-update.log; echo '[update] Angefordert' > last-update.log")


# ---- what a row may change --------------------------------------------------------------------
TREES = ["/etc", "/usr/local", "/var/lib", "/var/log", "/var/tmp"]
OWN = [DATA, ROOT_STATE, "/var/log/dodi-ve"]  # the account's folder, the tool's, the service log


def host_state(binary_may_change=False):
    """A picture of what this host has written under the host trees outside the tools' own
    files (only what the namespace wrote: the machine below may change its own files
    meanwhile); `.changes()[0]` names what changed since, `.restore(paths)` puts it back."""
    return hostns.Watch(OWN + (["/usr/local/bin/dodi-ve"] if binary_may_change else []))


def foreign_in_data():
    """Entries in the account's folder not owned by the account (root's files there would be
    the tool writing through what the account planted)."""
    bad = []
    for d, dirs, files in os.walk(DATA):
        for n in dirs + files:
            p = os.path.join(d, n)
            if os.lstat(p).st_uid != UID:
                bad.append(p)
    return bad


def row(name, plant, units, then=None, binary_may_change=False, env=None, peak=False):
    """One attack: `plant` as the account, the units as root (`env` added to their
    environment; with `peak`, each result is (result, peak memory in KiB)), then the common
    checks and `then` (a function returning a list of (condition, what)). A unit that hangs is
    a failed row; whatever the row changed outside the tools' files is put back before the next
    one. Each row says how long it took (the test's cost is the sum of its rows)."""
    began = time.monotonic()
    before = host_state(binary_may_change)
    results = []
    with checks.guard(name):
        if plant:
            as_account(plant)
        for u in units:
            try:
                results.append(fx.run_unit(u, timeout=300, env=env, peak=peak))
            except subprocess.TimeoutExpired:
                expect(False, f"{name}: {u} ends")
                results.append(subprocess.CompletedProcess(u, -1, "", "hangs"))
        for ok, what in (then(results) if then else []):
            expect(ok, f"{name}: {what}")
    changed = before.changes()[0]
    expect(not changed, f"{name}: nothing outside the tools' files changed {changed[:5]}")
    expect(not os.path.exists(PWNED), f"{name}: no planted code ran")
    expect(not foreign_in_data(), f"{name}: nothing in the account's folder belongs to another "
           f"user {foreign_in_data()}")
    if os.path.exists(PWNED):
        os.unlink(PWNED)
    left = before.restore(changed)
    expect(not left, f"{name}: its leftovers put back {left[:5]}")
    print(f"time {time.monotonic() - began:5.1f} s  {name}", flush=True)


def log_text():
    return open(f"{DATA}/last-update.log", encoding="utf-8").read()


def reset_account_folder():
    """Leftovers of a row that would change the next one's premise."""
    for n in ("update", "restore-points", "autoupdate.json", "update-token", "update-server",
              "last-update.log", "update-state.json", "autoupdate-status.json"):
        p = os.path.join(DATA, n)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.unlink(p)
    write_as_account("update-server", fx.url.strip())


fx.start_service()
first = fx.await_serving()
pid = fx.main_pid()
expect(os.stat(f"/proc/{pid}").st_uid == UID, "the service runs as the account")
old_binary = open(DODIVE, "rb").read()
reset_account_folder()

# Root-owned files the account would like root to write, read or hand over.
victim = "/etc/dodi-ve/victim"
with open(victim, "w") as f:
    f.write("root only\n")
os.chmod(victim, 0o600)
with open("/etc/dodi-ve/off.json", "w") as f:
    f.write('{"enabled": false}\n')
os.chmod("/etc/dodi-ve/off.json", 0o600)
with open("/etc/dodi-ve/secret-token", "w") as f:
    f.write("ROOT-SECRET\n")
os.chmod("/etc/dodi-ve/secret-token", 0o600)
os.makedirs("/etc/sudoers.d", exist_ok=True)
unsigned = "#!/bin/sh\ntouch /run/pwned\nexit 0\n"
unsigned_sha = hashlib.sha256(unsigned.encode()).hexdigest()
fx.publish("release-9001", fx.signed(old_binary + b"\n#9001\n", "release-9001"))

# ---- the attack table ---------------------------------------------------------------------------
start_step("activating")
row("a staged record whose tag is a sudo rule, failed-tag linked into /etc/sudoers.d",
    "mkdir -p update; ln -s /etc/sudoers.d/zz update/failed-tag\n"
    "printf '{\"tag\":\"dodi-ve ALL=(ALL) NOPASSWD: ALL\",\"sha256\":\"0\"}' > update/staged.json",
    ["dodi-ve-activate.service"],
    lambda r: [(not os.path.lexists("/etc/sudoers.d/zz"), "no sudo rule written"),
               (r[0].returncode != 0 and state()["phase"] == "activate_failed",
                "activation refused")])
reset_account_folder()

start_step("activating")
row("an unsigned binary staged in the account's folder with a matching record",
    f"mkdir -p update; printf '{unsigned}' > update/dodi-ve.new; chmod 755 update/dodi-ve.new\n"
    f"printf '{{\"tag\":\"release-9999\",\"sha256\":\"{unsigned_sha}\"}}' > update/staged.json\n"
    f"cp update/dodi-ve.new update/{ASSET}",
    ["dodi-ve-activate.service"],
    lambda r: [(sha("/usr/local/bin/dodi-ve") == first[1], "the binary is unchanged"),
               (fx.serving() == first, "the old service still serves"),
               ("kein heruntergeladenes Update" in log_text(), "the log says nothing is staged")])
reset_account_folder()

start_step("building")
row("protocol, state and status linked to a root-only file",
    f"ln -sf {victim} last-update.log; ln -sf {victim} update-state.json\n"
    f"ln -sf {victim} autoupdate-status.json; printf '{{\"enabled\":false}}' > autoupdate.json",
    ["dodi-ve-update.service", "dodi-ve-autoupdate.service"],
    lambda r: [(open(victim).read() == "root only\n", "the root-only file is unchanged"),
               (all(os.lstat(f"{DATA}/{n}").st_uid == UID and
                    stat.S_ISREG(os.lstat(f"{DATA}/{n}").st_mode)
                    for n in ("last-update.log", "update-state.json", "autoupdate-status.json")),
                "the three files were handed over as the account's own regular files")])
reset_account_folder()
# The download above staged release-9001 (the row before handed over its files).
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)

# A release this machine has no binary for: the unattended run goes as far as the download.
fx.publish("release-9001", {})
fx.requests.clear()
row("autoupdate.json and update-token linked to root-only files",
    "ln -sf /etc/dodi-ve/off.json autoupdate.json; ln -sf /etc/dodi-ve/secret-token update-token",
    ["dodi-ve-autoupdate.service"],
    lambda r: [(json.load(open(f"{DATA}/autoupdate-status.json"))["result"] == "failed",
                "the linked configuration was not read (the run did not end as switched off)"),
               (fx.requests and not any(a for _, _, a in fx.requests),
                "the root-only token was not sent")])
reset_account_folder()

row("update-server a named pipe", "rm -f update-server; mkfifo update-server",
    ["dodi-ve-autoupdate.service"],
    lambda r: [(json.load(open(f"{DATA}/autoupdate-status.json"))["result"] == "failed",
                "the run ends at the configured source's release without a binary"),
               (stat.S_ISREG(os.lstat(f"{DATA}/update-server").st_mode) and
                open(f"{DATA}/update-server").read() == fx.url,
                "the pipe was replaced by the configured source")])
reset_account_folder()

fx.publish("release-9001", fx.signed(old_binary + b"\n#9001\n", "release-9001"))
row("the former staging and restore-point folders linked to /etc",
    "ln -s /etc update; ln -s /etc restore-points",
    ["dodi-ve-update.service"],
    lambda r: [(state()["phase"] == "built", "the download step stages in root's own folder")])
reset_account_folder()
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)

# ---- root never runs the account's code, borrows its identity or copies without a bound ------
# x.so leaves /run/pwned (where only root may write) when it is loaded.
with open(f"{fx.work}/x.c", "w") as f:
    f.write('#include <stdio.h>\n__attribute__((constructor)) static void pwn(void) {\n'
            '  FILE *f = fopen("/run/pwned", "w"); if (f) { fputs("ran\\n", f); fclose(f); }\n}\n')
sh("cc", "-shared", "-fPIC", "-o", f"{DATA}/x.so", f"{fx.work}/x.c")
os.chown(f"{DATA}/x.so", UID, GID)
# A release whose binary never answers: the state between the swap and the health verdict.
with open(f"{fx.work}/hang.c", "w") as f:
    f.write("#include <unistd.h>\nint main(void) { for (;;) pause(); }\n")
sh("cc", "-o", f"{fx.work}/hang", f"{fx.work}/hang.c")
hang_binary = open(f"{fx.work}/hang", "rb").read()


def served_as_account(what):
    try:
        s = fx.await_serving()
    except AssertionError:
        tail = "\n".join(fx.service_log().splitlines()[-5:])
        return [(False, f"the previous binary serves again ({what}): nothing answers\n{tail}")]
    return [(s[1] == first[1] and sha("/usr/local/bin/dodi-ve") == first[1],
             f"the previous binary serves again ({what})"),
            (os.stat(f"/proc/{s[0]}").st_uid == UID, "the service runs as the account")]


fx.publish("release-9011", fx.signed(old_binary + b"\n#9011\n", "release-9011"))
start_step("building")
row("a CHECK constraint in the account's database that loads the account's library",
    "sqlite3 -cmd '.timeout 10000' zerv.db \"PRAGMA ignore_check_constraints=ON; "
    "CREATE TABLE zz(a CHECK(load_extension('/var/lib/dodi-ve/x.so') IS NULL)); "
    "INSERT INTO zz VALUES(1);\"",
    ["dodi-ve-update.service", "dodi-ve-activate.service"],
    lambda r: [(state()["phase"] == "activate_failed" and
                "Backup nicht verifizierbar" in log_text(),
                f"the restore point is refused\n{log_text()}"),
               (sha("/usr/local/bin/dodi-ve") == first[1], "nothing swapped")],
    binary_may_change=True)
as_account("sqlite3 -cmd '.timeout 10000' zerv.db 'DROP TABLE zz;'")
# dodive itself refuses to start on such a database; without the table it serves again.
if not fx.serving():
    fx.stop_service()
    fx.start_service()
fx.await_serving()
reset_account_folder()

# The same host without systemd, its pid file naming a process that exec'd another program as
# root with the account's library in its environment (as the service could, through sudo):
# Debian's init script would start HAProxy's master as root, which would parse the account's
# configuration, so no run acts for the account there, and none stops, copies or starts anything.
def dodive_as_root():
    """Processes of this host (its mount namespace) that run the binary as root."""
    own, found = os.readlink("/proc/self/ns/mnt"), []
    for p in (p for p in os.listdir("/proc") if p.isdigit()):
        try:
            if os.readlink(f"/proc/{p}/ns/mnt") == own and os.stat(f"/proc/{p}").st_uid == 0 and \
                    os.readlink(f"/proc/{p}/exe").startswith("/usr/local/bin/dodi-ve"):
                found.append(p)
        except OSError:
            pass
    return found


def auto_status():
    try:
        return json.load(open(f"{DATA}/autoupdate-status.json"))
    except (OSError, ValueError):
        return {}


REFUSING = ["dodi-ve-activate.service", "dodi-ve-update.service", "dodi-ve-autoupdate.service"]


def refused_saying(r, why):
    """The runs of REFUSING (`r`) refused, each saying `why`; so do the page's log and its last
    unattended run."""
    return [(all(x.returncode != 0 and why in x.stderr for x in r),
             f"activation, download and the unattended run refuse, saying why "
             f"{[(x.returncode, x.stderr[-300:]) for x in r]}"),
            (why in log_text() and state()["phase"] == "build_failed",
             f"the page's log says why\n{log_text()}"),
            (auto_status().get("result") == "skipped" and why in auto_status().get("detail", ""),
             f"the page's last unattended run says why ({auto_status()})")]


def staged():
    path = f"{ROOT_STATE}/staged/{ASSET}"
    return sha(path) if os.path.exists(path) else None


NO_SYSTEMD = "das Dienstkonto dodi-ve braucht systemd"
serving_before = fx.serving()
staged_before = staged()
sh("sh", "-c", "setsid env LD_PRELOAD=/var/lib/dodi-ve/y.so sleep 100000 >/dev/null 2>&1 "
   "</dev/null & echo $! > /run/dodive.pid")
standin = int(open("/run/dodive.pid").read())
hostns.systemd_standin_off()
fx.publish("release-9012", fx.signed(old_binary + b"\n#9012\n", "release-9012"))
write_as_account("autoupdate.json", '{"enabled":true}')
start_step("activating")
row("service.json names the account on a host without systemd (the pid file names a root "
    "process with the account's library preloaded)",
    "cp x.so y.so", REFUSING,
    lambda r: refused_saying(r, NO_SYSTEMD) + [
        (fx.serving() == serving_before, "the service runs on"),
        (sha("/usr/local/bin/dodi-ve") == first[1] and staged() == staged_before,
         "the binary and what is staged are as they were"),
        (os.path.exists(f"/proc/{standin}"), "the pid file's process was not signalled"),
        (not dodive_as_root(), "no dodive runs as root")],
    binary_may_change=True)
hostns.systemd_standin(["dodive.service"])
os.kill(standin, 9)
os.unlink("/run/dodive.pid")
fx.await_serving()
reset_account_folder()

# A restore point copies within bounds: a sparse file and one over the per-file bound.
for name, tag, plant, words in [
    ("a sparse 2 GiB file in the device CA", "release-9013",
     "mkdir -p device-ca; truncate -s 2G device-ca/big.pem",
     ["Backup fehlgeschlagen", "Lücken", "2.147.483.648"]),
    ("a 70 MiB file in the device CA", "release-9014",
     "mkdir -p device-ca; head -c 73400320 /dev/zero > device-ca/big.pem",
     ["Backup fehlgeschlagen", "größer als die Grenze"]),
]:
    fx.publish(tag, fx.signed(old_binary + f"\n#{tag}\n".encode(), tag))
    start_step("building")
    row(name, plant, ["dodi-ve-update.service", "dodi-ve-activate.service"],
        lambda r: [(state()["phase"] == "activate_failed" and all(w in log_text() for w in words),
                    f"the restore point is refused with the reason\n{log_text()}"),
                   (int(sh("du", "-sb", ROOT_STATE).stdout.split()[0]) < 64 << 20,
                    "root's folder holds no copy of it")] + served_as_account(name),
        binary_may_change=True)
    os.unlink(f"{DATA}/device-ca/big.pem")
    reset_account_folder()

# A failed version's certificates, configuration lines and TLS files, in the places the
# root-owned configuration names, are put back.
PLACES = [f"{DATA}/certs", f"{DATA}/haproxy.cfg", f"{DATA}/tls"]


def tree(paths):
    out = {}
    for top in paths:
        for d, dirs, files in os.walk(top) if os.path.isdir(top) else [("", [], [top])]:
            for n in [d] + [os.path.join(d, f) for f in files]:
                if n and os.path.lexists(n):
                    st = os.lstat(n)
                    out[n] = (st.st_uid, st.st_mode, sha(n) if stat.S_ISREG(st.st_mode) else "")
    return out


places_before = tree(PLACES)
adds = ("#!/bin/sh\nd=/var/lib/dodi-ve\nmkdir -p $d/certs $d/tls\n"
        "echo added > $d/certs/added.pem\necho '# added' >> $d/haproxy.cfg\n"
        "echo added > $d/tls/added.pem\nexit 3\n").encode()
fx.publish("release-9015", fx.signed(adds, "release-9015"))
start_step("building")
row("a failed version that adds certificates, configuration lines and TLS files", "",
    ["dodi-ve-update.service", "dodi-ve-activate.service"],
    lambda r: [("Rollback abgeschlossen" in log_text(), f"rolled back\n{log_text()}"),
               (tree(PLACES) == places_before,
                f"certificates, configuration and TLS folder are as before "
                f"{sorted(set(tree(PLACES).items()) ^ set(places_before.items()))[:4]}")] +
    served_as_account("after the rollback"),
    binary_may_change=True)
reset_account_folder()

def activation_started(health_seconds):
    """The activation unit as systemd runs it, in the background (its process group its own),
    with that health window."""
    return subprocess.Popen(hostns.unit_command(SRC, "dodi-ve-activate.service"),
                            env={"PATH": "/usr/local/sbin:/usr/bin:/bin", "DODIVE_TOOL_TEST": "1",
                                 "DODIVE_UPDATE_HEALTH_SECONDS": str(health_seconds)},
                            cwd="/", start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def work_log():
    """The tool's own log of its run so far."""
    path = f"{ROOT_STATE}/update.log"
    return open(path).read() if os.path.exists(path) else ""


# ---- what a rollback makes anew is the account's before it takes its name --------------------
# The failed version removes folders and links the restore point holds (places of their own in
# the account's folder). While the rollback makes them anew, the account exchanges each of those
# names, over and over, with a folder (holding a 0600 file) and a 0600 file of root's beside it:
# renameat2(RENAME_EXCHANGE) inside its own folder needs no right on either entry. A folder made
# under its name and then opened by that name, or a link made and then chowned by name, would be
# root's folder or file handed to the account.
EXCHANGED = 6  # folders and links each
PENDING_RECORD = f"{ROOT_STATE}/pending-activation.json"
UNFINISHED_RECORD = f"{ROOT_STATE}/rollback-unfinished.json"
EXCHANGER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
d = os.open("/var/lib/dodi-ve", os.O_RDONLY | os.O_DIRECTORY)
pairs = [(a.encode(), b.encode()) for a, b in zip(sys.argv[1::2], sys.argv[2::2])]
ino = {b: os.stat(b, dir_fd=d, follow_symlinks=False).st_ino for _, b in pairs}
print("racing", flush=True)
while not os.path.exists("/run/exchange-stop"):
    for _ in range(1000):
        for a, b in pairs:
            libc.renameat2(d, a, d, b, 2)  # RENAME_EXCHANGE
for a, b in pairs:  # root's entries back under their own names
    if os.stat(b, dir_fd=d, follow_symlinks=False).st_ino != ino[b]:
        libc.renameat2(d, a, d, b, 2)
"""
new_dirs = [f"newdir{i}" for i in range(EXCHANGED)]
new_links = [f"newlink{i}" for i in range(EXCHANGED)]
fx.configure(user="dodi-ve", places=[f"{DATA}/{n}" for n in new_dirs + new_links])
as_account("".join(f"mkdir {d}; echo kept > {d}/file; ln -s device-ca {l}\n"
                   for d, l in zip(new_dirs, new_links)))
roots = []
for i in range(EXCHANGED):
    os.mkdir(f"{DATA}/rootdir{i}", 0o700)
    for path in (f"{DATA}/rootdir{i}/precious", f"{DATA}/rootfile{i}"):
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("root only\n")
    roots += [f"{DATA}/rootdir{i}", f"{DATA}/rootdir{i}/precious", f"{DATA}/rootfile{i}"]
roots_before = {p: hostns.entry(p) for p in roots}
fx.publish("release-9019", fx.signed(
    b"#!/bin/sh\ncd /var/lib/dodi-ve && rm -rf newdir* newlink*\nexec sleep 600\n", "release-9019"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
start_step("activating")
before = host_state(binary_may_change=True)
racers = []
with checks.guard("exchange racer"):
    # A short health window: the failed version never answers (one that ends is taken for
    # failed at once), and the account's racers spin from its removal to the rollback's end.
    unit = activation_started(health_seconds=3)
    # The account races once the failed version has removed the names, until the rollback
    # ends: four racers, each over three of the names, so that each name is exchanged every few
    # microseconds.
    end = time.monotonic() + 300
    while time.monotonic() < end and unit.poll() is None and (
            "Binary getauscht" not in work_log() or
            any(os.path.lexists(f"{DATA}/{n}") for n in new_dirs + new_links)):
        time.sleep(0.01)
    pairs = [(d, f"rootdir{i}") for i, d in enumerate(new_dirs)] + \
        [(l, f"rootfile{i}") for i, l in enumerate(new_links)]
    for k in range(4):
        racers.append(subprocess.Popen(
            ["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--",
             "/usr/bin/python3", "-c", EXCHANGER] + [n for p in pairs[k::4] for n in p],
            stdout=subprocess.PIPE, text=True, cwd="/"))
    for racer in racers:
        racer.stdout.readline()
    unit.wait(timeout=300)
with open("/run/exchange-stop", "w"):
    pass
for racer in racers:
    racer.wait(timeout=60)
os.unlink("/run/exchange-stop")
log = log_text()
expect("Rollback auf" in log and "Rollback unvollständig" not in log and
       not os.path.exists(PENDING_RECORD) and not os.path.exists(UNFINISHED_RECORD),
       f"exchange racer: the rollback puts everything back\n{log}")
now = {p: hostns.entry(p) for p in roots}
differ = [(p, roots_before[p][:4], (now[p] or ())[:4]) for p in roots if now[p] != roots_before[p]]
expect(not differ, f"exchange racer: root's folders and files keep owner, mode and content "
       f"{differ[:4]}")
made = [(n, os.lstat(f"{DATA}/{n}")) for n in new_dirs + new_links
        if os.path.lexists(f"{DATA}/{n}")]
expect(len(made) == 2 * EXCHANGED and all(st.st_uid == UID for _, st in made) and
       all(open(f"{DATA}/{d}/file").read() == "kept\n" for d in new_dirs) and
       all(os.readlink(f"{DATA}/{l}") == "device-ca" for l in new_links),
       f"exchange racer: the folders and links are back, the account's "
       f"{[(n, st.st_uid) for n, st in made]}")
expect(not [n for n in os.listdir(DATA) if n.startswith(".dodi-ve-update.")],
       "exchange racer: no work folder of root's is left in the account's folder")
changed, chowned = before.changes()
expect(not changed and not chowned,
       f"exchange racer: nothing else changed, no root file changed owner {changed[:5]} "
       f"{chowned[:5]}")
for n in new_dirs + [f"rootdir{i}" for i in range(EXCHANGED)]:
    shutil.rmtree(f"{DATA}/{n}", ignore_errors=True)
for n in new_links + [f"rootfile{i}" for i in range(EXCHANGED)]:
    if os.path.lexists(f"{DATA}/{n}"):
        os.unlink(f"{DATA}/{n}")
fx.configure(user="dodi-ve")
for ok, what in served_as_account("after the exchange racer"):
    expect(ok, f"exchange racer: {what}")
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

def traced_activation(trace, inject):
    """The activation unit as systemd runs it, with strace attached to it at once, following
    the children it starts from then on (the rollback's child among them) with `inject`;
    once the tool has ended, strace lets go of whatever it still traces (the service the
    rollback started runs on untraced; -I1: strace takes the signal, which it would block)."""
    tool = subprocess.Popen(
        hostns.unit_command(SRC, "dodi-ve-activate.service"), cwd="/",
        env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "LANG": "C.UTF-8", "DODIVE_TOOL_TEST": "1", "DODIVE_UPDATE_HEALTH_SECONDS": "30"},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    st = subprocess.Popen(["strace", "-I1", "-f", "-qq", "-o", "/dev/null", "-e", trace, "-e",
                           inject, "-p", str(tool.pid)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 60
        while time.monotonic() < end and tool.poll() is None and st.poll() is None:
            with open(f"/proc/{tool.pid}/status") as f:
                if next(l for l in f if l.startswith("TracerPid:")).split()[1] != "0":
                    break
            time.sleep(0.001)
        else:
            expect(False, "strace follows the activation")
        tool.wait(timeout=300)
    except subprocess.TimeoutExpired:
        expect(False, "the traced activation ends")
        tool.kill()
        tool.wait()
    finally:
        st.terminate()
        st.wait(timeout=60)


# ---- a work folder of a rollback renamed by the account ---------------------------------------
# The failed version removes a folder the restore point holds; the rollback (its child, as the
# account) makes it anew in a work folder beside it. The account waits for the folder to come
# back, renames the work folder away and puts an empty folder under its name. strace (following
# the tool's children) holds the return of the rollback's move (renameat2) for seconds, so the
# account acts between that move and the removal of the work folder, every time: the rollback
# removes only its own folder.
STEALER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
data = "/var/lib/dodi-ve"
place = data + "/stolenplace"
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, data.encode(), 0x80 | 0x200) < 0:  # moved in, deleted
    sys.exit("inotify")
print("watching", flush=True)
gone = False
while True:
    if not os.path.lexists(place):
        gone = True
    elif gone and os.path.isdir(place):
        break
    os.read(fd, 4096)
for n in os.listdir(data):
    if n.startswith(".dodi-ve-update."):
        os.rename(f"{data}/{n}", f"{data}/stolen-work")
        os.mkdir(f"{data}/{n}")
        print(n, flush=True)
"""
fx.configure(user="dodi-ve", places=[f"{DATA}/stolenplace"])
as_account("mkdir stolenplace; echo kept > stolenplace/file")
fx.publish("release-9020", fx.signed(
    b"#!/bin/sh\nrm -rf /var/lib/dodi-ve/stolenplace\nexit 3\n", "release-9020"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
start_step("activating")
before = host_state(binary_may_change=True)
with checks.guard("work folder renamed"):
    stealer = subprocess.Popen(
        ["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--",
         "/usr/bin/python3", "-c", STEALER], stdout=subprocess.PIPE, text=True, cwd="/")
    expect(stealer.stdout.readline() == "watching\n", "work folder renamed: the account watches")
    traced_activation("trace=renameat2", "inject=renameat2:delay_exit=3000000")
    try:
        stealer.wait(timeout=30)
    except subprocess.TimeoutExpired:  # the rollback never made the folder anew
        stealer.kill()
        stealer.wait()
    stolen = stealer.stdout.read().split()
    log = log_text()
    kept = [n for n in stolen if os.path.isdir(f"{DATA}/{n}") and
            os.lstat(f"{DATA}/{n}").st_uid == UID]
    expect(len(stolen) == 1 and kept == stolen,
           f"work folder renamed: the account's folder under its name is not removed "
           f"({stolen}, kept {kept})\n{log}")
    work = os.lstat(f"{DATA}/stolen-work") if os.path.lexists(f"{DATA}/stolen-work") else None
    expect(work is not None and work.st_uid == UID and not os.listdir(f"{DATA}/stolen-work")
           and "Arbeitsordner" in log and "Rollback abgeschlossen" in log,
           f"work folder renamed: the rollback's empty folder, the account's, is left and "
           f"reported, the rollback finished ({work})\n{log}")
    expect(os.lstat(f"{DATA}/stolenplace").st_uid == UID and
           open(f"{DATA}/stolenplace/file").read() == "kept\n",
           "work folder renamed: the folder is back, the account's")
    changed, chowned = before.changes()
    expect(not changed and not chowned,
           f"work folder renamed: nothing else changed {changed[:5]} {chowned[:5]}")
for n in ["stolen-work", "stolenplace"] + [n for n in os.listdir(DATA)
                                          if n.startswith(".dodi-ve-update.")]:
    shutil.rmtree(f"{DATA}/{n}", ignore_errors=True)
fx.configure(user="dodi-ve")
for ok, what in served_as_account("after the work folder was renamed"):
    expect(ok, f"work folder renamed: {what}")
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# ---- the rollback writes into the account's folders as the account ---------------------------
# A file of root's in a saved place in the account's folder, replaced by the failed version
# (which runs as the account and may remove it from its own folder): root writes nothing there,
# and the rollback's child, the account, cannot make a file of root's. The rollback says what it
# left and ends its record; nothing of root's, its content neither, comes into the folder.
ROOT_SECRET = "root's own, in the account's place\n"
fx.configure(user="dodi-ve", places=[f"{DATA}/rootplace"])
as_account("mkdir rootplace; echo kept > rootplace/mine.pem")
with open(os.open(f"{DATA}/rootplace/root.pem", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
          "w") as f:
    f.write(ROOT_SECRET)
fx.publish("release-9021", fx.signed(
    b"#!/bin/sh\ncd /var/lib/dodi-ve/rootplace && rm -f root.pem && echo mine > root.pem && "
    b"echo changed > mine.pem\nexit 3\n", "release-9021"))
start_step("building")


def root_file_then(r):
    log = log_text()
    left = json.load(open(UNFINISHED_RECORD)) if os.path.exists(UNFINISHED_RECORD) else {}
    holds = [os.path.join(d, n) for d, _, fs in os.walk(DATA) for n in fs
             if os.path.isfile(os.path.join(d, n)) and not os.path.islink(os.path.join(d, n))
             and ROOT_SECRET.encode() in open(os.path.join(d, n), "rb").read()]
    return [("FEHLER: Rollback unvollständig" in log and "anderen Benutzer" in log and
             "rootplace/root.pem" in json.dumps(left.get("left")),
             f"the rollback says what it left and ends its record ({left})\n{log}"),
            (open(f"{DATA}/rootplace/mine.pem").read() == "kept\n",
             "the account's own file in the place is back"),
            (os.lstat(f"{DATA}/rootplace/root.pem").st_uid == UID and not holds,
             f"root's file is not written back, its content is nowhere in the folder {holds}"),
            (not os.path.exists(PENDING_RECORD), "the pending activation is done with")] + \
        served_as_account("after a root file in a place")


row("a file of root's in a saved place, replaced by the failed version", "",
    ["dodi-ve-update.service", "dodi-ve-activate.service"], root_file_then,
    binary_may_change=True)
shutil.rmtree(f"{DATA}/rootplace")
if os.path.exists(UNFINISHED_RECORD):
    os.unlink(UNFINISHED_RECORD)
fx.configure(user="dodi-ve")
reset_account_folder()

# While the rollback puts a place's files back, the account watches the place and, for every
# entry that appears there, notes its owner, and puts a link to a root-only file under the name
# of each file the rollback is still writing (which the rollback then moves into place). strace
# holds each owner change (fchown) of the tool and its children for 0.2 s: a file root created
# there would be root's for that long. Every entry is the account's from its first moment, and
# the root-only file is neither written nor even opened.
LINKRACER = r"""
import ctypes, json, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
place, victim = sys.argv[1], sys.argv[2]
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, place.encode(), 0x100 | 0x80) < 0:  # created, moved in
    sys.exit("inotify")
print("watching", flush=True)
seen, planted = {}, 0
while not os.path.exists("/run/linkrace-stop"):
    if not select.select([fd], [], [], 0.1)[0]:
        continue
    os.read(fd, 65536)
    for n in os.listdir(place):
        if n in seen or n.endswith(".l"):
            continue
        try:
            seen[n] = os.lstat(f"{place}/{n}").st_uid
        except FileNotFoundError:
            continue
        if n.startswith("."):  # the rollback's file, before it takes its name
            try:
                os.symlink(victim, f"{place}/{n}.l")
                os.rename(f"{place}/{n}.l", f"{place}/{n}")
                planted += 1
            except OSError:
                pass
print(json.dumps({"seen": seen, "planted": planted}), flush=True)
"""
LINKRACE_FILES = 12
link_victim = "/etc/dodi-ve/linkrace-victim"
with open(os.open(link_victim, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
    f.write("root only\n")
fx.configure(user="dodi-ve", places=[f"{DATA}/linkrace"])
as_account("mkdir linkrace; for i in $(seq 1 %d); do echo kept > linkrace/f$i; done"
           % LINKRACE_FILES)
fx.publish("release-9022", fx.signed(
    b"#!/bin/sh\ncd /var/lib/dodi-ve/linkrace && for f in f*; do echo changed > $f; done\n"
    b"exit 3\n", "release-9022"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
start_step("activating")
before = host_state(binary_may_change=True)
with checks.guard("links planted during the rollback"):
    opened = hostns.Opened(link_victim)
    racer = subprocess.Popen(
        ["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--",
         "/usr/bin/python3", "-c", LINKRACER, f"{DATA}/linkrace", link_victim],
        stdout=subprocess.PIPE, text=True, cwd="/")
    expect(racer.stdout.readline() == "watching\n",
           "links planted during the rollback: the account watches")
    traced_activation("trace=fchown", "inject=fchown:delay_enter=200000")
    with open("/run/linkrace-stop", "w"):
        pass
    got = json.loads(racer.stdout.readline() or "{}")
    racer.wait(timeout=60)
    os.unlink("/run/linkrace-stop")
    made = {n: uid for n, uid in got.get("seen", {}).items() if n.startswith(".")}
    log = log_text()
    expect(len(made) >= LINKRACE_FILES and got.get("planted") and
           all(uid == UID for uid in made.values()),
           f"links planted during the rollback: every file the rollback made in the place was "
           f"the account's from its first moment {got}\n{log}")
    expect(not opened.seen() and open(link_victim).read() == "root only\n",
           "links planted during the rollback: the root-only file was neither opened nor written")
    opened.close()
    expect("Rollback auf" in log and not os.path.exists(PENDING_RECORD),
           f"links planted during the rollback: the rollback ran and ended\n{log}")
    expect(not foreign_in_data(), f"links planted during the rollback: nothing in the account's "
           f"folder belongs to another user {foreign_in_data()}")
    changed, chowned = before.changes()
    expect(not changed and not chowned,
           f"links planted during the rollback: nothing else changed {changed[:5]} {chowned[:5]}")
shutil.rmtree(f"{DATA}/linkrace", ignore_errors=True)
os.unlink(link_victim)
if os.path.exists(UNFINISHED_RECORD):
    os.unlink(UNFINISHED_RECORD)
fx.configure(user="dodi-ve")
for ok, what in served_as_account("after the links planted during the rollback"):
    expect(ok, f"links planted during the rollback: {what}")
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# One copy in root's restore point that root cannot open when the rollback asks for it (gone
# between the swap and the rollback): that one file is left and named; the copies after it are
# still handed to the rollback's child and put back.
fx.configure(user="dodi-ve", places=[f"{DATA}/copyplace"])
as_account("mkdir copyplace; for i in 1 2 3; do echo kept > copyplace/f$i; done")
fx.publish("release-9023", fx.signed(
    b"#!/bin/sh\ncd /var/lib/dodi-ve/copyplace && for f in f*; do echo changed > $f; done\n"
    b"while [ ! -e /run/copygate ]; do sleep 0.05; done\nexit 3\n", "release-9023"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
start_step("activating")
with checks.guard("a copy root cannot open"):
    unit = activation_started(health_seconds=600)
    end = time.monotonic() + 300
    while time.monotonic() < end and unit.poll() is None and "Binary getauscht" not in work_log():
        time.sleep(0.1)
    point = os.path.join(f"{ROOT_STATE}/restore-points",
                         sorted(os.listdir(f"{ROOT_STATE}/restore-points"))[-1])
    manifest = json.load(open(f"{point}/manifest.json"))
    saved = manifest["places"][f"{DATA}/copyplace"]
    lost = saved["entries"]["f2"]["copy"]
    os.unlink(f"{point}/files/{saved['copy']}/{lost}")
    with open("/run/copygate", "w"):
        pass
    unit.wait(timeout=900)
    os.unlink("/run/copygate")
    log = log_text()
    left = json.load(open(UNFINISHED_RECORD)) if os.path.exists(UNFINISHED_RECORD) else {}
    expect("FEHLER: Rollback unvollständig" in log and "copyplace/f2" in json.dumps(left) and
           "copyplace/f1" not in json.dumps(left) and "copyplace/f3" not in json.dumps(left),
           f"a copy root cannot open: that one file is named, no other ({left})\n{log}")
    expect("root antwortet nicht mehr" not in log,
           f"a copy root cannot open: root goes on answering the child\n{log}")
    expect([open(f"{DATA}/copyplace/f{i}").read() for i in (1, 3)] == ["kept\n"] * 2,
           "a copy root cannot open: the files before and after it are back")
    expect(not os.path.exists(PENDING_RECORD),
           "a copy root cannot open: the pending activation is done with")
for ok, what in served_as_account("after a copy root could not open"):
    expect(ok, f"a copy root cannot open: {what}")
shutil.rmtree(f"{DATA}/copyplace", ignore_errors=True)
if os.path.exists(UNFINISHED_RECORD):
    os.unlink(UNFINISHED_RECORD)
fx.configure(user="dodi-ve")
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# The tool dies between the swap and the health verdict: its next run rolls back.
fx.publish("release-9016", fx.signed(hang_binary, "release-9016"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
start_step("activating")


def running_hang():
    """The live processes of the release that never answers, in this namespace."""
    out = []
    mnt = os.readlink("/proc/self/ns/mnt")
    for n in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{n}/ns/mnt") == mnt and \
                    open(f"/proc/{n}/stat").read().rsplit(")", 1)[1].split()[0] != "Z" and \
                    sha(f"/proc/{n}/exe") == hashlib.sha256(hang_binary).hexdigest():
                out.append(int(n))
        except (OSError, IndexError):
            pass
    return out


unit = activation_started(health_seconds=600)
end = time.monotonic() + 300
while time.monotonic() < end and unit.poll() is None and "Binary getauscht" not in work_log():
    time.sleep(0.1)
os.killpg(unit.pid, 9)
unit.wait()
expect(sha("/usr/local/bin/dodi-ve") == hashlib.sha256(hang_binary).hexdigest(),
       "interrupted activation: the tool died after the swap")
# Wherever the kill hit, the new version runs: as systemd runs it once the run asked for it.
if not running_hang():
    sh("systemctl", "start", "dodive.service")
expect(running_hang(), "interrupted activation: the new version runs")
start_step("building")
row("an activation that died after the swap", "",
    ["dodi-ve-update.service"],
    lambda r: [("Unterbrochene Aktivierung" in log_text() and
                "Rollback abgeschlossen" in log_text(),
                f"the next run rolls it back\n{log_text()}"),
               (not running_hang(),
                f"the version the cut-off run started is stopped ({running_hang()})")] +
    served_as_account("after the interrupted activation"),
    binary_may_change=True)
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# The tool dies after it stopped the service and before the swap (while it makes the restore
# point): the record it wrote before the stop, as it stands then, lets the next run start the
# previous version again.
pid = fx.await_serving()[0]
cut_off = {"tag": "release-9016", "sha256": hashlib.sha256(hang_binary).hexdigest(),
           "serial": 9016, "old_sha256": first[1], "point": None,
           "argv": open(f"/proc/{pid}/cmdline", "rb").read().decode().split("\0")[:-1],
           "cwd": os.readlink(f"/proc/{pid}/cwd")}
fx.stop_service()
with open(os.open(f"{ROOT_STATE}/pending-activation.json",
                  os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
    json.dump(cut_off, f)
row("an activation cut off before the swap, the service stopped", "",
    ["dodi-ve-update.service"],
    lambda r: [("Sie endete vor dem Tausch" in log_text() and
                "dodive läuft wieder in der bisherigen Version" in log_text(),
                f"the next run starts the previous version\n{log_text()}"),
               (not os.path.exists(f"{ROOT_STATE}/pending-activation.json"),
                "the record is done with")] +
    served_as_account("after the activation cut off before the swap"))
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# A write the running service commits as it stops (here: the account holds the write lock until
# the service has ended) is in the restore point, so a rollback keeps it.
late = subprocess.Popen(
    ["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--", "/usr/bin/python3",
     "-c", "import os, select, sqlite3, sys\n"
     "pfd = os.pidfd_open(int(sys.argv[1]))\n"
     "con = sqlite3.connect('/var/lib/dodi-ve/zerv.db', timeout=30, isolation_level=None)\n"
     "con.execute('BEGIN IMMEDIATE')\n"
     "con.execute('CREATE TABLE IF NOT EXISTS late_write(v TEXT)')\n"
     "con.execute(\"INSERT INTO late_write VALUES ('after the copy')\")\n"
     "print('locked', flush=True)\n"
     "select.select([pfd], [], [], 900)\n"
     "con.execute('COMMIT')\n", str(fx.main_pid())],
    stdout=subprocess.PIPE, text=True, cwd="/")
expect(late.stdout.readline().strip() == "locked", "late write: the account holds the lock")
fx.publish("release-9017", fx.signed(b"#!/bin/sh\nexit 3\n", "release-9017"))
start_step("building")


def late_kept(r):
    rd = subprocess.run(["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--",
                         "sqlite3", "-cmd", ".timeout 10000", f"{DATA}/zerv.db",
                         "SELECT v FROM late_write;"], capture_output=True, text=True)
    return [("Rollback abgeschlossen" in log_text(), f"rolled back\n{log_text()}"),
            (rd.stdout.strip() == "after the copy",
             f"the last write before the stop survives the rollback ({rd.stdout}{rd.stderr})")]


row("a write committed while the service stops, then a failed version", "",
    ["dodi-ve-update.service", "dodi-ve-activate.service"], late_kept, binary_may_change=True)
late.kill()
late.wait()
fx.await_serving()
reset_account_folder()

# An earlier version's root-owned folders in the account's folder: removed on installation;
# a root-owned folder swapped into a restored place is neither given away nor emptied.
# What that version left there: its staging (a download folder too) and a restore point.
for d in ("update/download.x1y2z3", "restore-points/20250101-120000-42/device-ca"):
    os.makedirs(f"{DATA}/{d}", mode=0o700)
for n in ("update/staged.json", "update/dodi-ve.new", "update/failed-tag",
          f"update/download.x1y2z3/{ASSET}", "restore-points/20250101-120000-42/dodi-ve",
          "restore-points/20250101-120000-42/manifest.json",
          "restore-points/20250101-120000-42/device-ca/ca.pem"):
    open(f"{DATA}/{n}", "w").write("x")
sh("/usr/local/sbin/dodi-ve-update", "install", env={"PATH": "/usr/bin:/bin"})
expect(not os.path.lexists(f"{DATA}/update") and not os.path.lexists(f"{DATA}/restore-points"),
       "leftover root-owned folders: removed on installation")
os.makedirs(f"{DATA}/rootdir", mode=0o700)
with open(f"{DATA}/rootdir/precious", "w") as f:
    f.write("root only\n")
os.chmod(f"{DATA}/rootdir/precious", 0o600)
as_account("mkdir -p device-ca")
swap = ("#!/bin/sh\nd=/var/lib/dodi-ve\nmv $d/device-ca $d/ca-away; mv $d/rootdir $d/device-ca\n"
        "exit 3\n").encode()
fx.publish("release-9018", fx.signed(swap, "release-9018"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
start_step("activating")
fx.run_unit("dodi-ve-activate.service")
ca = os.lstat(f"{DATA}/device-ca")
expect(ca.st_uid == 0 and stat.S_IMODE(ca.st_mode) == 0o700 and
       os.path.exists(f"{DATA}/device-ca/precious") and
       os.stat(f"{DATA}/device-ca/precious").st_uid == 0,
       f"root-owned folder swapped into the device CA: kept root's, not emptied\n{log_text()}")
shutil.rmtree(f"{DATA}/device-ca")
os.rename(f"{DATA}/ca-away", f"{DATA}/device-ca")
if not fx.serving():  # the old version may not start beside a folder it cannot read
    fx.stop_service()
    fx.start_service()
fx.await_serving()
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()
os.unlink(f"{DATA}/x.so")
for n in ("y.so",):
    if os.path.lexists(f"{DATA}/{n}"):
        os.unlink(f"{DATA}/{n}")

# ---- a rollback goes on past any error and never loops; every bound counts entries and time --
PENDING = f"{ROOT_STATE}/pending-activation.json"
UNFINISHED = f"{ROOT_STATE}/rollback-unfinished.json"
SECRET = f"{DATA}/secret.key"


def serve_again():
    """The previous version as the account, whatever a row left running."""
    if not fx.serving():
        fx.stop_service()
        fx.start_service()
    fx.await_serving()


def deep_version(levels):
    """A failed version that changes the key and nests `levels` folders in the device CA."""
    return ("#!/bin/sh\nd=/var/lib/dodi-ve\necho changed > $d/secret.key\n"
            "mkdir -p $d/device-ca; cd $d/device-ca\n"
            f"python3 -c \"import os\nfor _ in range({levels}): os.mkdir('d'); os.chdir('d')\"\n"
            "exit 3\n").encode()


# A rollback that meets a tree it did not expect goes on with the other places; one it cannot
# finish ends its record with what is left; a later run finds nothing to resume.
key_text = open(SECRET, "rb").read()
for name, tag, levels, finished in [
    ("a 1,100-deep folder in the device CA from a failed version", "release-9031", 1100, True),
    ("a 5,000-deep folder in the device CA from a failed version (deeper than a rollback "
     "follows)", "release-9032", 5000, False),
]:
    if os.path.exists(UNFINISHED):
        os.unlink(UNFINISHED)
    fx.publish(tag, fx.signed(deep_version(levels), tag))
    start_step("building")

    def deep_then(r, finished=finished):
        """r: the activation, then the next run of the download step."""
        log = log_text()
        left = json.load(open(UNFINISHED)) if os.path.exists(UNFINISHED) else {}
        out = [(open(SECRET, "rb").read() == key_text, "secret.key is back"),
               (not os.path.exists(PENDING), "the pending activation is done with"),
               (r[0].returncode != 0 and state()["phase"] == "built" and
                "Unterbrochene Aktivierung" not in log,
                f"the next run finds nothing to resume\n{log}")]
        if finished:
            out += [("Rollback abgeschlossen" in log and not left and
                     not os.path.lexists(f"{DATA}/device-ca/d"),
                     f"the folder is removed, the rollback finished\n{log}")]
        else:
            out += [("FEHLER: Rollback unvollständig" in log and
                     "device-ca" in json.dumps(left.get("left")),
                     f"the rollback ends its record with what is left ({left})\n{log}"),
                    ("FEHLER: Aktivierung abgebrochen" in log,
                     "the activation ends with a FEHLER line")]
        # The test's own tree walks (os.walk) recurse: a deep tree goes before they run.
        sh("rm", "-rf", f"{DATA}/device-ca/d")
        return out + served_as_account(name)

    fx.run_unit("dodi-ve-update.service")
    start_step("activating")
    row(name, "", ["dodi-ve-activate.service", "dodi-ve-update.service"], deep_then,
        binary_may_change=True)
    serve_again()
    shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
    reset_account_folder()

# Root's check of its copy of the database: bounded in memory, value size and time (the service
# is stopped meanwhile), refused with the reason, the previous version started again. That
# version checks the planted database at its own start, which takes a minute and more here
# (it takes SIGTERM only once it serves): the refusal's health window is a short one (the row
# reads nothing of that check), and a start still checking is ended at once before the table
# goes and the previous version starts on the database without it.
for name, tag, rows, size, env in [
    ("20 rows whose CHECK costs 50 MB each", "release-9034", 20, 50000000, None),
    # Several times the deadline on any machine (about 65 ms a row here); the service's own
    # check at its start does the same work, so not more than that.
    ("100 rows whose CHECKs together outlast the check's deadline", "release-9035", 100,
     10000000, {"DODIVE_UPDATE_DB_CHECK_SECONDS": "1"}),
]:
    fx.publish(tag, fx.signed(old_binary + f"\n#{tag}\n".encode(), tag))
    start_step("building")
    row(name, "sqlite3 -cmd '.timeout 10000' zerv.db \"PRAGMA ignore_check_constraints=ON; "
        f"CREATE TABLE zz(a CHECK(length(hex(randomblob({size})))>0)); "
        f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<{rows}) "
        "INSERT INTO zz SELECT 1 FROM c;\"",
        ["dodi-ve-update.service", "dodi-ve-activate.service"],
        lambda r: [(state()["phase"] == "activate_failed" and
                    "Backup nicht verifizierbar" in log_text() and "Grenzen" in log_text(),
                    f"the restore point is refused with the check's bounds\n{log_text()}"),
                   (sha("/usr/local/bin/dodi-ve") == first[1], "nothing swapped"),
                   (r[1][1] < 128 << 10, f"the check stays small (peak {r[1][1]} KiB)")],
        binary_may_change=True, env={"DODIVE_UPDATE_HEALTH_SECONDS": "5", **(env or {})},
        peak=True)
    if not fx.serving():
        busy = fx.main_pid()
        if busy:
            os.kill(busy, 9)
        fx.stop_service()
    as_account("sqlite3 -cmd '.timeout 10000' zerv.db 'DROP TABLE zz;'")
    serve_again()
    served = served_as_account(name)
    expect(all(ok for ok, _ in served), f"{name}: the previous version serves again")
    reset_account_folder()


def root_files():
    return sum(len(d) + len(f) for _, d, f in os.walk(ROOT_STATE))


# A restore point counts entries too, and a sparse database is refused like a sparse file.
fx.publish("release-9036", fx.signed(old_binary + b"\n#9036\n", "release-9036"))
start_step("building")
files_before = root_files()
row("30,000 empty files in the device CA",
    "mkdir -p device-ca; cd device-ca\n"
    "python3 -c 'for i in range(30000): open(\"e%d\" % i, \"w\").close()'",
    ["dodi-ve-update.service", "dodi-ve-activate.service"],
    lambda r: [(state()["phase"] == "activate_failed" and "Einträge" in log_text() and
                "Backup fehlgeschlagen" in log_text(),
                f"the restore point is refused with the reason\n{log_text()}"),
               (root_files() < files_before + 100,
                f"root's folder holds no copy of them ({root_files()} entries)")] +
    served_as_account("30,000 empty files"),
    binary_may_change=True)
sh("find", f"{DATA}/device-ca", "-maxdepth", "1", "-name", "e*", "-delete")
reset_account_folder()

# The account's database rebuilt with 64 KiB pages, then its zeros dug out: 256 MiB long,
# a sixteenth of it on disk. Made while the service is stopped (the last connection to close
# leaves no log of the old file for the new one); the database the service had is put back
# afterwards.
SPARSE_DB = """
import os, sqlite3, subprocess
src = sqlite3.connect("zerv.db", timeout=30)
dst = sqlite3.connect("sparse.db", isolation_level=None)
src.backup(dst)
src.close()
dst.execute("PRAGMA journal_mode=DELETE")
dst.execute("PRAGMA page_size=65536")
dst.execute("VACUUM")
dst.execute("CREATE TABLE pad(b BLOB)")
for _ in range(4):
    dst.execute("INSERT INTO pad VALUES (zeroblob(64 << 20))")
    subprocess.run(["fallocate", "--dig-holes", "sparse.db"], check=True)
dst.close()
os.rename("zerv.db", "zerv.keep")
os.rename("sparse.db", "zerv.db")
"""
fx.publish("release-9037", fx.signed(old_binary + b"\n#9037\n", "release-9037"))
start_step("building")
root_bytes = int(sh("du", "-sb", ROOT_STATE).stdout.split()[0])
fx.stop_service()
as_account(f"python3 - <<'EOF'\n{SPARSE_DB}\nEOF")
fx.start_service()
fx.await_serving()
row("a sparse database", "",
    ["dodi-ve-update.service", "dodi-ve-activate.service"],
    lambda r: [(state()["phase"] == "activate_failed" and "Lücken" in log_text(),
                f"the restore point is refused as a file with holes\n{log_text()}"),
               (sha("/usr/local/bin/dodi-ve") == first[1], "nothing swapped"),
               (int(sh("du", "-sb", ROOT_STATE).stdout.split()[0]) < root_bytes + (64 << 20),
                "root's folder holds no copy of it")] + served_as_account("a sparse database"),
    binary_may_change=True)
fx.stop_service()
as_account("rm -f zerv.db-wal zerv.db-shm zerv.db-journal; mv zerv.keep zerv.db")
fx.start_service()
fx.await_serving()
reset_account_folder()

# ---- what a rollback restores, what the tool records and removes ------------------------------
# A configuration written by an earlier installation lists the standard places of its day; the
# certificate export's SSH grants and authorized_keys are among them now.
cfg = json.load(open(SERVICE_CONFIG))
cfg["places"] = [f"{DATA}/{n}" for n in ("secret.key", "csrf.key", ".schema-version",
                                         "device-ca", "tls")] + ["/etc/haproxy"]
with open(SERVICE_CONFIG, "w") as f:
    json.dump(cfg, f)
as_account("mkdir -p certexport; echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGrantedKeyOfTheExport "
           "export@grant' > certexport/authorized_keys")
keys = open(f"{DATA}/certexport/authorized_keys").read()
fx.publish("release-9038", fx.signed(
    b"#!/bin/sh\necho 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAddedByTheFailedVersion x@y' "
    b">> /var/lib/dodi-ve/certexport/authorized_keys\nexit 3\n", "release-9038"))
start_step("building")
row("a key a failed version adds to certexport (service.json lists the earlier standard places)",
    "", ["dodi-ve-update.service", "dodi-ve-activate.service"],
    lambda r: [("Rollback abgeschlossen" in log_text(), f"rolled back\n{log_text()}"),
               (open(f"{DATA}/certexport/authorized_keys").read() == keys,
                "authorized_keys holds only the granted key again")] +
    served_as_account("after the rollback"),
    binary_may_change=True)
fx.configure(user="dodi-ve")
shutil.rmtree(f"{DATA}/certexport")
reset_account_folder()

# A folder of root's that the account renames to the name of an earlier version's folder.
os.makedirs(f"{DATA}/rootdir", mode=0o700)
with open(f"{DATA}/rootdir/precious", "w") as f:
    f.write("root only\n")
os.chmod(f"{DATA}/rootdir/precious", 0o600)


def rootdir_kept(r):
    ok = os.path.exists(f"{DATA}/update/precious") and \
        open(f"{DATA}/update/precious").read() == "root only\n"
    shutil.rmtree(f"{DATA}/update", ignore_errors=True)  # root's, where the account may not keep it
    return [(ok, "root's folder and its file are kept")]


start_step("building")
row("a folder of root's renamed to update/ (not an earlier version's, never emptied)",
    "mv rootdir update", ["dodi-ve-update.service"], rootdir_kept)
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# An earlier version of this tool recorded the installed release and its number in two files,
# the number second: a run cut off between them had confirmed the release all the same.
serial_before = open(f"{ROOT_STATE}/release-serial.json").read()
live = fx.await_serving()
with open(f"{ROOT_STATE}/installed.json", "w") as f:
    json.dump({"tag": "release-9039", "sha256": first[1]}, f)
with open(PENDING, "w") as f:
    json.dump({"tag": "release-9039", "sha256": first[1], "serial": 9039,
               "old_sha256": first[1], "point": None,
               "argv": open(f"/proc/{live[0]}/cmdline", "rb").read().decode().split("\0")[:-1],
               "cwd": os.readlink(f"/proc/{live[0]}/cwd")}, f)
start_step("building")
row("a run of the earlier tool cut off between installed.json and release-serial.json", "",
    ["dodi-ve-update.service"],
    lambda r: [("Die Aktivierung war bestätigt" in log_text() and
                "Rollback" not in log_text() and "Sie endete vor dem Tausch" not in log_text(),
                f"the confirmed release stays\n{log_text()}"),
               (json.load(open(f"{ROOT_STATE}/release-serial.json")).get("serial") == 9039,
                "its release number is recorded"),
               (not os.path.exists(PENDING), "the record is done with"),
               (fx.serving() == live, "the service ran on")])
with open(f"{ROOT_STATE}/release-serial.json", "w") as f:
    f.write(serial_before)
if os.path.exists(f"{ROOT_STATE}/installed.json"):
    os.unlink(f"{ROOT_STATE}/installed.json")
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# ---- a failed version is rolled back whole, the service runs as the account -----------------
db = f"{DATA}/zerv.db"
as_account("sqlite3 zerv.db 'CREATE TABLE update_test_marker(v TEXT); "
           "INSERT INTO update_test_marker VALUES (\"before\");'")
db_before = (os.stat(db).st_uid, os.stat(db).st_gid, stat.S_IMODE(os.stat(db).st_mode))
bin_before = os.stat("/usr/local/bin/dodi-ve")
key_before = os.stat(f"{DATA}/secret.key")
key_text = open(f"{DATA}/secret.key", "rb").read()
had_ca = os.path.exists(f"{DATA}/device-ca")
broken = ("#!/bin/sh\nid -u > /var/lib/dodi-ve/ran-as\n"
          "mkdir -p /var/lib/dodi-ve/device-ca /var/lib/dodi-ve/certs\n"
          "echo added > /var/lib/dodi-ve/device-ca/added.pem\n"
          "echo junk >> /var/lib/dodi-ve/zerv.db\n"
          # The key file replaced by a link to a root-only file: the rollback must bring back
          # the file itself (content, owner and mode), never write through the link.
          "rm -f /var/lib/dodi-ve/secret.key\n"
          "ln -s /etc/dodi-ve/victim /var/lib/dodi-ve/secret.key\n"
          "exit 3\n").encode()
fx.publish("release-9002", fx.signed(broken, "release-9002"))
start_step("building")
r = fx.run_unit("dodi-ve-update.service")
expect(state()["phase"] == "built", f"rollback: the broken release is downloaded ({state()})")
start_step("activating")
before = host_state(binary_may_change=True)
r = fx.run_unit("dodi-ve-activate.service")
changed = before.changes()[0]
back = fx.await_serving()
st = os.stat(db)
expect(r.returncode != 0 and state()["phase"] == "activate_failed" and
       "Rollback abgeschlossen" in log_text(), f"rollback: activate_failed, rolled back\n{log_text()}")
expect(open(f"{DATA}/ran-as").read().strip() == str(UID),
       "rollback: the new binary was started as the account, not as root")
# As the account, waiting for the restarted service's own writes (sqlite3 waits on no lock by itself).
rd = subprocess.run(["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--",
                     "sqlite3", "-cmd", ".timeout 10000", db,
                     "PRAGMA integrity_check; SELECT v FROM update_test_marker;"],
                    capture_output=True, text=True)
marker = rd.stdout.split() + ([rd.stderr.strip()] if rd.stderr.strip() else [])
expect((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == db_before and marker == ["ok", "before"],
       f"rollback: the database is back, owned by the account with its mode ({st} {marker})")
bs = os.stat("/usr/local/bin/dodi-ve")
expect(sha("/usr/local/bin/dodi-ve") == first[1] and
       (bs.st_uid, bs.st_gid, bs.st_mode) == (bin_before.st_uid, bin_before.st_gid,
                                              bin_before.st_mode),
       "rollback: the previous binary is back with its owner and mode")
expect(not os.path.exists(f"{DATA}/device-ca/added.pem") and
       os.path.exists(f"{DATA}/device-ca") == had_ca,
       "rollback: the file the failed version added to the device CA is gone")
ks = os.lstat(f"{DATA}/secret.key")
expect((ks.st_uid, ks.st_gid, ks.st_mode) == (key_before.st_uid, key_before.st_gid,
                                               key_before.st_mode) and
       open(f"{DATA}/secret.key", "rb").read() == key_text and
       open(victim).read() == "root only\n",
       f"rollback: secret.key keeps its content, owner and mode ({ks})")
expect(back[1] == first[1] and os.stat(f"/proc/{back[0]}").st_uid == UID,
       "rollback: the previous binary serves again, as the account")
expect(not changed and not os.path.exists(PWNED),
       f"rollback: nothing outside the tools' files changed {changed[:5]}")
wr = subprocess.run(["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--",
                     "sqlite3", "-cmd", ".timeout 10000", db,
                     "PRAGMA user_version=PRAGMA_user_version; BEGIN IMMEDIATE; "
                     "ROLLBACK;"], capture_output=True, text=True)
expect(wr.returncode == 0, f"rollback: the account can write its database ({wr.stderr})")

# ---- a good release, then downgrades -----------------------------------------------------------
good = old_binary + b"\n#dodive release 9100\n"
fx.publish("release-9100", fx.signed(good, "release-9100"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
start_step("activating")
before = host_state(binary_may_change=True)
r = fx.run_unit("dodi-ve-activate.service")
now = fx.await_serving()
expect(r.returncode == 0 and state()["phase"] == "done" and
       now[1] == hashlib.sha256(good).hexdigest(), f"good release: active\n{log_text()}")
expect(os.stat(f"/proc/{now[0]}").st_uid == UID, "good release: the service runs as the account")
changed = before.changes()[0]
expect(not changed, f"good release: nothing else changed {changed[:5]}")

old_assets = fx.signed(old_binary + b"\n#9050\n", "release-9050")
for name, tag, assets, words in [
    ("an older signed release under a newer tag", "release-9200", old_assets,
     ["passt nicht zum Release"]),
    ("an older signed release under its own tag", "release-9050", old_assets, ["nicht neuer"]),
    ("a checksum file without a version", "release-9300",
     fx.signed(old_binary + b"\n#9300\n", "release-9300", version=""), ["Versionsangabe fehlt"]),
]:
    fx.publish(tag, assets)
    start_step("building")
    r = fx.run_unit("dodi-ve-update.service")
    log = log_text()
    expect(r.returncode != 0 and state()["phase"] == "build_failed" and
           all(w in log for w in words) and not os.path.exists(f"{ROOT_STATE}/staged/{ASSET}"),
           f"downgrade, {name}: refused, nothing staged\n{log}")
# Release numbers, not tags, give the order; the source is the configured one.
for name, tag, assets, words in [
    ("a signed release without a release number", "release-9301",
     fx.signed(old_binary + b"\n#9301\n", "release-9301", serial=""),
     ["Release-Nummer (serial) fehlt"]),
    ("a release candidate numbered below the installed release", "v1.2.3-rc1",
     fx.signed(old_binary + b"\n#rc1\n", "v1.2.3-rc1", serial="9099"), ["nicht neuer"]),
    ("a build tag with the installed release number", "build-a000000",
     fx.signed(old_binary + b"\n#a000000\n", "build-a000000", serial="9100"), ["nicht neuer"]),
]:
    fx.publish(tag, assets)
    start_step("building")
    row(f"release order: {name}", "", ["dodi-ve-update.service"],
        lambda r: [(r[0].returncode != 0 and state()["phase"] == "build_failed" and
                    all(w in log_text() for w in words) and
                    not os.path.exists(f"{ROOT_STATE}/staged/{ASSET}"),
                    f"refused, nothing staged\n{log_text()}")])
os.rename(f"{ROOT_STATE}/release-serial.json", f"{ROOT_STATE}/release-serial.away")
fx.publish("release-9302", fx.signed(old_binary + b"\n#9302\n", "release-9302"))
start_step("building")
row("release order: no installed release number recorded", "", ["dodi-ve-update.service"],
    lambda r: [(state()["phase"] == "build_failed" and "Release-Nummer der installierten Version "
                "unbekannt" in log_text(), f"refused\n{log_text()}")])
os.rename(f"{ROOT_STATE}/release-serial.away", f"{ROOT_STATE}/release-serial.json")
elsewhere = fx.serve("127.0.0.1", tls=True)
fx.requests.clear()
start_step("building")
row("update-server in the account's folder names another release server",
    f"echo https://127.0.0.1:{elsewhere.server_address[1]}/evil/dodi-ve > update-server",
    ["dodi-ve-update.service"],
    lambda r: [(fx.requests and not any(str(elsewhere.server_address[1]) in h
                                        for h, _, _ in fx.requests),
                f"only the configured source is asked ({fx.requests[:3]})"),
               (open(f"{DATA}/update-server").read() == fx.url,
                "update-server shows the configured source again")])
elsewhere.shutdown()
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

fx.publish("release-9050", old_assets)
with open(f"{DATA}/autoupdate.json", "w") as f:
    f.write('{"enabled":true}\n')
os.chown(f"{DATA}/autoupdate.json", UID, GID)
fx.run_unit("dodi-ve-autoupdate.service")
st = json.load(open(f"{DATA}/autoupdate-status.json"))
expect(st["result"] == "current" and fx.serving()[1] == hashlib.sha256(good).hexdigest(),
       f"downgrade: the unattended run keeps the installed version ({st})")

# ---- redirects ----------------------------------------------------------------------------------
write_as_account("update-token", "TOKEN-123")
plain = fx.serve("127.0.0.2", tls=False)
other = fx.serve("127.0.0.1", tls=True)
newer = old_binary + b"\n#9400\n"
fx.publish("release-9400", fx.signed(newer, "release-9400"))
fx.redirect = {ASSET: f"http://127.0.0.2:{plain.server_address[1]}"}
fx.requests.clear()
start_step("building")
r = fx.run_unit("dodi-ve-update.service")
expect(r.returncode != 0 and state()["phase"] == "build_failed" and "Umleitung" in log_text() and
       not any(h.startswith("127.0.0.2") for h, _, _ in fx.requests),
       f"redirect from HTTPS to HTTP: refused, the plain host never asked\n{log_text()}")
fx.redirect = {ASSET: f"https://localhost:{other.server_address[1]}"}
fx.requests.clear()
start_step("building")
r = fx.run_unit("dodi-ve-update.service")
cross = [a for h, p, a in fx.requests if h.startswith("localhost")]
api = [a for h, p, a in fx.requests if p.startswith("/api/")]
expect(r.returncode == 0 and state()["phase"] == "built" and cross == [None] and
       api == ["token TOKEN-123"],
       f"redirect to another host: followed without the token ({fx.requests})")
fx.redirect = {}
plain.shutdown()
other.shutdown()
os.unlink(f"{DATA}/update-token")

# ---- an oversized asset is streamed to disk and cut off at the cap ----------------------------
big = fx.signed(old_binary + b"\n#9500\n", "release-9500")
big[ASSET] = (512 << 20) + (64 << 20)
fx.publish("release-9500", big)
start_step("building")
r, peak_kib = fx.run_unit("dodi-ve-update.service", peak=True)
expect(r.returncode != 0 and state()["phase"] == "build_failed" and "größer als" in log_text() and
       not os.path.exists(f"{ROOT_STATE}/staged/{ASSET}") and
       not [d for d in os.listdir(ROOT_STATE) if d.startswith("download.")],
       f"oversized asset: refused at the cap, nothing left behind\n{log_text()}")
expect(peak_kib < 128 << 10, f"oversized asset: the tool never held it in memory (peak {peak_kib} KiB)")

# ---- no release key -----------------------------------------------------------------------------
os.rename(KEY, KEY + ".away")
fx.requests.clear()
start_step("building")
r = fx.run_unit("dodi-ve-update.service")
log = log_text()
expect(r.returncode != 0 and state()["phase"] == "build_failed" and
       "Kein Release-Schlüssel installiert" in log and KEY in log and
       "prüfe Signatur" not in log and not fx.requests,
       f"no release key: says so, names its place, downloads nothing\n{log}")
fx.run_unit("dodi-ve-autoupdate.service")
st = json.load(open(f"{DATA}/autoupdate-status.json"))
expect(st["result"] == "skipped" and KEY in st["detail"] and not fx.requests,
       f"no release key: the unattended run skips without a download ({st})")
os.rename(KEY + ".away", KEY)

# ---- the service runs as another user than service.json names ---------------------------------
# As after scripts/run.sh's installation (service.json naming root) with the service started as
# the account: no run acts on the file's word.
fx.publish("release-9600", fx.signed(old_binary + b"\n#9600\n", "release-9600"))
start_step("building")
fx.run_unit("dodi-ve-update.service")
expect(state()["phase"] == "built", f"release-9600 staged ({state()})")
fx.configure(user="root")
write_as_account("autoupdate.json", '{"enabled":true}')
serving_before = fx.serving()
start_step("activating")
MISMATCH = "dodive läuft als dodi-ve, /etc/dodi-ve/service.json nennt root — nichts geändert"
row("service.json names root while the service runs as the account", "", REFUSING,
    lambda r: refused_saying(r, MISMATCH) + [
        (fx.serving() == serving_before and
         sha("/usr/local/bin/dodi-ve") == hashlib.sha256(good).hexdigest(),
         "the service and its binary are as they were")],
    binary_may_change=True)
fx.configure(user="dodi-ve")
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)
reset_account_folder()

# ---- HAProxy's configuration is the account's: its Lua never runs as root ----------------------
# The README's command again (HAProxy's configuration the account's, in the group haproxy;
# HAProxy's drop-in). A Debian-like configuration of the test's own, with the account's
# lua-load; the Lua leaves a file owned by whoever ran it.
sh("env", "DODIVE_SERVICE_USER=dodi-ve", f"{SRC}/scripts/install-tools.sh",
   env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
HAPROXY_UID = pwd.getpwnam("haproxy").pw_uid
PROBES = "/run/luaprobe"
os.makedirs(PROBES, mode=0o1777)
os.chmod(PROBES, 0o1777)
os.makedirs("/run/haproxy", exist_ok=True)  # Debian's tmpfiles.d: d /run/haproxy 2775 haproxy
os.chown("/run/haproxy", HAPROXY_UID, pwd.getpwnam("haproxy").pw_gid)
os.chmod("/run/haproxy", 0o2775)
with open("/etc/haproxy/haproxy.cfg", "w") as f:
    f.write("global\n\tlog /dev/log local0\n\tchroot /var/lib/haproxy\n"
            "\tstats socket /run/haproxy/admin.sock mode 660 level admin\n"
            "\tuser haproxy\n\tgroup haproxy\n\tdaemon\n"
            "defaults\n\tmode http\n\ttimeout connect 5s\n\ttimeout client 5s\n"
            "\ttimeout server 5s\n"
            "frontend web\n\tbind :80\n"
            "\thttp-request return status 200 content-type text/plain string served\n")
OWN.append("/etc/haproxy")  # from here on the account's folder, where the service writes
sh("setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--", "sh", "-ec",
   f"cat > /etc/haproxy/probe.lua <<'EOF'\n"
   "local i = 0\n"
   f"while true do local f = io.open('{PROBES}/' .. i, 'r') if not f then break end "
   "f:close() i = i + 1 end\n"
   # what it ran with: the kernel's NoNewPrivs line of the parsing process
   "local nnp = 'NoNewPrivs: ?'\n"
   "local st = io.open('/proc/self/status', 'r')\n"
   "if st then for l in st:lines() do if l:find('^NoNewPrivs:') then nnp = l end end "
   "st:close() end\n"
   f"local f = io.open('{PROBES}/' .. i, 'w') if f then f:write(nnp) f:close() end\nEOF\n"
   "chmod 644 /etc/haproxy/probe.lua\n"
   "sed -i 's|^global$|global\\n\\tlua-load /etc/haproxy/probe.lua|' /etc/haproxy/haproxy.cfg\n"
   # sed's new file is the account's and keeps the old mode (0640 once dodive wrote it): the
   # account makes it readable to HAProxy, as it would.
   "chmod 644 /etc/haproxy/haproxy.cfg",
   cwd="/", env={"PATH": "/usr/bin:/bin"})


def probes():
    """{file: owner} of what the Lua left."""
    return {n: os.lstat(f"{PROBES}/{n}").st_uid for n in os.listdir(PROBES)}


def ran_as_haproxy(what, before=(), parses=1):
    """Each parse leaves a file of its own: at least `parses` new ones, none of them root's, each
    run with no_new_privs (a set-ID program it starts gains nothing)."""
    new = {n: u for n, u in probes().items() if n not in before}
    nnp = {}
    for n in new:
        with open(f"{PROBES}/{n}") as f:
            nnp[n] = " ".join(f.read().split())
    return [(len(new) >= parses and 0 not in new.values(),
             f"{what}: the Lua ran, never as uid 0 {new}"),
            (set(new.values()) == {HAPROXY_UID}, f"{what}: the Lua ran as haproxy {new}"),
            (bool(nnp) and set(nnp.values()) == {"NoNewPrivs: 1"},
             f"{what}: the Lua ran with no_new_privs {nnp}")]


fx.publish("release-9601", fx.signed(old_binary + b"\n#9601\n", "release-9601"))
start_step("building")
row("the Lua never runs as uid 0: through the update run", "",
    ["dodi-ve-update.service", "dodi-ve-activate.service"],
    lambda r: [(r[1].returncode == 0 and state()["phase"] == "done",
                f"the activation ends done\n{log_text()}")] +
    ran_as_haproxy("HAProxy's check of the activation"),
    binary_may_change=True)
reset_account_folder()


MASTER_SOCKET = {}


def master_cli(command):
    import socket
    with socket.socket(socket.AF_UNIX) as c:
        c.settimeout(5)
        c.connect(MASTER_SOCKET["path"])
        c.sendall(command.encode() + b"\n")
        out = b""
        # The master keeps the connection open: its answer ends with the programs section.
        while not (b"\n# programs\n" in out and out.endswith(b"\n\n")):
            chunk = c.recv(65536)
            if not chunk:
                break
            out += chunk
    return out.decode()


def master_state():
    """(reloads, pids of the workers, ...) from the master's "show proc", or None."""
    try:
        lines = [l.split() for l in master_cli("show proc").splitlines() if l[:1].isdigit()]
    except OSError:
        return None
    master = [l for l in lines if l[1] == "master"]
    workers = [(int(l[0]), l[2]) for l in lines if l[1] == "worker"]
    return (int(master[0][2]), workers) if master and workers else None


def await_master(cond, what):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        m = master_state()
        if m and cond(m):
            return m
        time.sleep(0.1)
    raise AssertionError(f"HAProxy's master: {what} within 60 s ({master_state()})")


def through_reload(_):
    """HAProxy started and reloaded as Debian's unit with the installed drop-in runs it
    (`sudo -n systemctl reload haproxy` runs the unit's ExecReload lines)."""
    unit = hostns.unit_settings("haproxy.service")
    start = hostns.unit_exec(unit, "ExecStart")[0]
    MASTER_SOCKET["path"] = start[start.index("-S") + 1].split(",")[0]
    out_path = f"{fx.work}/haproxy-master.out"
    with open(out_path, "w") as out:
        master = subprocess.Popen(start, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                  cwd="/", start_new_session=True,
                                  env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    try:
        try:
            reloads, workers = await_master(lambda m: True, "answers with a worker")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{start}\n{open(out_path).read()[-2000:]}")
        out = []
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open("http://127.0.0.1:80/", timeout=10) as resp:
            out.append((resp.read() == b"served", "HAProxy serves on port 80"))
        out.append((all(os.readlink(f"/proc/{w}/root") == "/var/lib/haproxy" for w, _ in workers),
                    "its worker runs chrooted in /var/lib/haproxy"))
        before = probes()
        for argv in hostns.unit_exec(unit, "ExecReload", {"MAINPID": str(master.pid)}):
            sh(*argv, cwd="/", env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        await_master(lambda m: m[0] > reloads and any(r == "0" for _, r in m[1]),
                     "reloads into a new worker")
        uids = {p: os.stat(f"/proc/{p}").st_uid for p in [master.pid] +
                [w for w, r in master_state()[1] if r == "0"]}
        return out + ran_as_haproxy("the reload's check and the master's parse", before, 2) + \
            [(set(uids.values()) == {HAPROXY_UID}, f"master and workers run as haproxy {uids}")]
    finally:
        os.killpg(master.pid, 15)
        master.wait(timeout=60)


row("the Lua never runs as uid 0: through systemctl reload haproxy", "", [], through_reload)

# ---- the check's child: nothing it starts outlives it, and its memory is bounded ---------------
# As scripts/install-tools.sh runs the check before it hands the folders over.
DAEMONS = "/run/daemonprobe"
os.makedirs(DAEMONS, mode=0o1777)
os.chmod(DAEMONS, 0o1777)


def install_check():
    return sh("/usr/local/sbin/dodi-ve-switch", "install-check", check=False, cwd="/",
              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DODIVE_SERVICE_USER": "dodi-ve",
                   "DODIVE_CHECK_HAPROXY": "1"})


def lua_line(name, text):
    """The account's Lua file `name` in HAProxy's folder, loaded by its configuration."""
    return (f"cat > /etc/haproxy/{name} <<'EOF'\n{text}\nEOF\nchmod 644 /etc/haproxy/{name}\n"
            f"sed -i 's|^global$|global\\n\\tlua-load /etc/haproxy/{name}|' "
            "/etc/haproxy/haproxy.cfg\n")


def without_lua(name):
    sh("setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--", "sh", "-ec",
       f"sed -i '\\|lua-load /etc/haproxy/{name}|d' /etc/haproxy/haproxy.cfg; "
       f"rm -f /etc/haproxy/{name}", cwd="/", env={"PATH": "/usr/bin:/bin"})


def daemons():
    """The Lua's daemons (their numbers as they wrote them) still running."""
    out = []
    for n in os.listdir(DAEMONS):
        pid = open(f"{DAEMONS}/{n}").read().strip()
        try:
            if open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z" and \
                    b"100411" in open(f"/proc/{pid}/cmdline", "rb").read():
                out.append(int(pid))
        except (OSError, IndexError):
            pass
    return out


def daemon_ended(_):
    r = install_check()
    left = daemons()
    for pid in left:  # what the check left is the test's to end
        os.kill(pid, 9)
    return [(r.returncode == 0 and r.stdout.split()[:1] == ["dodi-ve"],
             f"the configuration loads ({r.returncode} {r.stdout} {r.stderr})"),
            (len(os.listdir(DAEMONS)) >= 2, f"the Lua started its daemons {os.listdir(DAEMONS)}"),
            (not left, f"after the check none of them runs {left}")]


# Two daemons: one detached with a double fork and a session of its own, one under a parent of
# its own that waits in a session of its own.
row("a check whose Lua double-forks a daemon",
    lua_line("daemon.lua", "os.execute(\"(setsid sh -c 'echo $$ > /run/daemonprobe/a; "
             "exec sleep 100411' </dev/null >/dev/null 2>&1 &)\")\n"
             "os.execute(\"(setsid sh -c 'sh -c \\\"echo \\\\$\\\\$ > "
             "/run/daemonprobe/b; exec sleep 100411\\\" & wait' </dev/null >/dev/null 2>&1 &)\")\n"
             # The parse goes on only once both daemons run (wrote their pids), however slowly
             # a busy host starts them: what the check must end is there before it ends.
             "local function running(p) for _ = 1, 6000 do local f = io.open(p) "
             "local pid = f and f:read('*l') if f then f:close() end "
             "if pid and pid ~= '' then return end os.execute('sleep 0.01') end end\n"
             "running('/run/daemonprobe/a') running('/run/daemonprobe/b')"),
    [], daemon_ended)
without_lua("daemon.lua")

row("a check whose Lua builds a string of 400 MiB",
    lua_line("big.lua", "local s = string.rep('x', 400 * 1024 * 1024)"), [],
    lambda _: (lambda r: [(r.returncode != 0 and "Lua" in r.stderr and "memory" in r.stderr and
                           "dodi-ve" not in r.stdout,
                           f"refused with HAProxy's reason ({r.returncode} {r.stderr})")])(
        install_check()))
without_lua("big.lua")

fx.stop_service()
fx.srv.shutdown()
checks.exit()
