"""Faults of the control plane and of the machine that the heartbeat tests do
not already cover. For each: the agent keeps running and answering /healthz,
logs the failure, and leaves authorized_keys byte for byte and the ufw
command log as they were wherever the failure comes before the step."""
import os
import re
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import base_env
from control_plane import ControlPlane, Reply, heartbeat_reply
from reconcile_support import UfwShim

OLD_KEYS = b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOldKeyThatMustStayExactlyAsItWas old@host\n"
NEW_KEYS = [f"ssh-ed25519 AAAA{'k' * 60}{i} new{i}@host" for i in range(64)]


class RawPlane:
    """A TCP server that reads one HTTP request per connection and then acts
    out a fault on the socket: act(conn, stopping)."""

    def __init__(self, act):
        self.act = act
        self.requests = 0
        self.stopping = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            need = int(m.group(1)) if m else 0
            while len(body) < need:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                body += chunk
            self.requests += 1
            try:
                self.act(conn, self.stopping)
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        self.sock.close()


def reset_mid_reply(conn, stopping):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 400\r\n\r\n{\"data\":{\"authorizedSSHKeys\":[")
    time.sleep(0.05)
    # Linger 0: close with a reset instead of an orderly end.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


def stall(conn, stopping):
    stopping.wait(60)


def drip(conn, stopping):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
    while not stopping.wait(0.5):
        conn.sendall(b" ")


class Setup:
    """HOME with an authorized_keys written before the agent starts, and a
    recording ufw stand-in."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "home"
        self.ssh = self.home / ".ssh"
        self.ssh.mkdir(parents=True, mode=0o700)
        self.keys = self.ssh / "authorized_keys"
        self.keys.write_bytes(OLD_KEYS)
        self.keys.chmod(0o600)
        self.shim = UfwShim(tmp_path)

    def env(self, agent_key, plane_key, url, **kw):
        return base_env(agent_key, plane_key, API_SERVER_URL=url, HOME=str(self.home),
                        PATH=self.shim.path_env(), **kw)

    def assert_untouched(self, extra_files=()):
        assert self.keys.read_bytes() == OLD_KEYS
        assert sorted(os.listdir(self.ssh)) == sorted(["authorized_keys", *extra_files])


def healthy(env, wait=5.0):
    """/healthz answers 200 "OK" (the listener may still be opening at first)."""
    deadline = time.monotonic() + wait
    while True:
        try:
            r = requests.get(f"http://127.0.0.1:{env['PORT']}/healthz", timeout=5)
            return r.status_code == 200 and r.text == "OK"
        except requests.ConnectionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def err_of(line):
    m = re.search(r' err=("(?:[^"\\]|\\.)*"|\S+)$', line)
    assert m, line
    text = m.group(1)
    return text[1:-1].encode().decode("unicode_escape") if text.startswith('"') else text


def refused_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


# Each case: the plane's replies (or a raw fault), the log line that must come,
# the err pattern, and what the ufw stand-in must have seen.
FAULTS = {
    "connection-refused": (None, "heartbeat failed",
                           r"^heartbeat request failed: .*(connect|refused)", []),
    "reset-mid-reply": (reset_mid_reply, "heartbeat failed", r"^heartbeat request failed: .+", []),
    "500-large-body": ([Reply(500, body=b"E" * (1 << 20), content_type="text/plain")],
                       "heartbeat failed", r"^heartbeat rejected with status 500: E{1048576}$", []),
    "keys-not-a-list": ([Reply(200, body={"data": {"authorizedSSHKeys": "ssh-ed25519 AAAA"}})],
                        "heartbeat failed", r"^heartbeat request failed: .+", []),
    "from-a-number": ([heartbeat_reply(ports=[{"port": 22, "proto": "tcp", "from": 10}])],
                      "heartbeat failed", r"^heartbeat request failed: .+", []),
    "data-a-list": ([Reply(200, body={"data": []})], "heartbeat failed",
                    r"^heartbeat request failed: .+", []),
    "version-a-string": ([Reply(200, body={"data": {"latestVersion": "2"}})], "heartbeat failed",
                         r"^heartbeat request failed: .+", []),
    "version-over-int64": ([Reply(200, body=b'{"data":{"latestVersion":9223372036854775808}}')],
                           "heartbeat failed", r"^heartbeat request failed: .+", []),
    "ports-an-object": ([Reply(200, body={"data": {"ingressPorts": {"port": 22}}})],
                        "heartbeat failed", r"^heartbeat request failed: .+", []),
    "invalid-rules": ([heartbeat_reply(ports=[{"port": 22, "proto": "tcp", "from": ""},
                                              {"port": 80, "proto": "tcp", "from": "-1.2.3.4"}])],
                      "failed to reconcile UFW",
                      r'^invalid ingress rules: invalid source address "-1\.2\.3\.4" for port 80: '
                      r"must be an IP or CIDR$", []),
    "duplicate-rules": ([heartbeat_reply(ports=[{"port": 22, "proto": "", "from": ""},
                                                {"port": 22, "proto": "any", "from": ""}])],
                        "failed to reconcile UFW",
                        r'^invalid ingress rules: duplicate ingress rule: port=22 proto=any '
                        r'from=""$', []),
    "ufw-disable-fails": ([heartbeat_reply()], "failed to reconcile UFW",
                          r"^ufw disable: exit status 1: ERROR: refused --force disable$",
                          ["--force disable"]),
}


@pytest.mark.parametrize("name", list(FAULTS))
def test_fault_leaves_state_alone(name, tmp_path, agent_key, plane_key, start_agent):
    fault, message, pattern, ufw_calls = FAULTS[name]
    setup = Setup(tmp_path)
    setup.shim.fail_on("--force disable")
    raw = plane = None
    if fault is None:
        url = refused_url()
    elif callable(fault):
        raw = RawPlane(fault)
        url = raw.url
    else:
        plane = ControlPlane().start()
        plane.push(*fault)
        plane.default = Reply(500, body=b"later passes")
        url = plane.url
    try:
        env = setup.env(agent_key, plane_key, url)
        agent = start_agent(env)
        err = err_of(agent.wait_for(rf'level=WARN msg="{message}" err=', timeout=20))
        assert re.search(pattern, err), err
        assert agent.proc.poll() is None
        assert healthy(env)
        assert setup.shim.calls() == ufw_calls
        setup.assert_untouched()
        assert not any("SSH keys updated" in l for l in agent.lines)
    finally:
        if raw:
            raw.close()
        if plane:
            plane.stop()


@pytest.mark.serial  # a time bound
def test_stalled_and_dripped_replies_end_at_the_exchange_limit(tmp_path, agent_key, plane_key,
                                                               start_agent):
    """Both run side by side: one plane sends nothing, the other one blank
    every half second; each exchange fails once its time limit has passed."""
    runs = []
    for act in (stall, drip):
        setup = Setup(tmp_path / act.__name__)
        raw = RawPlane(act)
        env = setup.env(agent_key, plane_key, raw.url)
        runs.append((setup, raw, env, start_agent(env)))
    try:
        t0 = time.monotonic()
        for _, raw, env, _ in runs:
            deadline = time.monotonic() + 10
            while raw.requests == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert raw.requests == 1
            # The API answers while the pass waits on the control plane.
            assert healthy(env)
        for setup, raw, env, agent in runs:
            err = err_of(agent.wait_for(r'level=WARN msg="heartbeat failed" err=', timeout=40))
            assert re.search(r"^heartbeat request failed: .*timed out", err), err
            assert agent.proc.poll() is None
            assert healthy(env)
            assert setup.shim.calls() == []
            setup.assert_untouched()
        # Cut off by the limit, not left hanging for the life of the plane.
        assert time.monotonic() - t0 < 40
    finally:
        for _, raw, _, _ in runs:
            raw.close()


@pytest.fixture
def tiny_ssh_dir(tmp_path):
    """HOME/.ssh on a 64 KiB tmpfs that holds the old authorized_keys and is
    otherwise full."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    setup = Setup(tmp_path)
    setup.keys.unlink()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs",
                        str(setup.ssh)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs: " + r.stderr.strip())
    try:
        setup.keys.write_bytes(OLD_KEYS)
        setup.keys.chmod(0o600)
        fd = os.open(setup.ssh / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 512):
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        yield setup
    finally:
        subprocess.run(["umount", "-l", str(setup.ssh)], check=False)


def test_full_disk_keeps_the_old_authorized_keys(tiny_ssh_dir, agent_key, plane_key, start_agent):
    setup = tiny_ssh_dir
    with ControlPlane() as plane:
        plane.default = heartbeat_reply(keys=NEW_KEYS)
        env = setup.env(agent_key, plane_key, plane.url)
        agent = start_agent(env)
        err = err_of(agent.wait_for(r'level=WARN msg="failed to reconcile SSH keys" err=',
                                    timeout=20))
        assert "no space left on device" in err.lower(), err
        # The pass goes on with the firewall step.
        agent.wait_for(r'msg="UFW disabled"')
        assert agent.proc.poll() is None
        assert healthy(env)
        setup.assert_untouched(extra_files=["filler"])
