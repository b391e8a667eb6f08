#!/usr/bin/python3
"""The shipped update tool end to end, in a private mount and network namespace: the real dodive
binary runs as the service (started as scripts/run.sh starts it), a release server on loopback
speaks HTTPS with a test CA and serves releases signed with a test release key, and each unit's
command line runs as systemd would run it. A good release is activated and answers; tampered,
unsigned, unreachable and broken releases end where they must, with the old binary serving.

    update_tool_test.py <source dir> <dodive binary>
"""
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import time

SRC, DODIVE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostns  # noqa: E402
from updatefix import DATA, ROOT_STATE, ASSET, Fixture, sha, state, start_step  # noqa: E402

fx = Fixture(SRC, DODIVE)
GOOD_SOURCE = fx.url
start_service, serving, await_serving, run_unit = (fx.start_service, fx.serving,
                                                   fx.await_serving, fx.run_unit)


def signed(binary, key="release", sums_for=None, tag=None):
    return fx.signed(binary, tag or release["tag"], key=key, sums_for=sums_for)


release = fx.release


checks = hostns.Checks()
expect = checks.expect


start_service()
first = await_serving()
old_binary = open(DODIVE, "rb").read()
# A release of this project: the same program with a different build stamp behind the ELF data.
new_binary = old_binary + b"\n#dodive release 9002\n"
new_sha = hashlib.sha256(new_binary).hexdigest()

# Downloads that must end with nothing installed.
dead = socket.socket()
dead.bind(("127.0.0.1", 0))
closed_port = dead.getsockname()[1]
dead.close()
for name, tag, assets, source, words in [
    ("unsigned release", "release-9002", lambda: {k: v for k, v in signed(new_binary).items()
                                              if not k.endswith(".sig")}, None,
     ["SIGNATUR FEHLT"]),
    ("signature of a foreign key", "release-9002", lambda: signed(new_binary, key="foreign"), None,
     ["SIGNATUR UNG", "Manipulationsversuch"]),
    ("binary not matching the signed checksum", "release-9002",
     lambda: signed(new_binary, sums_for=new_binary + b"x"), None, ["Prüfsumme", "checksum"]),
    ("release without this machine's binary", "release-9002",
     lambda: {k.replace("amd64", "arm64"): v for k, v in signed(new_binary).items()}, None,
     ["Architektur"]),
    ("release source unreachable", "release-9002", lambda: signed(new_binary),
     f"https://127.0.0.1:{closed_port}/dodi/dodi-ve\n",
     ["Konnte aktuelles Release nicht auflösen", "nicht erreichbar"]),
]:
    release.update(tag=tag)
    release.update(assets=assets())
    fx.configure(source=source)
    start_step("building")
    r = run_unit("dodi-ve-update.service")
    log = open(f"{DATA}/last-update.log").read()
    expect(r.returncode != 0 and state()["phase"] == "build_failed",
           f"{name}: phase build_failed ({state()})")
    for w in words:
        expect(w.lower() in log.lower(), f"{name}: the log says {w!r}\n{log}")
    expect(not os.path.exists(f"{ROOT_STATE}/staged/{ASSET}"), f"{name}: nothing staged")
    expect(sha("/usr/local/bin/dodi-ve") == first[1] and serving() == first,
           f"{name}: the old binary still serves")
fx.configure()

# A good release: downloaded, verified, activated; the new binary answers.
release.update(tag="release-9002", assets=signed(new_binary, tag="release-9002"))
start_step("building")
r = run_unit("dodi-ve-update.service")
expect(r.returncode == 0 and state() == {"phase": "built", "version": "release-9002", "commit": ""},
       f"good release: built ({state()}) {r.stderr}")
expect(serving() == first, "good release: still the old binary until activation")
start_step("activating")
r = run_unit("dodi-ve-activate.service")
log = open(f"{DATA}/last-update.log").read()
expect(r.returncode == 0 and state()["phase"] == "done", f"good release: done\n{log}")
now = serving()
expect(now is not None and now[1] == new_sha and now[0] != first[0],
       f"good release: the new binary answers ({now})")
expect(sha("/usr/local/bin/dodi-ve") == new_sha, "good release: installed")
points = os.listdir(f"{ROOT_STATE}/restore-points")
point = f"{ROOT_STATE}/restore-points/{points[0]}" if points else ""
manifest = json.load(open(f"{point}/manifest.json")) if points else {}
expect(len(points) == 1 and sha(f"{point}/dodi-ve") == first[1] and
       os.path.exists(f"{point}/zerv.db") and
       manifest["places"][f"{DATA}/secret.key"]["entries"][""]["sha256"] == sha(f"{DATA}/secret.key"),
       "good release: restore point with the old binary, database and key")

# A signed release whose binary does not come up: rolled back, the previous one serves again.
release.update(tag="release-9003", assets=signed(b"#!/bin/sh\necho broken build >&2\nexit 3\n",
                                                 tag="release-9003"))
start_step("building")
r = run_unit("dodi-ve-update.service")
expect(state()["phase"] == "built", f"broken release: downloaded ({state()})")
start_step("activating")
r = run_unit("dodi-ve-activate.service")
log = open(f"{DATA}/last-update.log").read()
expect(r.returncode != 0 and state()["phase"] == "activate_failed",
       f"broken release: activate_failed ({state()})")
expect("health" in log.lower() and "Rollback abgeschlossen" in log,
       f"broken release: the log names the health check and the rollback\n{log}")
# The update page explains a failed activation from this log; its browser test reads a copy of
# it. Every line of that copy (times and the restore point's name aside) is a line of the real
# log, so the copy stays what the tool writes.
def log_lines(text):
    out = set()
    for line in text.splitlines():
        line = re.sub(r"^\[update\] \d\d:\d\d:\d\d ", "", line)
        line = re.sub(r"restore-points/\S+$", "restore-points/…", line)
        line = re.sub(r"^(Release \S+ von |Prüfsumme SHA-256 stimmt \().*$", r"\1…", line)
        out.add(line)
    return out


copy = open(os.path.join(SRC, "tests/browser/fixtures/activate-health-failed.log")).read()
missing = log_lines(copy) - log_lines(log)
expect(not missing, f"broken release: the browser test's copy of the log matches the tool's\n"
                    f"missing: {sorted(missing)}\n{log}")
back = await_serving()
expect(back[1] == new_sha and sha("/usr/local/bin/dodi-ve") == new_sha,
       "broken release: the previous binary serves again")

# Unattended runs.
def auto(config):
    with open(f"{DATA}/autoupdate.json", "w") as f:
        json.dump(config, f)
    run_unit("dodi-ve-autoupdate.service")
    return json.load(open(f"{DATA}/autoupdate-status.json"))


st = auto({"enabled": False})
expect(st["result"] == "disabled", f"auto: disabled ({st})")
st = auto({"enabled": True})
expect(st["result"] == "skipped" and st["available"] == "release-9003",
       f"auto: the failed release is skipped ({st})")
newer = new_binary + b"#4\n"
release.update(tag="release-9004", assets=signed(newer, tag="release-9004"))
st = auto({"enabled": True})
now = await_serving()
expect(st["result"] == "updated" and st["available"] == "release-9004" and
       now[1] == hashlib.sha256(newer).hexdigest(), f"auto: updated to release-9004 ({st})")
st = auto({"enabled": True})
expect(st["result"] == "current", f"auto: current ({st})")

def release_backup(proc, fifo):
    """Lets a backup blocked on a FIFO as its HAProxy configuration end as it would: each time
    it opens the configuration, a writer comes and goes (60 s ceiling)."""
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:  # not open for reading yet
            pass
        try:
            proc.wait(timeout=0.1)
        except subprocess.TimeoutExpired:
            pass


# The service ended and an administrator's `dodi-ve backup` (root, the installed binary, in the
# administrator's session; here waiting for a writer of the HAProxy configuration it reads) took
# the number /run/dodive.pid names: it is not the service, so an activation neither signals it
# nor takes its command line for the service's, and refuses.
release.update(tag="release-9010", assets=signed(newer + b"#10\n", tag="release-9010"))
start_step("building")
run_unit("dodi-ve-update.service")
fx.stop_service()
admin_cfg = f"{fx.work}/admin.cfg"
os.mkfifo(admin_cfg)
admin = subprocess.Popen(["/usr/local/bin/dodi-ve", "backup", "--db", f"{DATA}/zerv.db",
                          "--haproxy-cfg", admin_cfg, "--out", f"{fx.work}/admin.zip"], cwd="/",
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
with open("/run/dodive.pid", "w") as f:
    f.write(f"{admin.pid}\n")
start_step("activating")
r = run_unit("dodi-ve-activate.service")
log = open(f"{DATA}/last-update.log").read()
expect(r.returncode != 0 and state()["phase"] == "activate_failed" and
       "ist nicht /usr/local/bin/dodi-ve als Dienst" in log, f"pid taken: refused\n{log}")
expect(admin.poll() is None, "pid taken: the administrator's backup was not signalled")
expect(sha("/usr/local/bin/dodi-ve") == hashlib.sha256(newer).hexdigest(),
       "pid taken: the binary is unchanged")
release_backup(admin, admin_cfg)
expect(admin.wait(timeout=60) >= 0,
       f"pid taken: the administrator's backup ends on its own (exit status {admin.returncode})")
fx.start_service()
await_serving()

# An administrator's `dodi-ve backup` as `ssh host dodi-ve backup` runs it (root, the installed
# binary, leading a session of its own; here waiting for a writer of the HAProxy configuration
# it reads) while an activation stops and starts the service: the service is stopped and started
# again, the backup is not signalled.
release.update(tag="release-9011", assets=signed(newer + b"#11\n", tag="release-9011"))
start_step("building")
run_unit("dodi-ve-update.service")
session_cfg = f"{fx.work}/session.cfg"
os.mkfifo(session_cfg)
admin = subprocess.Popen(["/usr/local/bin/dodi-ve", "backup", "--db", f"{DATA}/zerv.db",
                          "--haproxy-cfg", session_cfg, "--out", f"{fx.work}/session.zip"],
                         cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
before = await_serving()
start_step("activating")
r = run_unit("dodi-ve-activate.service")
log = open(f"{DATA}/last-update.log").read()
now = await_serving()
expect(r.returncode == 0 and state()["phase"] == "done" and now[0] != before[0] and
       now[1] == hashlib.sha256(newer + b"#11\n").hexdigest(),
       f"backup in its own session: the service was stopped and the new version serves\n{log}")
expect(admin.poll() is None, "backup in its own session: the backup was not signalled")
release_backup(admin, session_cfg)
expect(admin.wait(timeout=60) >= 0,
       f"backup in its own session: it ends on its own (exit status {admin.returncode})")

fx.stop_service()
fx.srv.shutdown()
checks.exit()
