"""The reconcile loop seen from outside: heartbeats, the plain version line,
the log, the trigger route and the stop."""
import json

from conftest import base_env
from control_plane import ControlPlane, Reply, heartbeat_reply
from reconcile_support import UfwShim, trigger, wait_heartbeats, wait_until


def _env(tmp_path, agent_key, plane_key, plane, shim, **kw):
    return base_env(agent_key, plane_key, API_SERVER_URL=plane.url, HOME=str(tmp_path / "home"),
                    PATH=shim.path_env(), DEBUG="true", **kw)


def _tail(line):
    """A log line without its time field; other lines unchanged."""
    return line.split(" ", 1)[1] if line.startswith("time=") else line


def _assert_in_order(lines, wanted):
    it = iter(_tail(l) for l in lines)
    for w in wanted:
        assert any(l == w for l in it), f"{w!r} missing or out of order in:\n" + "\n".join(lines)


def test_pass_reports_prints_version_line_and_stops(tmp_path, agent_key, plane_key, start_agent):
    shim = UfwShim(tmp_path)
    with ControlPlane() as plane:
        plane.default = heartbeat_reply(version=7)  # no URL: no update attempt
        agent = start_agent(_env(tmp_path, agent_key, plane_key, plane, shim))
        agent.wait_for(r"^latest version:  7 current V:  1$")
        req = plane.wait_request(1)
        assert req.method == "POST"
        assert req.body == b'{"machineId":"node-e2e","versionNumber":1}'
        agent.stop()
        assert agent.proc.returncode == 0

    _assert_in_order(agent.lines, [
        'level=INFO msg="controller loop started" interval=20s',
        "level=DEBUG msg=reconciling node=node-e2e",
        'level=DEBUG msg="heartbeat reported"',
        'level=INFO msg="UFW disabled"',
        "latest version:  7 current V:  1",
        'level=INFO msg="controller loop stopped"',
    ])
    assert not any("new version available" in l for l in agent.lines)
    assert shim.calls() == ["--force disable"]


def test_failed_heartbeat_skips_the_steps(tmp_path, agent_key, plane_key, start_agent):
    shim = UfwShim(tmp_path)
    with ControlPlane() as plane:
        plane.push(Reply(500, body=b"  boom \n", content_type="text/plain"))
        env = _env(tmp_path, agent_key, plane_key, plane, shim)
        agent = start_agent(env)
        agent.wait_for(r'level=WARN msg="heartbeat failed" '
                       r'err="heartbeat rejected with status 500: boom"$')
        assert shim.calls() == []
        assert not any(l.startswith("latest version:") for l in agent.lines)
        # The next pass, triggered through the API, succeeds and runs the steps.
        assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
        agent.wait_for(r"^latest version:  1 current V:  1$")
    assert shim.calls() == ["--force disable"]


def test_each_trigger_runs_one_more_pass(tmp_path, agent_key, plane_key, start_agent):
    shim = UfwShim(tmp_path)
    with ControlPlane() as plane:
        env = _env(tmp_path, agent_key, plane_key, plane, shim)
        agent = start_agent(env)
        wait_heartbeats(plane, 1)
        agent.wait_for(r"^latest version:")
        for _ in range(5):
            assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
        beats = wait_heartbeats(plane, 6)
        assert all(json.loads(b.body) == {"machineId": "node-e2e", "versionNumber": 1}
                   for b in beats)
        wait_until(lambda: sum(l.startswith("latest version:") for l in agent.lines) == 6,
                   what="six version lines")
        agent.stop()
    assert agent.proc.returncode == 0


def _threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith("Threads:")).split()[1])


def test_waiting_triggers_cost_no_threads(tmp_path, agent_key, plane_key, start_agent):
    """A burst of triggers queues passes; each runs once, in turn, while the
    agent's thread count stays flat and comes back to where it was."""
    import requests
    from api_helpers import mint

    shim = UfwShim(tmp_path)
    with ControlPlane() as plane:
        plane.default = heartbeat_reply()
        env = _env(tmp_path, agent_key, plane_key, plane, shim)
        env["DEBUG"] = "false"
        agent = start_agent(env)
        plane.wait_request(1)
        wait_until(lambda: "UFW disabled" in "\n".join(agent.lines), 10)
        idle = _threads(agent.proc.pid)
        # Hold the passes back so they pile up behind a slow one.
        plane.push(Reply(200, body={"data": {}}, delay=2.0))
        headers = {"Authorization": "Bearer " + mint(plane_key, env["NODE_NAME"])}
        url = f"http://127.0.0.1:{env['PORT']}/v1/trigger-reconcile"
        most = idle
        with requests.Session() as s:
            for i in range(1000):
                assert s.post(url, headers=headers, timeout=10).status_code == 202
                if i % 100 == 0:
                    most = max(most, _threads(agent.proc.pid))
        most = max(most, _threads(agent.proc.pid))
        assert most <= idle + 1, (idle, most)
        wait_until(lambda: plane.count() >= 1001, 90)
        assert plane.count() == 1001
        wait_until(lambda: _threads(agent.proc.pid) == idle, 10)
