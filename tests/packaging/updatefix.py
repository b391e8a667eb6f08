"""What the update tool tests share, inside the host of their own (hostns): a test CA in the
system's CA bundle, a loopback HTTPS release server that serves signed releases and records
every request, the installed tools, the real dodive binary started as scripts/run.sh starts it,
and the units' command lines run as systemd runs them."""
import hashlib
import http.server
import json
import os
import shutil
import ssl
import tempfile
import threading
import time
import urllib.request

import hostns
from hostns import sh

DATA = "/var/lib/dodi-ve"
ROOT_STATE = "/var/lib/dodi-ve-update"
ASSET = "dodi-ve-linux-amd64"
SERVICE_CONFIG = "/etc/dodi-ve/service.json"
PORT = 8443


SERVICE_ARGS = ["--addr", f"127.0.0.1:{PORT}", "--db", f"{DATA}/zerv.db",
                "--haproxy-config", f"{DATA}/haproxy.cfg", "--haproxy-socket",
                f"{DATA}/admin.sock", "--cert-dir", f"{DATA}/certs"]
ADMIN_PASS = "Update-Test-Passwort-1"


class Fixture:
    def __init__(self, src, dodive, systemd=False):
        """With `systemd`, the host runs systemd (hostns's stand-in), and dodive.service, with
        this layout's command line, is the service: started and stopped through systemctl, its
        user the one its drop-ins name. Else the service runs as scripts/run.sh starts it."""
        self.src, self.dodive, self.systemd = src, dodive, systemd
        hostns.enter(["/etc", "/usr/local", "/var/lib", "/var/log", "/var/tmp"])
        if systemd:
            hostns.systemd_standin(["dodive.service"])
            with open("/etc/systemd/system/dodive.service", "w") as f:
                f.write("[Unit]\nDescription=dodive (the update tests' layout)\n[Service]\n"
                        f"Environment=ZERV_ADMIN_PASS={ADMIN_PASS}\n"
                        f"ExecStart=/usr/local/bin/dodi-ve {' '.join(SERVICE_ARGS)}\n")
        shutil.rmtree(DATA, ignore_errors=True)
        shutil.rmtree(ROOT_STATE, ignore_errors=True)
        os.makedirs(DATA)
        self.work = tempfile.mkdtemp(dir="/run")
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                     "/CN=Test Release CA")
        self.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
        with open(f"{self.work}/ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\n")
        self.openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext")
        with open("/etc/ssl/certs/ca-certificates.crt", "a") as out, \
                open(f"{self.work}/ca.pem") as ca:
            out.write(ca.read())
        for k in ("release", "foreign"):
            self.openssl("genpkey", "-algorithm", "ed25519", "-out", f"{k}.key")
        os.makedirs("/etc/dodi-ve", exist_ok=True)
        self.openssl("pkey", "-in", "release.key", "-pubout", "-out",
                     "/etc/dodi-ve/release-key.pem")
        self.release = {"tag": "", "assets": {}}
        self.requests = []  # (host header, path, Authorization header)
        self.redirect = {}  # asset name → URL the server redirects to
        self.srv = self.serve("127.0.0.1", tls=True)
        self.url = f"https://127.0.0.1:{self.srv.server_address[1]}/dodi/dodi-ve\n"
        sh(f"{src}/scripts/install-tools.sh")
        shutil.copy2(dodive, "/usr/local/bin/dodi-ve")
        self.configure()

    def configure(self, user="root", source=None, places=()):
        """The root-owned configuration of the update tool for this layout (what an
        administrator writes for a service started with start_service's flags), with `places`
        besides the layout's."""
        cfg = {"user": user, "binary": "/usr/local/bin/dodi-ve", "database": f"{DATA}/zerv.db",
               "places": [f"{DATA}/{n}" for n in ("secret.key", "csrf.key", ".schema-version",
                                                  "device-ca", "tls", "certs", "haproxy.cfg")] +
               ["/etc/haproxy"] + list(places),
               "release_source": (source or self.url).strip()}
        with open(SERVICE_CONFIG, "w") as f:
            json.dump(cfg, f, indent=2)
        os.chmod(SERVICE_CONFIG, 0o644)

    def openssl(self, *args):
        sh("openssl", *args, cwd=self.work)

    def signed(self, binary, tag, key="release", sums_for=None, version=None, serial=None):
        """The three assets of a release: binary, checksum file with the version and release
        number lines, and the signature of the checksum file. The release number defaults to
        the tag's digits ("" leaves the line out)."""
        digest = hashlib.sha256(sums_for if sums_for is not None else binary).hexdigest()
        sums = f"{digest}  {ASSET}\n".encode()
        if version != "":
            sums += f"version {version or tag}\n".encode()
        if serial is None:
            serial = "".join(c for c in tag if c.isdigit()) or "1"
        if serial != "":
            sums += f"serial {serial}\n".encode()
        with open(f"{self.work}/sums", "wb") as f:
            f.write(sums)
        self.openssl("pkeyutl", "-sign", "-inkey", f"{key}.key", "-rawin", "-in", "sums",
                     "-out", "sig")
        with open(f"{self.work}/sig", "rb") as f:
            return {ASSET: binary, ASSET + ".sha256": sums, ASSET + ".sha256.sig": f.read()}

    def publish(self, tag, assets):
        self.release.update(tag=tag, assets=assets)

    def serve(self, host, tls):
        """A release server: the latest-release API, the assets of `release`, and the
        redirects of `redirect`."""
        fx = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                fx.requests.append((self.headers.get("Host", ""), self.path,
                                    self.headers.get("Authorization")))
                rel = fx.release
                path, _, query = self.path.partition("?")
                if path == "/api/v1/repos/dodi/dodi-ve/releases/latest":
                    body = json.dumps({"tag_name": rel["tag"], "name": rel["tag"],
                                       "assets": [{"name": n} for n in rel["assets"]]}).encode()
                else:
                    prefix = f"/dodi/dodi-ve/releases/download/{rel['tag']}/"
                    name = path[len(prefix):] if path.startswith(prefix) else ""
                    if name in fx.redirect and query != "moved":
                        self.send_response(302)
                        self.send_header("Location", fx.redirect[name] + path + "?moved")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    body = rel["assets"].get(name)
                if isinstance(body, int):  # that many bytes, streamed without holding them
                    self.send_response(200)
                    self.send_header("Content-Length", str(body))
                    self.end_headers()
                    chunk = b"\0" * (1 << 20)
                    try:
                        for left in range(body, 0, -len(chunk)):
                            self.wfile.write(chunk[:left])
                    except OSError:
                        pass  # the client stopped reading
                    return
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        srv = http.server.ThreadingHTTPServer((host, 0), Handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(f"{self.work}/srv.pem", f"{self.work}/srv.key")
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        return srv

    # ---- the service ---------------------------------------------------------------------------
    def start_service(self, user=None):
        """Through systemd (`user`: the unit's), else as scripts/run.sh starts it: detached (its
        parent gone), pid in /run/dodive.pid; as `user` (name) when given."""
        if self.systemd:
            sh("systemctl", "start", "dodive.service")
            return
        os.makedirs("/var/log/dodi-ve", exist_ok=True)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZERV_ADMIN_PASS": ADMIN_PASS}
        pre = []
        if user:
            pre = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--"]
        sh("sh", "-c", 'setsid "$@" >>/var/log/dodi-ve/dodive.log 2>&1 </dev/null & '
           'echo $! >/run/dodive.pid', "sh", *pre, "/usr/local/bin/dodi-ve", *SERVICE_ARGS,
           env=env)

    def main_pid(self):
        """The service's process: systemd's MainPID, else the one /run/dodive.pid names."""
        if self.systemd:
            return int(sh("systemctl", "show", "-p", "MainPID", "--value",
                          "dodive.service").stdout)
        return int(open("/run/dodive.pid").read())

    def service_log(self):
        path = f"{hostns.STANDIN}/dodive.service.log" if self.systemd else \
            "/var/log/dodi-ve/dodive.log"
        try:
            return open(path, errors="replace").read()
        except OSError:
            return ""

    def serving(self):
        """(pid, sha256 of its executable) of the service answering /healthz, or None."""
        try:
            pid = self.main_pid()
            insecure = ssl._create_unverified_context()
            for scheme in ("https", "http"):
                try:
                    with urllib.request.urlopen(
                            f"{scheme}://127.0.0.1:{PORT}/healthz", timeout=3,
                            context=insecure if scheme == "https" else None) as r:
                        if json.loads(r.read())["status"] == "ok":
                            return pid, sha(f"/proc/{pid}/exe")
                except OSError:
                    continue
        except (OSError, ValueError):
            pass
        return None

    def await_serving(self):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            s = self.serving()
            if s:
                return s
            time.sleep(0.1)
        raise AssertionError("dodive does not answer:\n" + self.service_log()[-4000:])

    def stop_service(self):
        if self.systemd:
            sh("systemctl", "stop", "dodive.service")
            return
        try:
            pid = int(open("/run/dodive.pid").read())
            os.kill(pid, 15)
            while os.path.exists(f"/proc/{pid}") and \
                    open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
                time.sleep(0.1)
        except (OSError, ValueError):
            pass

    def run_unit(self, unit, timeout=None, peak=False, env=None):
        """The unit's command as systemd runs it (`env` adds to its environment); with `peak`,
        (result, the command's peak resident memory in KiB)."""
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG": "C.UTF-8", "DODIVE_TOOL_TEST": "1", "DODIVE_UPDATE_HEALTH_SECONDS": "120",
               **(env or {})}
        argv = hostns.unit_command(self.src, unit)
        if not peak:
            return sh(*argv, check=False, env=env, cwd="/", timeout=timeout)
        r = sh("/usr/bin/python3", "-c", "import resource, subprocess, sys\n"
               "rc = subprocess.run(sys.argv[1:]).returncode\n"
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
               "sys.exit(rc)", *argv, check=False, env=env, cwd="/", timeout=timeout)
        return r, int(r.stdout.split()[-1])


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def state():
    return json.load(open(f"{DATA}/update-state.json"))


def start_step(phase):
    """What the update page does before it starts a unit."""
    with open(f"{DATA}/update-state.json", "w") as f:
        json.dump({"phase": phase, "version": "", "commit": ""}, f)
    if phase == "building":
        with open(f"{DATA}/last-update.log", "w") as f:
            f.write("[update] Angefordert\n")
