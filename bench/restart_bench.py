#!/usr/bin/python3
"""What an operator sees when the agent ends under the real systemd: a kill -9,
a self-update and a frozen agent (kill -STOP), each with idle terminal
sessions open and /healthz probed every 10 ms on a fresh connection.

    /usr/bin/python3 bench/restart_bench.py [BUILD] [--sessions N] [--runs R]
                                            [--frozen-wait S] [--json]

Boots the package built in BUILD (default: build; cpack makes it) in a
Debian 12 container under systemd-nspawn (tests/e2e/nspawn.py; needs root),
with a control plane on HTTPS inside the container's own network namespace.
For each case it prints the sessions kept and lost, the probes refused (and
reset: connections the ended process had accepted), the longest a probe waited
for its answer, the longest time between two answers, and the time from the
event until a probe sent after it was answered. A frozen agent that systemd does not restart within S seconds is
reported as "not restarted within S s" (and then killed, so the rest can go on).
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", nargs="?", default=str(HERE.parent / "build"))
    p.add_argument("--sessions", type=int, default=20, help="idle sessions open (20)")
    p.add_argument("--runs", type=int, default=5, help="kills and updates each (5)")
    p.add_argument("--frozen-wait", type=float, default=90.0,
                   help="seconds a frozen agent is given to be restarted (90)")
    p.add_argument("--json", action="store_true")
    return p.parse_args()


ARGS = parse()
os.environ["AGENT_BUILD"] = str(pathlib.Path(ARGS.build).resolve())

import nspawn  # noqa: E402
from conftest import KeyPair  # noqa: E402
from control_plane import ControlPlane, heartbeat_reply  # noqa: E402
from tls_ca import make_test_ca  # noqa: E402


class Bench:
    def __init__(self, work):
        build = pathlib.Path(ARGS.build)
        self.programs = {1: build / "node-agent", 2: build / "node-agent-next"}
        self.m = nspawn.Machine(work, prefix="bench")
        ca = make_test_ca(str(work / "ca"))
        self.plane = self.m.net.call(ControlPlane, tls=ca).start()
        for version, path in self.programs.items():
            if path.exists():
                self.plane.serve_file(f"/releases/{version}", path.read_bytes())
        self.m.install(nspawn.build_deb(work / "deb", build))
        agent_key, plane_key = KeyPair(), KeyPair()
        self.m.configure(agent_key, plane_key, API_SERVER_URL=self.plane.url,
                         SSL_CERT_FILE=self.m.put(ca.ca_cert, "/etc/node-agent/bench-ca.pem"))
        self.m.start_agent()
        self.api = self.m.api(plane_key)
        self.version = 1
        rss0 = self.rss()
        self.made = {t["id"]: t for t in (self.api.create() for _ in range(ARGS.sessions))}
        time.sleep(0.5)
        self.per_session = (self.rss() - rss0) / max(1, ARGS.sessions)

    def rss(self):
        status = self.m.run("cat", f"/proc/{self.m.main_pid()}/status").stdout
        return int(next(l.split()[1] for l in status.splitlines() if l.startswith("VmRSS:")))

    def close(self):
        self.plane.stop()
        self.m.close()

    def measure(self, event, limit, from_exit=True):
        """Runs event(), then waits up to limit seconds for another process to
        answer; returns the figures of this run. The time until the agent
        answers again counts from the old process's end (from_exit: a
        self-update ends it only once the download is checked), or from the
        event (a frozen agent answers nothing from then on)."""
        old = self.m.main_pid()
        prober = nspawn.Prober(self.m.net, self.m.port, timeout=limit + 5)
        time.sleep(0.2)
        start = time.monotonic()
        event(old)
        while from_exit and time.monotonic() - start < limit:
            if self.m.run("kill", "-0", str(old), check=False).returncode != 0:
                start = time.monotonic()
                break
            time.sleep(0.01)
        restarted = False
        while time.monotonic() - start < limit:
            pid = self.m.main_pid()
            if pid not in (0, old) and self.m.show("ActiveState")["ActiveState"] == "active":
                restarted = True
                break
            time.sleep(0.02)
        if restarted:
            self.m.wait_healthz(timeout=limit)
            time.sleep(0.3)  # probes after the answer, so the longest wait is complete
        prober.stop()
        run = {"restarted": restarted, "outcomes": prober.outcomes(),
               "longest_wait": prober.longest_wait(), "silence": prober.longest_silence(),
               "answers_again_after": prober.answered_again_after(start)}
        if restarted:
            now = self.api.sessions()
            run["kept"] = sum(1 for i, t in self.made.items() if now.get(i) == t)
            run["lost"] = len(self.made) - run["kept"]
        return run

    def kill9(self, pid):
        self.m.run("kill", "-9", str(pid))

    def update(self, _pid):
        target = 2 if self.version == 1 else 1
        self.plane.default = heartbeat_reply(version=target,
                                             url=f"{self.plane.url}/releases/{target}")
        assert self.api.call("POST", "/v1/trigger-reconcile").status == 202
        self.version = target

    def freeze(self, pid):
        self.m.run("kill", "-STOP", str(pid))
        self.frozen = pid


def summary(name, runs, limit):
    done = [r for r in runs if r["restarted"]]
    row = {"case": name, "runs": len(runs), "restarted": len(done)}
    if not done:
        row["note"] = f"not restarted within {limit:g} s"
    else:
        row["sessions kept"] = min(r["kept"] for r in done)
        row["sessions lost"] = max(r["lost"] for r in done)
        row["probes"] = sum(sum(r["outcomes"].values()) for r in runs)
        row["refused"] = sum(r["outcomes"].get("refused", 0) for r in runs)
        row["reset"] = sum(r["outcomes"].get("reset", 0) for r in runs)
        row["timeout"] = sum(r["outcomes"].get("timeout", 0) for r in runs)
        row["longest unanswered s"] = round(max(r["longest_wait"] for r in runs), 3)
        row["longest without an answer s"] = round(max(r["silence"] for r in runs), 3)
        again = [r["answers_again_after"] for r in done if r["answers_again_after"] is not None]
        if again:
            row["answers again after s (median)"] = round(statistics.median(again), 3)
            row["answers again after s (max)"] = round(max(again), 3)
    return row


def main():
    if why := nspawn.unavailable():
        print(f"restart_bench: skipped: {why}")
        return
    work = pathlib.Path(tempfile.mkdtemp(prefix="restart-bench-"))
    bench = None
    try:
        try:
            bench = Bench(work)
        except nspawn.Unavailable as e:
            print(f"restart_bench: skipped: {e}")
            return
        rows = [summary("kill -9", [bench.measure(bench.kill9, 30) for _ in range(ARGS.runs)], 30)]
        if bench.programs[2].exists():
            updates = [bench.measure(bench.update, 60) for _ in range(ARGS.runs)]
            rows.append(summary("self-update", updates, 60))
        else:
            rows.append({"case": "self-update", "note": "no node-agent-next in the build"})
        frozen = bench.measure(bench.freeze, ARGS.frozen_wait, from_exit=False)
        if not frozen["restarted"]:
            bench.m.run("kill", "-9", str(bench.frozen))
            bench.m.wait_healthz(timeout=30)
        rows.append(summary("kill -STOP", [frozen], ARGS.frozen_wait))
        result = {"sessions": ARGS.sessions,
                  "agent memory per idle session KiB": round(bench.per_session, 1),
                  "cases": rows}
    finally:
        if bench:
            bench.close()
        shutil.rmtree(work, ignore_errors=True)
    if ARGS.json:
        print(json.dumps(result, indent=2))
        return
    print(f"{ARGS.sessions} idle sessions; agent memory per idle session: "
          f"{result['agent memory per idle session KiB']} KiB")
    for row in rows:
        print(f"\n{row['case']}:")
        for k, v in row.items():
            if k != "case":
                print(f"  {k}: {v}")


if __name__ == "__main__":
    main()
