"""The 10-second TLS handshake limit of the heartbeat and the self-update
download, against a server that accepts the connection and never answers the
client hello. The 15-second exchange cap and the 30-second connect limit are
longer, so only the handshake limit can end these exchanges in time."""
import re
import shutil
import socket
import threading
import time

import pytest

from conftest import AGENT_BIN, base_env
from control_plane import ControlPlane, heartbeat_reply


class SilentServer:
    """Accepts TCP connections, notes when, and never sends or reads a byte."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(time.monotonic())
            self._conns.append(conn)

    def close(self):
        self.sock.close()
        for c in self._conns:
            c.close()


@pytest.fixture
def silent():
    s = SilentServer()
    yield s
    s.close()


def _err(line):
    m = re.search(r' err=("(?:[^"\\]|\\.)*"|\S+)$', line)
    assert m, line
    return m.group(1).strip('"')


@pytest.mark.parametrize("step", ["heartbeat", "download"])
def test_handshake_that_never_ends_fails_after_10_seconds(tmp_path, agent_key, plane_key,
                                                          start_agent, silent, step):
    silent_url = f"https://127.0.0.1:{silent.port}"
    exe = tmp_path / "node-agent"
    shutil.copy2(AGENT_BIN, exe)
    with ControlPlane() as plane:
        if step == "heartbeat":
            url, msg, want = silent_url, "heartbeat failed", "heartbeat request failed: "
        else:
            plane.default = heartbeat_reply(version=2, url=silent_url + "/agent")
            url, msg, want = plane.url, "self-update failed", "download: "
        env = base_env(agent_key, plane_key, API_SERVER_URL=url, HOME=str(tmp_path / "home"))
        agent = start_agent(env, cmd=[str(exe)])
        line = agent.wait_for(f'msg="{msg}"', timeout=25)
        failed_at = time.monotonic()
    assert _err(line) == want + "TLS handshake timeout"
    assert len(silent.accepted) == 1
    # The limit counts from the TCP connection; progress is checked once a second.
    assert 9.5 <= failed_at - silent.accepted[0] <= 13, failed_at - silent.accepted[0]
    assert exe.read_bytes() == AGENT_BIN.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("node-agent")) == \
        ["node-agent"]
