"""Under the real systemd (tests/e2e/nspawn.py): the watchdog ends a stopped
agent and the next one takes its sessions over; every shell lives in a scope
unit of its own, so the agent's unit holds only the agent, a crash leaves
nothing behind to warn about, and a job detached with setsid outlives its
session in that scope. Without a system bus a shell stays in the agent's
unit, kept across a crash as before."""
import re
import time

import pytest

import nspawn
from conftest import SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="tests the release package, not the sanitizer "
                                                  "build")

LEFT_OVER = ("left-over process", "remains running")


@pytest.fixture(scope="module")
def m(tmp_path_factory, agent_key, plane_key):
    with nspawn.installed(tmp_path_factory, "systemd-scopes", prefix="sc") as (machine, _):
        machine.configure(agent_key, plane_key)
        machine.start_agent()
        machine.api_ = machine.api(plane_key)
        yield machine


def scope(tid):
    return f"node-agent-term-{tid}.scope"


def units_of(m, pids):
    """pid -> the unit whose control group holds it (ps's view)."""
    out = m.run("ps", "-o", "pid=,unit=", "-p", ",".join(map(str, pids))).stdout
    return {int(p): u for p, u in (l.split() for l in out.splitlines())}


def unit_pids(m, unit):
    """Every process of the container in the unit's control group. (Not
    `systemctl status`: where containers share the host's cgroup2 tree, as
    nspawn on a hybrid host makes them, the unit's own listing stops at the
    first process of another container.)"""
    out = m.run("ps", "-e", "-o", "pid=,unit=").stdout
    return {int(p) for p, u in (l.split() for l in out.splitlines()) if u == unit}


def status_pids(m, unit):
    """The processes `systemctl status` lists under the unit's CGroup."""
    out = m.systemctl("status", "-n0", unit, check=False)
    return {int(p) for p in re.findall(r"[└├]─ *(\d+) ", out)}


def term_scopes(m):
    out = m.systemctl("list-units", "--all", "--plain", "--no-legend", "node-agent-term-*")
    return {l.split()[0] for l in out.splitlines() if l.strip()}


def wait_for(what, check, timeout=15):
    deadline = time.monotonic() + timeout
    while not (got := check()):
        assert time.monotonic() < deadline, what
        time.sleep(0.05)
    return got


def new_agent_after(m, action, timeout=60):
    """Runs action(pid of the agent); waits until another agent answers."""
    old = m.main_pid()
    action(old)
    wait_for("the agent was not started again", lambda: m.main_pid() not in (0, old), timeout)
    m.wait_healthz(timeout)
    return m.main_pid()


def shell(m, tid, command, marker):
    """Runs command (if any) in session tid's shell; the output, the
    scrollback's replay first, up to marker."""
    ws = m.api_.ws(tid)
    try:
        if command:
            ws.send_binary(command.encode() + b"\n")
        out, deadline = b"", time.monotonic() + 10
        while marker.encode() not in out:
            assert time.monotonic() < deadline, out[-400:]
            out += ws.recv()
        return out
    finally:
        ws.close()


def test_a_stopped_agent_is_ended_by_the_watchdog_and_the_next_takes_its_session(m):
    assert m.show("WatchdogUSec")["WatchdogUSec"] == "20s"
    t = m.api_.create()
    shell(m, t["id"], "for i in 1 2 3; do echo line-$i; done", "line-3\r\n")
    # The notices reach systemd (at half the interval) while the agent lives.
    stamp = m.show("WatchdogTimestampMonotonic")["WatchdogTimestampMonotonic"]
    wait_for("no watchdog notice", lambda: m.show("WatchdogTimestampMonotonic")[
        "WatchdogTimestampMonotonic"] != stamp, timeout=20)

    cursor = m.cursor()
    start = time.monotonic()
    pid = new_agent_after(m, lambda pid: m.run("kill", "-STOP", str(pid)))
    took = time.monotonic() - start
    # WatchdogSec, RestartSec=1s and the start; generous for a loaded machine.
    assert took < 20 + 15, took
    journal = m.journal(unit=None, cursor=cursor)
    assert "node-agent.service: Watchdog timeout (limit 20s)!" in journal, journal
    assert any(l.startswith("node-agent.service: Killing process ") and
               l.endswith(" (node-agent) with signal SIGABRT.") for l in journal), journal
    assert units_of(m, [t["pid"]]) == {t["pid"]: scope(t["id"])}
    assert m.api_.sessions() == {t["id"]: t}
    replay = shell(m, t["id"], "", "line-3\r\n")
    assert [replay.count(f"line-{i}\r\n".encode()) for i in (1, 2, 3)] == [1, 1, 1], replay
    assert pid != t["pid"]
    m.api_.call("DELETE", f"/v1/terminals/{t['id']}")
    wait_for("the scope outlived its shell", lambda: scope(t["id"]) not in term_scopes(m))


def test_fifty_shells_each_in_a_scope_of_its_own_and_a_kill9_leaves_nothing_behind(m):
    made = {t["id"]: t for t in (m.api_.create() for _ in range(50))}
    try:
        want = {t["pid"]: scope(tid) for tid, t in made.items()}
        assert units_of(m, want) == want
        first = next(iter(made.values()))
        job = int(re.search(rb"JOB=(\d+)\.", shell(m, first["id"], "sleep 1000 & echo JOB=$!.$((6*7))",
                                                   ".42")).group(1))
        assert status_pids(m, scope(first["id"])) == {first["pid"], job}
        assert unit_pids(m, nspawn.UNIT + ".service") == {m.main_pid()}

        cursor = m.cursor()
        pid = new_agent_after(m, lambda pid: m.run("kill", "-9", str(pid)))
        assert m.api_.sessions() == made
        journal = m.journal(unit=None, cursor=cursor)
        assert not [l for l in journal if any(w in l for w in LEFT_OVER)], journal
        assert units_of(m, want) == want
        assert unit_pids(m, nspawn.UNIT + ".service") == {pid}
        assert term_scopes(m) == set(want.values())
    finally:
        for tid in made:
            m.api_.call("DELETE", f"/v1/terminals/{tid}")
    wait_for("scopes outlived their shells", lambda: not term_scopes(m))


def test_a_detached_job_keeps_its_scope_and_restart_and_stop_end_every_other(m):
    detached = m.api_.create()
    # setsid: a session of its own, which killing the terminal's leaves alone.
    shell(m, detached["id"], "setsid sleep 1001 </dev/null >/dev/null 2>&1 & echo started.$((6*7))",
          "started.42")
    job = int(wait_for("no detached job", lambda: m.run("pgrep", "-fx", "sleep 1001",
                                                        check=False).stdout.split())[0])
    m.api_.call("DELETE", f"/v1/terminals/{detached['id']}")
    wait_for("the shell outlived its session", lambda: detached["pid"] not in status_pids(
        m, scope(detached["id"])))
    assert status_pids(m, scope(detached["id"])) == {job}

    for action in ("restart", "stop"):
        shells = {t["id"]: t for t in (m.api_.create() for _ in range(3))}
        assert term_scopes(m) == {scope(detached["id"])} | {scope(tid) for tid in shells}
        cursor = m.cursor()
        m.systemctl(action, nspawn.UNIT)
        wait_for(f"scopes outlived {action}",
                 lambda: term_scopes(m) == {scope(detached["id"])})
        assert units_of(m, [job]) == {job: scope(detached["id"])}
        journal = m.journal(unit=None, cursor=cursor)
        assert not [l for l in journal if any(w in l for w in LEFT_OVER)], journal
    m.systemctl("start", nspawn.UNIT)
    m.wait_healthz()
    m.run("kill", str(job))
    wait_for("the scope outlived its last process", lambda: not term_scopes(m))


def test_without_a_system_bus_a_shell_stays_in_the_agents_unit_and_outlives_a_crash(m):
    m.run("systemctl", "stop", "dbus.socket", "dbus.service")
    t = None
    try:
        cursor = m.cursor()
        m.systemctl("restart", nspawn.UNIT)
        m.wait_healthz()
        t = m.api_.create()
        assert units_of(m, [t["pid"]]) == {t["pid"]: nspawn.UNIT + ".service"}
        shell(m, t["id"], "echo before.$((6*7))", "before.42")
        new_agent_after(m, lambda pid: m.run("kill", "-9", str(pid)))
        assert m.api_.sessions() == {t["id"]: t}
        assert shell(m, t["id"], "", "before.42")
        assert not [l for l in m.journal(cursor=cursor) if "scope" in l]
    finally:
        m.run("systemctl", "start", "dbus.socket", "dbus.service")
        if t:
            m.api_.call("DELETE", f"/v1/terminals/{t['id']}")
        m.systemctl("restart", nspawn.UNIT)
        m.wait_healthz()
