"""agentctl against a running agent: commands, failures and their exit statuses."""
import json
import os
import subprocess
import time

import jwt
import pytest

from api_helpers import ISSUER, mint, start_api_agent
from conftest import BUILD, KeyPair, free_port

AGENTCTL = BUILD / "tools" / "agentctl" / "agentctl"


def run(args, env, stdin=subprocess.DEVNULL):
    return subprocess.run([str(AGENTCTL), *args], env=env, stdin=stdin, capture_output=True,
                          text=True, timeout=30)


@pytest.fixture
def agent(start_agent, agent_key, plane_key):
    return start_api_agent(start_agent, agent_key, plane_key)


@pytest.fixture
def key_file(tmp_path, plane_key):
    path = tmp_path / "plane.pem"
    path.write_text(plane_key.private_pem)
    return str(path)


def ctl_env(agent, **extra):
    env = {"PATH": os.environ["PATH"], "AGENT_URL": f"http://127.0.0.1:{agent.port}"}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def test_token_is_a_control_plane_token_for_the_node(key_file, plane_key):
    r = run(["token", "--key", key_file, "--node", "node-a", "--ttl", "60"], {"PATH": "/usr/bin"})
    assert r.returncode == 0, r.stderr
    claims = jwt.decode(r.stdout.strip(), plane_key.public_pem, algorithms=["RS256"],
                        audience="node-a", issuer=ISSUER)
    assert claims["sub"] == "node-a"
    assert 55 <= claims["exp"] - claims["iat"] <= 65


def test_commands_with_a_minted_token(agent, key_file):
    env = ctl_env(agent, AGENT_KEY_FILE=key_file, AGENT_NODE=agent.node)

    r = run(["health"], env)
    assert (r.returncode, r.stdout) == (0, "OK\n")

    r = run(["stats"], env)
    assert r.returncode == 0, r.stderr
    assert [line.split()[0] for line in r.stdout.splitlines()] == ["CPU", "Memory", "Disk"]
    r = run(["stats", "--json"], env)
    assert json.loads(r.stdout)["status"] == "success"

    r = run(["reconcile"], env)
    assert (r.returncode, r.stdout) == (0, "reconcile pass requested\n")
    r = run(["reboot"], env)
    assert (r.returncode, r.stdout) == (0, "reboot scheduled\n")

    r = run(["terminal", "new", "--cols", "100", "--rows", "30"], env)
    assert r.returncode == 0, r.stderr
    tid = r.stdout.strip()
    r = run(["terminal", "ls"], env)
    rows = r.stdout.splitlines()
    assert rows[0].split() == ["ID", "PID", "SIZE", "CREATED"]
    assert [row.split()[0] for row in rows[1:]] == [tid]
    assert rows[1].split()[2] == "100x30"
    listed = json.loads(run(["terminal", "ls", "--json"], env).stdout)["data"]
    assert [t["id"] for t in listed] == [tid]
    r = run(["terminal", "kill", tid], env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert run(["terminal", "ls"], env).stdout.splitlines()[1:] == []


def test_flags_override_the_environment(agent, plane_key, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(mint(plane_key, agent.node) + "\n")
    env = {"PATH": os.environ["PATH"], "AGENT_URL": f"http://127.0.0.1:{free_port()}",
           "AGENT_TOKEN": "not-a-token"}
    r = run(["terminal", "ls", "--url", f"http://127.0.0.1:{agent.port}",
             "--token-file", str(token_file)], env)
    assert r.returncode == 0, r.stderr


# (arguments, environment beyond AGENT_URL, exit status, standard error)
FAILURES = [
    pytest.param(["health"], {"down": True}, 3,
                 "agentctl: agent unreachable: connect: connection refused\n", id="down-health"),
    pytest.param(["stats"], {"down": True, "token": "ok"}, 3,
                 "agentctl: agent unreachable: connect: connection refused\n", id="down-stats"),
    pytest.param(["attach", "x"], {"down": True, "token": "ok"}, 3,
                 "agentctl: agent unreachable: connect: connection refused\n", id="down-attach"),
    pytest.param(["stats"], {"token": "garbage"}, 4,
                 "agentctl: token refused by the agent: unauthorized\n", id="bad-token"),
    pytest.param(["reconcile"], {"token": "other-node"}, 4,
                 "agentctl: token refused by the agent: unauthorized\n", id="other-node"),
    pytest.param(["terminal", "ls"], {"token": "expired"}, 4,
                 "agentctl: token refused by the agent: unauthorized\n", id="expired"),
    pytest.param(["attach", "x"], {"token": "garbage"}, 4,
                 "agentctl: token refused by the agent: unauthorized\n", id="bad-token-attach"),
    pytest.param(["stats"], {"key": "foreign"}, 4,
                 "agentctl: token refused by the agent: unauthorized\n", id="foreign-key"),
    pytest.param(["terminal", "kill", "no-such-id"], {"token": "ok"}, 5,
                 "agentctl: terminal no-such-id not found\n", id="kill-unknown"),
    pytest.param(["attach", "no-such-id"], {"token": "ok"}, 5,
                 "agentctl: connected to terminal no-such-id (Enter ~ . detaches)\n"
                 "agentctl: terminal no-such-id not found\n", id="attach-unknown"),
    pytest.param(["stats"], {}, 2,
                 "agentctl: no token: set AGENT_TOKEN, or AGENT_KEY_FILE and AGENT_NODE\n",
                 id="no-credentials"),
    pytest.param(["stats"], {"url": "https://127.0.0.1:1"}, 2,
                 "agentctl: the agent serves plain HTTP: use an http:// address\n", id="https"),
    pytest.param(["frobnicate"], {}, 2, 'agentctl: unknown command "frobnicate" (see --help)\n',
                 id="unknown-command"),
    pytest.param(["stats", "--bogus"], {}, 2, "agentctl: unknown option --bogus\n",
                 id="unknown-option"),
    pytest.param(["terminal", "new", "--cols", "70000"], {"token": "ok"}, 2,
                 "agentctl: --cols must be a number from 0 to 65535\n", id="bad-size"),
]


@pytest.mark.parametrize("args,setup,status,stderr", FAILURES)
def test_failures(agent, plane_key, tmp_path, args, setup, status, stderr):
    env = ctl_env(agent)
    if setup.get("down"):
        env["AGENT_URL"] = f"http://127.0.0.1:{free_port()}"
    if "url" in setup:
        env["AGENT_URL"] = setup["url"]
    token = {"ok": lambda: mint(plane_key, agent.node), "garbage": lambda: "garbage",
             "other-node": lambda: mint(plane_key, agent.node, sub="other", aud=["other"]),
             "expired": lambda: mint(plane_key, agent.node, exp=1)}.get(setup.get("token"))
    if token:
        env["AGENT_TOKEN"] = token()
    if setup.get("key") == "foreign":
        path = tmp_path / "foreign.pem"
        path.write_text(KeyPair().private_pem)
        env.update(AGENT_KEY_FILE=str(path), AGENT_NODE=agent.node)
    t0 = time.monotonic()
    r = run(args, env)
    assert (r.returncode, r.stdout, r.stderr) == (status, "", stderr)
    # An answer ends the command at once, not the 10-second connection limit.
    assert time.monotonic() - t0 < 5
    if token:
        assert env["AGENT_TOKEN"] not in r.stderr


@pytest.mark.parametrize("command", ["token", "health", "stats", "reconcile", "reboot",
                                     "terminal", "attach", "shell"])
def test_help_for_every_command(command):
    r = run([command, "--help"], {"PATH": "/usr/bin"})
    assert r.returncode == 0
    assert r.stdout.startswith(f"usage: agentctl {command}")


def test_main_help_lists_every_command():
    r = run(["--help"], {"PATH": "/usr/bin"})
    assert r.returncode == 0
    for command in ["token", "health", "stats", "reconcile", "reboot", "terminal new",
                    "terminal ls", "terminal kill", "attach", "shell"]:
        assert f"\n  {command} " in r.stdout
    assert run([], {"PATH": "/usr/bin"}).returncode == 2
