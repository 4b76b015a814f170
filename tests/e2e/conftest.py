"""Shared fixtures for black-box tests of the built agent."""
import atexit
import os
import pathlib
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("AGENT_BUILD", ROOT / "build"))
AGENT_BIN = BUILD / "node-agent"

LOG_LINE = re.compile(r"^time=(\S+) level=(DEBUG|INFO|WARN|ERROR) msg=")

# Started as a background job of a non-interactive shell, the suite finds
# SIGINT ignored and every process it starts would inherit that: a script
# cannot even trap it, and the tests that press Ctrl-C would see nothing.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# AGENT_SANITIZED=1: the build under test carries AddressSanitizer and
# UndefinedBehaviorSanitizer. Every report of every process the tests start
# goes to a file in one folder, and a test fails when a report appeared while
# it ran, also when it ignores that process's exit status and output.
SANITIZED = os.environ.get("AGENT_SANITIZED") == "1"
# Under pytest-xdist each worker has a folder of its own inside the one the
# controlling process made (its environment passes the name on), so a report
# fails the test of the worker whose process wrote it.
WORKER = os.environ.get("PYTEST_XDIST_WORKER")
SANITIZER_ROOT = None
SANITIZER_REPORTS = None
if SANITIZED:
    if WORKER and os.environ.get("AGENT_SANITIZER_ROOT"):
        SANITIZER_ROOT = pathlib.Path(os.environ["AGENT_SANITIZER_ROOT"])
        SANITIZER_REPORTS = SANITIZER_ROOT / WORKER
        SANITIZER_REPORTS.mkdir(exist_ok=True)
    else:
        SANITIZER_ROOT = SANITIZER_REPORTS = pathlib.Path(tempfile.mkdtemp(prefix="agent-sanitizer-"))
        os.environ["AGENT_SANITIZER_ROOT"] = str(SANITIZER_ROOT)
SANITIZER_ENV = {}
if SANITIZED:
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        opts = [o for o in os.environ.get(var, "").split(":") if o and not o.startswith("log_path=")]
        SANITIZER_ENV[var] = ":".join(opts + [f"log_path={SANITIZER_REPORTS}/report"])
    os.environ.update(SANITIZER_ENV)

    # Many tests hand a process a small environment of its own; the report
    # settings join every such environment here, in one place.
    _popen_init = subprocess.Popen.__init__

    def _popen_init_sanitized(self, args, *a, env=None, **kw):
        if env is not None:
            env = {**env, **SANITIZER_ENV}
        _popen_init(self, args, *a, env=env, **kw)

    subprocess.Popen.__init__ = _popen_init_sanitized

_SEEN_REPORTS = set()


def new_sanitizer_reports():
    """Text of the sanitizer reports written since the last call."""
    if not SANITIZED:
        return []
    texts = []
    for path in sorted(SANITIZER_REPORTS.iterdir()):
        if path.is_file() and path.suffix != ".late" and path.name not in _SEEN_REPORTS:
            _SEEN_REPORTS.add(path.name)
            texts.append(f"{path.name}:\n{path.read_text(errors='replace')}")
    return texts


@pytest.fixture(autouse=True)
def _fail_on_sanitizer_reports():
    # Runs its teardown after the test's own fixtures stopped their processes.
    yield
    reports = new_sanitizer_reports()
    if reports:
        pytest.fail("sanitizer reports:\n" + "\n".join(reports), pytrace=False)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: needs the machine to itself (time bounds, load, kill series, "
        "fixed namespaces); run after the parallel part, one test at a time")


# Lines of each started process that a failed test's report ends with.
FAILED_TEST_LINES = 80


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report ends with the last lines of every process it
    started through start_agent, as they stood when it failed."""
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for a in getattr(item, "started_processes", ()):
            name = " ".join(str(arg) for arg in a.proc.args)[:120]
            report.sections.append((f"output of {name}", "\n".join(a.lines[-FAILED_TEST_LINES:])))


def pytest_sessionfinish(session):
    # Processes that outlive a test (session fixtures) report here. A worker's
    # own exit status does not reach the controlling process: it leaves the
    # reports in a file there instead.
    reports = new_sanitizer_reports()
    if reports and WORKER:
        (SANITIZER_ROOT / f"{WORKER}.late").write_text("\n".join(reports))
    elif reports:
        print("\nsanitizer reports after the last test:\n" + "\n".join(reports))
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    if not SANITIZED:
        return
    if WORKER:
        shutil.rmtree(SANITIZER_REPORTS, ignore_errors=True)
        return
    for late in sorted(SANITIZER_ROOT.glob("*.late")):
        print(f"\nsanitizer reports after the last test of {late.stem}:\n" + late.read_text())
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    shutil.rmtree(SANITIZER_ROOT, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, explain=None, seconds=10):
    """Waits up to `seconds` for a started process `proc` to accept on `port`;
    fails at once if it exits. `explain` adds an exited process's own account
    (its stderr); it is not asked of one still running, whose pipe would not end."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            exited = proc.poll() is not None
            if exited or time.monotonic() > deadline:
                why = f": {explain()}" if explain and exited else ""
                raise AssertionError(f"{what} did not start (status {proc.poll()}){why}")
            time.sleep(0.05)


class KeyPair:
    def __init__(self, bits=2048):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        self.private_pem = self.key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption(),
        ).decode()
        self.public_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.PKCS1
        ).decode()


@pytest.fixture(scope="session")
def agent_key():
    """The agent's own key pair (signs heartbeats)."""
    return KeyPair()


@pytest.fixture(scope="session")
def plane_key():
    """The control plane's key pair (signs API tokens)."""
    return KeyPair()


class Agent:
    """A running agent process whose standard output is read line by line."""

    def __init__(self, env, cmd=None, cwd=None, pass_fds=()):
        self.lines = []
        self._q = queue.Queue()
        self.proc = subprocess.Popen(
            cmd or [str(AGENT_BIN)],
            env=env,
            cwd=cwd,
            pass_fds=pass_fds,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            self._q.put(line)
        self._q.put(None)

    def wait_for(self, pattern, timeout=10.0):
        """Waits for a line matching the regex; returns it or fails the test."""
        rx = re.compile(pattern)
        for line in self.lines:
            if rx.search(line):
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                break
            if rx.search(line):
                return line
        raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(self.lines))

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)


_SAFE_BIN = None
_TEMP_DIRS = []


@atexit.register
def _remove_temp_dirs():
    for d in _TEMP_DIRS:
        shutil.rmtree(d, ignore_errors=True)


def _temp_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    _TEMP_DIRS.append(d)
    return d


def safe_bin():
    """A folder of stand-ins for `ufw` and `reboot` that change nothing, put
    first on the default PATH so no test reaches the machine's own firewall
    or power state by accident."""
    global _SAFE_BIN
    if _SAFE_BIN is None:
        _SAFE_BIN = _temp_dir("agent-safe-bin-")
        for name in ("ufw", "reboot"):
            path = os.path.join(_SAFE_BIN, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
    return _SAFE_BIN


def base_env(agent_key, plane_key, **overrides):
    """The five settings plus a PATH with harmless `ufw`/`reboot` stand-ins
    and a fresh, empty HOME, so the real users' SSH keys are never touched."""
    env = {
        "PATH": safe_bin() + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
        "HOME": _temp_dir("agent-home-"),
        "TZ": "UTC",
        "API_SERVER_URL": "http://127.0.0.1:9",
        "SIGNATURE_KEY": agent_key.private_pem,
        "VERIFICATION_KEY": plane_key.public_pem,
        "PORT": str(free_port()),
        "NODE_NAME": "node-e2e",
    }
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


@pytest.fixture
def start_agent(request):
    """start_agent(env) -> Agent; every agent is stopped at teardown."""
    started = []
    request.node.started_processes = started

    def start(env, **kw):
        a = Agent(env, **kw)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()

