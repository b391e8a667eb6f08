#!/usr/bin/python3
"""The shipped update tool end to end, in a private mount and network namespace: the real dodive
binary runs as the service (started as scripts/run.sh starts it), a release server on loopback
speaks HTTPS with a test CA and serves releases signed with a test release key, and each unit's
command line runs as systemd would run it. A good release is activated and answers; tampered,
unsigned, unreachable and broken releases end where they must, with the old binary serving.

    update_tool_test.py <source dir> <dodive binary>
"""
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SRC, DODIVE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
DATA = "/var/lib/dodi-ve"
ASSET = "dodi-ve-linux-amd64"
PORT = 8443

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostns  # noqa: E402
from hostns import sh  # noqa: E402

hostns.enter(["/etc", "/usr/local", "/var/lib", "/var/log"])
shutil.rmtree(DATA, ignore_errors=True)
os.makedirs(DATA)
work = tempfile.mkdtemp(dir="/run")


def openssl(*args):
    sh("openssl", *args, cwd=work)


# Test CA, the release server's certificate, the release key and a foreign key.
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test Release CA")
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
with open(f"{work}/ext", "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext")
with open("/etc/ssl/certs/ca-certificates.crt", "a") as out, open(f"{work}/ca.pem") as ca:
    out.write(ca.read())
for k in ("release", "foreign"):
    openssl("genpkey", "-algorithm", "ed25519", "-out", f"{k}.key")
os.makedirs("/etc/dodi-ve", exist_ok=True)
openssl("pkey", "-in", "release.key", "-pubout", "-out", "/etc/dodi-ve/release-key.pem")


def signed(binary, key="release", sums_for=None):
    """The three assets of a release: binary, checksum file, signature of the checksum file."""
    digest = hashlib.sha256(sums_for if sums_for is not None else binary).hexdigest()
    sums = f"{digest}  {ASSET}\n".encode()
    with open(f"{work}/sums", "wb") as f:
        f.write(sums)
    openssl("pkeyutl", "-sign", "-inkey", f"{key}.key", "-rawin", "-in", "sums", "-out", "sig")
    with open(f"{work}/sig", "rb") as f:
        return {ASSET: binary, ASSET + ".sha256": sums, ASSET + ".sha256.sig": f.read()}


# ---- release server -----------------------------------------------------------------------------
release = {"tag": "", "assets": {}}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path == "/api/v1/repos/dodi/dodi-ve/releases/latest":
            body = json.dumps({"tag_name": release["tag"], "name": release["tag"],
                               "assets": [{"name": n} for n in release["assets"]]}).encode()
        else:
            prefix = f"/dodi/dodi-ve/releases/download/{release['tag']}/"
            name = self.path[len(prefix):] if self.path.startswith(prefix) else ""
            body = release["assets"].get(name)
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(f"{work}/srv.pem", f"{work}/srv.key")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
threading.Thread(target=srv.serve_forever, daemon=True).start()
GOOD_SOURCE = f"https://127.0.0.1:{srv.server_address[1]}/dodi/dodi-ve\n"

# ---- the installed tools and the running service -----------------------------------------------
sh(f"{SRC}/scripts/install-tools.sh")
shutil.copy2(DODIVE, "/usr/local/bin/dodi-ve")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def start_service():
    """As scripts/run.sh starts it: detached (its parent gone), pid in /run/dodive.pid."""
    os.makedirs("/var/log/dodi-ve", exist_ok=True)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZERV_ADMIN_PASS": "Update-Test-Passwort-1"}
    args = ["--addr", f"127.0.0.1:{PORT}", "--db", f"{DATA}/zerv.db",
            "--haproxy-config", f"{DATA}/haproxy.cfg", "--haproxy-socket", f"{DATA}/admin.sock",
            "--cert-dir", f"{DATA}/certs"]
    sh("sh", "-c", 'setsid "$@" >>/var/log/dodi-ve/dodive.log 2>&1 </dev/null & '
       'echo $! >/run/dodive.pid', "sh", "/usr/local/bin/dodi-ve", *args, env=env)


def serving():
    """(pid, sha256 of its executable) of the service answering /healthz, or None."""
    try:
        pid = int(open("/run/dodive.pid").read())
        insecure = ssl._create_unverified_context()
        for scheme in ("https", "http"):
            try:
                with urllib.request.urlopen(f"{scheme}://127.0.0.1:{PORT}/healthz", timeout=3,
                                            context=insecure if scheme == "https" else None) as r:
                    if json.loads(r.read())["status"] == "ok":
                        return pid, sha(f"/proc/{pid}/exe")
            except OSError:
                continue
    except (OSError, ValueError):
        pass
    return None


def await_serving():
    end = time.monotonic() + 60
    while time.monotonic() < end:
        s = serving()
        if s:
            return s
        time.sleep(0.1)
    raise AssertionError("dodive does not answer:\n" + open("/var/log/dodi-ve/dodive.log").read())


def run_unit(unit):
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "LANG": "C.UTF-8", "DODIVE_TOOL_TEST": "1", "DODIVE_UPDATE_HEALTH_SECONDS": "120"}
    return sh(*hostns.unit_command(SRC, unit), check=False, env=env, cwd="/")


def state():
    return json.load(open(f"{DATA}/update-state.json"))


def start_step(phase):
    """What the update page does before it starts a unit."""
    with open(f"{DATA}/update-state.json", "w") as f:
        json.dump({"phase": phase, "version": "", "commit": ""}, f)
    if phase == "building":
        with open(f"{DATA}/last-update.log", "w") as f:
            f.write("[update] Angefordert\n")


checks = hostns.Checks()
expect = checks.expect


start_service()
first = await_serving()
old_binary = open(DODIVE, "rb").read()
# A release of this project: the same program with a different build stamp behind the ELF data.
new_binary = old_binary + b"\n#dodive release 9002\n"
new_sha = hashlib.sha256(new_binary).hexdigest()

with open(f"{DATA}/update-server", "w") as f:
    f.write(GOOD_SOURCE)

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
    release.update(tag=tag, assets=assets())
    with open(f"{DATA}/update-server", "w") as f:
        f.write(source or GOOD_SOURCE)
    start_step("building")
    r = run_unit("dodi-ve-update.service")
    log = open(f"{DATA}/last-update.log").read()
    expect(r.returncode != 0 and state()["phase"] == "build_failed",
           f"{name}: phase build_failed ({state()})")
    for w in words:
        expect(w.lower() in log.lower(), f"{name}: the log says {w!r}\n{log}")
    expect(not os.path.exists(f"{DATA}/update/dodi-ve.new"), f"{name}: nothing staged")
    expect(sha("/usr/local/bin/dodi-ve") == first[1] and serving() == first,
           f"{name}: the old binary still serves")
with open(f"{DATA}/update-server", "w") as f:
    f.write(GOOD_SOURCE)

# A good release: downloaded, verified, activated; the new binary answers.
release.update(tag="release-9002", assets=signed(new_binary))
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
points = os.listdir(f"{DATA}/restore-points")
expect(len(points) == 1 and sha(f"{DATA}/restore-points/{points[0]}/dodi-ve") == first[1] and
       os.path.exists(f"{DATA}/restore-points/{points[0]}/zerv.db") and
       os.path.exists(f"{DATA}/restore-points/{points[0]}/secret.key"),
       "good release: restore point with the old binary, database and key")

# A signed release whose binary does not come up: rolled back, the previous one serves again.
release.update(tag="release-9003", assets=signed(b"#!/bin/sh\necho broken build >&2\nexit 3\n"))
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
release.update(tag="release-9004", assets=signed(newer))
st = auto({"enabled": True})
now = await_serving()
expect(st["result"] == "updated" and st["available"] == "release-9004" and
       now[1] == hashlib.sha256(newer).hexdigest(), f"auto: updated to release-9004 ({st})")
st = auto({"enabled": True})
expect(st["result"] == "current", f"auto: current ({st})")

os.kill(int(open("/run/dodive.pid").read()), 15)
srv.shutdown()
checks.exit()
