"""The API's routes and the server's ordered stop, against the built agent."""
import json
import os
import pathlib
import signal
import socket
import time

import pytest
import requests

from api_helpers import RawConn, bearer, mint, request, start_api_agent
from conftest import base_env

SHUTDOWN = [
    'level=INFO msg="shutting down server"',
    'level=DEBUG msg="closing terminals"',
    'level=DEBUG msg="waiting for websocket handlers"',
    'level=DEBUG msg="websocket handlers closed"',
    'level=DEBUG msg="shutting down http"',
]


def url(agent, path):
    return f"http://127.0.0.1:{agent.port}{path}"


def log_index(agent, fragment):
    for i, line in enumerate(agent.lines):
        if fragment in line:
            return i
    raise AssertionError(f"{fragment!r} not logged:\n" + "\n".join(agent.lines))


def children(pid):
    """(pid, state) of the direct children of pid."""
    out = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for child in (task / "children").read_text().split():
            try:
                stat = pathlib.Path(f"/proc/{child}/stat").read_text()
                out.append((int(child), stat.rsplit(")", 1)[1].split()[0]))
            except FileNotFoundError:
                pass
    return out


def test_health_and_stats(start_agent, agent_key, plane_key):
    agent = start_api_agent(start_agent, agent_key, plane_key)
    r = requests.get(url(agent, "/healthz"))
    assert (r.status_code, r.text, r.headers["Content-Type"]) == (200, "OK", "text/plain; charset=utf-8")

    token = mint(plane_key, agent.node)
    r = requests.get(url(agent, "/v1/stats"), headers=dict([bearer(token)]))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    body = json.loads(r.content)
    assert body["status"] == "success" and list(body) == ["status", "data"]
    assert list(body["data"]) == [
        "cpuMillicores", "cpuTotalMillicores", "cpuPercent", "memUsedMiB", "memTotalMiB",
        "memPercent", "diskUsedMiB", "diskTotalMiB", "diskPercent",
    ]
    assert body["data"]["cpuTotalMillicores"] == 1000 * len(os.sched_getaffinity(0))

    # HEAD: the GET reply's status and headers, no body.
    conn = RawConn(agent.port)
    conn.send(f"HEAD /v1/stats HTTP/1.1\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    head = conn.reply(head=True)
    assert head.status_line == "HTTP/1.1 200 OK"
    assert head.header("Content-Type") == "application/json"
    assert int(head.header("Content-Length")) > len('{"status":"success","data":{}}')
    assert conn.no_more_bytes()
    conn.close()


def test_reboot_starts_the_command(start_agent, agent_key, plane_key, tmp_path):
    shim_dir = tmp_path / "bin"
    shim_dir.mkdir()
    marker = tmp_path / "rebooted"
    shim = shim_dir / "reboot"
    shim.write_text(f'#!/bin/sh\necho "$#" > {marker}\n')
    shim.chmod(0o755)
    agent = start_api_agent(start_agent, agent_key, plane_key,
                            PATH=f"{shim_dir}:/usr/bin:/bin")
    token = mint(plane_key, agent.node)
    r = request(agent.port, "POST", "/v1/reboot", [bearer(token)])
    assert r.status == 202
    assert r.header("Content-Type") == "application/json"
    assert r.body == b'{"status":"success","data":"reboot scheduled"}'
    deadline = time.monotonic() + 5
    while not marker.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert marker.read_text() == "0\n"  # started with no arguments
    # The child is reaped: no zombie stays behind.
    time.sleep(0.5)
    assert [c for c in children(agent.proc.pid) if c[1] == "Z"] == []


def test_reboot_without_command(start_agent, agent_key, plane_key, tmp_path):
    agent = start_api_agent(start_agent, agent_key, plane_key, PATH=str(tmp_path))
    r = request(agent.port, "POST", "/v1/reboot", [bearer(mint(plane_key, agent.node))])
    assert r.status == 500
    assert r.body == b'{"status":"error","message":"failed to reboot machine","code":500}'


def test_trigger_reconcile_runs_a_pass(start_agent, agent_key, plane_key):
    agent = start_api_agent(start_agent, agent_key, plane_key)
    agent.wait_for(r'msg="heartbeat failed"')
    before = sum("heartbeat failed" in l for l in agent.lines)
    token = mint(plane_key, agent.node)
    for _ in range(2):
        r = request(agent.port, "POST", "/v1/trigger-reconcile", [bearer(token)])
        assert (r.status, r.body, r.header("Content-Type")) == (202, b"Accepted", "text/plain; charset=utf-8")
    deadline = time.monotonic() + 10
    while sum("heartbeat failed" in l for l in agent.lines) < before + 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sum("heartbeat failed" in l for l in agent.lines) >= before + 2


def test_shutdown_order(start_agent, agent_key, plane_key):
    agent = start_api_agent(start_agent, agent_key, plane_key)
    assert request(agent.port, "GET", "/healthz").status == 200
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0
    idx = [log_index(agent, f) for f in SHUTDOWN + ['level=INFO msg="server stopped"']]
    assert idx == sorted(idx)
    assert not any("forced shutdown" in l or "timed out" in l for l in agent.lines)


@pytest.mark.serial  # a time window
def test_shutdown_with_slow_request(start_agent, agent_key, plane_key):
    agent = start_api_agent(start_agent, agent_key, plane_key)
    slow = RawConn(agent.port)
    slow.send(b"POST /v1/reboot HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789")
    time.sleep(0.2)
    agent.signal(signal.SIGTERM)
    agent.wait_for(r'msg="shutting down http"')
    t0 = time.monotonic()
    line = agent.wait_for(r'msg="forced shutdown"', timeout=10)
    assert 2.5 <= time.monotonic() - t0 <= 4.0
    assert line.endswith('level=ERROR msg="forced shutdown" err="context deadline exceeded"')
    assert agent.wait() == 0
    idx = [log_index(agent, f) for f in SHUTDOWN + ['msg="forced shutdown"']]
    assert idx == sorted(idx)
    assert not any("server stopped" in l for l in agent.lines)
    slow.close()


def test_listen_failure_keeps_the_agent_running(start_agent, agent_key, plane_key):
    env = base_env(agent_key, plane_key, DEBUG="true")
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", int(env["PORT"])))
    blocker.listen()
    try:
        agent = start_agent(env)
        agent.wait_for(rf'msg="server listening" addr=0.0.0.0:{env["PORT"]}$')
        line = agent.wait_for(r'msg="server error"')
        assert line.endswith('level=ERROR msg="server error" err="failed to listen: address already in use"')
        assert log_index(agent, "server listening") < log_index(agent, "server error")
        time.sleep(0.5)
        assert agent.proc.poll() is None
        agent.signal(signal.SIGTERM)
        assert agent.wait() == 0
        agent.wait_for(r'level=INFO msg="server stopped"')
    finally:
        blocker.close()
