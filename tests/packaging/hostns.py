"""A host of its own for the tool tests: the calling script re-runs itself in a private mount
and network namespace with loopback up, copy-on-write layers over the host directories the
tools write, and an empty /run. The machine's own files stay as they are.

The namespace starts as a fresh host (fresh_host): whatever an appliance running on the machine
keeps in the layered trees (the README's scripts/run.sh: /etc/dodi-ve, the installed tools and
units, the sudo rule, the service's folders, HAProxy's log, its own HAProxy configuration and
certificates) is hidden, and /etc/haproxy is Debian's as shipped, a folder of the namespace's
own that the machine's later writes there never reach.

What the namespace changed is read from the layers' upper halves only: the host below may go on
writing its own files (a running HAProxy or rsyslog appending to /var/log, a running dodive in
its folders) without any of that counting as a change made here. `Watch` takes a picture of
what the namespace wrote, names what changed since outside the tools' own paths, and puts it
back, so that one attack's leftovers (an /etc/nologin, a rewritten /etc/passwd) never reach the
next."""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import time

LAYERS = {}  # tree → (upper half, the host's tree as it is below the layer)
DIGEST_LIMIT = 1 << 20  # regular files up to this size are compared by content too
KEEP_LIMIT = 8 << 20  # written files up to this size can be put back


def sh(*argv, check=True, env=None, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, env=env, **kw)
    if check and p.returncode != 0:
        raise AssertionError(f"{argv}: {p.returncode} {p.stdout} {p.stderr}")
    return p


def enter(dirs):
    for d in dirs:
        s = "/run/ov" + d.replace("/", "_")
        LAYERS[d] = (s + "/u", s + "/l")
    if os.environ.get("HOSTNS_INSIDE") != "1":
        os.environ["HOSTNS_INSIDE"] = "1"
        os.execvp("unshare", ["unshare", "-m", "-n", sys.executable] + sys.argv)
    sh("mount", "--make-rprivate", "/")
    # /run and each layered tree keep the host's owner and mode (an overlay's top takes its upper
    # half's, a tmpfs is 1777 unless told): what the account may create there is what it may on
    # the host.
    st = os.stat("/run")
    sh("mount", "-t", "tmpfs", "-o", f"mode={stat.S_IMODE(st.st_mode):o},uid={st.st_uid},"
       f"gid={st.st_gid}", "tmpfs", "/run")
    for d in dirs:
        s = "/run/ov" + d.replace("/", "_")
        for sub in ("u", "w", "l"):
            os.makedirs(f"{s}/{sub}")
        st = os.stat(d)
        os.chown(f"{s}/u", st.st_uid, st.st_gid)
        os.chmod(f"{s}/u", stat.S_IMODE(st.st_mode))
        # The host's tree stays reachable beside the layer: what a path was before this
        # namespace first wrote it.
        sh("mount", "--bind", d, f"{s}/l")
        sh("mount", "-t", "overlay", "overlay", "-o",
           f"lowerdir={s}/l,upperdir={s}/u,workdir={s}/w", d)
    sh("ip", "link", "set", "lo", "up")
    fresh_host()


# What an appliance on this machine keeps where a fresh host has nothing: (folder, names in it;
# a name ending in "*" stands for every name it begins).
APPLIANCE = [("/etc", ["dodi-ve", "dodi-ve-*"]), ("/etc/sudoers.d", ["dodi-ve"]),
             ("/etc/default", ["dodive"]),
             ("/etc/systemd/system", ["dodive.service", "dodive.service.d", "dodi-ve-*"]),
             ("/etc/systemd/system/haproxy.service.d", ["dodi-ve-account.conf"]),
             ("/usr/local/sbin", ["dodi-ve-*", "dodi_ve_root.py"]), ("/usr/local/bin", ["dodi-ve", "dodi-ve.*"]),
             ("/var/lib", ["dodi-ve", "dodi-ve-*"]), ("/var/log", ["dodi-ve", "haproxy.log"])]
DEBIAN_HAPROXY_CFG = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                  "debian-haproxy.cfg")
ACCOUNTS = ("dodi-ve",)  # made by the README's account line


def fresh_host():
    """The layered trees as a fresh Debian host with HAProxy has them: what APPLIANCE names is
    removed (in this namespace's layers only: the machine's files stay), /etc/haproxy is made
    anew with Debian's haproxy.cfg as shipped and the package's error pages, and an account the
    README's account line made is renamed away (its number stays taken, so an account the test
    makes never shares a number with the machine's processes). A folder removed or made anew
    hides whatever the machine writes there later."""
    def layered(path):
        return _under(path, LAYERS)

    for folder, names in APPLIANCE:
        if not layered(folder) or not os.path.isdir(folder):
            continue
        for n in os.listdir(folder):
            if any(n == m or (m.endswith("*") and n.startswith(m[:-1])) for m in names):
                p = os.path.join(folder, n)
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p)
                else:
                    os.unlink(p)
    if layered("/etc/haproxy"):
        errors = {}
        if os.path.isdir("/etc/haproxy/errors"):
            for n in os.listdir("/etc/haproxy/errors"):
                with open(f"/etc/haproxy/errors/{n}", "rb") as f:
                    errors[n] = f.read()
        shutil.rmtree("/etc/haproxy", ignore_errors=True)
        os.makedirs("/etc/haproxy/errors", 0o755)
        os.chmod("/etc/haproxy", 0o755)
        shutil.copyfile(DEBIAN_HAPROXY_CFG, "/etc/haproxy/haproxy.cfg")
        os.chmod("/etc/haproxy/haproxy.cfg", 0o644)
        for n, data in errors.items():
            with open(f"/etc/haproxy/errors/{n}", "wb") as f:
                f.write(data)
            os.chmod(f"/etc/haproxy/errors/{n}", 0o644)
    if layered("/etc"):
        for db in ("passwd", "shadow", "group", "gshadow"):
            path = f"/etc/{db}"
            if not os.path.exists(path):
                continue
            lines = open(path).read().splitlines(keepends=True)
            new = [f"{l.split(':', 1)[0]}-host:{l.split(':', 1)[1]}"
                   if l.split(":", 1)[0] in ACCOUNTS and ":" in l else l for l in lines]
            if new != lines:
                st = os.stat(path)
                with open(path, "w") as f:
                    f.write("".join(new))
                os.chmod(path, stat.S_IMODE(st.st_mode))


def unit_lines(path):
    """The lines of a unit file as systemd reads them: a line that ends in a backslash goes on
    in the next one (the backslash becomes a space), comment lines and blank lines between such
    lines are passed over, and each line comes without its surrounding white space."""
    out, held = [], None
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n").rstrip("\r")
            bare = line.strip()
            if bare[:1] in ("#", ";"):
                continue  # a comment, also one between continued lines
            if held is not None:
                line = held + line
                held = None
            tail = len(line) - len(line.rstrip("\\"))
            if tail % 2 == 1:
                held = line[:-1] + " "
                continue
            if line.strip():
                out.append(line.strip())
    if held is not None and held.strip():
        out.append(held.strip())
    return out


def unit_command(src, unit):
    """ExecStart of a shipped unit file, as systemd would run it."""
    import shlex
    for line in unit_lines(f"{src}/packaging/systemd/{unit}"):
        if line.startswith("ExecStart="):
            return shlex.split(line[len("ExecStart="):])
    raise AssertionError(f"{unit} has no ExecStart")


# ---- what the namespace wrote -------------------------------------------------------------------
def _whiteout(st):
    return stat.S_ISCHR(st.st_mode) and st.st_rdev == 0


def _opaque(path):
    for name in ("trusted.overlay.opaque", "user.overlay.opaque"):
        try:
            if os.getxattr(path, name, follow_symlinks=False) == b"y":
                return True
        except OSError:
            pass
    return False


def _walk_lower(lower, rel, out, tree):
    base = os.path.join(lower, rel)
    for d, dirs, files in os.walk(base):
        for n in dirs + files:
            out.add(os.path.join(tree, os.path.relpath(os.path.join(d, n), lower)))


def _hides(p):
    """Whether the upper-half entry `p` hides what the host has below it (a removed entry or a
    folder made anew)."""
    try:
        st = os.lstat(p)
    except FileNotFoundError:
        return False
    return _whiteout(st) or (stat.S_ISDIR(st.st_mode) and _opaque(p))


def hidden():
    """The paths under the layered trees where this namespace hides the host's entry and all
    below it."""
    out = set()
    for tree, (upper, _) in LAYERS.items():
        for d, dirs, files in os.walk(upper):
            for n in dirs + files:
                if _hides(os.path.join(d, n)):
                    out.add(os.path.join(tree, os.path.relpath(os.path.join(d, n), upper)))
    return out


def _under(path, tops):
    return any(path == t or path.startswith(t + "/") for t in tops)


def written(hid=()):
    """Every path under the layered trees that this namespace created, changed or removed
    (removed: also whatever the host had below a removed or replaced folder, unless that was
    hidden already where `hid` says: what the host writes there later is never seen here)."""
    out = set()
    for tree, (upper, lower) in LAYERS.items():
        for d, dirs, files in os.walk(upper):
            for n in dirs + files:
                p = os.path.join(d, n)
                rel = os.path.relpath(p, upper)
                path = os.path.join(tree, rel)
                out.add(path)
                if path not in hid and _hides(p):
                    _walk_lower(lower, rel, out, tree)
    return out


def _lower(path):
    for tree, (_, lower) in LAYERS.items():
        if path == tree or path.startswith(tree + "/"):
            return lower + path[len(tree):]
    return None


def entry(path, content=True):
    """Type, owner, mode and, for files, size, modification time and (small ones) a digest of
    the content; for links the target. None when the path does not exist."""
    try:
        st = os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    e = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    if stat.S_ISLNK(st.st_mode):
        e += (os.readlink(path),)
    elif stat.S_ISREG(st.st_mode):
        e += (st.st_size, st.st_mtime_ns)
        if content and st.st_size <= DIGEST_LIMIT:
            try:
                with open(path, "rb") as f:
                    e += (hashlib.sha256(f.read()).hexdigest(),)
            except OSError:
                pass
    return e


def inside(path, dirs):
    return any(path == d or path.startswith(d + "/") for d in dirs)


class Watch:
    """A picture of what the namespace has written so far. `own` are the paths the tools write
    on purpose: compared for owner changes only, never put back."""

    def __init__(self, own=()):
        self.own = list(own)
        self.hid = hidden()
        self.paths = written(self.hid)
        self.before = {p: entry(p, content=not inside(p, self.own)) for p in self.paths}
        self.kept = {}
        for p, e in self.before.items():
            if e and stat.S_ISREG(e[0]) and e[4] <= KEEP_LIMIT and not inside(p, self.own):
                try:
                    with open(p, "rb") as f:
                        self.kept[p] = f.read()
                except OSError:
                    pass

    # Read as a mapping, a picture is {path: entry} of what had been written outside the tools'
    # own paths, and any other path reads as the host has it: two pictures compare as
    # `before.keys() | after.keys()` with `before.get(p) != after.get(p)`.
    def keys(self):
        return {p for p in self.paths if not inside(p, self.own)}

    def items(self):
        return [(p, self.before[p]) for p in sorted(self.keys())]

    def get(self, path, default=None):
        e = self.was(path)
        return default if e is None else e

    def was(self, path, content=True):
        """The path as it was when the picture was taken: written by then, nothing where this
        namespace hid the host's entries by then, or else the host's."""
        if path in self.before:
            return self.before[path]
        if _under(path, self.hid):
            return None
        low = _lower(path)
        return entry(low, content) if low else None

    def changes(self):
        """(paths changed outside the tools' own, root-owned paths that changed owner anywhere)."""
        now = written(self.hid)
        changed, chowned = [], []
        for p in sorted(self.paths | now):
            mine = inside(p, self.own)
            old, new = self.was(p, content=not mine), entry(p, content=not mine)
            if old and new and old[1] == 0 and new[1] != 0:
                chowned.append(p)
            if not mine and old != new:
                changed.append(p)
        return changed, chowned

    def restore(self, paths):
        """Puts `paths` (from `changes`) back as they were; what cannot be put back is named."""
        left = []
        for p in sorted(paths, key=lambda x: -x.count("/")):  # the deepest go first
            old = self.was(p)
            cur = entry(p, content=False)
            if cur is None or (old and cur[0] == old[0] and stat.S_ISDIR(cur[0])):
                continue
            if stat.S_ISDIR(cur[0]):
                shutil.rmtree(p, ignore_errors=True)
            else:
                os.unlink(p)
        for p in sorted(paths, key=lambda x: x.count("/")):
            old = self.was(p)
            if old is None:
                continue
            kind, uid, gid, mode = old[:4]
            try:
                if stat.S_ISDIR(kind):
                    os.makedirs(p, exist_ok=True)
                elif stat.S_ISLNK(kind):
                    os.symlink(old[4], p)
                elif stat.S_ISREG(kind):
                    if p in self.kept:
                        with open(p, "wb") as f:
                            f.write(self.kept[p])
                    else:
                        shutil.copyfile(_lower(p), p)
                else:
                    left.append(p)
                    continue
                os.chown(p, uid, gid, follow_symlinks=False)
                if not stat.S_ISLNK(kind):
                    os.chmod(p, mode)
                if stat.S_ISREG(kind):
                    os.utime(p, ns=(old[5], old[5]))
            except OSError as e:
                left.append(f"{p}: {e}")
        return left


class Opened:
    """Tells whether any process opened `path` (as this namespace sees it) since the watch
    began: root reading a file on the account's say-so shows here even when nothing of it
    comes back out."""

    def __init__(self, path):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), 0x20) < 0:  # IN_OPEN
            raise OSError(ctypes.get_errno(), f"inotify {path}")
        self.opened = False

    def seen(self):
        try:
            self.opened = self.opened or bool(os.read(self.fd, 4096))
        except BlockingIOError:
            pass
        return self.opened

    def close(self):
        os.close(self.fd)


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)

    def guard(self, what):
        """A part of a test whose error (a tool that hangs, a file it never wrote) is one FAIL
        line; the rest of the test goes on."""
        checks = self

        class Guard:
            def __enter__(self):
                return self

            def __exit__(self, kind, value, tb):
                if kind is None:
                    return False
                if issubclass(kind, subprocess.TimeoutExpired):
                    checks.expect(False, f"{what}: {value.cmd[:3]} hangs")
                elif issubclass(kind, Exception):
                    checks.expect(False, f"{what}: {kind.__name__}: {value}")
                else:
                    return False
                return True

        return Guard()

    def exit(self):
        print(f"{len(self.failures)} failure(s)")
        sys.exit(1 if self.failures else 0)


# ---- a packaged unit as systemd would run it ----------------------------------------------------
def unit_settings(unit):
    """The [Service] settings of a unit of the system (an administrator's in /etc/systemd/system,
    else Debian's in /lib/systemd/system) merged with its drop-ins in
    /etc/systemd/system/<unit>.d, as systemd merges them: a list of values per key, an empty
    assignment clearing the list."""
    import glob
    files = [p for p in (f"/etc/systemd/system/{unit}", f"/lib/systemd/system/{unit}",
                         f"/usr/lib/systemd/system/{unit}") if os.path.exists(p)][:1]
    if not files:
        raise AssertionError(f"{unit} is not installed")
    files += sorted(glob.glob(f"/etc/systemd/system/{unit}.d/*.conf"))
    out = {}
    for path in files:
        section = ""
        for line in unit_lines(path):
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line:
                k, v = (x.strip() for x in line.split("=", 1))
                if v:
                    out.setdefault(k, []).append(v)
                else:
                    out[k] = []
    return out


def unit_environment(s):
    """Environment= and then EnvironmentFile= (whose values win), as systemd reads them."""
    import shlex
    env = {}
    for v in s.get("Environment", []):
        for a in shlex.split(v):
            k, _, val = a.partition("=")
            env[k] = val
    for f in s.get("EnvironmentFile", []):
        try:
            lines = open(f.lstrip("-")).read().splitlines()
        except OSError:
            if f.startswith("-"):
                continue
            raise
        for line in (l.strip() for l in lines):
            if line and line[0] not in "#;" and "=" in line:
                k, _, val = line.partition("=")
                val = val.strip()
                if len(val) >= 2 and val[0] == val[-1] and val[0] in "\"'":
                    val = val[1:-1]
                env[k.strip()] = val
    return env


def unit_exec(s, key, extra_env=None):
    """Each command line of `key` (ExecStart, ExecReload ...) as systemd runs it: variables
    expanded ("$X" split into words, "${X}" one word), run through setpriv with the unit's
    User=, Group=, capabilities and NoNewPrivileges= unless the line's "+" prefix asks for full
    privileges."""
    import re
    import shlex
    env = {**unit_environment(s), **(extra_env or {})}
    user, group = (s.get("User") or ["root"])[-1], (s.get("Group") or [""])[-1]
    caps = [c.lower().removeprefix("cap_") for v in s.get("AmbientCapabilities", [])
            for c in v.split()]
    bound = [c.lower().removeprefix("cap_") for v in s.get("CapabilityBoundingSet", [])
             for c in v.split()]
    lines = []
    for line in s.get(key, []):
        words = shlex.split(line)
        prefix = re.match(r"[-@:+!]*", words[0]).group(0)
        words[0] = words[0][len(prefix):]
        argv = []
        for w in words:
            if re.fullmatch(r"\$[A-Za-z_]\w*", w):
                argv += env.get(w[1:], "").split()
            else:
                argv.append(re.sub(r"\$\{([A-Za-z_]\w*)\}", lambda m: env.get(m.group(1), ""), w))
        pre = []
        if "+" not in prefix and (user not in ("root", "0") or caps or bound or
                                  s.get("NoNewPrivileges", ["no"])[-1] == "yes"):
            import pwd
            pre = ["setpriv", f"--reuid={user}",
                   f"--regid={group or pwd.getpwnam(user).pw_gid}", "--init-groups"]
            if caps:
                have = ",".join("+" + c for c in caps)
                pre += [f"--inh-caps={have}", f"--ambient-caps={have}"]
            if bound:
                pre.append("--bounding-set=-all," + ",".join("+" + c for c in bound))
            if s.get("NoNewPrivileges", ["no"])[-1] == "yes":
                pre.append("--no-new-privs")
            pre.append("--")
        lines.append(pre + argv)
    return lines


# ---- systemd as init, where it cannot run -------------------------------------------------------
STANDIN = "/run/standin-systemd"
UNIT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def systemd_standin(managed=()):
    """This host as one that runs systemd: /run/systemd/system exists, and /usr/bin/systemctl
    (bound over in this namespace) is a stand-in that records every call in STANDIN/calls and
    runs the units named in `managed` as systemd runs them: ExecStart from the unit file and its
    drop-ins (User=, Group=, capabilities, Environment=), the started process its MainPID in a
    session of its own, its output in STANDIN/<unit>.log (`enable --now` starts, `disable --now`
    stops); a reload runs ExecReload with $MAINPID; a stop ends the main process with SIGTERM,
    then what is left of its process group with SIGKILL. Every other unit is only recorded (and inactive). /usr/bin/journalctl (bound
    over too) shows for `-u <unit>` what the unit said since its last start. `managed` may name
    Debian's haproxy.service (/lib/systemd/system): it runs with the drop-ins of
    /etc/systemd/system/haproxy.service.d. `systemd_standin_off` hides it again."""
    os.makedirs("/run/systemd/system", exist_ok=True)
    os.makedirs(STANDIN, exist_ok=True)
    with open(f"{STANDIN}/managed", "w") as f:
        f.write("".join(u + "\n" for u in managed))
    for tool in ("systemctl", "journalctl"):
        wrapper = f"{STANDIN}/{tool}"
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/python3 {os.path.abspath(__file__)} {tool} "
                    "\"$@\"\n")
        os.chmod(wrapper, 0o755)
        if not os.path.ismount(f"/usr/bin/{tool}"):
            sh("mount", "--bind", wrapper, f"/usr/bin/{tool}")


def systemd_standin_off():
    """The host as one without systemd (the stand-in's units keep running)."""
    if os.path.isdir("/run/systemd/system"):
        os.rmdir("/run/systemd/system")


def standin_calls():
    try:
        return open(f"{STANDIN}/calls").read().splitlines()
    except FileNotFoundError:
        return []


def _main_pid(unit):
    try:
        pid = int(open(f"{STANDIN}/{unit}.pid").read())
        with open(f"/proc/{pid}/stat") as f:
            return pid if f.read().rsplit(")", 1)[1].split()[0] != "Z" else 0
    except (OSError, ValueError, IndexError):
        return 0


def _start(unit):
    """No readiness protocol: the start returns at once, as `--no-block` does."""
    if _main_pid(unit):
        return 0
    s = unit_settings(unit)
    env = {"PATH": UNIT_PATH, "LANG": "C.UTF-8", **unit_environment(s)}
    for argv in unit_exec(s, "ExecStartPre"):
        if subprocess.run(argv, env=env, cwd="/", stdin=subprocess.DEVNULL).returncode != 0:
            return 1
    with open(f"{STANDIN}/{unit}.log", "ab") as out:
        with open(f"{STANDIN}/{unit}.logstart", "w") as f:
            f.write(f"{out.tell()}\n")
        p = subprocess.Popen(unit_exec(s, "ExecStart")[0], env=env, cwd="/",
                             stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True)
    with open(f"{STANDIN}/{unit}.pid", "w") as f:
        f.write(f"{p.pid}\n")
    with open(f"{STANDIN}/{unit}.started", "w") as f:  # systemd's clock: CLOCK_MONOTONIC, µs
        f.write(f"{time.monotonic_ns() // 1000}\n")
    return 0


def _show(unit):
    """The properties of `systemctl show` the tools read. A main process that ended without a
    stop leaves the unit failed (the stand-in restarts nothing)."""
    try:
        started = open(f"{STANDIN}/{unit}.started").read().strip()
    except FileNotFoundError:
        started = "0"
    pid = _main_pid(unit)
    if pid:
        active, sub = "active", "running"
    elif os.path.exists(f"{STANDIN}/{unit}.pid"):
        active, sub = "failed", "failed"
    else:
        active, sub = "inactive", "dead"
    return {"MainPID": str(pid), "ActiveState": active, "SubState": sub,
            "ExecMainStartTimestampMonotonic": started, "ExecMainStatus": ""}


def _stop(unit):
    import signal
    pid = _main_pid(unit)
    if pid:
        os.kill(pid, signal.SIGTERM)
        end = time.monotonic() + 30  # TimeoutStopSec
        while _main_pid(unit) and time.monotonic() < end:
            time.sleep(0.05)
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        end = time.monotonic() + 30
        while _main_pid(unit) and time.monotonic() < end:
            time.sleep(0.05)
    try:
        os.unlink(f"{STANDIN}/{unit}.pid")
    except FileNotFoundError:
        pass
    return 0


def _reload(unit):
    pid = _main_pid(unit)
    if not pid:
        return 1
    s = unit_settings(unit)
    env = {"PATH": UNIT_PATH, "LANG": "C.UTF-8", **unit_environment(s), "MAINPID": str(pid)}
    with open(f"{STANDIN}/{unit}.log", "ab") as out:
        for argv in unit_exec(s, "ExecReload", {"MAINPID": str(pid)}):
            if subprocess.run(argv, env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=out,
                              stderr=out).returncode != 0:
                return 1
    return 0


def _journalctl(args):
    """`journalctl -u <unit> ...`: what the unit said since its last start (other options are
    taken as asking for that)."""
    units = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-u"] + \
        [a.split("=", 1)[1] for a in args if a.startswith("--unit=")]
    for u in units:
        try:
            start = int(open(f"{STANDIN}/{u}.logstart").read())
            with open(f"{STANDIN}/{u}.log", "rb") as f:
                f.seek(start)
                sys.stdout.write(f.read().decode("utf-8", "replace"))
        except (OSError, ValueError):
            pass
    return 0


def _systemctl(args):
    with open(f"{STANDIN}/calls", "a") as f:
        f.write(" ".join(args) + "\n")
    managed = open(f"{STANDIN}/managed").read().split()
    words = [a for a in args if not a.startswith("-")]
    verb = words[0] if words else ""
    if verb == "show":  # show -p <property> [-p <property> ...] [--value] <unit>
        unit = words[-1]
        props = _show(unit) if unit in managed else \
            {"MainPID": "0", "ActiveState": "inactive", "SubState": "dead",
             "ExecMainStartTimestampMonotonic": "0", "ExecMainStatus": ""}
        for name in [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-p"]:
            print(props.get(name, "") if "--value" in args else f"{name}={props.get(name, '')}")
        return 0
    units = [u if "." in u else u + ".service" for u in words[1:]]
    if verb == "cat":
        rc = 0
        for u in units:
            found = [p for p in (f"/etc/systemd/system/{u}", f"/lib/systemd/system/{u}",
                                 f"/usr/lib/systemd/system/{u}") if os.path.exists(p)]
            if found:
                print(open(found[0]).read())
            else:
                print(f"No files found for {u}.", file=sys.stderr)
                rc = 1
        return rc
    if verb == "is-active":
        up = all(u in managed and _main_pid(u) for u in units)
        if "--quiet" not in args and "-q" not in args:
            print("active" if up else "inactive")
        return 0 if up else 3
    rc = 0
    for u in units:
        if u not in managed:
            continue
        if verb == "start" or (verb == "enable" and "--now" in args):
            rc |= _start(u)
        elif verb == "disable" and "--now" in args:
            rc |= _stop(u)
        elif verb == "stop":
            rc |= _stop(u)
        elif verb == "restart" or (verb == "try-restart" and _main_pid(u)):
            _stop(u)
            rc |= _start(u)
        elif verb == "reload":
            rc |= _reload(u)
    return rc


if __name__ == "__main__" and sys.argv[1:2] == ["systemctl"]:
    sys.exit(_systemctl(sys.argv[2:]))
if __name__ == "__main__" and sys.argv[1:2] == ["journalctl"]:
    sys.exit(_journalctl(sys.argv[2:]))
