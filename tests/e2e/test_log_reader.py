"""A log reader that goes away: the agent keeps running and serving, while its
children still start with default signal dispositions and an empty mask."""
import subprocess

import pytest
import requests

from api_helpers import mint
from conftest import AGENT_BIN, base_env
from control_plane import ControlPlane, Reply, heartbeat_reply
from reconcile_support import api_reachable, trigger, wait_until

# Records the ignored and blocked signals it was started with, then succeeds.
# Reads its own status with builtins only: a child (grep) would read it while
# the shell waits for that child, with every signal blocked for the wait.
_RECORDER = ('#!/bin/sh\n'
             'while read -r line; do case "$line" in SigIgn:*|SigBlk:*) echo "$line";; esac;'
             ' done < /proc/$$/status > "{out}.${{0##*/}}"\n')


@pytest.fixture
def plane():
    with ControlPlane() as cp:
        yield cp


def test_agent_outlives_the_reader_of_its_output(agent_key, plane_key, plane):
    plane.default = Reply(500, body=b"keep logging")
    env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url)
    proc = subprocess.Popen([str(AGENT_BIN)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        plane.wait_request(1)
        wait_until(lambda: api_reachable(env["PORT"]), what="the API")
        proc.stdout.close()  # the only reader of the agent's standard output
        assert trigger(env["PORT"], plane_key, env["NODE_NAME"]).status_code == 202
        plane.wait_request(2)
        # The pass now logs "heartbeat failed" into the pipe nobody reads.
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1.5)
        assert api_reachable(env["PORT"])
        proc.terminate()
        assert proc.wait(timeout=15) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_children_start_with_default_dispositions(tmp_path, agent_key, plane_key, plane,
                                                  start_agent):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    out = tmp_path / "signals"
    for name in ("ufw", "reboot"):
        script = bin_dir / name
        script.write_text(_RECORDER.format(out=out))
        script.chmod(0o755)
    plane.default = heartbeat_reply(ports=[{"port": 22, "proto": "tcp", "from": ""}])
    env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url,
                   PATH=f"{bin_dir}:/usr/bin:/bin")
    agent = start_agent(env)
    agent.wait_for(r'msg="UFW configured"')
    r = requests.post(f"http://127.0.0.1:{env['PORT']}/v1/reboot", timeout=10,
                      headers={"Authorization": "Bearer " + mint(plane_key, env["NODE_NAME"])})
    assert r.status_code == 202, r.text
    reboot = tmp_path / "signals.reboot"
    wait_until(lambda: reboot.exists() and reboot.read_text(), what="the reboot stand-in")
    for name in ("ufw", "reboot"):
        masks = dict(line.split(":\t") for line in
                     (tmp_path / f"signals.{name}").read_text().splitlines())
        assert int(masks["SigBlk"], 16) == 0, (name, masks)
        # Signals 1 to 31, SIGPIPE among them; the C library's spawn leaves
        # its own internal real-time signals ignored.
        assert int(masks["SigIgn"], 16) & 0x7FFFFFFF == 0, (name, masks)
