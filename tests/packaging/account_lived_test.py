#!/usr/bin/python3
"""Account mode as an operator lives it, from the README's first command to the switch back.

A host of its own (private mount, network and pid namespaces over copy-on-write /etc,
/usr/local, /var/lib and /var/log, an empty /run, /tmp and /var/tmp; a systemd host, systemd
being the project's stand-in that reads the units as systemd does) goes through what the README
tells an operator to do:

  1. scripts/run.sh, as written (its build step is the test's: the binary under test already
     lies in the build folder), prints the admin password; dodive and HAProxy run as root.
  2. Signed in to the web interface, the operator publishes a TLS site with a certificate the
     form makes, and a plain site on the port the form's "Ohne TLS auf einem anderen Port"
     offers; makes a viewer, a certificate-export grant and a performance setting.
  3. The shipped dodive.service is installed as its header says and the service started by
     systemd, beside Debian's haproxy.service.
  4. The README's account line (DODIVE_SERVICE_USER=dodi-ve scripts/install-tools.sh): dodive
     runs as dodi-ve under the shipped unit and its drop-in, HAProxy's master as haproxy.
  5. A day's work there: signed in again, a site is changed; HAProxy's master CLI names a new
     worker, the site serves the change, the page says nothing of an unconfirmed change and the
     health page has no finding.
  6. The switch back (DODIVE_SERVICE_USER=root scripts/install-tools.sh): every host,
     certificate, grant, setting, user and audit row is there, both sites are served, and the
     users sign in again.

Throughout, a client asks the TLS site every 0.25 s; the longest time without an answer is
measured and printed for each step that restarts something. Arguments: the source tree and the
dodive binary."""
import html
import html.parser
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SRC = os.path.abspath(sys.argv[1])
DODIVE = os.path.realpath(sys.argv[2])
HERE = os.path.dirname(os.path.abspath(__file__))

# ---- a host of its own ------------------------------------------------------------------------
# A pid namespace too: the switch back ends every process of the account's and of haproxy's, and
# the machine's own are none of the test's. Its first process reaps what the daemons leave.
if os.environ.get("LIVED_INSIDE") != "1":
    os.environ["LIVED_INSIDE"] = "1"
    os.execvp("unshare", ["unshare", "-m", "-n", "-p", "-f", "--mount-proc", "/usr/bin/python3",
                          os.path.abspath(__file__), SRC, DODIVE])
if os.getpid() == 1:
    child = os.fork()
    if child:
        while True:
            pid, status = os.wait()
            if pid == child:
                code = os.waitstatus_to_exitcode(status)
                os._exit(code if code >= 0 else 1)

sys.path.insert(0, HERE)
import hostns  # noqa: E402

os.environ["HOSTNS_INSIDE"] = "1"
hostns.enter(["/etc", "/usr/local", "/var/lib", "/var/log"])
# The README's tree as run.sh and install-tools.sh find it, with the test's binary where the
# build puts it, and the systemd stand-in beside it (copied before /tmp, where a checkout may
# lie, is made the namespace's own).
TREE = "/run/tree"
for part in ("scripts", "packaging"):
    shutil.copytree(f"{SRC}/{part}", f"{TREE}/{part}", symlinks=True)
shutil.copy(f"{SRC}/README.md", f"{TREE}/README.md")
os.makedirs(f"{TREE}/tests")
shutil.copy(f"{HERE}/hostns.py", f"{TREE}/tests/hostns.py")
sys.path.insert(0, f"{TREE}/tests")
del sys.modules["hostns"]
import hostns  # noqa: E402,F811
os.makedirs(f"{TREE}/build/src/cmd/dodive")
shutil.copy(DODIVE, f"{TREE}/build/src/cmd/dodive/dodive")
# The build is the test's own: run.sh's cmake finds the binary built already.
os.makedirs("/run/stub")
with open("/run/stub/cmake", "w") as f:
    f.write("#!/bin/sh\n# The test built dodive already; its binary lies in the build folder.\n"
            "exit 0\n")
os.chmod("/run/stub/cmake", 0o755)
for d in ("/tmp", "/var/tmp", "/dev/shm", "/var/spool"):
    hostns.sh("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", d)
os.chmod("/var/spool", 0o755)
# /dev/log and what rsyslog makes there stay in this namespace: /dev as a layer of its own.
for d in ("/run/ov_dev/u", "/run/ov_dev/w"):
    os.makedirs(d)
hostns.sh("mount", "-t", "overlay", "overlay", "-o",
          "lowerdir=/dev,upperdir=/run/ov_dev/u,workdir=/run/ov_dev/w", "/dev")
hostns.sh("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm")
# A Debian host with systemd: the stand-in runs the units, /run/haproxy as tmpfiles.d makes it.
hostns.systemd_standin(["dodive.service", "haproxy.service", "rsyslog.service"])
hostns.sh("install", "-d", "-o", "haproxy", "-g", "haproxy", "-m", "2775", "/run/haproxy")

CHECKS = hostns.Checks()
expect = CHECKS.expect
STANDIN = hostns.STANDIN
CEILING = 240  # seconds for any state the test waits for; no loaded host comes near it


def wait_for(what, probe, ceiling=CEILING):
    """Waits until `probe()` returns something true; its last value, or None at the ceiling
    (then `what` is one FAIL line)."""
    end = time.monotonic() + ceiling
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > end:
            expect(False, f"waiting for {what} ({ceiling} s)")
            return None
        time.sleep(0.1)


def run(argv, env=None, timeout=1200):
    return subprocess.run(argv, cwd=TREE, env={**os.environ, **(env or {})}, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=timeout)


def uids(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("Uid:"):
                return {int(x) for x in line.split()[1:]}
    except OSError:
        pass
    return set()


def unit_pid(unit):
    try:
        pid = int(open(f"{STANDIN}/{unit}.pid").read())
    except (OSError, ValueError):
        return 0
    return pid if uids(pid) else 0


def unit_log(unit):
    """What the unit said since its last start."""
    try:
        start = int(open(f"{STANDIN}/{unit}.logstart").read())
        with open(f"{STANDIN}/{unit}.log", "rb") as f:
            f.seek(start)
            return f.read().decode(errors="replace")
    except (OSError, ValueError):
        return ""


# ---- backends and the client that asks the TLS site -----------------------------------------
def backend(port, body):
    class Handler(BaseHTTPRequestHandler):
        def answer(self, send_body):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if send_body:
                self.wfile.write(data)

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

        def do_OPTIONS(self):
            self.answer(False)

        def log_message(self, *a):
            pass

    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a health check that hangs up before the answer

    srv = Server(("127.0.0.1", port), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


SHOP, PLAIN = "shop.example.test", "plain.example.test"
backend(18091, "shop: served")
backend(18092, "plain: first")
backend(18093, "plain: changed as the account")


def fetch(port, host, tls_ctx=None, timeout=5):
    """(status, body) of GET / on 127.0.0.1:port for `host`, through TLS when a context is given
    (the name checked against the certificate)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if tls_ctx:
            s = tls_ctx.wrap_socket(s, server_hostname=host)
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body.decode(errors="replace")


class Probe:
    """Asks the TLS site every 0.25 s: an answer counts when it is the site's own (its
    certificate, its backend's body). Records (started, ended, ok, why) per request."""

    def __init__(self, ctx):
        self.ctx, self.rows, self.stop = ctx, [], threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                status, body = fetch(443, SHOP, self.ctx)
                ok, why = status == 200 and body == "shop: served", f"HTTP {status} {body[:60]!r}"
            except (OSError, ssl.SSLError) as e:
                ok, why = False, f"{type(e).__name__}: {e}"
            self.rows.append((t0, time.monotonic(), ok, why))
            self.stop.wait(max(0.0, 0.25 - (time.monotonic() - t0)))

    def gap(self, a, b):
        """The longest time without an answer of the site's own around [a, b]: from the last
        answer before a to the first after b."""
        ok = [r[1] for r in self.rows if r[2]]
        before = [t for t in ok if t <= a]
        after = [t for t in ok if t >= b]
        marks = ([before[-1]] if before else [a]) + [t for t in ok if a < t < b] + \
            ([after[0]] if after else [b])
        return max(y - x for x, y in zip(marks, marks[1:])) if len(marks) > 1 else 0.0

    def failed(self, a, b):
        return [r for r in self.rows if not r[2] and a <= r[0] <= b]

    def said(self, what, a, b):
        """Prints the longest gap around [a, b] with what the failed requests met; returns it."""
        gap, bad = self.gap(a, b), self.failed(a, b)
        kinds = sorted({re.sub(r"\d+", "N", r[3])[:80] for r in bad})
        print(f"longest gap of the TLS site {what}: {gap:.2f} s ({len(bad)} of "
              f"{len([r for r in self.rows if a <= r[0] <= b])} requests unanswered"
              + (": " + "; ".join(kinds) if kinds else "") + ")", flush=True)
        return gap


# ---- the web interface as a browser uses it --------------------------------------------------
class Form(html.parser.HTMLParser):
    """The fields a browser sends for the form `form_id` of a page, as it stands: inputs with
    their values (checkboxes only when checked), text areas, the chosen option of each select;
    nothing inside a <template>."""

    def __init__(self, text, form_id):
        super().__init__(convert_charrefs=True)
        self.form_id, self.inside, self.template = form_id, False, 0
        self.fields, self.select, self.area, self.attrs_of = [], None, None, {}
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.inside = a.get("id") == self.form_id
            return
        if not self.inside:
            return
        if tag == "template":
            self.template += 1
        if self.template:
            return
        name = a.get("name")
        if name:
            self.attrs_of.setdefault(name, a)
        if tag == "input" and name and "disabled" not in a:
            kind = (a.get("type") or "text").lower()
            if kind in ("checkbox", "radio"):
                if "checked" in a:
                    self.fields.append([name, a.get("value", "on")])
            elif kind not in ("submit", "button", "file", "image", "reset"):
                self.fields.append([name, a.get("value", "")])
        elif tag == "textarea" and name:
            self.area = [name, ""]
        elif tag == "select" and name:
            self.select = {"name": name, "first": None, "chosen": None}
        elif tag == "option" and self.select is not None:
            value = a.get("value", "")
            if self.select["first"] is None:
                self.select["first"] = value
            if "selected" in a:
                self.select["chosen"] = value

    def handle_endtag(self, tag):
        if tag == "form":
            self.inside = False
        elif tag == "template" and self.template:
            self.template -= 1
        elif tag == "textarea" and self.area:
            self.fields.append(self.area)
            self.area = None
        elif tag == "select" and self.select:
            s = self.select
            value = s["chosen"] if s["chosen"] is not None else s["first"]
            if value is not None:
                self.fields.append([s["name"], value])
            self.select = None

    def handle_data(self, data):
        if self.area is not None:
            self.area[1] += data

    def filled(self, **changes):
        """The fields with `changes` made (a name's "[]" written as "_a"): a text sets the field,
        a list the fields of that name in order, None leaves it out (an unchecked box)."""
        out = [list(f) for f in self.fields]
        for key, value in changes.items():
            name = key[:-2] + "[]" if key.endswith("_a") else key
            at = next((i for i, f in enumerate(out) if f[0] == name), len(out))
            out = [f for f in out if f[0] != name]
            values = [] if value is None else value if isinstance(value, list) else [value]
            out[at:at] = [[name, str(v)] for v in values]
        return out


class Web:
    """A browser's session with dodive's web interface on 127.0.0.1:8443, trusting the
    certificate dodive made for it."""

    def __init__(self):
        self.ctx = ssl.create_default_context(cafile="/var/lib/dodi-ve/tls/cert.pem")
        self.ctx.check_hostname = False
        self.ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
        self.cookies = {}

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPSConnection("127.0.0.1", 8443, context=self.ctx, timeout=180)
        h = dict(headers or {})
        if self.cookies:
            h["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read().decode(errors="replace")
        finally:
            c.close()
        for v in r.headers.get_all("Set-Cookie") or []:
            k, _, val = v.split(";", 1)[0].strip().partition("=")
            if val and "max-age=0" not in v.lower():
                self.cookies[k] = val
            else:
                self.cookies.pop(k, None)
        return r.status, r.headers.get("Location", ""), data

    def page(self, path):
        status, _, text = self.request("GET", path)
        if status != 200:
            raise AssertionError(f"GET {path}: HTTP {status} {text[:300]}")
        return text

    def post(self, path, fields):
        body = urllib.parse.urlencode([tuple(f) for f in fields])
        return self.request("POST", path, body,
                            {"Content-Type": "application/x-www-form-urlencoded"})

    def sign_in(self, user, password):
        status, where, text = self.post("/login", [("username", user), ("password", password)])
        if status != 303 or "error" in where:
            raise AssertionError(f"sign-in as {user}: HTTP {status} → {where} {text[:200]}")
        return self

    def token(self, path="/profile"):
        m = re.search(r'name="csrf_token" value="([^"]+)"', self.page(path))
        if not m:
            raise AssertionError(f"{path} carries no CSRF token")
        return m.group(1)

    def json(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload)
        status, _, text = self.request(method, path, body, {
            "Content-Type": "application/json", "Accept": "application/json",
            "X-CSRF-Token": self.token()})
        return status, text


def page_error(text):
    """The refusal a form page shows, as words."""
    m = re.search(r'id="proxy-form-error"[^>]*>(.*?)</', text, re.S) or \
        re.search(r'class="[^"]*hp-(?:callout-err|alert-error|error)[^"]*"[^>]*>(.*?)</', text, re.S)
    return re.sub(r"\s+", " ", html.unescape(m.group(1))).strip() if m else text[:300]


def save_host(web, path, action, **changes):
    """The proxy form at `path`, filled as the operator fills it and sent; the refusal it shows
    when the save is refused."""
    text = web.page(path)
    form = Form(text, "proxy-form")
    status, where, answer = web.post(action, form.filled(**changes))
    if status == 303 and "error" not in where:
        return None, form
    return f"HTTP {status} → {where}: {page_error(answer)}", form


def served(port, host, body, ctx=None):
    try:
        return fetch(port, host, ctx) == (200, body)
    except (OSError, ssl.SSLError):
        return False


def master_cli(cmd, path="/run/haproxy/master.sock"):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(20)
    try:
        s.connect(path)
        s.sendall(cmd.encode() + b"\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    return data.decode(errors="replace")


def workers():
    """The worker pids HAProxy's master CLI names."""
    try:
        out = master_cli("show proc")
    except OSError:
        return set()
    return {int(f[0]) for f in (l.split() for l in out.splitlines())
            if len(f) >= 2 and f[0].isdigit() and f[1] == "worker"}


def maxconn(web):
    fields = dict(Form(web.page("/settings/performance"), "perf-form").fields)
    return fields.get("perf_maxconn")


KEPT_TABLES = ("users", "proxy_hosts", "proxy_backends", "certificates", "settings",
               "activity_log")


def rows():
    """The rows of the tables the switch back must keep, read from the database as its owner
    (a root reader would leave root's files in the account's folder)."""
    db = "/var/lib/dodi-ve/zerv.db"
    st = os.stat(db)
    code = ("import json, sqlite3, sys\n"
            "c = sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True, timeout=60)\n"
            "out = {}\n"
            "for t in sys.argv[2:]:\n"
            "    cur = c.execute(f'SELECT * FROM {t}')\n"
            "    names = [d[0] for d in cur.description]\n"
            "    out[t] = [dict(zip(names, [v.hex() if isinstance(v, bytes) else v for v in r]))"
            " for r in cur]\n"
            "print(json.dumps(out))\n")
    p = subprocess.run(["setpriv", f"--reuid={st.st_uid}", f"--regid={st.st_gid}",
                        "--clear-groups", "--", "/usr/bin/python3", "-c", code, db,
                        *KEPT_TABLES], capture_output=True, text=True, timeout=120, cwd="/")
    if p.returncode != 0:
        raise AssertionError(f"reading {db}: {p.stderr[-500:]}")
    return json.loads(p.stdout)


def readme_account_line():
    text = open(f"{TREE}/README.md").read()
    part = text.split("### The service as its own account", 1)[1]
    block = part.split("```sh", 1)[1].split("```", 1)[0]
    return [l for l in block.strip().splitlines() if l.strip() and not l.startswith("#")][0]


def env_of(line):
    """The assignments before the command of a README line, and the command."""
    words = line.split()
    env = dict(w.split("=", 1) for w in words if "=" in w and not w.startswith("/"))
    return env, [w for w in words if "=" not in w]


def main():
    # ---- 1. the README's run command --------------------------------------------------------
    p = run(["scripts/run.sh"], env={"PATH": "/run/stub:" + os.environ.get("PATH", "/usr/bin:/bin")})
    expect(p.returncode == 0, "scripts/run.sh starts HAProxy and dodive as root" +
           ("" if p.returncode == 0 else f": {p.returncode}\n{p.stdout[-3000:]}\n{p.stderr[-3000:]}"))
    m = re.search(r"Password: (\S+)", p.stdout)
    if p.returncode != 0 or not m:
        return
    password = m.group(1)
    pid = int(open("/run/dodive.pid").read())
    expect(uids(pid) == {0}, "... dodive runs as root")

    admin = Web().sign_in("admin", password)
    # The first sign-in's setup: the printed password replaced, the setup completed.
    printed, password = password, "Admin-Passwort-des-Betreibers-1"
    status, where, _ = admin.post("/profile/password", [
        ("csrf_token", admin.token("/setup")), ("current_password", printed),
        ("new_password", password), ("confirm_password", password), ("return_to", "/setup")])
    expect(status == 303 and "error" not in where,
           f"the setup's new admin password is taken ({status} → {where})")
    status, where, _ = admin.post("/setup/complete", [("csrf_token", admin.token("/setup"))])
    expect(status == 303 and "error" not in where, f"the setup completes ({status} → {where})")
    # ---- 2. the sites, as the form offers them ----------------------------------------------
    status, where, text = admin.post("/certificates/self-signed", [
        ("csrf_token", admin.token("/proxies/new")), ("domains", SHOP),
        ("return_to", "/proxies/new")])
    expect(status == 303 and "cert_error" not in where,
           f"the form's self-signed certificate for {SHOP} is made ({status} → {where})")
    certs = json.loads(admin.page("/api/certificates")) or []
    cert = next((c for c in certs if c.get("domain") == SHOP), None)
    expect(cert is not None, f"... the certificate list names it: {certs}")
    if cert is None:
        return
    pem = open(cert["path"] if cert["path"].startswith("/") else
               f"/etc/haproxy/certs/{cert['path']}").read()
    shop_ctx = ssl.create_default_context()
    shop_ctx.load_verify_locations(cadata="".join(re.findall(
        r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", pem, re.S)))
    shop_ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN

    why, _ = save_host(admin, "/proxies/new", "/proxies", name="shop", hostnames=SHOP,
                       tls_termination="on", is_active="on", backend_name_a=["s1"],
                       backend_address_a=["127.0.0.1"], backend_port_a=["18091"],
                       backend_maxconn_a=[""], backend_backup_a=["off"], backend_ssl_a=["off"],
                       backend_ssl_verify_a=["off"])
    expect(why is None, f"the TLS site is saved: {why}")
    plain_port = re.search(r'data-cert-way="plain" data-plain-port="(\d+)"',
                           admin.page("/proxies/new"))
    plain_port = int(plain_port.group(1)) if plain_port else 0
    expect(plain_port > 0, f"the form offers a port for a site without TLS ({plain_port})")
    why, _ = save_host(admin, "/proxies/new", "/proxies", name="plain", hostnames=PLAIN,
                       tls_termination=None, force_https=None, listen_port=str(plain_port),
                       is_active="on", backend_name_a=["p1"], backend_address_a=["127.0.0.1"],
                       backend_port_a=["18092"], backend_maxconn_a=[""],
                       backend_backup_a=["off"], backend_ssl_a=["off"],
                       backend_ssl_verify_a=["off"])
    expect(why is None, f"the plain site on port {plain_port} (\"Ohne TLS auf einem anderen "
           f"Port\") is saved: {why}")
    expect(wait_for("the TLS site", lambda: served(443, SHOP, "shop: served", shop_ctx)),
           "run.sh's HAProxy serves the TLS site with its certificate")
    expect(wait_for("the plain site", lambda: served(plain_port, PLAIN, "plain: first")),
           f"... and the plain site on port {plain_port}")
    probe = Probe(shop_ctx)

    # A viewer, a certificate-export grant and a performance setting.
    status, where, _ = admin.post("/users", [
        ("csrf_token", admin.token("/users")), ("username", "betrachter"),
        ("email", "betrachter@example.test"), ("password", "Betrachter-Passwort-1"),
        ("role", "viewer")])
    expect(status == 303 and "error" not in where, f"a viewer is made ({status} → {where})")
    key = "/run/export-key"
    hostns.sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "lived", "-f", key)
    status, text = admin.json("PUT", "/api/certexport/enabled", {"enabled": True})
    expect(status == 200, f"the certificate export is switched on ({status} {text[:200]})")
    status, text = admin.json("POST", "/api/certexport/grants", {
        "id": "shop-export", "name": "Shop", "cert_name": SHOP, "enabled": True,
        "public_key": open(key + ".pub").read().strip()})
    expect(status == 201, f"an export grant is saved ({status} {text[:200]})")
    perf = Form(admin.page("/settings/performance"), "perf-form")
    status, where, _ = admin.post("/settings/performance", perf.filled(perf_maxconn="4321"))
    expect(status == 303 and "error" not in where,
           f"the performance setting maxconn 4321 is saved ({status} → {where})")
    expect(maxconn(admin) == "4321", f"... the performance page shows it ({maxconn(admin)})")

    # ---- 3. the shipped unit, installed as its header says ----------------------------------
    hostns.sh("install", "-m", "0644", f"{TREE}/packaging/dodive.service",
              "/etc/systemd/system/dodive.service")
    hostns.sh("install", "-m", "0600", "/dev/null", "/etc/default/dodive")
    a = time.monotonic()
    # run.sh's dodive and HAProxy give way to systemd's (run.sh names the stop: kill the pid).
    os.kill(pid, signal.SIGTERM)
    wait_for("run.sh's dodive to end", lambda: not uids(pid))
    master = int(open("/run/haproxy/master.pid").read())
    os.kill(master, signal.SIGTERM)
    wait_for("run.sh's HAProxy to end", lambda: not uids(master))
    for cmd in (["systemctl", "daemon-reload"],
                ["systemctl", "enable", "--now", "haproxy", "dodive"]):
        hostns.sh(*cmd)
    ready = wait_for("dodive.service to serve", lambda: "listening on" in unit_log("dodive.service")
                     and unit_pid("dodive.service"))
    expect(bool(ready), "the shipped dodive.service starts dodive as root" +
           ("" if ready else f":\n{unit_log('dodive.service')[-3000:]}"))
    back = wait_for("the TLS site under systemd", lambda: served(443, SHOP, "shop: served",
                                                                 shop_ctx))
    b = time.monotonic()
    log = unit_log("dodive.service")
    expect("startup HAProxy sync OK" in log and back,
           "... its start-up sync applies every stored host: none is refused for a port of "
           "dodive's own listeners (the unit's --http-redirect :8080), and none blocks the "
           "others" +
           ("" if "startup HAProxy sync OK" in log else
            ": " + "; ".join(l for l in log.splitlines() if "sync" in l or "8080" in l)[-1500:]))
    expect(wait_for(f"the plain site on {plain_port} under systemd",
                    lambda: served(plain_port, PLAIN, "plain: first")),
           f"... HAProxy under systemd serves the plain site on port {plain_port}")
    probe.said("moving from run.sh to the units", a, b)

    # ---- 4. the README's account line ---------------------------------------------------------
    line = readme_account_line()
    env, argv = env_of(line)
    a = time.monotonic()
    p = run(argv, env=env)
    expect(p.returncode == 0, f"the README's account line ({line}) switches" +
           ("" if p.returncode == 0 else f": {p.returncode}\n{p.stdout[-3000:]}\n{p.stderr[-3000:]}"))
    account = int(subprocess.run(["id", "-u", "dodi-ve"], capture_output=True,
                                 text=True).stdout.strip() or -1)
    haproxy_uid = int(subprocess.run(["id", "-u", "haproxy"], capture_output=True,
                                     text=True).stdout.strip())
    as_account = wait_for("dodive as dodi-ve", lambda: uids(unit_pid("dodive.service")) ==
                          {account} and "listening on" in unit_log("dodive.service"))
    expect(bool(as_account), "dodive runs as dodi-ve under the shipped unit and its drop-in" +
           ("" if as_account else f":\n{unit_log('dodive.service')[-2000:]}"))
    expect(uids(unit_pid("haproxy.service")) == {haproxy_uid},
           "HAProxy's master runs as haproxy")
    wait_for("the TLS site after the switch", lambda: served(443, SHOP, "shop: served", shop_ctx))
    b = time.monotonic()
    gap_to = probe.said("during the switch to the account", a, b)

    # ---- 5. a day's work as the account -------------------------------------------------------
    work_from = time.monotonic()
    admin = Web().sign_in("admin", password)
    before = workers()
    health_at = (report(admin) or {}).get("at")
    expect(bool(before), f"HAProxy's master CLI names its workers ({before})")
    plain = plain_id(admin)
    why, _ = save_host(admin, f"/proxies/{plain}/edit", f"/proxies/{plain}",
                       backend_port_a=["18093"])
    expect(why is None, f"as the account, a change of the plain site is saved: {why}")
    if why is None:
        renewed = wait_for("a new worker named by the master CLI", lambda: workers() - before)
        expect(bool(renewed), f"... HAProxy reloaded: its master CLI names a new worker {renewed}")
        expect(bool(wait_for("the change served", lambda: served(
            plain_port, PLAIN, "plain: changed as the account"))),
            "... and HAProxy serves the change")
    listing = admin.page("/proxies")
    expect("proxy-flash-unconfirmed" not in listing,
           "... the host list does not call the change unconfirmed")
    fresh = wait_for("a health report made after the change",
                     lambda: (report(admin) or {}).get("at") not in (None, health_at))
    found = findings(report(admin)) if fresh else "no report"
    expect(not found, "the health page shows no finding in account mode" +
           ("" if not found else f": {found}"))
    kept = rows()
    grants = json.loads(admin.page("/api/certexport/grants"))
    work_to = time.monotonic()

    # ---- 6. the switch back -------------------------------------------------------------------
    a = time.monotonic()
    p = run(["scripts/install-tools.sh"], env={"DODIVE_SERVICE_USER": "root"})
    expect(p.returncode == 0, "DODIVE_SERVICE_USER=root scripts/install-tools.sh switches back" +
           ("" if p.returncode == 0 else f": {p.returncode}\n{p.stdout[-3000:]}\n{p.stderr[-3000:]}"))
    print(p.stdout[-4000:], flush=True)
    as_root = wait_for("dodive as root", lambda: uids(unit_pid("dodive.service")) == {0} and
                       "listening on" in unit_log("dodive.service"))
    expect(bool(as_root), "dodive runs as root again" +
           ("" if as_root else f":\n{unit_log('dodive.service')[-2000:]}"))
    expect(0 in uids(unit_pid("haproxy.service")), "HAProxy's master runs as root again")
    back = wait_for("the TLS site after the switch back",
                    lambda: served(443, SHOP, "shop: served", shop_ctx))
    b = time.monotonic()
    expect(bool(back), "after the switch back HAProxy serves the TLS site")
    gap_back = probe.said("during the switch back", a, b)
    now = rows()
    for table in KEPT_TABLES:
        lost = [r for r in kept[table] if r not in now[table]]
        # Audit rows of the switch back itself come on top.
        new = [] if table == "activity_log" else [r for r in now[table] if r not in kept[table]]
        expect(not lost and not new, f"back to root, every row of {table} is there as it was "
               f"({len(kept[table])})" + (f"; missing: {lost[:3]}" if lost else "") +
               (f"; not so before: {new[:3]}" if new else ""))
    plain_kept = any(h["name"] == "plain" for h in now["proxy_hosts"])
    plain_body = "plain: changed as the account" if why is None else "plain: first"
    expect(bool(wait_for("the plain site after the switch back",
                         lambda: served(plain_port, PLAIN, plain_body),
                         CEILING if plain_kept else 1)),
           f"... and the plain site ({plain_body!r})")
    admin = Web().sign_in("admin", password)
    expect(json.loads(admin.page("/api/certexport/grants")) == grants,
           "back to root, the export grant is there")
    expect(maxconn(admin) == "4321", "back to root, the performance page shows maxconn 4321")
    viewer = Web()
    try:
        viewer.sign_in("betrachter", "Betrachter-Passwort-1")
        expect(True, "back to root, the viewer signs in")
    except AssertionError as e:
        expect(False, f"back to root, the viewer signs in: {e}")
    audit = admin.page("/audit")
    expect("betrachter" in audit, "back to root, the audit page lists the viewer's creation")

    probe.stop.set()
    probe.thread.join()
    outside = [r for r in probe.failed(work_from, work_to)]
    expect(not outside, "the TLS site answered every request of the day's work as the account" +
           ("" if not outside else f": {outside[:3]}"))
    print(f"TLS site: {len(probe.rows)} requests, longest gap during the switch to the account "
          f"{gap_to:.2f} s, during the switch back {gap_back:.2f} s", flush=True)


def plain_id(web):
    m = re.search(r'href="/proxies/(\d+)/edit" class="px-name-link">plain<', web.page("/proxies"))
    if not m:
        raise AssertionError("the host list has no edit link for plain")
    return m.group(1)


def report(web):
    """The health page's report (its JSON), None when it cannot be read."""
    try:
        return json.loads(web.page("/api/monitoring/zustand"))
    except (AssertionError, OSError, ValueError):
        return None


def findings(rep):
    return "; ".join(f"{f.get('title')}: {f.get('summary')}"
                     for f in (rep or {}).get("findings") or [])


with CHECKS.guard("the account as lived"):
    main()
CHECKS.exit()
