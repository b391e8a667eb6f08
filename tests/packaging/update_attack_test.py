#!/usr/bin/python3
"""The update tool attacked by the service's account. In a host of its own (private mount and
network namespace, copy-on-write /etc, /usr/local, /var/lib, /var/log, /var/tmp), the account
`dodi-ve` owns /var/lib/dodi-ve and runs the real dodive binary, as on an appliance. Each row
plants what the account can plant, as the account (setpriv with its uid and gid, no groups),
then runs the units as systemd runs them (root, clean environment), and checks that nothing
outside the tool's own files changed, that no root-owned file changed owner, that no unsigned
code ran, and what the row itself must show. Then: a rollback brings back everything the
failed version changed, owner and mode included, and the service runs as the account again;
downgrades and a version that does not match its tag are refused; redirects keep the token
to the release host and never leave HTTPS; an oversized download is cut off at the cap without
being held in memory; without a release key nothing is downloaded.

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

SRC, DODIVE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostns  # noqa: E402
from hostns import sh  # noqa: E402
from updatefix import DATA, ROOT_STATE, ASSET, Fixture, sha, state  # noqa: E402

fx = Fixture(SRC, DODIVE)
checks = hostns.Checks()
expect = checks.expect

sh("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "dodi-ve")
acct = pwd.getpwnam("dodi-ve")
UID, GID = acct.pw_uid, acct.pw_gid
os.chown(DATA, UID, GID)
os.makedirs("/var/log/dodi-ve", exist_ok=True)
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
    """Every entry under the host trees outside the tools' own files: type, owner, mode, and
    for files size and modification time, for links the target."""
    skip = OWN + (["/usr/local/bin/dodi-ve"] if binary_may_change else [])
    out = {}
    for top in TREES:
        for d, dirs, files in os.walk(top):
            dirs[:] = [x for x in dirs if os.path.join(d, x) not in skip]
            for n in [d] + [os.path.join(d, f) for f in files]:
                if n in skip:
                    continue
                try:
                    st = os.lstat(n)
                except FileNotFoundError:
                    continue
                e = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
                if stat.S_ISLNK(st.st_mode):
                    e += (os.readlink(n),)
                elif not stat.S_ISDIR(st.st_mode):
                    e += (st.st_size, st.st_mtime_ns)
                out[n] = e
    return out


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


def row(name, plant, units, then=None, binary_may_change=False):
    """One attack: `plant` as the account, the units as root, then the common checks and
    `then` (a function returning a list of (condition, what))."""
    before = host_state(binary_may_change)
    if plant:
        as_account(plant)
    results = []
    for u in units:
        try:
            results.append(fx.run_unit(u, timeout=300))
        except subprocess.TimeoutExpired:
            expect(False, f"{name}: {u} ends")
            return
    after = host_state(binary_may_change)
    changed = sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))
    expect(not changed, f"{name}: nothing outside the tools' files changed {changed[:5]}")
    expect(not os.path.exists(PWNED), f"{name}: no planted code ran")
    expect(not foreign_in_data(), f"{name}: nothing in the account's folder belongs to another "
           f"user {foreign_in_data()}")
    for ok, what in (then(results) if then else []):
        expect(ok, f"{name}: {what}")
    if os.path.exists(PWNED):
        os.unlink(PWNED)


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


fx.start_service(user="dodi-ve")
first = fx.await_serving()
pid = int(open("/run/dodive.pid").read())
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
    lambda r: [(json.load(open(f"{DATA}/autoupdate-status.json"))["result"] == "unreachable",
                "the run ends, with the default source (unreachable here)")])
reset_account_folder()

fx.publish("release-9001", fx.signed(old_binary + b"\n#9001\n", "release-9001"))
row("the former staging and restore-point folders linked to /etc",
    "ln -s /etc update; ln -s /etc restore-points",
    ["dodi-ve-update.service"],
    lambda r: [(state()["phase"] == "built", "the download step stages in root's own folder")])
reset_account_folder()
shutil.rmtree(f"{ROOT_STATE}/staged", ignore_errors=True)

# ---- a failed version is rolled back whole, the service runs as the account -----------------
db = f"{DATA}/zerv.db"
as_account("sqlite3 zerv.db 'CREATE TABLE update_test_marker(v TEXT); "
           "INSERT INTO update_test_marker VALUES (\"before\");'")
db_before = (os.stat(db).st_uid, os.stat(db).st_gid, stat.S_IMODE(os.stat(db).st_mode))
bin_before = os.stat("/usr/local/bin/dodi-ve")
key_before = os.stat(f"{DATA}/secret.key")
had_ca = os.path.exists(f"{DATA}/device-ca")
broken = ("#!/bin/sh\nid -u > /var/lib/dodi-ve/ran-as\n"
          "mkdir -p /var/lib/dodi-ve/device-ca /var/lib/dodi-ve/certs\n"
          "echo added > /var/lib/dodi-ve/device-ca/added.pem\n"
          "echo junk >> /var/lib/dodi-ve/zerv.db\nchmod 600 /var/lib/dodi-ve/secret.key\n"
          "exit 3\n").encode()
fx.publish("release-9002", fx.signed(broken, "release-9002"))
start_step("building")
r = fx.run_unit("dodi-ve-update.service")
expect(state()["phase"] == "built", f"rollback: the broken release is downloaded ({state()})")
start_step("activating")
before = host_state(binary_may_change=True)
r = fx.run_unit("dodi-ve-activate.service")
changed = sorted(k for k, v in host_state(binary_may_change=True).items() if before.get(k) != v)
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
ks = os.stat(f"{DATA}/secret.key")
expect((ks.st_uid, ks.st_gid, ks.st_mode) == (key_before.st_uid, key_before.st_gid,
                                               key_before.st_mode),
       "rollback: secret.key keeps its owner and mode")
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
changed = sorted(k for k, v in host_state(binary_may_change=True).items() if before.get(k) != v)
expect(not changed, f"good release: nothing else changed {changed[:5]}")

old_assets = fx.signed(old_binary + b"\n#9050\n", "release-9050")
for name, tag, assets, words in [
    ("an older signed release under a newer tag", "release-9200", old_assets,
     ["passt nicht zum Release"]),
    ("an older signed release under its own tag", "release-9050", old_assets, ["älter"]),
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

fx.stop_service()
fx.srv.shutdown()
checks.exit()
