"""SIGKILL at random moments while the agent rewrites a large authorized_keys
and while it replaces its own executable: afterwards each file is wholly the
old or wholly the new content, and what a killed run left behind does not
trip the next run."""
import os
import random
import re
import shutil
import signal
import time

import pytest

from conftest import SANITIZED, Agent, base_env
from control_plane import ControlPlane, heartbeat_reply
from reconcile_support import UfwShim
from test_self_update import installed, releases  # noqa: F401  (fixtures)
from tls_ca import make_test_ca

# Series of kills timed against the agent's own pace: alone on the machine.
pytestmark = pytest.mark.serial

# Kills per file, how many of them the budget must hold, and the
# budget: a bound on the loop whatever the machine. A sanitizer build
# (unoptimised, every access checked) runs several times slower and its
# executable, copied and read back in each self-update trial, is 70 MB: its
# pass looks for memory faults on these paths, the release pass makes the
# count of kills.
TRIALS, MIN_TRIALS = (30, 20) if SANITIZED else (100, 50)
BUDGET = 60.0


def _keys(tag, n):
    return [f"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5{tag * 40}{i:06d} {tag}{i}@host" for i in range(n)]


def _kill_soon(agent, window, rng):
    time.sleep(rng.uniform(0, window))
    agent.proc.send_signal(signal.SIGKILL)
    agent.wait(timeout=10)


def _strays(directory, keep):
    return sorted(set(os.listdir(directory)) - set(keep))


def test_killed_key_rewrites_leave_old_or_new_file(tmp_path, agent_key, plane_key):
    rng = random.Random(1234)
    keys = {"a": _keys("a", 6000), "b": _keys("b", 5000)}  # about 600 KB each
    content = {k: ("\n".join(v) + "\n").encode() for k, v in keys.items()}
    replies = {k: heartbeat_reply(keys=v) for k, v in keys.items()}
    home = tmp_path / "home"
    ssh = home / ".ssh"
    keys_file = ssh / "authorized_keys"
    shim = UfwShim(tmp_path)

    with ControlPlane() as plane:
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, HOME=str(home),
                       PATH=shim.path_env())
        # A first full run writes "a" and measures the window to aim at: from
        # the heartbeat's arrival to the end of the write.
        plane.default = replies["a"]
        agent = Agent(env)
        plane.wait_request(1)
        t0 = time.monotonic()
        agent.wait_for(r'msg="SSH keys updated" count=6000', timeout=30)
        window = (time.monotonic() - t0) * 1.5
        agent.proc.send_signal(signal.SIGKILL)
        agent.wait()
        assert keys_file.read_bytes() == content["a"]

        outcomes = {"old": 0, "new": 0}
        current, trials, start = "a", 0, time.monotonic()
        while trials < TRIALS and time.monotonic() - start < BUDGET:
            want = "b" if current == "a" else "a"
            plane.default = replies[want]
            n = plane.count()
            agent = Agent(env)
            plane.wait_request(n + 1)
            _kill_soon(agent, window, rng)
            got = keys_file.read_bytes()
            assert got in (content["a"], content["b"]), f"trial {trials}: partial file"
            if got == content[want]:
                outcomes["new"] += 1
                current = want
            else:
                outcomes["old"] += 1
            trials += 1
        strays = _strays(ssh, ["authorized_keys"])
        print(f"\nkey rewrites: {trials} kills, window {window * 1000:.0f} ms, "
              f"{outcomes['old']} old, {outcomes['new']} new, 0 partial, "
              f"{len(strays)} temporary files left")
        assert trials >= MIN_TRIALS
        assert outcomes["old"] and outcomes["new"], outcomes

        # A run that is not killed writes the file in full and clears the leftovers.
        want = "b" if current == "a" else "a"
        plane.default = replies[want]
        agent = Agent(env)
        try:
            agent.wait_for(r'msg="SSH keys updated"', timeout=30)
            assert keys_file.read_bytes() == content[want]
            assert os.listdir(ssh) == ["authorized_keys"]
        finally:
            agent.stop()


def test_killed_self_updates_leave_old_or_new_executable(tmp_path, agent_key, plane_key,
                                                         installed, releases):  # noqa: F811
    rng = random.Random(4321)
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    old = installed.read_bytes()
    # A small build that passes the check (it reports version 2), so a
    # download takes milliseconds; it is never started as the agent.
    new = releases.build("next", line="node-agent 2")
    spare = tmp_path / "spare"
    spare.write_bytes(old)
    spare.chmod(0o755)

    def reinstall_old():
        tmp = installed.parent / "reinstall.tmp"
        shutil.copy2(spare, tmp)
        os.replace(tmp, installed)

    with ControlPlane(tls=ca) as plane:
        plane.serve_file("/releases/agent", new)
        plane.default = heartbeat_reply(version=2, url=plane.url + "/releases/agent")
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())

        # One full update measures the window: from the download request's
        # arrival to the exit. An update can end within milliseconds of the
        # download, so its arrival is taken from the plane's own record, and
        # each trial is woken by it rather than by polling.
        agent = Agent(env, cmd=[str(installed)])
        t0 = plane.wait_path("/releases/agent", 1, timeout=20).time
        assert agent.wait(timeout=30) == 0
        window = (time.monotonic() - t0) * 1.5
        assert installed.read_bytes() == new
        reinstall_old()

        outcomes = {"old": 0, "new": 0}
        trials, start = 0, time.monotonic()
        while trials < TRIALS and time.monotonic() - start < BUDGET:
            n = plane.count_path("/releases/agent")
            agent = Agent(env, cmd=[str(installed)])
            plane.wait_path("/releases/agent", n + 1, timeout=20)
            _kill_soon(agent, window, rng)
            got = installed.read_bytes()
            assert got in (old, new), f"trial {trials}: partial executable"
            assert os.access(installed, os.X_OK)
            if got == new:
                # Never a new build without the way back: the old one is
                # kept and the trial recorded before the rename.
                good = installed.parent / "node-agent.good"
                assert good.read_bytes() == old, f"trial {trials}: no kept executable"
                trial_record = (installed.parent / "node-agent.trial").read_text()
                assert trial_record.startswith("version=2\n"), trial_record
                outcomes["new"] += 1
                reinstall_old()
            else:
                outcomes["old"] += 1
            trials += 1
        # The trial's files; a write of the record that was killed leaves its
        # temporary file until the next one.
        strays = [n for n in _strays(installed.parent, [
            "node-agent", "node-agent.new", "node-agent.good", "node-agent.good.tmp",
            "node-agent.trial"]) if not re.fullmatch(r"\.node-agent\.trial\.tmp-\w{6}", n)]
        left_new = os.path.exists(str(installed) + ".new")
        print(f"\nself-updates: {trials} kills, window {window * 1000:.0f} ms, "
              f"{outcomes['old']} old, {outcomes['new']} new, 0 partial, "
              f"temporary file left: {left_new}")
        assert not strays, strays
        assert trials >= MIN_TRIALS
        assert outcomes["old"] and outcomes["new"], outcomes

        # A leftover node-agent.new is truncated and reused by the next run.
        if installed.read_bytes() == new:
            reinstall_old()
        agent = Agent(env, cmd=[str(installed)])
        assert agent.wait(timeout=60) == 0
        assert agent.lines[-1].endswith('msg="binary replaced, restarting via systemd"')
        assert installed.read_bytes() == new
        assert sorted(os.listdir(installed.parent)) == [
            "node-agent", "node-agent.good", "node-agent.trial"]
