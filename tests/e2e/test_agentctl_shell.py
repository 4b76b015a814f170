"""agentctl shell and attach on a real terminal: tmux gives agentctl its tty."""
import os
import pathlib
import re
import shlex
import subprocess
import time

import pytest

from api_helpers import mint, start_api_agent
from conftest import BUILD

AGENTCTL = BUILD / "tools" / "agentctl" / "agentctl"

# Runs agentctl on the pane's terminal and records the terminal's mode before
# and after it, and its exit status. Ctrl-C reaches the whole foreground group:
# the trap keeps this script alive to record agentctl's answer to it (a
# handler, unlike an ignored signal, is not inherited by agentctl).
WRAPPER = """#!/bin/sh
trap : INT
name=$1; shift
stty -g > "$OUT/$name.before"
"$AGENTCTL" "$@"
echo $? > "$OUT/$name.status.tmp"
stty -g > "$OUT/$name.after"
mv "$OUT/$name.status.tmp" "$OUT/$name.status"
exec sleep 600
"""


class Tmux:
    def __init__(self, tmp_path, env):
        self.socket = str(tmp_path / "tmux.sock")
        self.env = env

    def __call__(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], env=self.env,
                              check=True, capture_output=True, text=True, timeout=10).stdout

    def pane(self, target):
        return self("capture-pane", "-p", "-J", "-S", "-200", "-t", target)

    def wait_pane(self, target, pattern, timeout=10):
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.pane(target)
            if rx.search(text):
                return text
            time.sleep(0.1)
        raise AssertionError(f"no {pattern!r} in pane {target}:\n{self.pane(target)}")

    def keys(self, target, *keys):
        self("send-keys", "-t", target, *keys)


def wait_file(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.05)
    return path.read_text()


# A session's program that asks the terminal for the cursor position and its
# attributes, then records every byte that reaches its input.
QUERIES = """#!/bin/sh
stty raw -echo
printf 'asking\\r\\n\\033[6n\\033[c'
exec dd bs=1 of="{typed}" 2>/dev/null
"""


@pytest.fixture
def setup(request, start_agent, agent_key, plane_key, tmp_path):
    shell = "/bin/sh"
    if getattr(request, "param", None) == "queries":
        shell = str(tmp_path / "queries.sh")
        (tmp_path / "queries.sh").write_text(QUERIES.format(typed=tmp_path / "typed"))
        os.chmod(shell, 0o755)
    agent = start_api_agent(start_agent, agent_key, plane_key, SHELL=shell)
    (tmp_path / "run.sh").write_text(WRAPPER)
    os.chmod(tmp_path / "run.sh", 0o755)
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "TERM": "xterm-256color",
           "AGENTCTL": str(AGENTCTL), "OUT": str(tmp_path),
           "AGENT_URL": f"http://127.0.0.1:{agent.port}", "AGENT_TOKEN": mint(plane_key, agent.node)}
    tmux = Tmux(tmp_path, env)
    yield agent, tmux, tmp_path
    subprocess.run(["tmux", "-S", tmux.socket, "kill-server"], capture_output=True, timeout=10)


def run_in_window(tmux, tmp_path, window, *args):
    cmd = " ".join(shlex.quote(a) for a in [str(tmp_path / "run.sh"), window, *args])
    if window == "shell":
        tmux("new-session", "-d", "-s", "t", "-n", window, "-x", "100", "-y", "30", cmd)
    else:
        tmux("new-window", "-t", "t", "-n", window, cmd)
    return f"t:{window}"


def sessions(env):
    out = subprocess.run([str(AGENTCTL), "terminal", "ls"], env=env, capture_output=True,
                         text=True, timeout=10, check=True).stdout
    return [line.split()[0] for line in out.splitlines()[1:]]


# A line typed before the shell printed its prompt is echoed at once, so the
# command's output can follow the prompt on one line.
PROMPTED = r"^(?:[#$] )?"


def test_shell_types_resizes_detaches_and_reattaches(setup):
    agent, tmux, out = setup
    win = run_in_window(tmux, out, "shell", "shell")
    tmux.wait_pane(win, r"connected to terminal")
    [tid] = sessions(tmux.env)

    # Keystrokes reach the shell and its output reaches the pane.
    tmux.keys(win, "echo hello-$((6*7))", "Enter")
    tmux.wait_pane(win, PROMPTED + r"hello-42\s*$")

    # The window's size at start, then after a resize (SIGWINCH), reaches the shell.
    def shell_size():
        h, w = tmux("display-message", "-p", "-t", win, "#{pane_height} #{pane_width}").split()
        return f"{h} {w}"
    tmux.keys(win, "stty size", "Enter")
    tmux.wait_pane(win, PROMPTED + rf"{shell_size()}\s*$")
    tmux("resize-window", "-t", win, "-x", "120", "-y", "40")
    tmux.keys(win, "stty size", "Enter")
    assert shell_size().endswith(" 120")
    tmux.wait_pane(win, PROMPTED + rf"{shell_size()}\s*$")

    # Enter ~ . detaches: status 0, the session stays, the terminal's mode is back.
    tmux.keys(win, "Enter", "~", ".")
    assert wait_file(out / "shell.status").strip() == "0"
    assert (out / "shell.before").read_text() == (out / "shell.after").read_text()
    assert re.search(rf"detached; terminal {tid} keeps running", tmux.pane(win))
    assert sessions(tmux.env) == [tid]

    # Re-attaching replays the scrollback, then goes on live.
    win2 = run_in_window(tmux, out, "again", "attach", tid)
    tmux.wait_pane(win2, PROMPTED + r"hello-42\s*$")
    tmux.keys(win2, "echo again-$((1+1))", "Enter")
    tmux.wait_pane(win2, PROMPTED + r"again-2\s*$")

    # A signal ends agentctl (exit 128+15) with the mode restored; the session stays.
    agentctl_pid = subprocess.run(
        ["ps", "--ppid", tmux("display-message", "-p", "-t", win2, "#{pane_pid}").strip(),
         "-o", "pid="], capture_output=True, text=True, check=True).stdout.split()[0]
    os.kill(int(agentctl_pid), 15)
    assert wait_file(out / "again.status").strip() == "143"
    assert (out / "again.before").read_text() == (out / "again.after").read_text()
    assert sessions(tmux.env) == [tid]

    # The shell's own end ends the attachment with status 6.
    win3 = run_in_window(tmux, out, "last", "attach", tid)
    tmux.wait_pane(win3, PROMPTED + r"again-2\s*$")
    tmux.keys(win3, "exit", "Enter")
    assert wait_file(out / "last.status").strip() == "6"
    assert re.search(rf"terminal {tid} ended", tmux.pane(win3))
    assert (out / "last.before").read_text() == (out / "last.after").read_text()
    assert sessions(tmux.env) == []


def cut_connections(port):
    """Kills agentctl's side of its connections to the agent, as a dropped
    link would."""
    subprocess.run(["ss", "-K", "dst", "127.0.0.1", "dport", "=", f":{port}"], check=True,
                   capture_output=True, timeout=10)


def test_retry_reconnects_to_the_same_shell(setup):
    agent, tmux, out = setup
    win = run_in_window(tmux, out, "shell", "shell", "--retry")
    tmux.wait_pane(win, r"connected to terminal")
    [tid] = sessions(tmux.env)
    tmux.keys(win, "X=kept-$((40+2))", "Enter")
    tmux.keys(win, "echo set-$X", "Enter")
    tmux.wait_pane(win, PROMPTED + r"set-kept-42\s*$")

    cut_connections(agent.port)
    tmux.wait_pane(win, rf"connection to the agent lost \(.+\); reconnecting to terminal {tid}")
    tmux.wait_pane(win, rf"reconnected to terminal {tid}; replaying its recent output")
    tmux.keys(win, "echo still-$X", "Enter")
    tmux.wait_pane(win, PROMPTED + r"still-kept-42\s*$")
    assert sessions(tmux.env) == [tid]

    tmux.keys(win, "Enter", "~", ".")
    assert wait_file(out / "shell.status").strip() == "0"
    assert (out / "shell.before").read_text() == (out / "shell.after").read_text()


def wait_typed(path, expected, timeout=10):
    deadline = time.monotonic() + timeout
    while path.read_bytes() != expected:
        assert time.monotonic() < deadline, f"typed {path.read_bytes()!r}, not {expected!r}"
        time.sleep(0.05)


@pytest.mark.parametrize("setup", ["queries"], indirect=True)
def test_replayed_queries_are_not_answered_into_the_shell(setup):
    agent, tmux, out = setup
    tid = subprocess.run([str(AGENTCTL), "terminal", "new"], env=tmux.env, capture_output=True,
                         text=True, timeout=10, check=True).stdout.strip()
    # The queries are asked before anyone attaches: they reach the terminal
    # only in the replay, and tmux answers them on agentctl's input.
    typed = out / "typed"
    wait_file(typed)
    win = run_in_window(tmux, out, "shell", "attach", tid, "--retry")
    tmux.wait_pane(win, r"^asking\s*$")
    tmux.keys(win, "first", "Enter")
    wait_typed(typed, b"first\r")

    # A reconnection replays the same queries again.
    cut_connections(agent.port)
    tmux.wait_pane(win, r"reconnected to terminal")
    tmux.keys(win, "second", "Enter")
    wait_typed(typed, b"first\rsecond\r")
    time.sleep(0.5)
    assert typed.read_bytes() == b"first\rsecond\r"


def _sparkline(pane, label):
    """The sparkline at the end of a figure's line of `stats --watch`."""
    m = re.search(rf"^{label} .*?(?:millicores|MiB)   (.*)$", pane, re.M)
    return m.group(1).rstrip() if m else ""


def test_stats_watch_redraws_in_place_and_ctrl_c_restores_the_screen(
        setup, start_agent, agent_key, plane_key):
    agent, tmux, out = setup
    cmd = f"echo before-watch; exec {shlex.quote(str(out / 'run.sh'))} watch stats --watch 1"
    tmux("new-session", "-d", "-s", "t", "-n", "watch", "-x", "100", "-y", "30", cmd)
    win = "t:watch"
    first = tmux.wait_pane(win, r"^\d\d:\d\d:\d\d figures read\. Ctrl-C quits\.$")
    assert "before-watch" not in first  # drawn on the alternate screen

    # Redrawn in place: one frame on the screen, a newer time, a longer sparkline.
    deadline = time.monotonic() + 15
    while len(_sparkline(tmux.pane(win), "CPU")) < 3:
        assert time.monotonic() < deadline, tmux.pane(win)
        time.sleep(0.2)
    now = tmux.pane(win)
    assert now.count("agentctl stats --watch:") == 1
    assert re.search(r"^CPU +\d+\.\d\d %  +\d+ / \d+ millicores   [▁-█]{3}", now, re.M), now
    assert re.search(r"^Memory +\d+\.\d\d %  +\d+ / \d+ MiB   [▁-█]{3}", now, re.M), now
    assert re.search(r"^Disk / +\d+\.\d\d %  +\d+ / \d+ MiB   [▁-█]{3}", now, re.M), now

    # A lost connection is a line in words and a blank in the sparklines; the watch goes on.
    agent.proc.kill()
    agent.wait()
    tmux.wait_pane(win, r"^\d\d:\d\d:\d\d no figures: agent unreachable: connect: connection "
                        r"refused; trying again every 1 s\. Figures above from \d\d:\d\d:\d\d\.$",
                   timeout=15)
    start_api_agent(start_agent, agent_key, plane_key, PORT=str(agent.port),
                    NODE_NAME=agent.node)
    tmux.wait_pane(win, r"^CPU .*millicores   .*[▁-█] +[▁-█]$", timeout=15)

    tmux.keys(win, "C-c")
    assert wait_file(out / "watch.status") == "0\n"
    after = tmux.pane(win)
    assert "before-watch" in after and "millicores" not in after  # the screen is back
    assert (out / "watch.before").read_text() == (out / "watch.after").read_text()
