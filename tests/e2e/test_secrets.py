"""Secrets stay out of the log and out of children: a DEBUG run that goes
through every route and every kind of failure logs no part of the private
key, no token and no Authorization value, and SIGNATURE_KEY reaches neither
ufw, reboot nor a terminal's shell."""
import json
import time

import websocket

from api_helpers import bearer, mint, request
from conftest import KeyPair, base_env
from control_plane import ControlPlane, Reply, heartbeat_reply
from reconcile_support import UfwShim, wait_until

DUMP_ENV = '#!/bin/sh\n/usr/bin/env > "{out}"\n'


def _script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def test_debug_log_and_children_hold_no_secret(tmp_path, agent_key, plane_key, start_agent):
    shim = UfwShim(tmp_path)
    shim.fail_on("allow 22/tcp")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    reboot_env, shell_env = tmp_path / "reboot-env", tmp_path / "shell-env"
    _script(bin_dir / "reboot", DUMP_ENV.format(out=reboot_env))
    shell = _script(tmp_path / "shell", DUMP_ENV.format(out=shell_env) + "echo shell-ready\nexec cat\n")
    other_key = KeyPair()

    with ControlPlane() as plane:
        plane.push(Reply(500, body=b"boom"), Reply(401), Reply(200, body=b"not json"))
        plane.default = heartbeat_reply(keys=["ssh-ed25519 AAAAC3Nz e2e"],
                                        ports=[{"port": 22, "proto": "tcp", "from": ""}])
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, DEBUG="true",
                       HOME=str(tmp_path / "home"), SHELL=str(shell),
                       PATH=f"{bin_dir}:{shim.dir}:/usr/bin:/bin")
        agent = start_agent(env)
        agent.wait_for(r'msg="server listening"')
        port, node = int(env["PORT"]), env["NODE_NAME"]
        wait_until(lambda: _reachable(port), what="API listening")

        now = int(time.time())
        good = mint(plane_key, node)
        refused = [mint(plane_key, node, exp=now - 10), mint(plane_key, node, sub="other"),
                   mint(plane_key, node, iss="someone-else"), mint(plane_key, node, aud=["x"]),
                   mint(plane_key, node, iat=now + 3600), mint(other_key, node),
                   good[:-4] + "AAAA", "not.a.token"]

        def call(method, target, token=good, headers=(), body=b""):
            return request(port, method, target, [bearer(token), *headers], body,
                           head=method == "HEAD")

        # Every route, allowed and refused.
        assert request(port, "GET", "/healthz").status == 200
        assert call("GET", "/v1/stats").status == 200
        assert call("HEAD", "/v1/stats").status == 200
        for _ in range(4):  # through the three failing heartbeats to a full pass
            assert call("POST", "/v1/trigger-reconcile").status == 202
        assert call("POST", "/v1/reboot").status == 202
        created = call("POST", "/v1/terminals", headers=[("Content-Type", "application/json")],
                       body=b'{"cols":100,"rows":30}')
        assert created.status == 201, created.body
        tid = json.loads(created.body)["data"]["id"]
        assert call("GET", "/v1/terminals").status == 200
        ws = websocket.create_connection(f"ws://127.0.0.1:{port}/v1/terminals/{tid}/ws",
                                         header=[f"Authorization: Bearer {good}"], timeout=10)
        seen = b""
        while b"shell-ready" not in seen:  # the shell has dumped its environment
            seen += ws.recv()
        ws.send_binary(b"echo-me\n")
        while seen.count(b"echo-me") < 2:  # the terminal's echo and cat's
            seen += ws.recv()
        ws.close()
        assert call("DELETE", f"/v1/terminals/{tid}").status == 204
        assert call("DELETE", f"/v1/terminals/{tid}").status == 404
        assert call("GET", f"/v1/terminals/{tid}/ws").status == 426
        assert call("GET", "/v1/reboot").status == 405
        assert call("GET", "/v1/nothing").status == 404
        for token in refused:
            assert call("GET", "/v1/stats", token=token).status == 401
        for header in (f"Basic {good}", f"bearer {good}", "Bearer ", f"Bearer  {good}x"):
            assert request(port, "GET", "/v1/stats", [("Authorization", header)]).status == 401

        agent.wait_for(r'msg="failed to reconcile UFW"')
        wait_until(lambda: all("NODE_NAME=" in _read(f) for f in (reboot_env, shell_env)),
                   what="children's environment dumps")
        heartbeat_auth = [r.headers["Authorization"] for r in plane.requests]
        agent.stop()

    log = "\n".join(agent.lines)
    # The run did reach the failures whose texts might carry a secret.
    for wanted in ("jwt verification failed", "heartbeat failed", "failed to reconcile UFW",
                   "config values"):
        assert wanted in log, wanted

    key_lines = [l for l in agent_key.private_pem.splitlines() if not l.startswith("-----")]
    tokens = [good, *refused] + [a.partition(" ")[2] for a in heartbeat_auth]
    secrets = key_lines + tokens + [t.split(".")[-1] for t in tokens if t.count(".") == 2]
    secrets = [s for s in secrets if len(s) >= 16]
    leaked = [s for s in secrets if s in log]
    assert not leaked, leaked[:3]
    assert "Bearer" not in log and "BEGIN RSA PRIVATE KEY" not in log

    for dump in (reboot_env, shell_env, shim.env_dump):
        text = dump.read_text()
        names = [line.partition("=")[0] for line in text.splitlines()]
        assert "SIGNATURE_KEY" not in names, dump
        assert not [l for l in key_lines if l in text], dump
        assert "NODE_NAME" in names, dump  # the rest of the environment is passed on


def _read(path):
    try:
        return path.read_text()
    except FileNotFoundError:
        return ""


def _reachable(port):
    try:
        return request(port, "GET", "/healthz").status == 200
    except OSError:
        return False
