"""Readiness and stop notices to the service manager over $NOTIFY_SOCKET."""
import contextlib
import ctypes
import json
import os
import pathlib
import socket
import time

import pytest

from api_helpers import bearer, mint, request
from conftest import base_env


def notify_socket(kind, tmp_path):
    """A datagram socket of the test's own; returns (socket, NOTIFY_SOCKET value)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if kind == "abstract":
        name = f"agent-notify-{os.getpid()}-{id(s)}"
        s.bind("\0" + name)
        value = "@" + name
    else:
        value = str(tmp_path / "notify")
        s.bind(value)
    s.settimeout(10)
    return s, value


@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_ready_once_listening_and_stopping_when_stop_begins(start_agent, agent_key, plane_key, kind, tmp_path):
    sock, value = notify_socket(kind, tmp_path)
    env = base_env(agent_key, plane_key, NOTIFY_SOCKET=value)
    agent = start_agent(env)

    port = int(env["PORT"])
    # The listening socket goes to the store before readiness is announced.
    data, fds, _, _ = socket.recv_fds(sock, 4096, 4)
    assert (data, len(fds)) == (b"FDSTORE=1\nFDNAME=listen", 1)
    with socket.socket(fileno=fds[0]) as kept:
        assert kept.getsockname() == ("0.0.0.0", port)
    assert sock.recv(4096) == b"READY=1"
    # Ready means the API accepts connections now, not soon.
    socket.create_connection(("127.0.0.1", port), timeout=2).close()
    assert sock.recv(4096) == (f"STATUS=API on 0.0.0.0:{port}; terminal sessions: 0 kept "
                               "(0 adopted at start); descriptor store: 1").encode()

    agent.signal()
    assert sock.recv(4096) == b"STOPPING=1"
    assert sock.recv(4096) == b"FDSTOREREMOVE=1\nFDNAME=listen"
    assert agent.wait() == 0
    sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        sock.recv(4096)
    assert not [l for l in agent.lines if "notify" in l]


def test_no_ready_when_the_port_is_taken(start_agent, agent_key, plane_key, tmp_path):
    sock, value = notify_socket("path", tmp_path)
    with socket.socket() as busy:
        busy.bind(("0.0.0.0", 0))
        busy.listen()
        env = base_env(agent_key, plane_key, NOTIFY_SOCKET=value, PORT=str(busy.getsockname()[1]))
        agent = start_agent(env)
        agent.wait_for(r"msg=\"server error\"")
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(4096)
        agent.signal()
        sock.settimeout(10)
        assert sock.recv(4096) == b"STOPPING=1"
        assert agent.wait() == 0


def test_unreachable_notify_socket_is_logged_and_changes_nothing(
        start_agent, agent_key, plane_key, tmp_path):
    missing = str(tmp_path / "absent")
    env = base_env(agent_key, plane_key, NOTIFY_SOCKET=missing)
    agent = start_agent(env)
    line = agent.wait_for(r"msg=\"service manager notify failed\"")
    assert line.split(" ", 1)[1] == (
        'level=WARN msg="service manager notify failed" '
        'err="notify send: no such file or directory"')
    socket.create_connection(("127.0.0.1", int(env["PORT"])), timeout=2).close()
    agent.signal()
    assert agent.wait() == 0


@pytest.mark.parametrize("watchdog_pid, notices", [(None, True), ("1", False)])
def test_watchdog_notices_at_half_the_interval_for_this_process_only(
        start_agent, agent_key, plane_key, tmp_path, watchdog_pid, notices):
    """WATCHDOG_PID, when set, must name the agent itself (a variable
    inherited from a parent is not its own); no shell inherits either."""
    sock, value = notify_socket("path", tmp_path)
    env = base_env(agent_key, plane_key, NOTIFY_SOCKET=value, WATCHDOG_USEC="400000",
                   WATCHDOG_PID=watchdog_pid)
    agent = start_agent(env)
    port = int(env["PORT"])
    while sock.recv(4096) != b"READY=1":
        pass
    r = request(port, "POST", "/v1/terminals", [bearer(mint(plane_key, env["NODE_NAME"]))])
    assert r.status == 201, r.body
    shell_env = pathlib.Path(f"/proc/{json.loads(r.body)['data']['pid']}/environ").read_bytes()
    assert b"WATCHDOG_" not in shell_env, shell_env
    # One every 0.2 s: five span 0.8 s. A loaded machine may delay some, but
    # none comes early and none is sent twice to catch up.
    sock.settimeout(0.05)
    got, start = [], time.monotonic()
    while time.monotonic() - start < (10 if notices else 1.2):
        try:
            got.append((time.monotonic(), sock.recv(4096)))
        except socket.timeout:
            continue
        if len([d for _, d in got if d == b"WATCHDOG=1"]) == 5:
            break
    times = [t for t, d in got if d == b"WATCHDOG=1"]
    if notices:
        assert len(times) == 5, got
        assert times[-1] - times[0] >= 0.4, got
    else:
        assert times == [], got
    agent.signal()
    assert agent.wait() == 0


_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT, WALL = 17, 0x4206, 0x4207, 0x40000000


def _ptrace(request, tid):
    if _libc.ptrace(request, tid, None, None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"ptrace {request:#x} {tid}: {os.strerror(e)}")


def threads_parked(pid, but, timeout=10.0):
    """Waits until every thread of pid but the one named `but` waits in a
    system call other than a write: none then holds the log's lock, which a
    thread stopped while writing a line would keep from the others."""
    writes = {"1", "18", "20"}  # write, pwrite64, writev
    deadline = time.monotonic() + timeout
    while True:
        busy = []
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            with contextlib.suppress(OSError):
                if (task / "comm").read_text().strip() == but:
                    continue
                call = (task / "syscall").read_text().split()[0]
                if call == "running" or call in writes:
                    busy.append(task.name)
        if not busy or time.monotonic() > deadline:
            return
        time.sleep(0.01)


@contextlib.contextmanager
def threads_held(pid, but):
    """Every thread of pid but the one named `but` stopped (ptrace, which
    stops a single thread where a signal would stop them all)."""
    held = []
    try:
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            if (task / "comm").read_text().strip() == but:
                continue
            tid = int(task.name)
            _ptrace(PTRACE_SEIZE, tid)
            held.append(tid)
            _ptrace(PTRACE_INTERRUPT, tid)
            os.waitpid(tid, WALL)
        yield held
    finally:
        for tid in held:
            with contextlib.suppress(OSError):
                _ptrace(PTRACE_DETACH, tid)


def test_watchdog_notices_stop_while_the_io_threads_are_stuck_though_its_own_thread_runs(
        start_agent, agent_key, plane_key, tmp_path):
    sock, value = notify_socket("path", tmp_path)
    env = base_env(agent_key, plane_key, NOTIFY_SOCKET=value, WATCHDOG_USEC="1000000")
    agent = start_agent(env)
    # Every part reports in from READY=1 on; after the first pass every
    # thread goes idle, and none is held until none is writing a line.
    while sock.recv(4096) != b"READY=1":
        pass
    agent.wait_for(r"msg=\"heartbeat failed\"")
    threads_parked(agent.proc.pid, but="watchdog")
    with threads_held(agent.proc.pid, but="watchdog"):
        line = agent.wait_for(r"msg=\"watchdog notices withheld\"")
        assert line.split(" ", 1)[1] == 'level=WARN msg="watchdog notices withheld" part="io thread 1"'
        sock.settimeout(0.05)
        with contextlib.suppress(socket.timeout):
            while True:
                sock.recv(4096)  # what was sent before the notifier saw it
        # Two notices' time: none comes while they are held.
        got, end = [], time.monotonic() + 1.5
        while time.monotonic() < end:
            with contextlib.suppress(socket.timeout):
                got.append(sock.recv(4096))
        assert b"WATCHDOG=1" not in got, got
    line = agent.wait_for(r"msg=\"watchdog notices resumed\"")
    assert line.split(" ", 1)[1] == 'level=INFO msg="watchdog notices resumed"'
    sock.settimeout(10)
    while sock.recv(4096) != b"WATCHDOG=1":
        pass
    agent.signal()
    assert agent.wait() == 0
