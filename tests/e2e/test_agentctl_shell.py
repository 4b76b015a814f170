"""agentctl shell and attach on a real terminal: tmux gives agentctl its tty."""
import os
import pathlib
import re
import shlex
import signal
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
    tmux.wait_pane(win, rf"reconnected to terminal {tid}$")
    tmux.keys(win, "echo still-$X", "Enter")
    tmux.wait_pane(win, PROMPTED + r"still-kept-42\s*$")
    assert sessions(tmux.env) == [tid]

    tmux.keys(win, "Enter", "~", ".")
    assert wait_file(out / "shell.status").strip() == "0"
    assert (out / "shell.before").read_text() == (out / "shell.after").read_text()


GAP_LINE = b"--- some output was lost while disconnected ---\r\n"


def without_agentctl_lines(raw):
    """The session's output as the pane got it, without agentctl's own lines
    (one may split a line of the session's)."""
    return re.sub(rb"agentctl: [^\r\n]*\r\n", b"", raw)


def test_retry_shows_each_line_once_or_says_output_was_lost(setup):
    agent, tmux, out = setup
    win = run_in_window(tmux, out, "shell", "shell", "--retry")
    raw = out / "pane.raw"
    tmux("pipe-pane", "-t", win, "-o", f"cat >> {shlex.quote(str(raw))}")
    tmux.wait_pane(win, r"connected to terminal")

    def stream():
        return raw.read_bytes() if raw.exists() else b""

    def wait_stream(cond, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not cond(stream()):
            assert time.monotonic() < deadline, f"{what}: {stream()[-300:]!r}"
            time.sleep(0.05)

    # Numbered lines across a cut connection: every one once.
    tmux.keys(win, "-l", "stty -echo; i=0; while [ $i -lt 600 ]; do i=$((i+1)); echo L$i; "
                         "sleep 0.002; done; echo counted-$((1+1))")
    tmux.keys(win, "Enter")
    wait_stream(lambda b: b"\r\nL200\r\n" in b, "counting")
    cut_connections(agent.port)
    wait_stream(lambda b: b"counted-2" in b, "count to its end")
    assert stream().count(b"reconnected to terminal") == 1
    lines = re.findall(rb"^L(\d+)\r$", without_agentctl_lines(stream()), re.M)
    assert [int(n) for n in lines] == list(range(1, 601))

    # More output while agentctl is stopped and its connection cut than the
    # replay holds: the gap line, then the replay.
    go, done = out / "go", out / "done"
    tmux.keys(win, "-l", f"while [ ! -e {go} ]; do sleep 0.05; done; "
                         f"seq -f N%.0f 500000; touch {done}; echo burst-$((2+3))")
    tmux.keys(win, "Enter")
    pid = agentctl_pid(tmux, win)
    os.kill(pid, signal.SIGSTOP)
    try:
        go.touch()
        wait_file(done, timeout=30)
        cut_connections(agent.port)
    finally:
        os.kill(pid, signal.SIGCONT)
    wait_stream(lambda b: b.count(b"reconnected to terminal") == 2 and
                b.rsplit(b"reconnected to terminal", 1)[1].count(b"burst-5") == 1,
                "the replay")
    after = stream().rsplit(b"reconnected to terminal", 1)[1]
    line_end = after.index(b"\r\n") + 2
    assert after[line_end:].startswith(GAP_LINE), after[:200]
    replay = after[line_end + len(GAP_LINE):]
    # From its first whole line the replay runs to the burst's end, about
    # the 64 KiB of the scrollback.
    first = replay.index(b"\r\nN") + 2
    nums = [int(n) for n in re.findall(rb"^N(\d+)\r$", replay[first:], re.M)]
    assert nums == list(range(nums[0], 500001))
    assert 60000 < replay.index(b"burst-5") < 70000
    assert stream().count(GAP_LINE) == 1

    tmux.keys(win, "Enter", "~", ".")
    assert wait_file(out / "shell.status").strip() == "0"


def agentctl_pid(tmux, win):
    """agentctl, the child of the window's wrapper script."""
    pane_pid = tmux("display-message", "-p", "-t", win, "#{pane_pid}").strip()
    return int(subprocess.run(["ps", "--ppid", pane_pid, "-o", "pid="], capture_output=True,
                              text=True, check=True).stdout.split()[0])


# Records the earlier content, agentctl's status and the terminal's mode
# around it, then leaves an interactive shell on the pane.
RESTORE_WRAPPER = """#!/bin/sh
echo "before-$1"
name=$1; shift
stty -g > "$OUT/$name.before"
"$AGENTCTL" "$@"
echo $? > "$OUT/$name.status"
stty -g > "$OUT/$name.after"
PS1='local$ ' exec sh -i
"""

# What a full-screen program sets: the alternate screen, application keypad
# and cursor keys, every mouse report, focus reports, bracketed paste, a
# hidden cursor and bold red; then it draws.
MODES = ("printf '\\033[?1049h\\033=\\033[?1h\\033[?1000h\\033[?1002h\\033[?1003h\\033[?1006h"
         "\\033[?1015h\\033[?1004h\\033[?2004h\\033[?25l\\033[1;31m%s-%s' in alt")
FLAGS = "#{alternate_on} #{keypad_flag} #{keypad_cursor_flag} #{mouse_any_flag} " \
        "#{mouse_sgr_flag} #{cursor_flag}"


def _takeover(agent, tmux, win, tid, held):
    held.append(subprocess.Popen([str(AGENTCTL), "attach", tid], env=tmux.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL))


def _reconnecting_then_sigterm(agent, tmux, win, tid, held):
    agent.proc.kill()
    agent.wait()
    tmux.wait_pane(win, r"reconnecting: .*next try in")
    os.kill(agentctl_pid(tmux, win), signal.SIGTERM)


WAYS_OUT = [
    pytest.param([], lambda agent, tmux, win, tid, held: tmux.keys(win, "Enter", "~", "."), 0,
                 id="detach"),
    pytest.param([], lambda agent, tmux, win, tid, held: subprocess.run(
        [str(AGENTCTL), "terminal", "kill", tid], env=tmux.env, check=True, timeout=10), 6,
                 id="session-killed"),
    pytest.param([], _takeover, 7, id="takeover"),
    pytest.param([], lambda agent, tmux, win, tid, held: cut_connections(agent.port), 3,
                 id="connection-cut"),
    *[pytest.param([], lambda agent, tmux, win, tid, held, sig=sig: os.kill(
        agentctl_pid(tmux, win), sig), 128 + sig, id=sig.name)
      for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)],
    pytest.param(["--retry"], _reconnecting_then_sigterm, 128 + signal.SIGTERM,
                 id="sigterm-while-reconnecting"),
]


@pytest.mark.parametrize("extra,way_out,status", WAYS_OUT)
def test_every_way_out_gives_the_terminal_back(setup, extra, way_out, status):
    agent, tmux, out = setup
    (out / "restore.sh").write_text(RESTORE_WRAPPER)
    os.chmod(out / "restore.sh", 0o755)
    tmux("new-session", "-d", "-s", "t", "-n", "w", "-x", "100", "-y", "30",
         shlex.join([str(out / "restore.sh"), "w", "shell", *extra]))
    win = "t:w"
    tmux.wait_pane(win, r"connected to terminal")
    [tid] = sessions(tmux.env)
    tmux.keys(win, "-l", MODES)
    tmux.keys(win, "Enter")
    tmux.wait_pane(win, r"^in-alt")
    assert tmux("display-message", "-p", "-t", win, FLAGS).split() == ["1"] * 5 + ["0"]

    held = []
    try:
        way_out(agent, tmux, win, tid, held)
        assert wait_file(out / "w.status").strip() == str(status)
        tmux.wait_pane(win, r"^local\$ ")
    finally:
        for p in held:
            p.kill()
            p.wait()
    # Off the alternate screen, modes off, cursor shown; the mode as before.
    assert tmux("display-message", "-p", "-t", win, FLAGS).split() == ["0"] * 5 + ["1"]
    assert (out / "w.before").read_text() == (out / "w.after").read_text()
    screen = tmux("capture-pane", "-p", "-t", win)
    assert "before-w" in screen and "in-alt" not in screen, screen
    if status > 128:
        assert f"agentctl: stopped by signal {status - 128}; terminal {tid} keeps running\n" \
            in screen, screen

    # The shell works: a paste arrives without brackets, output in plain attributes.
    tmux.keys(win, "-l", f"cat > {shlex.quote(str(out / 'pasted'))}")
    tmux.keys(win, "Enter")
    tmux("set-buffer", "-b", "p", "pasted-text")
    tmux("paste-buffer", "-p", "-b", "p", "-t", win)
    tmux.keys(win, "Enter", "C-d")
    tmux.wait_pane(win, r"^local\$ \s*$")
    assert (out / "pasted").read_text() == "pasted-text\n"
    tmux.keys(win, "-l", "echo ok-$((1+2))")
    tmux.keys(win, "Enter")
    tmux.wait_pane(win, r"^ok-3$")
    assert re.search(r"^ok-3$", tmux("capture-pane", "-p", "-e", "-t", win), re.M)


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
