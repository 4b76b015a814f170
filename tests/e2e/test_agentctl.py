"""agentctl against a running agent: commands, failures and their exit statuses."""
import collections
import json
import os
import re
import signal
import socket
import subprocess
import threading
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
    pytest.param(["health", "--timeout", "0"], {}, 2,
                 "agentctl: --timeout must be a whole number of seconds from 1 to 3600\n",
                 id="bad-timeout"),
    pytest.param(["health"], {"timeout": "1.5"}, 2,
                 "agentctl: --timeout must be a whole number of seconds from 1 to 3600\n",
                 id="bad-timeout-env"),
]


@pytest.mark.serial  # each answer within a time bound
@pytest.mark.parametrize("args,setup,status,stderr", FAILURES)
def test_failures(agent, plane_key, tmp_path, args, setup, status, stderr):
    env = ctl_env(agent)
    if setup.get("down"):
        env["AGENT_URL"] = f"http://127.0.0.1:{free_port()}"
    if "url" in setup:
        env["AGENT_URL"] = setup["url"]
    if "timeout" in setup:
        env["AGENT_TIMEOUT"] = setup["timeout"]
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
    assert re.search(r"\n  --timeout SECONDS +AGENT_TIMEOUT ", r.stdout)
    assert run([], {"PATH": "/usr/bin"}).returncode == 2


def test_version(agent):
    # Settings present change nothing: it only prints.
    env = ctl_env(agent, AGENT_TOKEN="garbage", AGENT_TIMEOUT="bad")
    for args in (["--version"], ["attach", "x", "--version"]):
        r = run(args, env)
        assert (r.returncode, r.stderr) == (0, "")
        assert re.fullmatch(r"agentctl \d+\n", r.stdout)


class Attached:
    """An `agentctl attach` without a terminal; its stderr is collected and
    the time it ended recorded."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([str(AGENTCTL), "attach", *args], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.stderr = ""
        self.ended_at = None
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        for line in self.proc.stderr:
            self.stderr += line
        self.proc.wait()
        self.ended_at = time.monotonic()

    def wait_stderr(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.stderr:
            assert time.monotonic() < deadline, f"no {text!r} in {self.stderr!r}"
            time.sleep(0.05)

    def wait(self, timeout=20):
        self._thread.join(timeout)
        assert self.ended_at is not None, f"agentctl still attached: {self.stderr!r}"
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self._thread.join(5)


@pytest.fixture
def attached():
    started = []

    def start(args, env):
        a = Attached(args, env)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


def cut_connections(port):
    """Kills the client side of every TCP connection to `port`, as a dropped
    link would: agentctl sees its socket aborted, the agent a reset."""
    subprocess.run(["ss", "-K", "dst", "127.0.0.1", "dport", "=", f":{port}"], check=True,
                   capture_output=True, timeout=10)


def new_session(env):
    r = run(["terminal", "new"], env)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def listed(env):
    return [t["id"] for t in json.loads(run(["terminal", "ls", "--json"], env).stdout)["data"]]


def test_session_ids_by_unique_prefix(agent, plane_key, attached):
    env = ctl_env(agent, AGENT_TOKEN=mint(plane_key, agent.node))
    # Sessions until two ids share their first character (17 at most).
    ids = []
    while len({i[0] for i in ids}) == len(ids):
        ids.append(new_session(env))
    first, _ = collections.Counter(i[0] for i in ids).most_common(1)[0]
    twins = [i for i in ids if i[0] == first]

    for args in (["attach", first], ["terminal", "kill", first]):
        r = run(args, env)
        assert r.returncode == 2, r.stderr
        assert r.stderr.startswith(f"agentctl: terminal id {first} is ambiguous: it begins ")
        assert sorted(r.stderr.split(": it begins ")[1].strip().split(", ")) == sorted(twins)
    for args in (["attach", "zz"], ["terminal", "kill", "zz"], ["attach", ""]):
        r = run(args, env)
        assert (r.returncode, r.stdout) == (5 if args[-1] else 2, ""), r.stderr
    assert run(["attach", "zz"], env).stderr == "agentctl: terminal zz not found\n"

    # The shortest unique prefix names the session, for kill and attach alike.
    def unique(tid):
        n = next(n for n in range(1, len(tid)) if [i for i in ids if i.startswith(tid[:n])] == [tid])
        return tid[:n]
    r = run(["terminal", "kill", unique(twins[0])], env)
    assert (r.returncode, r.stderr) == (0, "")
    assert twins[0] not in listed(env)

    target = twins[1]
    a = attached([unique(target)], env)
    a.wait_stderr(f"agentctl: connected to terminal {target} (Enter ~ . detaches)\n")
    assert run(["terminal", "kill", target], env).returncode == 0
    assert a.wait() == 6
    assert a.stderr.endswith(f"agentctl: terminal {target} ended\n")


def test_takeover_is_no_lost_connection(agent, plane_key, attached):
    env = ctl_env(agent, AGENT_TOKEN=mint(plane_key, agent.node), AGENT_TIMEOUT="1")
    tid = new_session(env)
    # --retry reconnects only after a lost connection, never after a takeover.
    first = attached([tid, "--retry"], env)
    first.wait_stderr("connected to terminal")
    # Idle beyond the dead-peer limit: the agent's pongs keep it attached.
    time.sleep(2.5)
    assert first.proc.poll() is None and "lost" not in first.stderr, first.stderr
    second = attached([tid], env)
    second.wait_stderr("connected to terminal")
    assert first.wait() == 7
    assert first.stderr.endswith(f"agentctl: another client attached to terminal {tid}\n")
    assert "reconnect" not in first.stderr
    assert second.proc.poll() is None
    assert listed(env) == [tid]


@pytest.mark.serial  # time bounds on the ends of lost connections
def test_lost_connections(agent, plane_key, attached):
    env = ctl_env(agent, AGENT_TOKEN=mint(plane_key, agent.node), AGENT_TIMEOUT="2")
    tid = new_session(env)

    # A cut connection, the session still there: lost, not taken over.
    cut = attached([tid], env)
    cut.wait_stderr("connected to terminal")
    cut_connections(agent.port)
    assert cut.wait() == 3
    assert re.search(r"\nagentctl: connection to the agent lost \(.+\)\n$", cut.stderr), cut.stderr
    assert listed(env) == [tid]

    # A frozen agent: requests time out, an attached client notices the
    # silence within the dead-peer limit (AGENT_TIMEOUT, 2 s).
    frozen = attached([tid], env)
    frozen.wait_stderr("connected to terminal")
    agent.proc.send_signal(signal.SIGSTOP)
    try:
        stopped_at = time.monotonic()
        r = run(["health", "--timeout", "3"], env)
        took = time.monotonic() - stopped_at
        assert (r.returncode, r.stdout) == (3, "")
        assert r.stderr == "agentctl: agent unreachable: request: no answer within 3 s\n"
        assert 2.5 < took < 3 + 3
        assert frozen.wait() == 3
        assert frozen.stderr.endswith(
            "agentctl: connection to the agent lost (no answer to pings within 2 s)\n")
        assert frozen.ended_at - stopped_at < 2 + 3
    finally:
        agent.proc.send_signal(signal.SIGCONT)
    assert listed(env) == [tid]


STATS_FIELDS = {"cpuMillicores", "cpuTotalMillicores", "cpuPercent", "memUsedMiB", "memTotalMiB",
                "memPercent", "diskUsedMiB", "diskTotalMiB", "diskPercent"}


def test_stats_watch_json_prints_one_line_per_sample_and_goes_on(agent, key_file):
    env = ctl_env(agent, AGENT_KEY_FILE=key_file, AGENT_NODE=agent.node)
    proc = subprocess.Popen([str(AGENTCTL), "stats", "--watch", "1", "--json"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        lines = [json.loads(proc.stdout.readline()) for _ in range(2)]
        agent.proc.kill()
        agent.wait()
        # A sample under way when the agent died ends in data or in that
        # request's own error; the one after it is refused.
        refused = "agent unreachable: connect: connection refused"
        while len(lines) < 6 and lines[-1].get("error") != refused:
            lines.append(json.loads(proc.stdout.readline()))
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (0, "")
    for line in lines[:2]:
        assert set(line) == {"time", "data"} and set(line["data"]) == STATS_FIELDS, line
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", line["time"])
    assert lines[-1].get("error") == refused, lines
    assert set(lines[-1]) == {"time", "error"}
    assert all(line.get("error", "agent unreachable: ").startswith("agent unreachable: ")
               for line in lines[2:]), lines
    assert all(json.loads(line) for line in rest.splitlines())
    assert lines[0]["time"] < lines[1]["time"]


def test_stats_watch_ctrl_c_does_not_wait_for_a_silent_agent():
    silent = socket.socket()  # accepts connections (backlog) but never answers
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    env = {"PATH": os.environ["PATH"], "AGENT_TOKEN": "unused",
           "AGENT_URL": f"http://127.0.0.1:{silent.getsockname()[1]}"}
    try:
        proc = subprocess.Popen([str(AGENTCTL), "stats", "--watch", "1"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(1.5)  # the first request is waiting out its 10 s limit
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=5)
    finally:
        silent.close()
    assert (proc.returncode, err) == (0, b"")
    assert out.startswith(b"\x1b[?1049h\x1b[?25l") and b"waiting for the first answer" in out
    assert out.endswith(b"\x1b[?25h\x1b[?1049l")  # the screen given back


# Every command that writes to standard output, and what it writes.
STDOUT_COMMANDS = [["--version"], ["--help"], ["attach", "--help"], ["token"], ["health"],
                   ["stats"], ["stats", "--json"], ["stats", "--watch", "1"],
                   ["stats", "--json", "--watch", "1"], ["reconcile"], ["reboot"],
                   ["terminal", "new"], ["terminal", "ls"], ["terminal", "ls", "--json"],
                   ["shell"]]


def test_a_closed_standard_output_ends_quietly_with_141(agent, key_file):
    env = ctl_env(agent, AGENT_KEY_FILE=key_file, AGENT_NODE=agent.node)
    for args in STDOUT_COMMANDS:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = subprocess.run([str(AGENTCTL), *args], env=env, stdin=subprocess.DEVNULL,
                               stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=30)
        finally:
            os.close(write_end)
        # shell says that it attached before any output.
        said = re.sub(r"^agentctl: connected to terminal \S+ \(Enter ~ \. detaches\)\n", "",
                      r.stderr)
        assert (r.returncode, said) == (141, ""), args

    # The reader of a pipeline goes once it has what it wanted.
    ctl = subprocess.Popen([str(AGENTCTL), "stats", "--json", "--watch", "1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = subprocess.Popen(["head", "-1"], stdin=ctl.stdout, stdout=subprocess.PIPE)
    ctl.stdout.close()
    try:
        line = head.communicate(timeout=10)[0]
        assert ctl.wait(timeout=10) == 141
    finally:
        ctl.kill()
    assert ctl.stderr.read() == b""
    assert "cpuPercent" in json.loads(line)["data"]
