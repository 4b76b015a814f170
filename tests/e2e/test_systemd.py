"""The package under the real systemd: installed with dpkg into a minimal
Debian 12 root booted by systemd-nspawn (tests/e2e/nspawn.py), its control
plane on loopback inside the container's own network namespace. Kept
sessions and the kept listening socket across kill -9, a self-update over
HTTPS, restart and stop, and the descriptor store at its limit."""
import re
import time

import pytest

import nspawn
from conftest import BUILD, SANITIZED
from control_plane import ControlPlane, heartbeat_reply
from tls_ca import make_test_ca
from test_kept_sessions import read_until

pytestmark = pytest.mark.skipif(SANITIZED, reason="tests the release package, not the sanitizer "
                                                  "build")

CA_PATH = "/etc/node-agent/test-ca.pem"


class Node:
    def __init__(self, machine, plane, keys):
        self.m = machine
        self.plane = plane
        self.keys = keys
        self.api = machine.api(keys[1])

    def restart_after(self, action):
        """Runs action (which ends the agent's process), then waits until
        another process runs and answers /healthz; returns its pid."""
        old = self.m.main_pid()
        action(old)
        pid = self.m.wait_new_main_pid(old)
        self.m.wait_healthz()
        return pid

    def kill9(self):
        return self.restart_after(lambda pid: self.m.run("kill", "-9", str(pid)))

    def alive(self, pid):
        r = self.m.run("ps", "-o", "stat=", "-p", str(pid), check=False)
        return r.returncode == 0 and not r.stdout.strip().startswith("Z")

    def wait_dead(self, pids, timeout=15):
        deadline = time.monotonic() + timeout
        while left := [p for p in pids if self.alive(p)]:
            assert time.monotonic() < deadline, f"still running: {left}"
            time.sleep(0.05)


@pytest.fixture(scope="module")
def node(tmp_path_factory, agent_key, plane_key):
    with nspawn.installed(tmp_path_factory, "systemd") as (machine, _):
        ca = make_test_ca(str(tmp_path_factory.mktemp("ca")))
        plane = machine.net.call(ControlPlane, tls=ca).start()
        try:
            machine.configure(agent_key, plane_key, API_SERVER_URL=plane.url,
                              SSL_CERT_FILE=machine.put(ca.ca_cert, CA_PATH))
            machine.start_agent()
            yield Node(machine, plane, (agent_key, plane_key))
        finally:
            plane.stop()


def run_in_shell(node, ws, command, marker):
    ws.send_binary(command.encode() + b"\n")
    return read_until(ws, marker.encode())


def test_fifty_sessions_come_back_after_kill9(node):
    made = {t["id"]: t for t in (node.api.create() for _ in range(50))}
    try:
        # systemd carries the store across its own re-execution.
        node.m.systemctl("daemon-reexec")
        assert node.m.fd_store_count() == 2 * 50 + 1
        node.kill9()
        assert node.api.sessions() == made
        journal = node.m.journal()
        for tid, t in made.items():
            assert any(l.endswith(f'msg="terminal session adopted" id={tid} pid={t["pid"]}')
                       for l in journal), tid
        ws = node.api.ws(list(made)[-1])
        run_in_shell(node, ws, "echo back-$((6*7))", "back-42")
        ws.close()
    finally:
        for tid in made:
            node.api.call("DELETE", f"/v1/terminals/{tid}")


@pytest.mark.parametrize("action", ["restart", "stop"])
def test_restart_and_stop_end_every_shell_and_its_jobs(node, action):
    shells, jobs = [], []
    for _ in range(3):
        t = node.api.create()
        ws = node.api.ws(t["id"])
        out = run_in_shell(node, ws, "sleep 1000 & echo JOB=$!.$((6*7))", ".42")
        ws.close()
        shells.append(t["pid"])
        jobs.append(int(re.search(rb"JOB=(\d+)\.", out).group(1)))
    assert node.m.fd_store_count() >= 6
    node.m.systemctl(action, nspawn.UNIT)
    node.wait_dead(shells + jobs)
    if action == "restart":
        node.m.wait_healthz()
        assert node.api.sessions() == {}
    else:
        assert node.m.show("ActiveState")["ActiveState"] == "inactive"
        assert not node.m.port_open()
        assert node.m.fd_store_count() == 0
        node.m.systemctl("start", nspawn.UNIT)
        node.m.wait_healthz()
    assert node.m.fd_store_count() == 1  # the new process's listening socket


def test_status_names_the_port_the_sessions_and_the_store(node):
    t = node.api.create()
    try:
        status = lambda: node.m.show("StatusText")["StatusText"]  # noqa: E731
        deadline = time.monotonic() + 10
        want = (f"API on 0.0.0.0:{node.m.port}; terminal sessions: 1 kept (0 adopted at start); "
                "descriptor store: 3 of 2048")
        while status() != want:
            assert time.monotonic() < deadline, status()
            time.sleep(0.05)
    finally:
        node.api.call("DELETE", f"/v1/terminals/{t['id']}")


def listen_fdnames(node, pid):
    """LISTEN_FDNAMES as systemd gave it to the process (the agent removes it
    from its environment, not from the memory /proc shows)."""
    env = node.m.run("cat", f"/proc/{pid}/environ").stdout.split("\0")
    [names] = [e.split("=", 1)[1] for e in env if e.startswith("LISTEN_FDNAMES=")]
    return names


def test_store_at_its_limit_starts_the_next_agent_and_one_more_session_dies_with_it(node):
    store_max = int(node.m.show("FileDescriptorStoreMax")["FileDescriptorStoreMax"])
    sessions = (store_max - 1) // 2  # beside the listening socket
    # cat as the shell: a thousand of them cost the container little.
    node.m.configure(*node.keys, API_SERVER_URL=node.plane.url, SSL_CERT_FILE=CA_PATH,
                     SHELL="/bin/cat")
    node.m.systemctl("restart", nspawn.UNIT)
    node.m.wait_healthz()
    try:
        made = {t["id"]: t for t in (node.api.create() for _ in range(sessions))}
        assert node.m.fd_store_count() == 2 * sessions + 1
        cursor = node.m.cursor()
        extra = node.api.create()
        line = node.m.wait_journal('msg="terminal session not kept"', cursor=cursor)
        assert line.endswith(f'name=term-{extra["id"]} err="descriptor store full '
                             f'({store_max} descriptors)"')

        pid = node.kill9()
        names = listen_fdnames(node, pid)
        # One environment string holds at most 128 KiB: the names take well under it.
        assert len("LISTEN_FDNAMES=" + names) + 1 < 0.75 * 128 * 1024
        assert sorted(set(names.split(":"))) == sorted({"listen", *(f"term-{i}" for i in made)})
        assert node.api.sessions() == made
        node.wait_dead([extra["pid"]])
        journal = node.m.journal()
        assert len([l for l in journal if 'msg="terminal session not kept"' in l]) == 1
        assert not [l for l in journal if "Failed at step" in l]
    finally:
        node.m.configure(*node.keys, API_SERVER_URL=node.plane.url, SSL_CERT_FILE=CA_PATH)
        node.m.systemctl("restart", nspawn.UNIT)
        node.m.wait_healthz()


# A shell loop that numbers its lines, one every 10 ms: a lost or repeated
# byte shows as a gap or a repeat in the numbers.
COUNTER = "stty -echo; i=0; while :; do i=$((i+1)); echo L$i; sleep 0.01; done"


def numbered_lines(out):
    # The first line follows the prompt's last control sequence or the echo.
    first = re.search(rb"(?<=[\r\n ])L1\r\n", out)
    assert first, out[:300]
    lines = out[first.start():].split(b"\r\n")[:-1]
    assert all(re.fullmatch(rb"L\d+", l) for l in lines), lines[:5]
    return [int(l[1:]) for l in lines]


class Streaming:
    """A session running COUNTER, and /healthz probed every 10 ms meanwhile."""

    def __init__(self, node):
        self.node = node
        self.t = node.api.create()
        ws = node.api.ws(self.t["id"])
        ws.send_binary(COUNTER.encode() + b"\n")
        read_until(ws, b"\r\nL50\r\n")
        ws.close()
        self.prober = nspawn.Prober(node.m.net, node.m.port)

    def check(self):
        """Every line once, the same session and shell, no connection refused."""
        self.prober.stop()
        assert self.node.api.sessions() == {self.t["id"]: self.t}
        ws = self.node.api.ws(self.t["id"])
        out = read_until(ws, b"\r\n", timeout=10)
        last = int(re.findall(rb"L(\d+)\r\n", out)[-1]) if re.search(rb"L\d+\r\n", out) else 0
        out += read_until(ws, f"\r\nL{last + 20}\r\n".encode(), timeout=10)
        ws.send_binary(b"\x03")
        ws.close()
        self.node.api.call("DELETE", f"/v1/terminals/{self.t['id']}")
        nums = numbered_lines(out)
        assert nums == list(range(1, len(nums) + 1))
        outcomes = self.prober.outcomes()
        assert "refused" not in outcomes, outcomes
        return nums, outcomes


@pytest.mark.serial
def test_twenty_kills_keep_the_session_every_line_and_every_connection(node):
    s = Streaming(node)
    pids = {node.m.main_pid()}
    for _ in range(20):
        pids.add(node.kill9())
    assert len(pids) == 21
    nums, _ = s.check()
    assert len(nums) > 20 * 50  # lines written across the twenty gaps


@pytest.fixture
def agent_v2():
    """The version-2 program built beside the one under test."""
    path = BUILD / "node-agent-next"
    if not path.exists():
        pytest.skip("the build has no node-agent-next (the programs target builds it)")
    return path


@pytest.mark.serial
def test_self_update_over_https_keeps_the_session_and_every_connection(node, agent_v2):
    s = Streaming(node)
    node.plane.serve_file("/releases/agent", agent_v2.read_bytes())
    cursor = node.m.cursor()

    def update(_pid):
        node.plane.default = heartbeat_reply(version=2, url=node.plane.url + "/releases/agent")
        assert node.api.call("POST", "/v1/trigger-reconcile").status == 202

    node.restart_after(update)
    node.m.wait_journal('msg="agent running" version=2', cursor=cursor)
    assert node.m.run("/usr/bin/node-agent", "--version").stdout == "node-agent 2\n"
    assert any(l.endswith('msg="binary replaced, restarting via systemd"')
               for l in node.m.journal(cursor=cursor))
    s.check()
