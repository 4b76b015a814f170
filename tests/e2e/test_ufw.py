"""The firewall step: exact ufw command sequences through a recording
stand-in, and the real ufw inside a network namespace of the test's own."""
import hashlib
import os
import pathlib

import pytest
import requests

from conftest import AGENT_BIN, base_env, free_port
from control_plane import ControlPlane, heartbeat_reply
from fw_netns import HOST_IP, NS_IP, NetNS, connects, unavailable_reason
from reconcile_support import UfwShim, trigger, wait_until

RULES = [{"port": 443, "proto": "tcp", "from": ""},
         {"port": 80, "proto": "tcp", "from": "0.0.0.0/0"},
         {"port": 22, "proto": "tcp", "from": ""}]


def test_failing_allow_is_retried_on_the_next_pass(tmp_path, agent_key, plane_key, start_agent):
    shim = UfwShim(tmp_path)
    shim.fail_on("allow 443/tcp")  # the third allow of the working list
    with ControlPlane() as plane:
        plane.default = heartbeat_reply(ports=RULES)
        # Any free port: it sorts after 443 among the rules.
        port = free_port()
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, PATH=shim.path_env(),
                       HOME=str(tmp_path / "home"), PORT=str(port))
        agent = start_agent(env)
        agent.wait_for(r'level=WARN msg="failed to reconcile UFW" err="ufw allow port=443 '
                       r'proto=tcp from=\\"\\": exit status 1: ERROR: refused allow 443/tcp"$')
        head = ["--force reset", "default deny incoming", "default allow outgoing",
                "allow 22/tcp", "allow 80/tcp", "allow 443/tcp"]
        assert shim.calls() == head

        # The private key never reaches ufw's environment; the rest does.
        child_env = shim.child_env()
        assert "SIGNATURE_KEY" not in child_env
        assert child_env["NODE_NAME"] == "node-e2e"

        shim.fail_on(None)
        assert trigger(port, plane_key, "node-e2e").status_code == 202
        agent.wait_for(r'level=INFO msg="UFW configured" rules="\[\{Port:22 Proto:tcp From:\} '
                       r'\{Port:80 Proto:tcp From:\} \{Port:443 Proto:tcp From:\} '
                       rf'\{{Port:{port} Proto:tcp From:\}}\]"$')
        assert shim.calls() == head + [f"allow {port}/tcp", "--force enable"]

        # Unchanged prescription: no command at all.
        n = len(plane.requests)
        assert trigger(port, plane_key, "node-e2e").status_code == 202
        plane.wait_request(n + 1)
        # Every pass ends with its update check, the failed first one too, so
        # the third such line marks the end of this pass.
        wait_until(lambda: sum(l.startswith("latest version:") for l in agent.lines) == 3,
                   what="third pass")
        assert shim.calls() == []


# A ufw stand-in that says a word and is then ended by a signal (no core file).
_DYING_UFW = """#!/bin/sh
ulimit -c 0
echo "going down" >&2
kill -s {sig} $$
"""


@pytest.mark.parametrize("sig,text", [
    ("KILL", "killed"),
    ("TERM", "terminated"),
    ("XCPU", "CPU time limit exceeded"),
    ("IO", "I/O possible"),
    ("SEGV", "segmentation fault"),
])
def test_ufw_ended_by_a_signal(tmp_path, agent_key, plane_key, start_agent, sig, text):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ufw").write_text(_DYING_UFW.format(sig=sig))
    (bin_dir / "ufw").chmod(0o755)
    with ControlPlane() as plane:
        plane.default = heartbeat_reply(ports=RULES[:1])
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url,
                       PATH=f"{bin_dir}:/usr/bin:/bin", HOME=str(tmp_path / "home"))
        agent = start_agent(env)
        line = agent.wait_for(r'msg="failed to reconcile UFW"')
    assert line.endswith(f' err="ufw reset: signal: {text}: going down"'), line


def _digest(paths):
    h = hashlib.sha256()
    for root in paths:
        root = pathlib.Path(root)
        files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.is_file())
        for p in files:
            h.update(str(p).encode() + b"\0" + p.read_bytes())
    return h.hexdigest()


@pytest.fixture
def netns(tmp_path):
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    with NetNS(str(tmp_path)) as ns:
        yield ns


@pytest.mark.serial  # the namespace's subnet is the same in every run
def test_real_ufw_in_a_namespace(netns, tmp_path, agent_key, plane_key, start_agent):
    host_config = _digest(["/etc/ufw", "/etc/default/ufw"])
    listener = netns.listen([22, 2222])
    try:
        with ControlPlane(host=HOST_IP) as plane:
            plane.default = heartbeat_reply(ports=[{"port": 22, "proto": "tcp", "from": ""}])
            api_port = free_port()
            env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url,
                           HOME=str(tmp_path / "home"), PORT=str(api_port),
                           PATH="/usr/sbin:/usr/bin:/sbin:/bin")
            agent = start_agent(env, cmd=netns.agent_cmd(AGENT_BIN))
            agent.wait_for(r'msg="UFW configured" rules="\[\{Port:22 Proto:tcp From:\} '
                           rf'\{{Port:{api_port} Proto:tcp From:\}}\]"', timeout=60)

            assert connects(NS_IP, 22)
            assert not connects(NS_IP, 2222)
            assert requests.get(f"http://{NS_IP}:{api_port}/healthz", timeout=5).status_code == 200

            # An empty prescription switches the firewall off.
            plane.default = heartbeat_reply(ports=[])
            assert trigger(api_port, plane_key, "node-e2e", host=NS_IP).status_code == 202
            agent.wait_for(r'msg="UFW disabled"', timeout=60)
            assert connects(NS_IP, 22)
            assert connects(NS_IP, 2222)
            assert not any("failed to reconcile UFW" in l for l in agent.lines), agent.lines
            agent.stop()
    finally:
        listener.stdin.close()
        listener.wait(timeout=10)
    assert _digest(["/etc/ufw", "/etc/default/ufw"]) == host_config
    assert os.path.exists(os.path.join(netns.etc_ufw, "user.rules"))
