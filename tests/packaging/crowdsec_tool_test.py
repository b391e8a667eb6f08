#!/usr/bin/python3
"""The shipped CrowdSec setup tool against Debian's real crowdsec and cscli, in a private mount
and network namespace (copy-on-write /etc, /var/lib and /var/log, empty /run): the setup unit's
command line, as systemd would run it, reuses the installed engine, moves its Local API to
127.0.0.1:8090, registers dodive's bouncer and leaves a key that the Local API accepts and that
sees the engine's decisions; a bad request fails with a message and no key.

    crowdsec_tool_test.py <source dir>
"""
import json
import os
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostns  # noqa: E402
from hostns import sh  # noqa: E402

SRC = os.path.abspath(sys.argv[1])
DATA = "/var/lib/dodi-ve"
STATE = f"{DATA}/cs-state"

hostns.enter(["/etc", "/usr/local", "/var/lib", "/var/log"])
sh(f"{SRC}/scripts/install-tools.sh")
os.makedirs(STATE, exist_ok=True)
checks = hostns.Checks()
expect = checks.expect
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}


def run_setup(request):
    """What the CrowdSec page does, then the unit."""
    with open(f"{DATA}/crowdsec-setup-request.json", "w") as f:
        json.dump(request, f)
    with open(f"{DATA}/crowdsec-setup-mode", "w") as f:
        f.write(request["mode"])
    return sh(*hostns.unit_command(SRC, "dodi-ve-crowdsec-setup.service"), check=False,
              env=ENV, cwd="/")


def state():
    return json.load(open(f"{STATE}/setup-state.json"))


def lapi(path, key):
    req = urllib.request.Request(f"http://127.0.0.1:8090{path}", headers={"X-Api-Key": key})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


try:
    # A finished earlier run: the new run must not show its phase or keep its key.
    with open(f"{STATE}/setup-state.json", "w") as f:
        json.dump({"phase": "done", "message": "alt"}, f)
    with open(f"{STATE}/bouncer-key", "w") as f:
        f.write("alter-schluessel\n")

    r = run_setup({"mode": "account", "token": "bad token/with blanks"})
    expect(r.returncode != 0 and state()["phase"] == "failed" and
           "Enrollment-Token" in state()["message"], f"bad token: failed ({state()})")
    expect(not os.path.exists(f"{STATE}/bouncer-key"), "bad token: no key left behind")
    expect("bad token" not in open(f"{STATE}/setup.log").read(), "bad token: not logged")

    r = run_setup({"mode": "local", "token": ""})
    log = open(f"{STATE}/setup.log").read()
    expect(r.returncode == 0 and state()["phase"] == "done", f"local: done ({state()})\n{log}")
    for p in ("installing", "configuring", "starting", "registering", "done"):
        expect(f"[{p}]" in log, f"local: phase {p} logged")
    key = open(f"{STATE}/bouncer-key").read().strip()
    expect(oct(os.stat(f"{STATE}/bouncer-key").st_mode & 0o777) == "0o600",
           "local: key file 0600")
    expect(key not in log, "local: the key is not in the log")
    status, _ = lapi("/v1/decisions", key)
    expect(status == 200, f"local: the Local API on 127.0.0.1:8090 accepts the key ({status})")
    expect(lapi("/v1/decisions", "alter-schluessel")[0] == 403, "local: a wrong key is refused")
    sh("cscli", "decisions", "add", "--ip", "192.0.2.7", "--duration", "4h")
    status, body = lapi("/v1/decisions?ip=192.0.2.7", key)
    expect(status == 200 and "192.0.2.7" in body, f"local: the key sees decisions ({body})")
    pre = json.loads(sh("/usr/local/sbin/dodi-ve-crowdsec", "preflight").stdout)
    expect(pre["installed"] is True and pre["lapiListening"] is True, f"preflight ({pre})")

    # A second run replaces the bouncer: the old key stops working, the new one works.
    r = run_setup({"mode": "local", "token": "ignored"})
    new_key = open(f"{STATE}/bouncer-key").read().strip()
    expect(r.returncode == 0 and new_key != key and lapi("/v1/decisions", new_key)[0] == 200 and
           lapi("/v1/decisions", key)[0] == 403, "second run: the bouncer key is replaced")
finally:
    pid = (open("/run/dodi-ve-crowdsec.pid").read().strip()
           if os.path.exists("/run/dodi-ve-crowdsec.pid") else "")
    if pid.isdigit():
        os.kill(int(pid), 15)
checks.exit()
