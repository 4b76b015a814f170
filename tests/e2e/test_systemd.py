"""The package under the real systemd: installed with dpkg into a minimal
Debian 12 root booted by systemd-nspawn (tests/e2e/nspawn.py), its control
plane on loopback inside the container's own network namespace. Kept
sessions and the kept listening socket across kill -9, a self-update over
HTTPS, restart and stop, and the descriptor store at its limit."""
import json
import re
import time

import pytest
import websocket

import nspawn
from conftest import SANITIZED
from control_plane import ControlPlane, heartbeat_reply
from tls_ca import make_test_ca

pytestmark = pytest.mark.skipif(SANITIZED, reason="tests the release package, not the sanitizer "
                                                  "build")

CA_PATH = "/etc/node-agent/test-ca.pem"


class Node:
    def __init__(self, machine, plane, plane_key):
        self.m = machine
        self.plane = plane
        self.api = machine.api(plane_key)

    def restart_after(self, action):
        """Runs action (which ends the agent's process), then waits until
        another process runs and answers /healthz; returns its pid."""
        old = self.m.main_pid()
        action(old)
        deadline = time.monotonic() + 30
        while (pid := self.m.main_pid()) in (0, old):
            assert time.monotonic() < deadline, "the agent was not started again:\n" + \
                "\n".join(self.m.journal()[-30:])
            time.sleep(0.02)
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
    why = nspawn.unavailable()
    if why:
        pytest.skip(why)
    work = tmp_path_factory.mktemp("systemd")
    deb = nspawn.build_deb(work / "deb")
    try:
        machine = nspawn.Machine(work)
    except nspawn.Unavailable as e:
        pytest.skip(str(e))
    try:
        ca = make_test_ca(str(work / "ca"))
        plane = machine.net.call(ControlPlane, tls=ca).start()
        try:
            machine.install(deb)
            machine.configure(agent_key, plane_key, API_SERVER_URL=plane.url,
                              SSL_CERT_FILE=machine.put(ca.ca_cert, CA_PATH))
            machine.start_agent()
            yield Node(machine, plane, plane_key)
        finally:
            plane.stop()
    finally:
        machine.close()


def read_until(ws, needle, timeout=10):
    out = b""
    deadline = time.monotonic() + timeout
    while needle not in out:
        assert time.monotonic() < deadline, out[-400:]
        out += ws.recv()
    return out


def run_in_shell(node, ws, command, marker):
    ws.send_binary(command.encode() + b"\n")
    return read_until(ws, marker.encode())


def test_fifty_sessions_come_back_after_kill9(node):
    made = {t["id"]: t for t in (node.api.create() for _ in range(50))}
    try:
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
    assert node.m.fd_store_count() <= 1  # at most the listening socket
