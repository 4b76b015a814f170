"""Deadlines on the way in: a request's head must arrive within the read
bound (30 s as shipped, shortened here through the test-only variable), a
body must keep arriving, and a peer that has vanished from under an attached
viewer is dropped. Each case is timed from the moment its bound began."""
import subprocess
import sys
import threading
import time

import pytest

from api_helpers import RawConn, bearer, mint, start_api_agent
from fw_netns import VethNS, unavailable_reason
from test_load import fds, settle_fds

# Above the 2-second idle limit, so that a first request may begin after it.
BOUND = 4.0
TIMEOUT_REPLY = b"Request Timeout"

# A time window each; every case of a test runs at once, beside the others.
pytestmark = pytest.mark.serial


@pytest.fixture
def agent(start_agent, agent_key, plane_key):
    return start_api_agent(start_agent, agent_key, plane_key,
                           AGENT_TEST_READ_TIMEOUT_MS=str(int(BOUND * 1000)),
                           AGENT_TEST_PEER_TIMEOUT_MS="3000")


def trickle(conn, data, pause, stop):
    """Sends data a byte at a time, pause seconds apart, until sent or stopped."""
    for i in range(len(data)):
        if stop.is_set():
            return
        try:
            conn.send(data[i:i + 1])
        except OSError:
            return
        stop.wait(pause)


HEAD = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
POST = b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n"

# name -> (bytes sent at once, bytes trickled a byte a second, whether the
# bound begins after a first reply on the same connection, status expected)
CASES = {
    "silent": (b"", b"", False, 408),
    "head a byte a second": (b"", HEAD, False, 408),
    "head a byte a second after a reply": (b"", HEAD, True, 408),
    "body that stalls": (POST + b"0123456789", b"", False, 408),
    # Every gap is shorter than the bound: the body progresses and is read.
    "body at a byte per 0.5 s": (POST + b"x" * 10, b"x" * 10, False, 405),
    # The first request has no idle limit, only the head's bound.
    "first request after 2.5 s": (None, HEAD, False, 200),
}


def run_case(port, case, results):
    at_once, trickled, after_reply, _ = CASES[case]
    conn = RawConn(port, timeout=BOUND + 10)
    stop = threading.Event()
    try:
        if after_reply:
            conn.send(HEAD)
            assert conn.reply().status == 200
        start = time.monotonic()
        if at_once is None:
            time.sleep(2.5)
            conn.send(trickled)
        else:
            conn.send(at_once)
            pause = 0.5 if case.startswith("body at") else 1.0
            threading.Thread(target=trickle, args=(conn, trickled, pause, stop),
                             daemon=True).start()
        r = conn.reply()
        took = time.monotonic() - start
        closed = r.status != 408 or conn.closed_within(3)
        results[case] = (r.status, r.body, r.header("Connection"), took, closed)
    finally:
        stop.set()
        conn.close()


def test_late_requests_get_408_and_are_closed(agent):
    results = {}
    threads = [threading.Thread(target=run_case, args=(agent.port, c, results)) for c in CASES]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=BOUND + 20)
    print("\n" + "\n".join(f"{c}: {r[0]} after {r[3]:.2f} s" for c, r in results.items()))
    assert set(results) == set(CASES), results
    for case, (status, body, connection, took, closed) in results.items():
        assert status == CASES[case][3], (case, results[case])
        if status == 408:
            assert (body, connection, closed) == (TIMEOUT_REPLY, "close", True), case
            # The body's bound runs from its last byte, here the first read.
            assert BOUND - 0.2 <= took <= BOUND + 2.0, (case, took)
    # Late clients do not disturb the others.
    conn = RawConn(agent.port)
    conn.send(HEAD)
    assert conn.reply().body == b"OK"
    conn.close()


def steady_fds(pid):
    """The agent's descriptor count once it has not changed for 0.3 s."""
    last = fds(pid)
    while True:
        time.sleep(0.3)
        now = fds(pid)
        if now == last:
            return now
        last = now


CLIENT = """
import sys, time, websocket
ws = websocket.create_connection(sys.argv[1], header=["Authorization: Bearer " + sys.argv[2]])
print("attached", flush=True)
time.sleep(60)
"""


@pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))
def test_a_vanished_viewer_is_dropped(agent, plane_key):
    """A viewer behind a veth pair whose link goes down acknowledges nothing:
    its connection ends within the peer bound (3 s here), freeing its slot."""
    token = mint(plane_key, agent.node)
    pid = agent.proc.pid
    conn = RawConn(agent.port)
    conn.send(b"POST /v1/terminals HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
              + token.encode() + b"\r\nContent-Length: 0\r\n\r\n")
    r = conn.reply()
    assert r.status == 201
    tid = r.body.split(b'"id":"')[1].split(b'"')[0].decode()
    conn.close()
    before = steady_fds(pid)
    with VethNS("nagent-gone", "10.213.79") as ns:
        client = subprocess.Popen(
            ["ip", "netns", "exec", ns.name, sys.executable, "-c", CLIENT,
             f"ws://{ns.host_ip}:{agent.port}/v1/terminals/{tid}/ws", token],
            stdout=subprocess.PIPE, text=True)
        try:
            assert client.stdout.readline().strip() == "attached"
            assert fds(pid) == before + 1
            subprocess.run(["ip", "link", "set", ns.veth_host, "down"], check=True)
            t0 = time.monotonic()
            assert settle_fds(pid, before, timeout=15) == before
            took = time.monotonic() - t0
            print(f"\nvanished viewer dropped after {took:.2f} s")
            assert 2.0 <= took <= 10.0, took
        finally:
            client.kill()
            client.wait()
