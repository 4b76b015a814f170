"""scripts/demo from a fresh copy of the tracked files: the agent runs and its
first heartbeat succeeds within a minute, its API (which listens on every
address) answers on this machine's loopback but not on its network address,
and SIGINT leaves no process and no temporary folder behind."""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import AGENT_BIN, ROOT


def _fresh_copy(dest):
    """The tracked files as they are now: what a clone of this tree holds (in
    a tree without git, the files that are neither built nor installed)."""
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        return shutil.copytree(ROOT, dest, symlinks=True, ignore=shutil.ignore_patterns(
            "build*", "node_modules", "__pycache__", ".pytest_cache"))
    files = listed.stdout.split(b"\0")
    for rel in filter(None, files):
        src = ROOT / os.fsdecode(rel)
        if src.is_file():
            target = dest / os.fsdecode(rel)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, target)
    return dest


def _user_namespaces():
    """Whether this machine lets the demo make a namespace of its own."""
    return subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                          capture_output=True).returncode == 0


def _own_address():
    """This machine's address towards the network, if it has one."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # picks a route; sends nothing
        except OSError:
            return None
        address = s.getsockname()[0]
    return None if address.startswith("127.") else address


def _group_members(pgid):
    out = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            out.append(stat.parent.name)
    return out


@pytest.mark.parametrize("target", ["process group (Ctrl-C)", "script only"])
def test_demo_heartbeats_within_a_minute_and_stops_cleanly(tmp_path, target):
    clone = _fresh_copy(tmp_path / "clone")
    proc = subprocess.Popen(["bash", str(clone / "scripts" / "demo"), str(AGENT_BIN)],
                            cwd=clone, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(
        raw.decode("utf-8", "replace").rstrip("\n") for raw in proc.stdout), daemon=True)
    reader.start()
    try:
        started = time.monotonic()
        wanted = [r'msg="agent running"', r" heartbeat machine=demo-node version=1 outcome=ok$",
                  r"^latest version: "]
        while not all(any(re.search(w, line) for line in list(lines)) for w in wanted):
            assert time.monotonic() - started < 60, "\n".join(lines)
            assert proc.poll() is None, "\n".join(lines)
            time.sleep(0.2)
        console = next(line for line in lines if "web console" in line)
        assert re.search(r"http://127\.0\.0\.1:\d+/", console)
        demo_dir = re.search(r"desired state : (/tmp/node-agent-demo\.\w+)/", "\n".join(lines))
        assert demo_dir and os.path.isdir(demo_dir.group(1))
        # The keys and everything else the demo writes are its user's alone.
        shared = [p for p in [pathlib.Path(demo_dir.group(1)),
                              *pathlib.Path(demo_dir.group(1)).rglob("*")]
                  if not p.is_symlink() and p.stat().st_mode & 0o077]
        assert shared == []
        assert len(list(pathlib.Path(demo_dir.group(1)).glob("keys/*.p*"))) == 4

        if target == "script only":
            # The printed agentctl commands work against the demo's agent.
            export = next(line for line in lines if "export AGENT_URL=" in line).split()[1:]
            ctl_env = dict(os.environ, **dict(kv.split("=", 1) for kv in export))
            ctl = next(line.split()[0] for line in lines if line.endswith("agentctl stats"))
            stats = subprocess.run([ctl, "stats"], env=ctl_env, capture_output=True, timeout=30)
            assert stats.returncode == 0, stats
            # The agent listens on every address, in the demo's own namespace:
            # this machine's network address does not lead to it.
            port = int(ctl_env["AGENT_URL"].rsplit(":", 1)[1])
            banner = "\n".join(lines)
            assert f"it listens on 0.0.0.0:{port}," in banner
            assert requests.get(f"http://127.0.0.1:{port}/healthz", timeout=5).text == "OK"
            if not _user_namespaces():
                assert "on every address of this machine" in banner, banner
            else:
                assert "in the demo's own network namespace" in banner, banner
            address = _own_address()
            if address and _user_namespaces():
                with pytest.raises(ConnectionRefusedError):
                    socket.create_connection((address, port), timeout=5).close()
            console_url = re.search(r"http://127\.0\.0\.1:\d+/", console).group(0)
            assert requests.get(console_url, timeout=5).status_code == 200
            proc.send_signal(signal.SIGINT)
        else:
            os.killpg(proc.pid, signal.SIGINT)
        assert proc.wait(timeout=20) == 130
        reader.join(timeout=5)
        assert lines[-1] == "demo: stopped"
        assert any("devplane stopped" in line for line in lines)
        assert any('msg="controller loop stopped"' in line for line in lines)
        deadline = time.monotonic() + 5
        while _group_members(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert _group_members(proc.pid) == []
        assert not os.path.exists(demo_dir.group(1))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
