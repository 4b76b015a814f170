"""Running tools/devplane in tests: demo keys, a state file, the server and an
agent pointed at it."""
import atexit
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

from conftest import ROOT, KeyPair, free_port

DEVPLANE = ROOT / "tools" / "devplane" / "devplane.py"
PYTHON = "/usr/bin/python3"


class DevKeys:
    """The key pairs devplane.py keys writes, loaded as the tests' KeyPair
    shape. Writing them costs over a second of CPU (two RSA keys and the
    tool's imports), so a test process runs the command once and gives later
    tests copies of what it wrote, modes included; fresh=True runs it anew."""

    _first = None  # this process's own first output, never handed to a test

    def __init__(self, directory, fresh=False):
        self.dir = pathlib.Path(directory)
        if fresh:
            _write_keys(self.dir)
        else:
            if DevKeys._first is None:
                first = pathlib.Path(tempfile.mkdtemp(prefix="devkeys-"))
                atexit.register(shutil.rmtree, first, ignore_errors=True)
                _write_keys(first / "keys")
                DevKeys._first = first / "keys"
            shutil.copytree(DevKeys._first, self.dir)
        self.agent = _pair(self.dir / "agent.pem", self.dir / "agent.pub")
        self.plane = _pair(self.dir / "plane.pem", self.dir / "plane.pub")


def _write_keys(directory):
    subprocess.run([PYTHON, str(DEVPLANE), "keys", str(directory)], check=True,
                   capture_output=True)


def _pair(priv, pub):
    pair = KeyPair.__new__(KeyPair)
    pair.private_pem = priv.read_text()
    pair.public_pem = pub.read_text()
    return pair


def write_state(path, machines):
    """Replaces the state file in one rename, as an editor's save would."""
    tmp = pathlib.Path(str(path) + ".tmp")
    tmp.write_text(json.dumps({"machines": machines}))
    os.replace(tmp, path)


class Devplane:
    def __init__(self, proc, port, scheme="http"):
        self.proc = proc
        self.port = port
        self.url = f"{scheme}://127.0.0.1:{port}"

    def heartbeat_lines(self):
        return [line for line in self.proc.lines if " heartbeat " in line]


def start_devplane(start_agent, keys, state_path, extra=(), scheme="http"):
    """Starts devplane serve (through the start_agent fixture, which stops it
    at teardown) and waits until it listens."""
    port = free_port()
    cmd = [PYTHON, str(DEVPLANE), "serve", "--port", str(port), "--keys", str(keys.dir),
           "--state", str(state_path), *extra]
    proc = start_agent({"PATH": "/usr/bin:/bin"}, cmd=cmd)
    proc.wait_for(r"^devplane listening on ", timeout=20)
    return Devplane(proc, port, scheme)
