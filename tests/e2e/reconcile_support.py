"""Helpers for the reconcile tests: API tokens and the trigger route, a
recording ufw stand-in, and waiting for heartbeats."""
import os
import pathlib
import stat
import time

import requests

from api_helpers import mint

# Records each call's arguments as one line, dumps its environment, and fails
# (exit 1, message on stderr) when its arguments equal the content of FAIL_ON.
_UFW_SHIM = """#!/bin/sh
printf '%s\\n' "$*" >> "{log}"
/usr/bin/env > "{env}"
if [ -f "{fail}" ] && [ "$*" = "$(cat "{fail}")" ]; then
  echo "ERROR: refused $*" >&2
  exit 1
fi
exit 0
"""


class UfwShim:
    """A directory holding a recording `ufw`, to put first on the agent's PATH."""

    def __init__(self, root):
        self.dir = pathlib.Path(root) / "shim-bin"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.log = pathlib.Path(root) / "ufw-calls"
        self.env_dump = pathlib.Path(root) / "ufw-env"
        self.fail_file = pathlib.Path(root) / "ufw-fail-on"
        script = self.dir / "ufw"
        script.write_text(_UFW_SHIM.format(log=self.log, env=self.env_dump, fail=self.fail_file))
        script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def path_env(self):
        return f"{self.dir}:/usr/bin:/bin"

    def fail_on(self, args):
        if args is None:
            self.fail_file.unlink(missing_ok=True)
        else:
            self.fail_file.write_text(args)

    def calls(self):
        """The calls so far (argument strings), clearing the record."""
        if not self.log.exists():
            return []
        lines = self.log.read_text().splitlines()
        self.log.unlink()
        return lines

    def child_env(self):
        out = {}
        for line in self.env_dump.read_text().splitlines():
            k, _, v = line.partition("=")
            out[k] = v
        return out


def trigger(port, plane_key, node, host="127.0.0.1"):
    """POST /v1/trigger-reconcile with a control-plane token; returns the response."""
    return requests.post(
        f"http://{host}:{port}/v1/trigger-reconcile",
        headers={"Authorization": "Bearer " + mint(plane_key, node)},
        timeout=10,
    )


def heartbeats(plane):
    return [r for r in list(plane.requests) if r.path.endswith("/heartbeat")]


def wait_heartbeats(plane, n, timeout=15.0):
    """Waits until the control plane has seen n heartbeats; returns them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = heartbeats(plane)
        if len(got) >= n:
            return got
        time.sleep(0.05)
    raise AssertionError(f"wanted {n} heartbeats, got {len(heartbeats(plane))}")


def wait_until(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def api_reachable(port, host="127.0.0.1"):
    try:
        return requests.get(f"http://{host}:{port}/healthz", timeout=2).status_code == 200
    except requests.RequestException:
        return False
