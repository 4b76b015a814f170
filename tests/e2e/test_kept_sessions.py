"""Terminal sessions kept in the service manager's descriptor store outlive a
crash and a self-update of the agent (through the API, agentctl attach --retry
and the console's Reconnect); the orderly stop still ends them."""
import fcntl
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import time
import uuid

import pytest
import websocket

from api_helpers import RawConn, bearer, mint, request
from conftest import BUILD, base_env, wait_port
from control_plane import ControlPlane, heartbeat_reply
from fd_store import StoreManager
from reconcile_support import UfwShim, trigger
from test_console_browser import (NODE, _closed_with, _new_session, _open_terminal, _reconnect,
                                  _screen, _type, _wait, browser,  # noqa: F401 (a fixture)
                                  devplane_for_node)
from test_self_update import agent_v2, installed  # noqa: F401 (fixtures)
from tls_ca import make_test_ca


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(cond, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not (v := cond()):
        assert time.monotonic() < deadline, (what() if callable(what) else what) + " not reached"
        time.sleep(0.02)
    return v


class Node:
    """The agent under a StoreManager, and calls to its API."""

    def __init__(self, mgr, env, plane_key):
        self.mgr = mgr
        self.port = int(env["PORT"])
        self.token = mint(plane_key, env["NODE_NAME"])

    def ready(self, run):
        agent = self.mgr.wait_runs(run)
        agent.wait_for(r'msg="server listening"')
        wait_port(self.port, agent.proc, "agent API", seconds=10)
        return agent

    def call(self, method, target, body=b""):
        headers = [bearer(self.token)]
        if body:
            headers.append(("Content-Type", "application/json"))
        return request(self.port, method, target, headers, body)

    def create(self, cols=0, rows=0):
        body = json.dumps({"cols": cols, "rows": rows}).encode() if cols else b""
        r = self.call("POST", "/v1/terminals", body)
        assert r.status == 201, r.body
        return json.loads(r.body)["data"]

    def sessions(self):
        r = self.call("GET", "/v1/terminals")
        assert r.status == 200, r.body
        return {t["id"]: t for t in json.loads(r.body)["data"]}

    def ws(self, tid):
        return websocket.create_connection(
            f"ws://127.0.0.1:{self.port}/v1/terminals/{tid}/ws",
            header=[f"Authorization: Bearer {self.token}"], timeout=10)


def read_for(ws, seconds):
    out = b""
    deadline = time.monotonic() + seconds
    ws.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            out += ws.recv()
        except websocket.WebSocketTimeoutException:
            pass
    ws.settimeout(10)
    return out


def read_until(ws, needle, timeout=10):
    out = b""
    deadline = time.monotonic() + timeout
    while needle not in out:
        assert time.monotonic() < deadline, out[-400:]
        out += ws.recv()
    return out


@pytest.fixture
def node(agent_key, plane_key, tmp_path):
    """node(**env_or_manager_args) -> Node, its first agent ready."""
    made = []

    def make(stored=None, program=None, **env):
        e = base_env(agent_key, plane_key, DEBUG="true", **env)
        kw = {"stored": stored}
        if program:
            kw["program"] = program
        n = Node(StoreManager(e, tmp_path, **kw), e, plane_key)
        made.append(n)
        n.ready(1)
        return n

    yield make
    for n in made:
        n.mgr.close()


def store_name(tid):
    return "term-" + tid


# A shell loop that numbers its lines, a few hundred a second: a lost or
# repeated byte shows as a gap or a repeat in the numbers.
COUNTER = b"stty -echo; i=0; while :; do i=$((i+1)); echo L$i; sleep 0.002; done\n"


def numbered_lines(out):
    """The numbers of the counter's complete lines from L1 on."""
    # The first line may follow the shell's prompt, which can come after the
    # echo of the command typed ahead of it.
    first = re.search(rb"(?:\r\n|[#$] )(L1\r\n)", out)
    assert first, out[:300]
    lines = out[first.start(1):].split(b"\r\n")[:-1]
    assert all(re.fullmatch(rb"L\d+", l) for l in lines), lines[:5]
    return [int(l[1:]) for l in lines]


@pytest.mark.serial
def test_sigkill_while_streaming_then_reattach_gets_every_byte_once(node):
    n = node(SHELL="/bin/sh")
    t = n.create()
    ws = n.ws(t["id"])
    ws.send_binary(COUNTER)
    read_until(ws, b"\r\nL300\r\n")
    first = n.mgr.agent
    first.signal(signal.SIGKILL)
    first.wait()
    ws.close()
    # The shell keeps writing while no agent runs.
    time.sleep(0.5)
    second = n.ready(2)
    assert second.wait_for(r'msg="terminal session adopted"').endswith(
        f'id={t["id"]} pid={t["pid"]}')
    assert n.sessions() == {t["id"]: t}

    ws = n.ws(t["id"])
    out = read_for(ws, 1.5)
    ws.send_binary(b"\x03")
    ws.close()
    nums = numbered_lines(out)
    # Old scrollback, the gap's output and live output, every line once.
    assert nums == list(range(1, len(nums) + 1))
    assert len(nums) > 300 + 100


@pytest.mark.serial
def test_attach_retry_under_tmux_comes_back_to_the_same_stream(node, tmp_path):
    n = node(SHELL="/bin/sh")
    t = n.create()
    sock = str(tmp_path / "tmux.sock")
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "TERM": "xterm-256color",
           "AGENT_URL": f"http://127.0.0.1:{n.port}", "AGENT_TOKEN": n.token}

    def tmux(*args):
        return subprocess.run(["tmux", "-S", sock, "-f", "/dev/null", *args], env=env, check=True,
                              capture_output=True, text=True, timeout=10).stdout

    agentctl = shlex.join([str(BUILD / "tools" / "agentctl" / "agentctl"), "attach", t["id"],
                           "--retry"])
    tmux("new-session", "-d", "-s", "k", "-x", "100", "-y", "30", "read go; " + agentctl + "; sleep 600")
    try:
        # Everything agentctl writes to its terminal, byte for byte.
        raw = tmp_path / "pane.raw"
        tmux("pipe-pane", "-t", "k", "-o", f"cat >> {shlex.quote(str(raw))}")
        tmux("send-keys", "-t", "k", "Enter")
        wait_until(lambda: raw.exists() and b"connected to terminal" in raw.read_bytes())
        tmux("send-keys", "-t", "k", "-l", COUNTER.decode())
        wait_until(lambda: b"\r\nL300\r\n" in raw.read_bytes())
        first = n.mgr.agent
        first.signal(signal.SIGKILL)
        first.wait()
        n.ready(2)
        marker = b"reconnected to terminal"
        wait_until(lambda: marker in raw.read_bytes(), timeout=20,
                   what=lambda: f"reconnection: {raw.read_bytes()[-300:]!r}")
        count = len(raw.read_bytes())
        wait_until(lambda: len(raw.read_bytes()) > count + 2000)
        out = raw.read_bytes()
        tmux("send-keys", "-t", "k", "C-c")
    finally:
        subprocess.run(["tmux", "-S", sock, "kill-server"], capture_output=True, timeout=10)
    before, after = out.split(marker, 1)
    last = max(int(m) for m in re.findall(rb"\r\nL(\d+)(?=\r\n)", before))
    # Of the replay only what the pane did not show yet is written: without
    # agentctl's own lines (which may split one of the counter's), every
    # line once, on past the crash.
    nums = numbered_lines(re.sub(rb"agentctl: [^\r\n]*\r\n", b"", out))
    assert nums == list(range(1, len(nums) + 1))
    assert nums[-1] > last + 100
    assert b"output was lost" not in out


@pytest.mark.serial
def test_self_update_exit_keeps_the_session_and_its_shell(node, tmp_path, plane_key, agent_v2,
                                                          installed):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    with ControlPlane(tls=ca) as plane:
        plane.serve_file("/releases/agent", agent_v2.read_bytes())
        plane.default = heartbeat_reply()
        n = node(program=installed, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                 PATH=shim.path_env(), SHELL="/bin/bash")
        t = n.create(cols=100, rows=30)
        ws = n.ws(t["id"])
        ws.send_binary(b"export KEPT=k$((6*7)); echo set-$KEPT\n")
        read_until(ws, b"set-k42")
        ws.close()

        plane.default = heartbeat_reply(version=2, url=plane.url + "/releases/agent")
        assert trigger(n.port, plane_key, "node-e2e").status_code == 202
        n.ready(2)
        first = n.mgr.runs[0]
        assert first.proc.returncode == 0
        assert first.lines[-1].endswith('msg="binary replaced, restarting via systemd"')

        assert n.sessions() == {t["id"]: t}
        assert (t["cols"], t["rows"]) == (100, 30)
        ws = n.ws(t["id"])
        ws.send_binary(b"echo got-$KEPT-$(stty size)\n")
        assert b"got-k42-30 100" in read_until(ws, b"got-k42-30 100")
        ws.close()


def test_shell_that_ends_while_no_agent_runs_is_dropped(node):
    n = node(SHELL="/bin/cat")
    gone, kept = n.create(), n.create()
    n.mgr.gate.clear()
    first = n.mgr.agent
    first.signal(signal.SIGKILL)
    first.wait()
    os.kill(gone["pid"], signal.SIGKILL)
    wait_until(lambda: not alive(gone["pid"]), what="shell end")
    n.mgr.gate.set()
    second = n.ready(2)
    line = second.wait_for(r'msg="terminal session refused"')
    assert re.search(
        f'name={store_name(gone["id"])} err="shell {gone["pid"]} (is not running|has ended)"$',
        line), line
    assert n.sessions() == {kept["id"]: kept}
    assert n.mgr.wait_store(lambda names: store_name(gone["id"]) not in names) == {
        store_name(kept["id"]), "listen"}


def test_kill_through_the_api_and_orderly_stop_empty_the_store(node):
    n = node(SHELL="/bin/cat")
    a, b, c = n.create(), n.create(), n.create()
    assert n.mgr.wait_store(lambda names: len(names) == 4) == {
        "listen", *(store_name(t["id"]) for t in (a, b, c))}
    assert n.call("DELETE", f"/v1/terminals/{a['id']}").status == 204
    n.mgr.wait_store(lambda names: store_name(a["id"]) not in names)
    assert f"FDSTOREREMOVE=1\nFDNAME={store_name(a['id'])}" in n.mgr.messages

    n.mgr.stop()
    assert n.mgr.agent.proc.returncode == 0
    n.mgr.wait_store(lambda names: not names)
    for t in (a, b, c):
        wait_until(lambda: not alive(t["pid"]), what=f"end of shell {t['pid']}")


def test_listening_socket_is_kept_so_a_connection_waits_for_the_next_agent(node):
    n = node(SHELL="/bin/cat")
    n.mgr.wait_store(lambda names: "listen" in names)
    n.mgr.gate.clear()
    first = n.mgr.agent
    first.signal(signal.SIGKILL)
    first.wait()
    # No agent runs: the connection waits in the kept socket's backlog.
    conn = RawConn(n.port)
    conn.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    n.mgr.gate.set()
    assert conn.reply().status == 200
    conn.close()
    assert n.mgr.wait_runs(2).wait_for(r'msg="server listening"').endswith(
        f"addr=0.0.0.0:{n.port}")
    # The orderly stop takes it out of the store: the port closes.
    n.mgr.stop()
    n.mgr.wait_store(lambda names: not names)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", n.port), timeout=5)


def test_a_kept_listener_that_is_not_the_apis_is_refused_and_the_port_bound(node):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    n = node(stored={"listen": [os.dup(udp.fileno())]}, SHELL="/bin/cat")
    udp.close()
    assert n.mgr.agent.wait_for(r'msg="kept listening socket refused"').endswith(
        'err="not an IPv4 TCP socket"')
    # The refused one stays under its name until the agent removes it.
    def one_stream(fds):
        if len(fds) != 1:
            return False
        with socket.socket(fileno=os.dup(fds[0])) as s:
            return s.type == socket.SOCK_STREAM
    [fd] = n.mgr.wait_stored("listen", one_stream)
    with socket.socket(fileno=fd) as kept:
        assert kept.getsockname() == ("0.0.0.0", n.port)


def test_sessions_beyond_the_store_size_are_logged_and_end_with_the_agent(node):
    # Room for the listening socket and two sessions.
    n = node(SHELL="/bin/cat", FDSTORE="5")
    a, b, c = n.create(), n.create(), n.create()
    first = n.mgr.agent
    assert first.wait_for(r'msg="terminal session not kept"').endswith(
        f'name={store_name(c["id"])} err="descriptor store full (5 descriptors)"')
    status = f"STATUS=API on 0.0.0.0:{n.port}; terminal sessions: "
    wait_until(lambda: status + "2 kept (0 adopted at start), 1 not kept since start; "
               "descriptor store: 5 of 5" in n.mgr.messages, what="status")
    first.signal(signal.SIGKILL)
    first.wait()
    second = n.ready(2)
    assert n.sessions() == {t["id"]: t for t in (a, b)}
    wait_until(lambda: not alive(c["pid"]), what="end of the shell not kept")
    assert len([l for l in first.lines + second.lines if "not kept" in l]) == 1
    # The next process counts what it adopted: a freed place is taken again.
    assert n.call("DELETE", f"/v1/terminals/{a['id']}").status == 204
    d = n.create()
    n.mgr.wait_store(lambda names: store_name(d["id"]) in names)
    wait_until(lambda: status + "2 kept (2 adopted at start); descriptor store: 5 of 5"
               in n.mgr.messages, what="status after adoption")


def sealed_memfd(data, size=None):
    fd = os.memfd_create("junk", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.write(fd, data)
    if size is not None:
        os.ftruncate(fd, size)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW)
    return fd


# The record file's size: a header page and a ring of 64 + 32 KiB.
RECORD_SIZE = 4096 + 65536 + 32768


def test_descriptors_that_do_not_check_out_are_closed_and_logged(node):
    cases = {}

    def case(fds, err):
        name = store_name(str(uuid.uuid4()))
        cases[name] = (fds, err)

    master, slave = os.openpty()
    os.close(slave)
    case([master, sealed_memfd(b"garbage" * 100, RECORD_SIZE)], "record: not a session record")
    m2, s2 = os.openpty()
    os.close(s2)
    case([m2, sealed_memfd(b"short")], "record: not a sealed memory file")
    case([sealed_memfd(b"", RECORD_SIZE), sealed_memfd(b"", RECORD_SIZE)],
         "no pseudo-terminal master")
    r, w = os.pipe()
    case([r], "1 descriptors, want 2")
    os.close(w)
    n = node(stored={name: fds for name, (fds, _) in cases.items()}, SHELL="/bin/cat")
    agent = n.mgr.agent
    for name, (_, err) in cases.items():
        agent.wait_for(f'msg="terminal session refused" name={name} err="{re.escape(err)}"$')
    assert n.sessions() == {}
    n.mgr.wait_store(lambda names: names == {"listen"})


@pytest.mark.serial
def test_fifty_sessions_survive_a_crash(node):
    n = node(SHELL="/bin/cat")
    made = {t["id"]: t for t in (n.create() for _ in range(50))}
    n.mgr.wait_store(lambda names: len(names) == 51)
    first = n.mgr.agent
    first.signal(signal.SIGKILL)
    first.wait()
    n.ready(2)
    assert n.sessions() == made
    assert all(alive(t["pid"]) for t in made.values())
    # Each is usable: the last one echoes input.
    ws = n.ws(list(made)[-1])
    ws.send_binary(b"ping\n")
    assert b"ping" in read_until(ws, b"ping")
    ws.close()


@pytest.mark.serial
def test_console_reconnect_after_a_crash_lands_on_the_same_shell(browser, start_agent, tmp_path):
    dp, env = devplane_for_node(tmp_path, start_agent)
    mgr = StoreManager(env, tmp_path)
    try:
        dp.proc.wait_for(rf"heartbeat machine={NODE} version=1 outcome=ok", timeout=15)
        session = _new_session(dp.url)
        _open_terminal(browser, dp.url, session)
        _type(browser, "K=kept-$((6*7)); echo mark-$K\n")
        _wait(browser, lambda d: "mark-kept-42" in _screen(d), "echo output")

        first = mgr.agent
        first.signal(signal.SIGKILL)
        first.wait()
        _closed_with(browser, "agent unreachable: ")
        mgr.wait_runs(2).wait_for(r'msg="terminal session adopted"')
        wait_port(int(env["PORT"]), mgr.agent.proc, "agent API", seconds=10)
        _reconnect(browser)
        _wait(browser, lambda d: "mark-kept-42" in _screen(d), "scrollback after the crash")
        _type(browser, "echo again-$K\n")
        _wait(browser, lambda d: "again-kept-42" in _screen(d), "the same shell")
    finally:
        mgr.close()
