"""The unit's update-guard, run before every start: it ends a self-update's
trial that failed by putting the last known good executable back, reading
only the trial record (outside input: whatever it holds, an agent starts)."""
import re
import subprocess
import time

import pytest

from conftest import ROOT

GUARD = ROOT / "packaging" / "update-guard"


def run_guard(exe, *args):
    r = subprocess.run(["sh", str(GUARD), str(exe), *map(str, args)], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0 and not r.stderr, r
    return r.stdout


def record(version=2, began=None, starts=0):
    began = int(time.time()) if began is None else began
    return f"version={version}\nbegan={began}\nstarts={starts}\n"


@pytest.fixture
def folder(tmp_path):
    exe = tmp_path / "node-agent"
    exe.write_bytes(b"new build")
    (tmp_path / "node-agent.good").write_bytes(b"good build")
    return exe


def files(exe):
    return sorted(p.name for p in exe.parent.iterdir())


def test_a_trial_in_time_goes_on_and_counts_its_starts(folder):
    (folder.parent / "node-agent.trial").write_text(record(starts=1))
    out = run_guard(folder)
    assert re.fullmatch(r'time=\S+ level=INFO msg="update on trial" version=2 start=2\n', out), out
    assert (folder.parent / "node-agent.trial").read_text().endswith("starts=2\n")
    assert folder.read_bytes() == b"new build"
    assert files(folder) == ["node-agent", "node-agent.good", "node-agent.trial"]


GARBLED = ["", "version=2\nbeg", "version=2\nbegan=1\nstarts=0", "version=2\nbegan=1\nstarts=0\nx",
           "began=1\nversion=2\nstarts=0\n", "version=-2\nbegan=1\nstarts=0\n",
           "version=02\nbegan=1\nstarts=0\n", "version=2 \nbegan=1\nstarts=0\n",
           "version=2\r\nbegan=1\r\nstarts=0\r\n", "\x7fELF\x02\x01", "\n" * 5000,
           "version=$(touch pwned)\nbegan=1\nstarts=0\n"]


# The record as a function of the time now, so that every worker collects
# the same cases.
FAILED = [
    ("three starts", lambda now: record(began=now, starts=3), 120, "not committed in 3 starts"),
    ("window passed", lambda now: record(began=now - 121), 120, "not committed within 120 s"),
    ("short window", lambda now: record(began=now - 6), 5, "not committed within 5 s"),
] + [(f"garbled-{i}", lambda now, t=t: t, 120, "trial record unreadable")
     for i, t in enumerate(GARBLED)]


@pytest.mark.parametrize("why,text,window,reason", FAILED, ids=[c[0] for c in FAILED])
def test_a_failed_trial_is_reverted(folder, why, text, window, reason):
    (folder.parent / "node-agent.trial").write_text(text(int(time.time())))
    out = run_guard(folder, "", window)
    version = "unknown" if reason == "trial record unreadable" else "2"
    assert re.fullmatch(rf'time=\S+ level=WARN msg="update reverted" version={version} '
                        rf'reason="{reason}"\n', out), out
    assert folder.read_bytes() == b"good build"
    held = ["node-agent.reverted"] if version == "2" else []
    assert files(folder) == ["node-agent"] + held
    assert not (folder.parent / "pwned").exists() and not (ROOT / "pwned").exists()
    if held:
        v, until, count = (folder.parent / "node-agent.reverted").read_text().splitlines()
        assert (v, count) == ("version=2", "count=1")
        assert abs(int(until.split("=")[1]) - (time.time() + 3600)) < 30


HOLDS = [
    ("version=2\nuntil=1\ncount=1\n", 2, 7200),
    ("version=2\nuntil=1\ncount=5\n", 6, 86400),
    ("version=3\nuntil=1\ncount=4\n", 1, 3600),   # another version's hold starts anew
    ("version=2\nuntil=1\ncou", 1, 3600),          # a torn one too
]


@pytest.mark.parametrize("before,count,hold", HOLDS, ids=["second", "sixth", "other", "torn"])
def test_the_hold_grows_with_each_revert_of_a_version(folder, before, count, hold):
    (folder.parent / "node-agent.trial").write_text(record(starts=3))
    (folder.parent / "node-agent.reverted").write_text(before)
    run_guard(folder)
    v, until, c = (folder.parent / "node-agent.reverted").read_text().splitlines()
    assert (v, c) == ("version=2", f"count={count}")
    assert abs(int(until.split("=")[1]) - (time.time() + hold)) < 30


def test_never_a_start_without_an_executable(tmp_path):
    exe = tmp_path / "state" / "node-agent"
    pkg = tmp_path / "package-node-agent"
    pkg.write_bytes(b"package build")
    # Nothing there yet: the package's executable is installed.
    out = run_guard(exe, pkg)
    assert 'msg="executable installed from the package"' in out
    assert exe.read_bytes() == b"package build" and exe.stat().st_mode & 0o777 == 0o755
    assert (exe.parent.stat().st_mode & 0o777) == 0o700
    # A trial whose new file went missing: the kept one comes back.
    exe.unlink()
    (exe.parent / "node-agent.good").write_bytes(b"good build")
    (exe.parent / "node-agent.trial").write_text(record())
    out = run_guard(exe, pkg)
    assert 'msg="update reverted" reason="executable missing"' in out, out
    assert exe.read_bytes() == b"good build"
    assert files(exe) == ["node-agent"]
    # A failed trial with nothing kept: the record goes, the executable stays.
    (exe.parent / "node-agent.trial").write_text(record(starts=3))
    out = run_guard(exe, pkg)
    assert 'msg="update trial dropped" version=2 reason="no kept executable"' in out, out
    assert exe.read_bytes() == b"good build"
    assert files(exe) == ["node-agent"]
    # No trial: nothing to say, nothing touched.
    assert run_guard(exe, pkg) == ""
