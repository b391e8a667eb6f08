# dodi_ve_root: what the root tools dodi-ve-update and dodi-ve-switch share, installed beside
# them in /usr/local/sbin (root, 0644) and loaded by them from their own folder only when it and
# the folder are root's alone. It holds the root-owned configuration /etc/dodi-ve/service.json
# and its defaults (scripts/run.sh's layout), the root-only state folder /var/lib/dodi-ve-update,
# the helpers that reach the account's folder /var/lib/dodi-ve without following a link (a file
# root hands over is created exclusively, given to the account on its descriptor and renamed
# into place; what root reads there is a small regular file of the account or of root with a
# single link), the log, the release source, and the children root starts as another user (the
# check as haproxy, the account's own steps): each in a session of its own without a
# controlling terminal, stdin /dev/null, its output read through a pipe within a bound, ended
# with its process group after its time together with whatever it started and left running.

import ctypes
import errno
import grp
import json
import os
import pwd
import resource
import secrets
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

DATA = "/var/lib/dodi-ve"
ROOT_STATE = "/var/lib/dodi-ve-update"
HAPROXY_DIR = "/etc/haproxy"
SERVICE_LOG = "/var/log/dodi-ve/dodive.log"
DEFAULT_REPO = ("https://git.dodi-ve.de", "dodi/dodi-ve")
MAX_SMALL = 4096
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}

SERVICE_CONFIG = "/etc/dodi-ve/service.json"
# How deep a tree root walks may nest (a restore point's places, a handover, a removal).
MAX_POINT_DEPTH = 64

STAGE = os.path.join(ROOT_STATE, "staged")
RESTORE = os.path.join(ROOT_STATE, "restore-points")
WORKLOG = os.path.join(ROOT_STATE, "update.log")

O_READ = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
O_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
O_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class Fail(Exception):
    pass


def de_num(n):
    """An integer in German form (1.234.567)."""
    return f"{n:,}".replace(",", ".")


def clean_path(v, what):
    if not isinstance(v, str) or not v.startswith("/") or "\0" in v or \
            os.path.normpath(v) != v or v == "/":
        raise Fail(f"{SERVICE_CONFIG}: {what} ist kein absoluter, normalisierter Pfad ({v!r})")
    return v


# The places a configuration written by an earlier installation lists (the standard set of its
# day); the standard set now also holds the certificate export's SSH grants and the
# authorized_keys file sshd reads for it.
EARLIER_PLACES = [os.path.join(DATA, n) for n in ("secret.key", "csrf.key", ".schema-version",
                                                  "device-ca", "tls")] + ["/etc/haproxy"]
STANDARD_PLACES = EARLIER_PLACES[:-1] + [os.path.join(DATA, "certexport"), "/etc/haproxy"]


def load_config():
    """The service's identity, paths and release source from the root-owned configuration;
    defaults (scripts/run.sh's layout) for what it leaves out. A configuration that lists
    exactly the earlier standard places means the standard set, so it gains what was added to
    that set since; any other list is the administrator's and is taken as written."""
    cfg = {"user": "root", "group": "", "binary": "/usr/local/bin/dodi-ve",
           "database": os.path.join(DATA, "zerv.db"), "places": list(STANDARD_PLACES),
           "release_source": "/".join(DEFAULT_REPO)}
    try:
        fd = os.open(SERVICE_CONFIG, O_READ)
    except FileNotFoundError:
        fd = None
    except OSError as e:
        raise Fail(f"{SERVICE_CONFIG} nicht lesbar: {e.strerror}")
    if fd is not None:
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o022 or \
                    st.st_size > 65536:
                raise Fail(f"{SERVICE_CONFIG} ist keine Datei von root (nur für root schreibbar) "
                           "— abgebrochen")
            with os.fdopen(fd, "rb", closefd=False) as f:
                got = json.loads(f.read(65536) or b"{}")
        except ValueError as e:
            raise Fail(f"{SERVICE_CONFIG} ist kein gültiges JSON: {e}")
        finally:
            os.close(fd)
        if not isinstance(got, dict):
            raise Fail(f"{SERVICE_CONFIG} ist kein JSON-Objekt")
        cfg.update({k: v for k, v in got.items() if k in cfg})
        if isinstance(cfg["places"], list) and \
                all(isinstance(p, str) for p in cfg["places"]) and \
                sorted(cfg["places"]) == sorted(EARLIER_PLACES):
            cfg["places"] = list(STANDARD_PLACES)
    for k in ("user", "group", "release_source"):
        if not isinstance(cfg[k], str):
            raise Fail(f"{SERVICE_CONFIG}: {k} ist kein Text")
    try:
        pw = pwd.getpwnam(cfg["user"])
        cfg["uid"] = pw.pw_uid
        cfg["gid"] = grp.getgrnam(cfg["group"]).gr_gid if cfg["group"] else pw.pw_gid
        cfg["groups"] = [g for g in os.getgrouplist(cfg["user"], cfg["gid"]) if g != cfg["gid"]]
    except KeyError:
        raise Fail(f"{SERVICE_CONFIG}: Benutzer {cfg['user']!r} oder Gruppe {cfg['group']!r} "
                   "gibt es nicht")
    cfg["binary"] = clean_path(cfg["binary"], "binary")
    cfg["database"] = clean_path(cfg["database"], "database")
    if not isinstance(cfg["places"], list):
        raise Fail(f"{SERVICE_CONFIG}: places ist keine Liste")
    places = sorted({clean_path(p, "places") for p in cfg["places"]})
    # A place inside another one is saved with it.
    cfg["places"] = [p for p in places
                     if not any(p.startswith(q + "/") for q in places if q != p)]
    return cfg


_cfg = {}


def config():
    if not _cfg:
        _cfg.update(load_config())
    return _cfg


# ---- files ------------------------------------------------------------------------------------

def root_state():
    """The root-only state folder, created 0700 when missing; anything else there is refused."""
    for d in (ROOT_STATE, STAGE, RESTORE):
        try:
            os.mkdir(d, 0o700)
        except FileExistsError:
            pass
        st = os.lstat(d)
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != 0:
            raise Fail(f"{d} ist kein Verzeichnis von root — abgebrochen")
        if stat.S_IMODE(st.st_mode) != 0o700:
            os.chmod(d, 0o700)


def open_dir(path):
    """A directory opened component by component without following a link."""
    fd = os.open("/", O_DIR)
    try:
        for part in [p for p in path.split("/") if p]:
            nfd = os.open(part, O_DIR, dir_fd=fd)
            os.close(fd)
            fd = nfd
    except BaseException:
        os.close(fd)
        raise
    return fd


def data_dir():
    """The account's folder (created when missing) and its owner's uid and gid."""
    try:
        os.mkdir(DATA, 0o755)
    except FileExistsError:
        pass
    fd = open_dir(DATA)
    st = os.fstat(fd)
    return fd, st.st_uid, st.st_gid


def read_account_file(name, limit=MAX_SMALL, tail=False):
    """A file of the account's folder as text, or None when it is missing or not a plain small
    regular file of the account (or root) with a single link. `tail` keeps its last bytes."""
    try:
        dfd, uid, _ = data_dir()
    except OSError as e:
        warn(f"{DATA} nicht lesbar: {e}")
        return None
    try:
        try:
            fd = os.open(name, O_READ, dir_fd=dfd)
        except OSError as e:
            if e.errno != errno.ENOENT:
                warn(f"{DATA}/{name} nicht gelesen: keine reguläre Datei ({e.strerror})")
            return None
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_uid not in (uid, 0) or st.st_nlink != 1:
                warn(f"{DATA}/{name} nicht gelesen: keine reguläre Datei des Dienstkontos")
                return None
            if st.st_size > limit:
                if not tail:
                    warn(f"{DATA}/{name} nicht gelesen: größer als {limit} Bytes")
                    return None
                os.lseek(fd, st.st_size - limit, os.SEEK_SET)
            data = b""
            while len(data) < limit:
                chunk = os.read(fd, limit - len(data))
                if not chunk:
                    break
                data += chunk
            return data.decode("utf-8", "replace")
        finally:
            os.close(fd)
    finally:
        os.close(dfd)


def write_new_at(dfd, name, data=None, src=None, owner=None, mode=0o644):
    """Replaces `name` in the directory `dfd` by a new file: created exclusively under a
    temporary name without following links, owner and mode set on the descriptor, synced, then
    renamed into place. `data` (bytes), the content of the root-owned file `src`, or what
    `src(f)` writes into the new file when it is a function."""
    tmp = f".{name}.dodi-ve-update.{os.getpid()}.{secrets.token_hex(4)}"
    fd = os.open(tmp, O_NEW, 0o600, dir_fd=dfd)
    try:
        with os.fdopen(fd, "wb", closefd=False) as f:
            if callable(src):
                src(f)
            elif src is not None:
                with open(src, "rb") as s:
                    shutil.copyfileobj(s, f, 1 << 20)
            else:
                f.write(data)
            f.flush()
            if owner is not None:
                os.fchown(fd, owner[0], owner[1])
            os.fchmod(fd, mode)
            os.fsync(fd)
        os.rename(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
    except BaseException:
        try:
            os.unlink(tmp, dir_fd=dfd)
        except OSError:
            pass
        raise
    finally:
        os.close(fd)
    os.fsync(dfd)


_libc = []


def libc_call(name, *args):
    """A C library call that Python's os module lacks; OSError on failure."""
    if not _libc:
        _libc.append(ctypes.CDLL(None, use_errno=True))
    if getattr(_libc[0], name)(*args) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


RENAME_NOREPLACE = 1


def rename_noreplace(sfd, sname, dfd, dname):
    """`sname` in the folder `sfd` becomes `dname` in the folder `dfd`, only while nothing has
    that name (renameat2 with RENAME_NOREPLACE: an entry made meanwhile is never replaced)."""
    libc_call("renameat2", ctypes.c_int(sfd), os.fsencode(sname), ctypes.c_int(dfd),
              os.fsencode(dname), ctypes.c_uint(RENAME_NOREPLACE))


def hand_over(name, data):
    """A file the service reads, handed to the account as a new file in its folder."""
    dfd, uid, gid = data_dir()
    try:
        write_new_at(dfd, name, data=data, owner=(uid, gid), mode=0o644)
    finally:
        os.close(dfd)


# ---- the protocol ------------------------------------------------------------------------------

_log = {"text": "", "child": None, "warn": "[update]"}
CHILD_LOG_LINES = 100  # what the rollback's child passes on for root's log


def warn_as(prefix):
    """The prefix of the tool's warnings on standard error (the update tool's is "[update]")."""
    _log["warn"] = prefix


def warn(msg):
    if _log["child"] is not None:
        log(msg)
        return
    sys.stderr.write(f"{_log['warn']} {msg}\n")


def publish_log():
    data = _log["text"].encode("utf-8")
    try:
        fd = open_dir(ROOT_STATE)
        try:
            write_new_at(fd, os.path.basename(WORKLOG), data=data, mode=0o600)
        finally:
            os.close(fd)
    except OSError as e:
        warn(f"Protokoll nicht geschrieben: {e}")
    try:
        hand_over("last-update.log", data)
    except OSError as e:
        warn(f"last-update.log nicht übergeben: {e}")


def log(msg):
    if _log["child"] is not None:  # in the rollback's child: for root to write (no file here)
        if len(_log["child"]) < CHILD_LOG_LINES:
            _log["child"].append(str(msg))
        return
    line = f"[update] {time.strftime('%H:%M:%S')} {msg}\n"
    sys.stderr.write(line)
    _log["text"] += line
    publish_log()


def systemd_running():
    return os.path.isdir("/run/systemd/system")


# ---- release source ---------------------------------------------------------------------------

def parse_repo(text):
    """(base URL, owner/repository) of a repository URL, or None."""
    text = text.strip().rstrip("/")
    if len(text) > 3 and text.endswith(".git"):
        text = text[:-4]
    try:
        u = urllib.parse.urlsplit(text)
    except ValueError:
        return None
    segs = u.path.strip("/").split("/")
    if u.scheme.lower() not in ("http", "https") or not u.hostname or len(segs) < 2 or \
            not segs[-1] or not segs[-2]:
        return None
    slug = "/".join(segs[-2:])
    base = text[:-len(slug)].rstrip("/") if text.endswith("/" + slug) else text
    return base, slug


def repo():
    """The release repository, fixed at installation in the root-owned configuration."""
    got = parse_repo(config()["release_source"])
    if got is None:
        raise Fail(f"Konnte aktuelles Release nicht auflösen: die Bezugsquelle in "
                   f"{SERVICE_CONFIG} ist keine gültige Repo-URL")
    return got


def show_source():
    """update-server (what the update page shows as the source) says what the tool uses."""
    base, slug = repo()
    want = f"{base}/{slug}\n"
    if read_account_file("update-server") != want:
        hand_over("update-server", want.encode())


def roots_only(path):
    """Whether `path` (not followed) is root's and only root may write it."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return st.st_uid == 0 and not st.st_mode & 0o022 and not stat.S_ISLNK(st.st_mode)


PR_SET_CHILD_SUBREAPER = 36
PR_SET_NO_NEW_PRIVS = 38
PR_GET_NO_NEW_PRIVS = 39
SWEEP_SECONDS = 10  # for ending what a child left running
SWEEP_PROCESSES = 10000


def children_of(pid):
    """The processes whose parent is `pid`."""
    out = []
    for n in os.listdir("/proc"):
        if n.isdigit():
            try:
                with open(f"/proc/{n}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[1] == str(pid):
                        out.append(int(n))
            except (OSError, IndexError):
                pass  # ended meanwhile
    return out


def end_descendants():
    """In a child subreaper: every process left of what it started (daemons that detached with
    a double fork and a session of their own come back to it as their parent) killed and
    reaped, level by level, within SWEEP_PROCESSES and SWEEP_SECONDS. A child of ours stays ours
    (a zombie at worst) until it is reaped here, so no number is signalled after another
    process took it. Returns whether nothing is left."""
    me, killed, end = os.getpid(), 0, time.monotonic() + SWEEP_SECONDS
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            return True  # no child left
        if killed > SWEEP_PROCESSES or time.monotonic() > end:
            return False
        for k in children_of(me):
            try:
                os.kill(k, signal.SIGKILL)
                killed += 1
            except OSError:
                pass
        time.sleep(0.01)


def run_child(argv, seconds, user=None, limit=64 << 10, memory=None, fds=(), serve=None):
    """`argv` as a child that reaches nothing of the caller's: a session of its own (no
    controlling terminal, so no /dev/tty to type into), stdin /dev/null, stdout and stderr
    through one pipe of which the first `limit` bytes are kept, ended with its whole process
    group after `seconds` (wall clock); as `user` (uid, gid, and optionally the list of the
    only other groups it keeps) with no other group when given; with `memory`, within that
    many bytes of address space and `seconds` of CPU time. `argv` may be a function instead of
    a command line: it then runs in a fork of this tool (no new program; dropped to `user`,
    which leaves it without capabilities and not dumpable, so the user's other processes
    cannot trace it). `fds` are descriptors the child keeps besides those three (every other
    one is closed in it); they are closed here once it started. `serve` (a function and its
    descriptors) runs on a thread of this tool while the child runs, with descriptors neither
    the child nor its keeper holds. The output is read until the child itself ends, not until
    whatever it started lets go of the pipe. Nothing it started outlives it: it runs under a
    keeper of its own (a fork of this tool, a child subreaper whose only child it is), to
    which every process it leaves behind falls back, and which kills and reaps them all before
    it reports. Returns (exit status, or None when its time ran out; what it said)."""
    rfd, wfd = os.pipe()
    serve_fn, serve_fds = serve if serve is not None else (None, ())
    sys.stdout.flush()
    sys.stderr.flush()
    keeper = os.fork()
    if keeper == 0:
        # The keeper: never returns into the tool.
        code = 1
        try:
            os.close(rfd)
            for fd in serve_fds:
                os.close(fd)
            os.setpgid(0, 0)  # a ^C in the administrator's shell ends the tool, not its sweep
            try:
                libc_call("prctl", ctypes.c_int(PR_SET_CHILD_SUBREAPER), ctypes.c_ulong(1),
                          ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0))
                status, out = run_child_here(argv, seconds, user, limit, memory, fds)
                res = {"status": status, "out": out}
            except (OSError, subprocess.SubprocessError) as e:
                res = {"errno": getattr(e, "errno", None) or errno.EIO,
                       "error": getattr(e, "strerror", None) or str(e)}
            if not end_descendants():
                res["left"] = True
            data = json.dumps(res).encode()
            while data:
                data = data[os.write(wfd, data):]
            code = 0
        finally:
            os._exit(code)
    os.close(wfd)
    for fd in fds:
        os.close(fd)
    server = None
    if serve_fn is not None:
        server = threading.Thread(target=serve_fn, daemon=True)
        server.start()
    data, eof, end = b"", False, time.monotonic() + seconds + SWEEP_SECONDS + 30
    try:
        while not eof and time.monotonic() < end and len(data) <= 8 * limit + 65536:
            if select.select([rfd], [], [], max(0, end - time.monotonic()))[0]:
                chunk = os.read(rfd, 65536)
                eof = not chunk
                data += chunk
    finally:
        os.close(rfd)  # (an interrupted tool leaves the keeper to finish its sweep)
    if not eof:
        os.kill(keeper, signal.SIGKILL)  # past every bound of its own
    os.waitpid(keeper, 0)
    if server is not None:
        server.join(SWEEP_SECONDS)  # its own deadline ends it; the child is gone by now
    try:
        res = json.loads(data)
    except ValueError:
        res = {}
    what = os.path.basename(argv[0]) if isinstance(argv, list) else "Kindprozess"
    if "errno" in res:
        raise OSError(res["errno"], res["error"])
    if res.get("left") or "out" not in res:
        raise Fail(f"{what}: was es startete, endete nicht binnen {SWEEP_SECONDS} Sekunden — "
                   "abgebrochen")
    return res["status"], res["out"]


def no_new_privs():
    """This process and everything it starts never gain privileges (a set-user-ID or set-group-ID
    program, file capabilities): for every child that runs as another user, above all the check
    of the account's HAProxy configuration as haproxy, whose Lua could otherwise run the
    setgid crontab and leave a job behind that outlives the account."""
    libc_call("prctl", ctypes.c_int(PR_SET_NO_NEW_PRIVS), ctypes.c_ulong(1), ctypes.c_ulong(0),
              ctypes.c_ulong(0), ctypes.c_ulong(0))
    if _libc[0].prctl(ctypes.c_int(PR_GET_NO_NEW_PRIVS), ctypes.c_ulong(0), ctypes.c_ulong(0),
                      ctypes.c_ulong(0), ctypes.c_ulong(0)) != 1:
        raise OSError(errno.EPERM, "no_new_privs nicht gesetzt")


def fork_as(fn, user, fds):
    """fn() in a fork of this tool as the child run_child describes; returns (its pid, the read
    end of its output). Of the keeper's descriptors it keeps only `fds` (never the keeper's own
    report pipe)."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid:
        os.close(wfd)
        return pid, rfd
    code = 1
    try:
        os.setsid()
        null = os.open("/dev/null", os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(wfd, 1)
        os.dup2(wfd, 2)
        top = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        top = top if 0 < top < (1 << 20) else 1 << 20
        keep = sorted({0, 1, 2, *fds})
        for lo, hi in zip(keep, keep[1:] + [top]):
            os.closerange(lo + 1, max(lo + 1, hi))
        os.chdir("/")
        if user is not None:
            uid, gid = user[:2]
            groups = sorted(set(user[2] if len(user) > 2 else ()))
            os.setgroups(groups)
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
            if os.getresuid() != (uid, uid, uid) or os.getresgid() != (gid, gid, gid) or \
                    sorted(set(os.getgroups()) - {gid}) != groups:
                raise OSError(errno.EPERM, "Benutzerwechsel unvollständig")
            try:
                os.setuid(0)
            except PermissionError:
                pass
            else:
                raise OSError(errno.EPERM, "root ließ sich zurückgewinnen")
            no_new_privs()
        fn()
        code = 0
    except BaseException as e:
        try:
            os.write(2, f"{type(e).__name__}: {e}\n".encode("utf-8", "replace"))
        except OSError:
            pass
    finally:
        os._exit(code)


def run_child_here(argv, seconds, user, limit, memory, fds=()):
    """run_child's child, started and read from the keeper."""
    if callable(argv):
        pid, fd = fork_as(argv, user, fds)
        p = None
    else:
        kw = {"user": user[0], "group": user[1],
              "extra_groups": list(user[2]) if len(user) > 2 else []} if user is not None else {}
        cpu = int(seconds) + 1

        def bounds():  # in the child, before it runs the program
            if memory is not None:
                resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
                resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu + 5))
            if user is not None:
                no_new_privs()
        if memory is not None or user is not None:
            kw["preexec_fn"] = bounds
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=ENV, cwd="/", start_new_session=True,
                             pass_fds=fds, **kw)
        pid, fd = p.pid, p.stdout.fileno()
    for d in fds:  # the child holds them now: its end is theirs alone
        os.close(d)

    def ended():  # without reaping it: its number stays its group's until the group is killed
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None

    out, end = b"", time.monotonic() + seconds
    os.set_blocking(fd, False)
    timed_out, eof = False, False
    try:
        while True:
            done = ended()
            left = end - time.monotonic()
            if not done and left <= 0:
                timed_out = True
                break
            if eof:
                if done:
                    break
                time.sleep(min(left, 0.1))
                continue
            if not select.select([fd], [], [], 0 if done else min(left, 0.2))[0]:
                if done:
                    break
                continue
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                eof = True
            elif len(out) < limit:
                out += chunk[:limit - len(out)]
            elif done:
                break  # it ended; what it left behind still writes
    finally:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        if p is not None:
            p.stdout.close()
            p.wait()
            status = p.returncode
        else:
            os.close(fd)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return (None if timed_out else status), out.decode("utf-8", "replace")


HAPROXY_CHECK_SECONDS = 60
# Address space of the check: a configuration with 20,000 certificates loads within it (each
# takes about 20 KiB, HAProxy itself under 100 MiB); a Lua file that builds a string of 400 MiB
# (which takes twice that) does not.
HAPROXY_CHECK_MEMORY = 512 << 20


def haproxy_user():
    try:
        pw = pwd.getpwnam("haproxy")
    except KeyError:
        raise Fail("HAProxy-Konfiguration nicht prüfbar: es gibt keinen Benutzer haproxy")
    return pw.pw_uid, pw.pw_gid


def haproxy_reasons(cfg, as_haproxy):
    """`haproxy -c` over `cfg` (as the user haproxy with no other group when `as_haproxy`, as
    HAProxy's master runs under the account's drop-in, reading the file through its
    permissions), in master-worker mode (-W) as every layout runs HAProxy (a `program` section
    loads only so): None when it loads, else HAProxy's own reasons, its ALERT lines ("-q" would
    silence them too), or all it said when it has none. Fail when it cannot be checked."""
    try:
        status, out = run_child(["haproxy", "-c", "-W", "-f", cfg], HAPROXY_CHECK_SECONDS,
                                user=haproxy_user() if as_haproxy else None,
                                memory=HAPROXY_CHECK_MEMORY)
    except OSError as e:
        raise Fail(f"HAProxy-Konfiguration nicht prüfbar: {e}")
    if status is None:
        return [f"Prüfung dauerte länger als {HAPROXY_CHECK_SECONDS} Sekunden"]
    if status == 0:
        return None
    lines = [line.strip() for line in out.splitlines() if line.strip()]
    return [line for line in lines if "[ALERT]" in line] or lines or [f"Exit-Status {status}"]


def walk_down(pfd, name, visit, too_deep):
    """Walks the tree at `name` in the folder `pfd` from the top down, without recursion:
    visit(folder's descriptor, name in it, path relative to the top ("" for the top itself)) is
    called for each entry and returns the open descriptor of a folder to descend into, or None.
    A folder's names are read as the walk goes, so that a folder of millions of names costs no
    more than the entries the visits take; below MAX_POINT_DEPTH levels the walk ends with the
    exception too_deep() gives. Every descriptor a visit returned is closed."""
    def names(fd):
        with os.scandir(fd) as it:
            for de in it:
                yield de.name

    stack = []  # (folder's descriptor, its relative path, the children left to visit)
    try:
        fd = visit(pfd, name, "")
        if fd is not None:
            stack.append((fd, "", names(fd)))
        while stack:
            fd, rel, kids = stack[-1]
            child = next(kids, None)
            if child is None:
                os.close(fd)
                stack.pop()
                continue
            crel = f"{rel}/{child}" if rel else child
            cfd = visit(fd, child, crel)
            if cfd is not None:
                stack.append((cfd, crel, names(cfd)))
                if len(stack) > MAX_POINT_DEPTH:
                    raise too_deep()
    finally:
        for fd, _, _ in stack:
            os.close(fd)


def remove_tree_at(pfd, nm):
    """Removes `nm` in the directory `pfd` without following links (inside root's own
    folder, checked to be no deeper than MAX_POINT_DEPTH)."""
    st = os.stat(nm, dir_fd=pfd, follow_symlinks=False)
    if stat.S_ISDIR(st.st_mode):
        fd = os.open(nm, O_DIR, dir_fd=pfd)
        try:
            for child in os.listdir(fd):
                remove_tree_at(fd, child)
        finally:
            os.close(fd)
        os.rmdir(nm, dir_fd=pfd)
    else:
        os.unlink(nm, dir_fd=pfd)


def account_needs_systemd(user, uid):
    """The service as an account of its own needs systemd: only the drop-in of Debian's
    haproxy.service starts HAProxy's master as the user haproxy (Debian's init script starts it
    as root, and the master would parse the account's configuration, and run its Lua, as root)."""
    if uid != 0 and not systemd_running():
        raise Fail(f"das Dienstkonto {user} braucht systemd: ohne systemd startet nichts HAProxys "
                   "Master als Benutzer haproxy (Debians Init-Skript startet ihn als root, er "
                   "läse die Konfiguration des Kontos als root) — nichts geändert")


# The service's folders a switch of its account hands over: (folder, whether it is made when
# missing, whether the account's own group goes with it (else the group haproxy), the mode of
# the folder itself for an account). Back with root, each top is 0755 (scripts/run.sh's data and
# log folders, Debian's /etc/haproxy).
ACCOUNT_TREES = ((DATA, True, True, 0o750),
                 (os.path.dirname(SERVICE_LOG), True, True, 0o750),
                 (HAPROXY_DIR, False, False, None))
