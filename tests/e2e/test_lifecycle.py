"""Start-up checks, log format and the orderly stop on SIGINT/SIGTERM."""
import os
import re
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import AGENT_BIN, LOG_LINE, base_env
from control_plane import ControlPlane, heartbeat_reply


def test_missing_variables_give_one_error_line_and_status_1(start_agent):
    env = {"PATH": os.environ["PATH"], "TZ": "UTC"}
    agent = start_agent(env)
    assert agent.wait(timeout=10) == 1
    assert len(agent.lines) == 1, agent.lines
    line = agent.lines[0]
    assert LOG_LINE.match(line)
    assert line.endswith(
        ' level=ERROR msg="missing required env vars: [API_SERVER_URL SIGNATURE_KEY '
        'VERIFICATION_KEY PORT NODE_NAME]"'
    )


def test_malformed_port_is_refused(start_agent, agent_key, plane_key):
    agent = start_agent(base_env(agent_key, plane_key, PORT="80.0"))
    assert agent.wait(timeout=10) == 1
    assert agent.lines == [agent.lines[0]]
    assert agent.lines[0].endswith(
        ' level=ERROR msg="invalid PORT: parsing \\"80.0\\": invalid syntax"'
    )


HELP = """usage: node-agent [--version | --help]

The management agent of this machine: heartbeats to the control plane, applies
the SSH keys and firewall rules it prescribes, and serves the agent API.
Settings come from the environment only; all five are required:
  API_SERVER_URL    base URL of the control plane
  SIGNATURE_KEY     the agent's RSA private key (PKCS#1 PEM)
  VERIFICATION_KEY  the control plane's RSA public key (PKCS#1 PEM)
  PORT              TCP port of the agent API
  NODE_NAME         this machine's name at the control plane
DEBUG=true adds debug log lines. SIGINT or SIGTERM stops the agent in order.
Exit status: 0 after an orderly stop or a self-update, 1 for unusable settings.
See node-agent(8).
"""


@pytest.mark.parametrize("args, expected", [
    (["--version"], "node-agent 1\n"),
    (["--help"], HELP),
    (["--version", "--help"], "node-agent 1\n"),
])
def test_version_and_help_answer_without_starting(agent_key, plane_key, args, expected):
    # Complete settings and a listening control plane: the agent would start,
    # bind its port and heartbeat if the option were not answered first.
    with ControlPlane() as cp:
        env = base_env(agent_key, plane_key, API_SERVER_URL=cp.url, DEBUG="true")
        r = subprocess.run([str(AGENT_BIN), *args], env=env, capture_output=True, text=True,
                           timeout=10)
        assert (r.returncode, r.stdout, r.stderr) == (0, expected, "")
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", int(env["PORT"])))
        time.sleep(0.5)
        assert cp.requests == []


def test_version_fails_when_its_answer_cannot_be_written(agent_key, plane_key):
    with open("/dev/full", "w") as full:
        r = subprocess.run([str(AGENT_BIN), "--version"], env=base_env(agent_key, plane_key),
                           stdout=full, timeout=10)
    assert r.returncode == 1


def test_other_arguments_are_ignored(start_agent, agent_key, plane_key):
    agent = start_agent(base_env(agent_key, plane_key),
                        cmd=[str(AGENT_BIN), "--verbose", "version"])
    agent.wait_for("server listening")
    agent.signal()
    assert agent.wait() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_gives_orderly_stop(start_agent, agent_key, plane_key, sig):
    agent = start_agent(base_env(agent_key, plane_key))
    assert re.search(r" level=INFO msg=\"agent running\" version=1$", agent.wait_for("agent running"))
    agent.wait_for("server listening")
    agent.wait_for("heartbeat failed")
    agent.signal(sig)
    assert agent.wait() == 0
    text = "\n".join(agent.lines)
    order = ["shutdown signal received", "controller loop stopped"]
    assert text.index(order[0]) < text.index(order[1])
    assert text.index("shutting down server") < text.index("server stopped")
    # The first line at info level is the start line; every line is one record.
    assert "agent running" in agent.lines[0]
    assert all(LOG_LINE.match(l) for l in agent.lines), agent.lines


def test_debug_threshold(start_agent, agent_key, plane_key):
    agent = start_agent(base_env(agent_key, plane_key, DEBUG="true"))
    dump = agent.wait_for("config values")
    assert re.search(
        r' level=DEBUG msg="config values" APIServerUrl=http://127.0.0.1:9 SignatureKey=true '
        r"VerificationKey=true Port=\d+ NodeName=node-e2e$",
        dump,
    ), dump
    assert "BEGIN" not in "\n".join(agent.lines)
    agent.wait_for("starting agent")
    agent.wait_for("server listening")  # signals before the subscription end the process
    agent.signal()
    assert agent.wait() == 0

    quiet = start_agent(base_env(agent_key, plane_key, DEBUG="TRUE"))
    quiet.wait_for("server listening")
    quiet.signal()
    assert quiet.wait() == 0
    assert not any("level=DEBUG" in l for l in quiet.lines)


def test_second_signal_does_not_cut_a_slow_stop_short(start_agent, agent_key, plane_key, tmp_path):
    # The firewall step runs its commands to their end even when a stop is
    # requested: a slow `ufw` makes the stop slow.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marker = tmp_path / "ufw-started"
    shim = bin_dir / "ufw"
    shim.write_text(f'#!/bin/sh\ntouch {marker}\nsleep 2\n')
    shim.chmod(shim.stat().st_mode | stat.S_IEXEC)
    with ControlPlane() as cp:
        cp.default = heartbeat_reply(ports=[{"port": 22, "proto": "tcp", "from": ""}])
        env = base_env(agent_key, plane_key, API_SERVER_URL=cp.url,
                       PATH=f"{bin_dir}:{os.environ['PATH']}", HOME=str(tmp_path))
        agent = start_agent(env)
        deadline = time.monotonic() + 10
        while not marker.exists():
            assert time.monotonic() < deadline, agent.lines
            time.sleep(0.05)
        agent.signal(signal.SIGTERM)
        agent.wait_for("shutdown signal received")
        agent.signal(signal.SIGTERM)
        agent.signal(signal.SIGINT)
        assert agent.wait() == 0
        text = "\n".join(agent.lines)
        assert "controller loop stopped" in text
        assert "server stopped" in text


def test_sighup_keeps_its_default_action(start_agent, agent_key, plane_key):
    agent = start_agent(base_env(agent_key, plane_key))
    agent.wait_for("server listening")
    agent.signal(signal.SIGHUP)
    assert agent.wait() == -signal.SIGHUP
    assert not any("shutdown signal received" in l for l in agent.lines)
