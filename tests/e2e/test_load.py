"""The agent under load: thousands of idle connections, many terminal streams
at once, a viewer that never reads, a stream of bad tokens. Each case reads
the agent's resident memory and open descriptors before, during and after,
and prints them (run with -s to see the figures)."""
import json
import os
import pathlib
import resource
import socket
import statistics
import threading
import time

import pytest
import websocket

from api_helpers import RawConn, bearer, mint, request, start_api_agent
from conftest import AGENT_BIN, SANITIZED
from test_terminals import Api, read_frame, read_until, wait_until

# Load and its figures need the machine to themselves.
pytestmark = pytest.mark.serial

# Under the sanitizers (SANITIZED) ASan's shadow memory and quarantine inflate
# resident memory and slow every request, so only the time and memory bounds
# are dropped; descriptor counts and every reply are still checked.

IDLE_CONNECTIONS = 10_000
IDLE_CONNECTIONS_AFTER_KIB = 10 * 1024
SESSIONS = 50
STREAM_ROUNDS = 4
MIB = 1024

# A service manager gives daemons a soft descriptor limit of 1024 and a far
# higher hard limit; the agent is started the same way here.
SOFT_LIMIT = 1024

# Every session runs this: raw mode (bytes pass unchanged), a first line that
# reports the descriptor limit the shell got, then one input line run as a
# command, so one agent can serve streaming, flooding and echoing sessions.
DISPATCH_SHELL = """#!/bin/sh
stty raw -echo
echo "ready $(ulimit -Sn)"
read cmd
eval "$cmd"
"""


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def settle_fds(pid, want, timeout=10.0):
    """Waits until the agent holds at most `want` descriptors; returns the count."""
    deadline = time.monotonic() + timeout
    while fds(pid) > want and time.monotonic() < deadline:
        time.sleep(0.05)
    return fds(pid)


class PeakRss:
    """The highest resident memory of a process while the block runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.05):
            self.peak = max(self.peak, rss_kib(self.pid))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def report(case, **figures):
    print(f"\nload {case}: " + ", ".join(f"{k}={v}" for k, v in figures.items()))


@pytest.fixture
def load_api(start_agent, agent_key, plane_key, tmp_path):
    """load_api(nofile, **env): an agent with the dispatch shell, started with
    the descriptor limits given to prlimit ("SOFT:HARD", an empty HARD
    keeps it) and the extra variables."""
    shell = tmp_path / "dispatch"
    shell.write_text(DISPATCH_SHELL)
    shell.chmod(0o755)
    started = []

    def start(nofile=f"{SOFT_LIMIT}:", **env):
        limited = ["prlimit", f"--nofile={nofile}", str(AGENT_BIN)]
        agent = start_api_agent(lambda e: start_agent(e, cmd=limited), agent_key, plane_key,
                                SHELL=str(shell), **env)
        a = Api(agent, mint(plane_key, agent.node))
        a.pid = agent.proc.pid
        # Let start-up work (the first reconcile pass, lazily loaded code)
        # finish before the first reading.
        assert a.call("GET", "/v1/terminals").status == 200
        time.sleep(0.5)
        started.append(a)
        return a

    yield start
    for a in started:
        assert a.agent.proc.poll() is None, "the agent ended under load"


@pytest.fixture
def api(load_api):
    """An agent with the service manager's descriptor limits and the dispatch shell."""
    return load_api()


def open_session(api, rcvbuf=None):
    """Creates a session, attaches a client and waits for the dispatch shell
    to be ready. Returns (terminal, client, the shell's descriptor limit)."""
    t = api.create()
    opts = [(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)] if rcvbuf else []
    ws = websocket.create_connection(
        f"ws://127.0.0.1:{api.agent.port}/v1/terminals/{t['id']}/ws",
        header=[f"Authorization: Bearer {api.token}"], timeout=20, sockopt=opts)
    out = read_until(ws, b"\n")
    assert out.startswith(b"ready "), out
    return t, ws, int(out.split()[1])


def healthz_latencies(port, count):
    """Sequential GET /healthz on one kept-alive connection; seconds per request."""
    conn = RawConn(port)
    times = []
    try:
        for _ in range(count):
            t0 = time.perf_counter()
            conn.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            r = conn.reply()
            times.append(time.perf_counter() - t0)
            assert (r.status, r.body) == (200, b"OK")
    finally:
        conn.close()
    return times


def still_open(sock):
    """True while the peer has neither closed nor reset the connection."""
    timeout = sock.gettimeout()
    sock.settimeout(0)  # with a timeout, Python would wait for data first
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.settimeout(timeout)


def test_ten_thousand_idle_connections(api):
    # This process and the agent each hold one descriptor per connection; the
    # agent raises its soft limit itself, this process does it here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = IDLE_CONNECTIONS + 500
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"hard descriptor limit {hard} is below {need}")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    pid, port = api.pid, api.agent.port
    before_fds, before_rss = fds(pid), rss_kib(pid)
    rounds = []
    for _ in range(2):
        socks = []
        try:
            t0 = time.monotonic()
            for _ in range(IDLE_CONNECTIONS):
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            # Accepted by the agent, not only queued by the kernel: the agent
            # holds a descriptor for each.
            wait_until(lambda: fds(pid) >= before_fds + IDLE_CONNECTIONS, timeout=20)
            opened_s = time.monotonic() - t0
            during_fds, during_rss = fds(pid), rss_kib(pid)

            lat = healthz_latencies(port, 300)
            p99_ms = statistics.quantiles(lat, n=100)[98] * 1000

            # A connection that has not begun a request has no idle limit:
            # every one is still open, and a sample of them is served.
            assert all(still_open(s) for s in socks)
            assert fds(pid) >= before_fds + IDLE_CONNECTIONS
            for s in socks[::100]:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            for s in socks[::100]:
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
                assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"\r\n\r\nOK")
        finally:
            for s in socks:
                s.close()
        after_fds = settle_fds(pid, before_fds)
        time.sleep(0.5)
        rounds.append(dict(open_s=round(opened_s, 2), during_fds=during_fds,
                           during_rss_kib=during_rss,
                           p99_ms=round(p99_ms, 3), max_ms=round(max(lat) * 1000, 3),
                           after_fds=after_fds, after_rss_kib=rss_kib(pid)))
        assert after_fds == before_fds
    settled_rss = settle_rss(pid, before_rss + AFTER_BURST_AIM_KIB)
    report("idle connections", connections=IDLE_CONNECTIONS, before_fds=before_fds,
           before_rss_kib=before_rss, rounds=rounds, settled_rss_kib=settled_rss)
    if not SANITIZED:
        # What the connections held goes back once they have gone, but for the
        # I/O library's record of each socket (kept for reuse, about 170 bytes)
        # and the holes between them: about 6 MiB for 10,000 (the second round
        # reuses them, checked below).
        assert settled_rss < before_rss + IDLE_CONNECTIONS_AFTER_KIB, rounds
        # The better of the two rounds: a burst of other work on a shared
        # 2-core machine may spoil one of them.
        assert min(r["p99_ms"] for r in rounds) < 10, rounds
        # The second round reuses what the first one left; nothing keeps growing.
        assert rounds[1]["after_rss_kib"] <= rounds[0]["after_rss_kib"] + 2 * MIB, rounds


def read_to_end(ws, timeout=20):
    """Binary output until the agent closes the connection."""
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        f = read_frame(ws)
        if f[0] != "data":
            return out
        out += f[2]
    raise AssertionError("connection still open")


def stream_round(api, expected):
    """SESSIONS sessions with a client each, all streaming at once, then
    killed one by one; returns (seconds, descriptors while open, peak RSS)."""
    sessions = [open_session(api) for _ in range(SESSIONS)]
    # Every shell got the limit the agent was started with, not the agent's
    # raised one.
    assert {limit for _, _, limit in sessions} == {SOFT_LIMIT}
    received = [b""] * SESSIONS

    def receive(i, ws):
        while not received[i].endswith(b"END\n"):
            f = read_frame(ws)
            if f[0] != "data":
                return
            received[i] += f[2]

    readers = [threading.Thread(target=receive, args=(i, ws), daemon=True)
               for i, (_, ws, _) in enumerate(sessions)]
    with PeakRss(api.pid) as peak:
        t0 = time.monotonic()
        for r in readers:
            r.start()
        for _, ws, _ in sessions:
            ws.send_binary(b"seq 1 20000; echo END; exec cat\n")
        for r in readers:
            r.join(timeout=60)
        seconds = time.monotonic() - t0
    during_fds = fds(api.pid)
    # Complete and in order: a dropped or reordered chunk changes the bytes.
    for i, out in enumerate(received):
        assert (len(out), out[-40:]) == (len(expected), expected[-40:]), i
        assert out == expected, i
    # Killing a session closes its client even while other shells run.
    for t, ws, _ in sessions:
        assert api.call("DELETE", f"/v1/terminals/{t['id']}").status == 204
        assert read_to_end(ws, timeout=5) == b""
        ws.close()
    assert api.ids() == set()
    return seconds, during_fds, peak.peak


def test_fifty_sessions_stream_at_once(api):
    pid = api.pid
    expected = b"".join(b"%d\n" % i for i in range(1, 20_001)) + b"END\n"
    before_fds, before_rss = fds(pid), rss_kib(pid)
    rounds = []
    for _ in range(STREAM_ROUNDS):
        seconds, during_fds, peak = stream_round(api, expected)
        after_fds = settle_fds(pid, before_fds)
        time.sleep(0.5)
        rounds.append(dict(stream_s=round(seconds, 2), during_fds=during_fds, peak_rss_kib=peak,
                           after_fds=after_fds, after_rss_kib=rss_kib(pid)))
        assert after_fds == before_fds
    report("terminal streams", sessions=SESSIONS, bytes_each=len(expected), before_fds=before_fds,
           before_rss_kib=before_rss, rounds=rounds)
    if not SANITIZED:
        # Sessions that were never freed would keep at least their 64 KiB
        # scrollback each, over 9 MiB in three rounds. The reference is the first
        # round's peak, not what it left: whether the allocator hands freed
        # memory back depends on what lies at the top of its heap, so a later
        # round may keep all of its peak though nothing is lost.
        assert rounds[-1]["after_rss_kib"] <= rounds[0]["peak_rss_kib"] + 4 * MIB, rounds
        assert rounds[-1]["peak_rss_kib"] <= rounds[0]["peak_rss_kib"] + 4 * MIB, rounds


# A viewer queue holds at most 256 chunks of at most 32 KiB (8 MiB); with the
# 64 KiB scrollback and a second viewer's queue that is under 17 MiB, so
# 32 MiB over the quiet figure leaves the allocator room and still catches a
# queue that grows without bound (the flood writes far more than that).
FLOOD_BOUND_KIB = 32 * MIB


def test_a_viewer_that_never_reads(api):
    pid = api.pid
    before_fds, before_rss = fds(pid), rss_kib(pid)
    echo_t, echo, _ = open_session(api)
    echo.send_binary(b"exec cat\n")
    # A small receive window: the agent's sending stalls at once.
    flood_t, stuck, _ = open_session(api, rcvbuf=4096)
    stuck.send_binary(b"exec yes\n")  # and never read from here on

    def flooded():  # bytes written by the shell, which became `yes`
        io = pathlib.Path(f"/proc/{flood_t['pid']}/io").read_text()
        return int(io.split("wchar:")[1].split()[0])

    rtts, health = [], []
    with PeakRss(pid) as peak:
        # At least 3 s, and until the flood has written well over the bound.
        start = time.monotonic()
        i = 0
        while time.monotonic() < start + 3 or (flooded() < 2 * FLOOD_BOUND_KIB * 1024
                                               and time.monotonic() < start + 20):
            msg = b"m%d\n" % i
            t0 = time.perf_counter()
            echo.send_binary(msg)
            assert read_until(echo, msg).endswith(msg)
            rtts.append(time.perf_counter() - t0)
            if i % 10 == 0:
                health += healthz_latencies(api.agent.port, 1)
            i += 1
        # One viewer at a time: a new client takes the flooded session over
        # from the stuck one, gets the full scrollback and then live output.
        taker = api.ws(flood_t["id"])
        f = read_frame(taker)
        assert f[0] == "data" and len(f[2]) == 65536 and set(f[2]) <= set(b"y\n")
        live, t0 = 0, time.monotonic()
        while live < 1024 * 1024:
            f = read_frame(taker)
            assert f[0] == "data" and set(f[2]) <= set(b"y\n")
            live += len(f[2])
        taker_s = time.monotonic() - t0
    during_fds = fds(pid)
    flood_bytes = flooded()

    assert api.call("DELETE", f"/v1/terminals/{flood_t['id']}").status == 204
    read_to_end(taker)
    taker.close()
    # The stuck viewer's connection ends when its client goes.
    stuck.close()
    assert api.call("DELETE", f"/v1/terminals/{echo_t['id']}").status == 204
    assert read_to_end(echo) == b""
    echo.close()
    after_fds = settle_fds(pid, before_fds)
    time.sleep(0.5)
    after_rss = rss_kib(pid)
    report("stuck viewer", flooded_mib=flood_bytes >> 20, echoes=len(rtts),
           echo_max_ms=round(max(rtts) * 1000, 2), healthz_max_ms=round(max(health) * 1000, 2),
           taker_1mib_s=round(taker_s, 2),
           before_fds=before_fds, during_fds=during_fds, after_fds=after_fds,
           before_rss_kib=before_rss, peak_rss_kib=peak.peak, after_rss_kib=after_rss)
    assert after_fds == before_fds
    assert api.ids() == set()
    if not SANITIZED:
        # The bound below means something only if the flood went far past it.
        assert flood_bytes > 2 * FLOOD_BOUND_KIB * 1024
        # The other session and the health check stay prompt.
        assert max(rtts) < 1 and max(health) < 1
        assert peak.peak < before_rss + FLOOD_BOUND_KIB
        assert after_rss < before_rss + FLOOD_BOUND_KIB


UNAUTHORIZED = b'{"status":"fail","data":"unauthorized"}'
NO_HEADER = b'{"status":"fail","data":"missing or invalid authorization header"}'


def test_a_stream_of_bad_tokens(api, agent_key, plane_key):
    pid, node = api.pid, api.agent.node
    now = int(time.time())
    bad = [
        ([("Authorization", "Bearer not.a.token")], UNAUTHORIZED),
        ([bearer(mint(plane_key, node, iat=now - 600, exp=now - 300))], UNAUTHORIZED),  # expired
        ([bearer(mint(agent_key, node))], UNAUTHORIZED),  # signed with another key
        ([bearer(mint(plane_key, "other-node"))], UNAUTHORIZED),
        ([bearer(mint(plane_key, node, iss="someone-else"))], UNAUTHORIZED),
        ([("Authorization", "Basic " + api.token)], NO_HEADER),
        ([], NO_HEADER),
    ]
    upgrade = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
               ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]
    routes = [("GET", "/v1/stats", []), ("POST", "/v1/terminals", []),
              ("DELETE", "/v1/terminals/x", []), ("GET", "/v1/terminals/x/ws", upgrade)]

    def raw(i):
        headers, want = bad[i % len(bad)]
        method, target, extra = routes[i % len(routes)]
        lines = [f"{method} {target} HTTP/1.1", "Host: x"]
        lines += [f"{k}: {v}" for k, v in headers + extra]
        return ("\r\n".join(lines) + "\r\n\r\n").encode(), want

    before_fds, before_rss = fds(pid), rss_kib(pid)
    t0 = time.monotonic()
    with PeakRss(pid) as peak:
        # 4,000 over four kept-alive connections in turn, each of which stays
        # open (one at a time: the idle limit would close a connection left
        # waiting behind another's slow request)...
        for first in range(0, 4000, 1000):
            conn = RawConn(api.agent.port)
            for i in range(first, first + 1000):
                data, want = raw(i)
                conn.send(data)
                r = conn.reply()
                assert (r.status, r.body) == (401, want), i
            assert still_open(conn.sock) and not conn.buf
            conn.close()
        # ...and 1,000 on a connection each.
        for i in range(1000):
            data, want = raw(i)
            conn = RawConn(api.agent.port)
            conn.send(data)
            r = conn.reply()
            conn.close()
            assert (r.status, r.body) == (401, want), i
    stream_s = time.monotonic() - t0
    during_fds = fds(pid)
    after_fds = settle_fds(pid, before_fds)
    # Still serving: the health check and a valid token.
    assert request(api.agent.port, "GET", "/healthz").status == 200
    assert api.call("GET", "/v1/terminals").status == 200
    after_rss = rss_kib(pid)
    report("bad tokens", requests=5000, stream_s=round(stream_s, 2), before_fds=before_fds,
           during_fds=during_fds, after_fds=after_fds, before_rss_kib=before_rss,
           peak_rss_kib=peak.peak, after_rss_kib=after_rss)
    assert after_fds == before_fds
    if not SANITIZED:
        # Nothing is kept per rejected request.
        assert peak.peak < before_rss + 8 * MIB


def settle_rss(pid, want_kib, timeout=10.0):
    """Waits until the agent's resident memory is at most want_kib; returns it.
    Under the sanitizers, whose allocator keeps freed memory, it does not wait."""
    deadline = time.monotonic() + (0 if SANITIZED else timeout)
    while rss_kib(pid) > want_kib and time.monotonic() < deadline:
        time.sleep(0.1)
    return rss_kib(pid)


def steady_rss(pid, timeout=10.0):
    """The agent's resident memory once it has stopped rising for half a second."""
    deadline = time.monotonic() + timeout
    last = rss_kib(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = rss_kib(pid)
        if now <= last:
            return now
        last = now
    return last


def push_unfinished_message(sock, size):
    """Starts one masked binary message of `size` bytes and sends as much of it
    as the connection takes without waiting; the message never ends."""
    head = bytes([0x82, 0xFF]) + size.to_bytes(8, "big") + b"\0\0\0\0"  # zero mask key
    sock.setblocking(False)
    data = memoryview(head + b"x" * size)
    sent = 0
    try:
        while sent < len(data):
            sent += sock.send(data[sent:])
    except BlockingIOError:
        pass
    return sent


# Viewers in the burst, and the large message each streams into a shell that
# does not read.
BURST_VIEWERS = 200
BURST_MESSAGE = 4 << 20
# What one viewer may cost while its shell does not read: the input window,
# a read buffer and the frame reader, with room for the allocator.
VIEWER_INPUT_BOUND_KIB = 160
# What a finished burst should leave above the idle figure (the wait ends
# there), and what it may leave on a busy machine.
AFTER_BURST_AIM_KIB = 2 * MIB
AFTER_BURST_KIB = 4 * MIB


def test_a_burst_of_viewers_gives_memory_back(api):
    pid = api.pid
    before_fds, before_rss = fds(pid), rss_kib(pid)
    viewers = []
    t0 = time.monotonic()
    try:
        for _ in range(BURST_VIEWERS):
            t, ws, _ = open_session(api)
            ws.send_binary(b"exec sleep 600\n")  # the shell reads nothing more
            viewers.append((t, ws))
        # The shells have taken their line: what follows waits in the agent.
        wait_until(lambda: all(pathlib.Path(f"/proc/{t['pid']}/cmdline").read_bytes()
                               .startswith(b"sleep") for t, _ in viewers), timeout=20)
        idle_viewers_rss = rss_kib(pid)
        pushed = [push_unfinished_message(ws.sock, BURST_MESSAGE) for _, ws in viewers]
        during_rss = steady_rss(pid)
    finally:
        for t, ws in viewers:
            ws.shutdown()  # no closing handshake: the agent is inside a message
            api.call("DELETE", f"/v1/terminals/{t['id']}")
    burst_s = time.monotonic() - t0
    after_fds = settle_fds(pid, before_fds)
    after_rss = settle_rss(pid, before_rss + AFTER_BURST_AIM_KIB)
    per_viewer = (during_rss - idle_viewers_rss) / BURST_VIEWERS
    report("viewer burst", viewers=BURST_VIEWERS, pushed_kib_each=min(pushed) >> 10,
           burst_s=round(burst_s, 2), before_rss_kib=before_rss,
           idle_viewers_rss_kib=idle_viewers_rss, during_rss_kib=during_rss,
           input_kib_per_viewer=round(per_viewer, 1), after_rss_kib=after_rss,
           before_fds=before_fds, after_fds=after_fds)
    assert after_fds == before_fds
    assert api.ids() == set()
    if not SANITIZED:
        assert min(pushed) > 4 * VIEWER_INPUT_BOUND_KIB * 1024  # well past the bound
        assert per_viewer < VIEWER_INPUT_BOUND_KIB
        assert after_rss < before_rss + AFTER_BURST_KIB


def raise_own_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"hard descriptor limit {hard} is below {need}")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def test_five_hundred_sessions_created_and_killed(api):
    pid = api.pid
    before_fds, before_rss = fds(pid), rss_kib(pid)
    ids = []
    with PeakRss(pid) as peak:
        for _ in range(500):
            ids.append(api.create()["id"])
        # Each shell has printed its first line into its scrollback.
        time.sleep(0.5)
        for tid in ids:
            assert api.call("DELETE", f"/v1/terminals/{tid}").status == 204
    after_fds = settle_fds(pid, before_fds)
    after_rss = settle_rss(pid, before_rss + AFTER_BURST_AIM_KIB)
    report("sessions created and killed", sessions=len(ids), before_rss_kib=before_rss,
           peak_rss_kib=peak.peak, after_rss_kib=after_rss, before_fds=before_fds,
           after_fds=after_fds)
    assert after_fds == before_fds
    assert api.ids() == set()
    if not SANITIZED:
        assert after_rss < before_rss + AFTER_BURST_KIB


# The read bound, shortened for the slow connections below (30 s as shipped).
SLOW_BOUND_S = 3
SLOW_CONNECTIONS = 2000


def finish_slow(socks, timeout):
    """Reads every connection to its end; returns the status of each reply
    (0 for none)."""
    statuses = []
    for s in socks:
        s.settimeout(timeout)
        data = b""
        try:
            while chunk := s.recv(4096):
                data += chunk
        except ConnectionResetError:
            pass
        s.close()
        statuses.append(int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0)
    return statuses


def test_slow_connections_are_closed_and_given_back(load_api):
    """2,000 connections that never finish their head while a shell session
    is in use: the health check and the session keep working, and at the read
    bound each connection gets 408 and its descriptor goes back."""
    raise_own_descriptor_limit(SLOW_CONNECTIONS + 500)
    api = load_api(AGENT_TEST_READ_TIMEOUT_MS=str(SLOW_BOUND_S * 1000))
    pid, port = api.pid, api.agent.port
    t, ws, _ = open_session(api)
    ws.send_binary(b"exec cat\n")
    before_fds = fds(pid)
    socks = []
    try:
        t0 = time.monotonic()
        for i in range(SLOW_CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if i % 2:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHo")  # half begin a head
            socks.append(s)
        wait_until(lambda: fds(pid) >= before_fds + SLOW_CONNECTIONS, timeout=10)
        during_fds = fds(pid)
        health = healthz_latencies(port, 20)
        ws.send_binary(b"still here\n")
        assert read_until(ws, b"still here\n").endswith(b"still here\n")
        opened_s = time.monotonic() - t0
        statuses = finish_slow(socks, SLOW_BOUND_S + 10)
        closed_s = time.monotonic() - t0
    finally:
        for s in socks:
            s.close()
    after_fds = settle_fds(pid, before_fds)
    report("slow connections", connections=SLOW_CONNECTIONS, opened_s=round(opened_s, 2),
           closed_s=round(closed_s, 2), healthz_max_ms=round(max(health) * 1000, 2),
           before_fds=before_fds, during_fds=during_fds, after_fds=after_fds)
    assert statuses == [408] * SLOW_CONNECTIONS
    assert closed_s < SLOW_BOUND_S + 10
    assert after_fds == before_fds
    # The session outlived the flood.
    ws.send_binary(b"after\n")
    assert read_until(ws, b"after\n").endswith(b"after\n")
    assert api.call("DELETE", f"/v1/terminals/{t['id']}").status == 204
    ws.close()


def test_a_flood_leaves_descriptors_for_sessions(load_api):
    """With a hard limit of 1,024 descriptors the agent serves at most 768
    connections (a quarter is kept back): a flood of 1,000 silent ones gets
    503 beyond that, and a session can still be created meanwhile."""
    limit = 1024
    raise_own_descriptor_limit(2000)
    api = load_api(nofile=f"{limit}:{limit}", AGENT_TEST_READ_TIMEOUT_MS=str(SLOW_BOUND_S * 1000))
    pid, port = api.pid, api.agent.port
    before_fds = fds(pid)
    operator = RawConn(port)  # opened before the flood; its first request comes after
    socks = []
    try:
        for _ in range(1000):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        wait_until(lambda: fds(pid) >= before_fds + 700, timeout=10)
        time.sleep(0.3)
        during_fds = fds(pid)
        operator.send(b"POST /v1/terminals HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                      + api.token.encode() + b"\r\nContent-Length: 0\r\n\r\n")
        created = operator.reply()
        operator.close()
        statuses = finish_slow(socks, SLOW_BOUND_S + 10)
    finally:
        for s in socks:
            s.close()
    after_fds = settle_fds(pid, before_fds + 3, timeout=15)
    report("flood at the descriptor limit", limit=limit, before_fds=before_fds,
           during_fds=during_fds, after_fds=after_fds, refused=statuses.count(503),
           timed_out=statuses.count(408))
    assert created.status == 201, created.body
    # The cap (768) plus a few refusals in flight: the reserve stays free.
    assert during_fds <= before_fds + 768 + 70
    assert statuses.count(408) <= 768 and statuses.count(503) >= 1000 - 768
    assert statuses.count(408) + statuses.count(503) == 1000
    assert request(port, "GET", "/healthz").status == 200
    tid = json.loads(created.body)["data"]["id"]
    assert api.call("DELETE", f"/v1/terminals/{tid}").status == 204
    assert settle_fds(pid, before_fds) == before_fds
