"""A host of its own for the tool tests: the calling script re-runs itself in a private mount
and network namespace with loopback up, copy-on-write layers over the host directories the
tools write, and an empty /run. The machine's own files stay as they are."""
import os
import subprocess
import sys


def sh(*argv, check=True, env=None, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, env=env, **kw)
    if check and p.returncode != 0:
        raise AssertionError(f"{argv}: {p.returncode} {p.stdout} {p.stderr}")
    return p


def enter(dirs):
    if os.environ.get("HOSTNS_INSIDE") != "1":
        os.environ["HOSTNS_INSIDE"] = "1"
        os.execvp("unshare", ["unshare", "-m", "-n", sys.executable] + sys.argv)
    sh("mount", "--make-rprivate", "/")
    sh("mount", "-t", "tmpfs", "tmpfs", "/run")
    for d in dirs:
        s = "/run/ov" + d.replace("/", "_")
        os.makedirs(s + "/u")
        os.makedirs(s + "/w")
        sh("mount", "-t", "overlay", "overlay", "-o",
           f"lowerdir={d},upperdir={s}/u,workdir={s}/w", d)
    sh("ip", "link", "set", "lo", "up")


def unit_command(src, unit):
    """ExecStart of a shipped unit file, as systemd would run it."""
    import shlex
    for line in open(f"{src}/packaging/systemd/{unit}"):
        if line.startswith("ExecStart="):
            return shlex.split(line[len("ExecStart="):])
    raise AssertionError(f"{unit} has no ExecStart")


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)

    def exit(self):
        print(f"{len(self.failures)} failure(s)")
        sys.exit(1 if self.failures else 0)
