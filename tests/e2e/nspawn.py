"""The agent under a real systemd: a minimal Debian 12 root, booted with
systemd-nspawn as the PID 1 of a container in a network namespace of the
test's own, with the package under test installed by dpkg.

    from nspawn import Machine, build_deb, unavailable

    deb = build_deb(tmp_dir)                       # cpack from the build under test
    m = Machine(tmp_dir)                           # netns + copy of the root, booted
    m.install(deb)                                 # dpkg -i inside
    plane = m.net.call(ControlPlane, tls=ca).start()   # listens inside the namespace
    subprocess.Popen(m.net.command([...]))         # a process there (tools/devplane, say)
    m.configure(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=m.put(ca.ca_cert))
    m.start_agent()                                # systemctl enable --now, /healthz answers
    pid = m.main_pid()
    m.run("kill", "-9", str(pid))                  # anything inside the container
    m.wait_new_main_pid(pid); m.wait_healthz()     # the next process answers
    api = m.api(plane_key)                         # the agent's API from the test
    api.call("GET", "/healthz"); api.create(); api.ws(tid)
    c = m.cursor(); m.journal(cursor=c)            # node-agent's journal lines (after c)
    m.wait_journal('msg="server listening"', cursor=c)
    p = Prober(m.net, m.port); ...; p.stop().outcomes()   # /healthz every 10 ms meanwhile
    m.close()                                      # always: container killed, namespace gone

The root is made once with debootstrap and cached outside the repo
(/var/cache/node-agent-e2e, or AGENT_E2E_CACHE): under a lock, into a
temporary folder renamed into place, with a stamp of the command that made
it, so a changed package list makes it again. Each machine boots an overlay
of it (a copy where overlays cannot be mounted), so the cache never changes.
Nothing here touches the host's own systemd, firewall or users: the
container's systemd is its own (--register=no, --keep-unit), and its network
is the namespace made for it (with CAP_NET_ADMIN there, so ufw works on that
namespace's firewall).
"""
import contextlib
import ctypes
import fcntl
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import threading
import time

from api_helpers import bearer, mint, request
from conftest import BUILD

CACHE = pathlib.Path(os.environ.get("AGENT_E2E_CACHE", "/var/cache/node-agent-e2e"))
SUITE = "bookworm"
MIRROR = "http://deb.debian.org/debian"
# The agent package's Depends (`dpkg -I`), the service manager, and the tools
# the agent runs.
INCLUDE = ("systemd,systemd-sysv,dbus,libcurl4,libssl3,libboost-json1.81.0,libutf8proc2,"
           "libexpat1,zlib1g,libsystemd0,procps,iproute2,ca-certificates,ufw,iptables")
DEBOOTSTRAP = ["debootstrap", "--variant=minbase", f"--include={INCLUDE}", SUITE]
STAMP = " ".join(DEBOOTSTRAP + ["ROOT", MIRROR]) + "\n"

BOOT_SECONDS = 60
UNIT = "node-agent"
ENV_FILE = "/etc/node-agent/node-agent.env"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_names = iter(range(1 << 30))


class Unavailable(Exception):
    """The machine cannot boot a container here; the text says why."""


def unavailable():
    """Why no container can run here, or None."""
    if os.geteuid() != 0:
        return "systemd-nspawn, network namespaces and mounts need root"
    for tool in ("systemd-nspawn", "debootstrap", "nsenter", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup installs it)"
    return None


# --- The cached root ---------------------------------------------------------

def _stamp_path():
    return CACHE / f"{SUITE}.stamp"


def _root_is_current():
    root = CACHE / SUITE
    try:
        return (root / "usr/lib/systemd/systemd").exists() and _stamp_path().read_text() == STAMP
    except OSError:
        return False


def _make_root():
    """debootstrap into a folder of this process, then renamed into place."""
    tmp = CACHE / f"{SUITE}.new-{os.getpid()}"
    shutil.rmtree(tmp, ignore_errors=True)
    r = subprocess.run([*DEBOOTSTRAP, str(tmp), MIRROR], capture_output=True, text=True,
                       timeout=1800)
    if r.returncode != 0:
        shutil.rmtree(tmp, ignore_errors=True)
        raise Unavailable("debootstrap failed: " + (r.stdout + r.stderr)[-600:])
    root = CACHE / SUITE
    old = CACHE / f"{SUITE}.old-{os.getpid()}"
    _stamp_path().unlink(missing_ok=True)
    if root.exists():
        root.rename(old)
    tmp.rename(root)
    _stamp_path().write_text(STAMP)
    shutil.rmtree(old, ignore_errors=True)


def cached_root():
    """The cached root and the lock that keeps it as it is while held (shared):
    a rebuild waits for every machine booted from it to end."""
    CACHE.mkdir(parents=True, exist_ok=True)
    lock = open(CACHE / ".lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_SH)
        if not _root_is_current():
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not _root_is_current():
                _make_root()
            fcntl.flock(lock, fcntl.LOCK_SH)
    except BaseException:
        lock.close()
        raise
    return CACHE / SUITE, lock


# --- The network namespace -------------------------------------------------

def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "setns: " + os.strerror(e))


class Netns:
    """A network namespace with only loopback, up. Sockets belong to the
    namespace of the thread that made them, so a socket made inside() keeps
    working from any thread."""

    def __init__(self, name):
        self.name = name
        self.path = f"/run/netns/{name}"
        subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True)
        try:
            subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True,
                           capture_output=True)
        except subprocess.CalledProcessError:
            self.close()
            raise

    @contextlib.contextmanager
    def inside(self):
        """The calling thread in the namespace for the block (others stay out)."""
        here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(self.path, os.O_RDONLY)
        try:
            _setns(there)
            try:
                yield
            finally:
                _setns(here)
        finally:
            os.close(there)
            os.close(here)

    def call(self, fn, *args, **kw):
        """fn(*args, **kw) run inside the namespace; its result or its exception."""
        with self.inside():
            return fn(*args, **kw)

    def command(self, argv):
        """argv run inside the namespace (for subprocess)."""
        return ["ip", "netns", "exec", self.name, *map(str, argv)]

    def connect(self, port, timeout=10):
        with self.inside():
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


# --- The package -----------------------------------------------------------

def build_deb(out_dir, build=BUILD):
    """The package cpack makes from the build under test (AGENT_DEB when given)."""
    if os.environ.get("AGENT_DEB"):
        return pathlib.Path(os.environ["AGENT_DEB"])
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cpack", "--config", str(pathlib.Path(build) / "CPackConfig.cmake"),
                    "-B", str(out)], check=True, capture_output=True, timeout=600)
    [package] = out.glob("node-agent_*.deb")
    return package


@contextlib.contextmanager
def installed(tmp_path_factory, name, **machine_args):
    """A booted machine with the package of the build under test installed, as
    (machine, deb); skips the module where no container can boot."""
    import pytest

    why = unavailable()
    if why:
        pytest.skip(why)
    work = tmp_path_factory.mktemp(name)
    deb = build_deb(work / "deb")
    try:
        machine = Machine(work, **machine_args)
    except Unavailable as e:
        pytest.skip(str(e))
    try:
        machine.install(deb)
        yield machine, deb
    finally:
        machine.close()


def env_file_text(settings):
    """An EnvironmentFile: values single-quoted (PEM keys span lines)."""
    lines = []
    for k, v in settings.items():
        assert "'" not in v and "\\" not in v, k
        lines.append(f"{k}='{v}'")
    return "\n".join(lines) + "\n"


# --- The machine -------------------------------------------------------------

class Machine:
    """A booted container in a network namespace of its own."""

    def __init__(self, workdir, prefix="na"):
        why = unavailable()
        if why:
            raise Unavailable(why)
        self.name = f"{prefix}-{os.getpid()}-{next(_names)}"
        self.dir = pathlib.Path(workdir) / self.name
        self.root = self.dir / "root"
        self.pid1 = None
        self.port = None
        self._nspawn = None
        self._overlay = False
        self._lock = None
        self.net = None
        try:
            self._boot()
        except BaseException:
            self.close()
            raise

    # Boot and teardown.

    def _boot(self):
        lower, self._lock = cached_root()
        self.dir.mkdir(parents=True)
        self.root.mkdir()
        (self.dir / "upper").mkdir()
        (self.dir / "work").mkdir()
        opts = f"lowerdir={lower},upperdir={self.dir / 'upper'},workdir={self.dir / 'work'}"
        r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", opts, str(self.root)],
                           capture_output=True)
        self._overlay = r.returncode == 0
        if not self._overlay:
            subprocess.run(["cp", "-a", f"{lower}/.", str(self.root)], check=True)
        try:
            self.net = Netns(self.name)
        except subprocess.CalledProcessError as e:
            raise Unavailable(f"no network namespace: {e.stderr.decode(errors='replace')}")
        self.console = open(self.dir / "console.log", "wb")
        self._nspawn = subprocess.Popen(
            ["systemd-nspawn", "--boot", "-D", str(self.root), "--register=no", "--keep-unit",
             "-M", self.name, f"--network-namespace-path={self.net.path}",
             # The firewall the agent manages is the namespace's own.
             "--capability=CAP_NET_ADMIN", "--console=read-only"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + BOOT_SECONDS
        while self.pid1 is None:
            self.pid1 = self._find_pid1()
            self._check_boot(deadline)
            time.sleep(0.05)
        while True:
            r = self.run("systemctl", "is-system-running", "--wait", check=False,
                         timeout=BOOT_SECONDS)
            if r.stdout.strip() in ("running", "degraded"):
                return
            self._check_boot(deadline)
            time.sleep(0.1)

    def _check_boot(self, deadline):
        if self._nspawn.poll() is not None or time.monotonic() > deadline:
            self.console.flush()
            tail = (self.dir / "console.log").read_bytes()[-800:].decode(errors="replace")
            raise Unavailable(f"systemd-nspawn did not boot the container "
                              f"(status {self._nspawn.poll()}): {tail}")

    def _find_pid1(self):
        """The container's init: nspawn's child that is PID 1 of its own namespace."""
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                status = (entry / "status").read_text()
            except OSError:
                continue
            fields = dict(l.split(":\t", 1) for l in status.splitlines() if ":\t" in l)
            if (fields.get("PPid", "").strip() == str(self._nspawn.pid)
                    and fields.get("NSpid", "").split()[-1:] == ["1"]):
                return int(entry.name)
        return None

    def close(self):
        """Kills the container (its PID 1, so its whole PID namespace) and
        removes its namespace and files. Safe to call twice."""
        if self._nspawn is not None:
            if self.pid1 is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid1, signal.SIGKILL)
            try:
                self._nspawn.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self._nspawn.pid, signal.SIGKILL)
                self._nspawn.wait()
            self._nspawn = None
            self.console.close()
            with contextlib.suppress(OSError):
                os.rmdir(f"/run/systemd/nspawn/propagate/{self.name}")
        if self._overlay:
            if subprocess.run(["umount", str(self.root)], capture_output=True).returncode:
                subprocess.run(["umount", "-l", str(self.root)], capture_output=True)
            self._overlay = False
        if self.net is not None:
            self.net.close()
            self.net = None
        shutil.rmtree(self.dir, ignore_errors=True)
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Inside the container.

    def command(self, *argv):
        """argv as run inside the container, in all its namespaces."""
        return ["nsenter", "-t", str(self.pid1), "-a", *map(str, argv)]

    def run(self, *argv, check=True, timeout=60, input=None):
        r = subprocess.run(self.command(*argv), capture_output=True, text=True,
                           timeout=timeout, input=input)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(map(str, argv))}: status {r.returncode}\n"
                                 f"{r.stdout}{r.stderr}")
        return r

    def systemctl(self, *args, check=True, timeout=60):
        return self.run("systemctl", "--no-pager", *args, check=check, timeout=timeout).stdout

    def show(self, *props, unit=UNIT):
        """The unit's properties (systemctl show) as a dict."""
        out = self.systemctl("show", unit, *(f"--property={p}" for p in props))
        return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)

    def main_pid(self):
        return int(self.show("MainPID")["MainPID"])

    def wait_new_main_pid(self, old, timeout=30):
        """The agent's next process once systemd started one in place of old."""
        deadline = time.monotonic() + timeout
        while (pid := self.main_pid()) in (0, old):
            assert time.monotonic() < deadline, f"no process in place of {old}:\n" + \
                "\n".join(self.journal()[-30:])
            time.sleep(0.02)
        return pid

    def host_path(self, path):
        """Where a path of the container is on the host."""
        return self.root / str(path).lstrip("/")

    def put(self, src, dest=None, mode=0o644):
        """Copies a host file into the container; returns its path there."""
        dest = dest or f"/root/{pathlib.Path(src).name}"
        target = self.host_path(dest)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(src, target)
        target.chmod(mode)
        return dest

    def write(self, dest, text, mode=0o644):
        target = self.host_path(dest)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
        target.chmod(mode)

    def cursor(self):
        """The journal's position now, for journal(cursor=...)."""
        out = self.run("journalctl", "-n", "0", "--show-cursor", "--no-pager").stdout
        return out.strip().rsplit("-- cursor: ", 1)[-1]

    def journal(self, unit=UNIT, cursor=None, fields=False):
        """The journal's lines (the whole journal when unit is None), after
        cursor when given: messages only, or every entry's fields as dicts."""
        args = ["journalctl", "--no-pager", "-o", "json" if fields or cursor else "cat"]
        if cursor:
            # journalctl 252 with -u and --after-cursor misses entries once
            # the journal holds many of other units (a thousand scopes
            # started), so the unit's entries are picked here, as -u would.
            args.append(f"--after-cursor={cursor}")
        elif unit:
            args += ["-u", unit]
        out = self.run(*args).stdout
        if not (fields or cursor):
            return out.splitlines()
        entries = [json.loads(l) for l in out.splitlines() if l]
        if cursor and unit:
            name = unit if "." in unit else unit + ".service"
            entries = [e for e in entries if name in (
                e.get("_SYSTEMD_UNIT"), e.get("OBJECT_SYSTEMD_UNIT"), e.get("COREDUMP_UNIT"),
                e.get("UNIT") if e.get("_PID") == "1" else None)]
        if fields:
            return entries
        lines = []
        for e in entries:
            m = e.get("MESSAGE")
            if m is not None:
                lines += (m if isinstance(m, str) else bytes(m).decode(errors="replace")).splitlines()
        return lines

    def wait_journal(self, pattern, unit=UNIT, cursor=None, timeout=20):
        """The first journal message after cursor containing pattern."""
        deadline = time.monotonic() + timeout
        while True:
            lines = [l for l in self.journal(unit, cursor) if pattern in l]
            if lines:
                return lines[0]
            assert time.monotonic() < deadline, f"no journal line with {pattern!r}:\n" + \
                "\n".join(self.journal(unit, cursor)[-40:])
            time.sleep(0.1)

    # The agent.

    def install(self, deb):
        dest = self.put(deb)
        self.run("dpkg", "-i", dest, timeout=300)

    def configure(self, agent_key, plane_key, **settings):
        """Writes the agent's settings file (keys, PORT, NODE_NAME and the rest)."""
        env = {"API_SERVER_URL": "http://127.0.0.1:9", "SIGNATURE_KEY": agent_key.private_pem,
               "VERIFICATION_KEY": plane_key.public_pem, "PORT": "8085", "NODE_NAME": "node-e2e"}
        env.update({k: v for k, v in settings.items() if v is not None})
        self.port = int(env["PORT"])
        self.node = env["NODE_NAME"]
        self.write(ENV_FILE, env_file_text(env), mode=0o600)

    def start_agent(self, timeout=30):
        self.systemctl("enable", "--now", UNIT)
        self.wait_healthz(timeout)

    def wait_healthz(self, timeout=30):
        """Waits until /healthz answers 200; returns the seconds it took."""
        start = time.monotonic()
        while True:
            try:
                if self.net.call(request, self.port, "GET", "/healthz").status == 200:
                    return time.monotonic() - start
            except (OSError, EOFError):
                pass
            assert time.monotonic() - start < timeout, "/healthz does not answer:\n" + \
                "\n".join(self.journal()[-40:])
            time.sleep(0.02)

    def port_open(self):
        try:
            self.net.connect(self.port, timeout=2).close()
            return True
        except ConnectionRefusedError:
            return False

    def fd_store_count(self, unit=UNIT):
        """How many descriptors the unit's store holds now."""
        dump = self.run("systemd-analyze", "dump").stdout
        section = dump.split(f"-> Unit {unit}.service:", 1)[1].split("-> Unit ", 1)[0]
        for line in section.splitlines():
            if line.strip().startswith("File Descriptor Store Current:"):
                return int(line.rsplit(":", 1)[1])
        raise AssertionError(f"no store figure for {unit} in systemd-analyze dump")

    def api(self, plane_key):
        return Api(self, mint(plane_key, self.node))


class Api:
    """The agent's API, reached inside the machine's namespace."""

    def __init__(self, machine, token):
        self.m = machine
        self.token = token

    def call(self, method, target, body=b""):
        headers = [bearer(self.token)]
        if body:
            headers.append(("Content-Type", "application/json"))
        return self.m.net.call(request, self.m.port, method, target, headers, body)

    def create(self):
        r = self.call("POST", "/v1/terminals")
        assert r.status == 201, r.body
        return json.loads(r.body)["data"]

    def sessions(self):
        r = self.call("GET", "/v1/terminals")
        assert r.status == 200, r.body
        return {t["id"]: t for t in json.loads(r.body)["data"]}

    def ws(self, tid, timeout=10):
        import websocket
        return self.m.net.call(
            websocket.create_connection, f"ws://127.0.0.1:{self.m.port}/v1/terminals/{tid}/ws",
            header=[f"Authorization: Bearer {self.token}"], timeout=timeout)


class Prober:
    """Asks /healthz every `interval` seconds on a fresh connection, from a
    thread inside the namespace, and keeps each probe's outcome: "ok",
    "refused", "reset" or "timeout", when it was sent and how long it waited."""

    def __init__(self, net, port, interval=0.01, timeout=30):
        self.net, self.port, self.interval, self.timeout = net, port, interval, timeout
        self.probes = []  # (sent, seconds, outcome)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _one(self):
        sent = time.monotonic()
        try:
            r = request(self.port, "GET", "/healthz")
            outcome = "ok" if r.status == 200 else f"status {r.status}"
        except ConnectionRefusedError:
            outcome = "refused"
        except (ConnectionResetError, EOFError, BrokenPipeError):
            outcome = "reset"
        except socket.timeout:
            outcome = "timeout"
        return sent, time.monotonic() - sent, outcome

    def _run(self):
        with self.net.inside():
            while not self._stop.is_set():
                self.probes.append(self._one())
                self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=self.timeout + 5)
        return self

    def outcomes(self):
        counts = {}
        for _, _, o in self.probes:
            counts[o] = counts.get(o, 0) + 1
        return counts

    def longest_wait(self):
        """The longest a probe waited for its answer (or its failure)."""
        return max((s for _, s, _ in self.probes), default=0.0)

    def longest_silence(self):
        """The longest time between two answers (the probes' end included)."""
        answers = sorted(sent + seconds for sent, seconds, o in self.probes if o == "ok")
        return max((b - a for a, b in zip(answers, answers[1:])), default=0.0)

    def answered_again_after(self, since):
        """Seconds from `since` (monotonic) until the first probe sent after
        it was answered; None when none was."""
        for sent, seconds, outcome in self.probes:
            if sent >= since and outcome == "ok":
                return sent + seconds - since
        return None
