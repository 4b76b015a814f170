"""Self-update end to end: a version-2 build served over HTTPS replaces the
running executable, the stand-in service manager starts it again, and it
heartbeats as version 2. Refused downloads, and builds that do not run here or
report another version than the announced one, leave the executable untouched
and the agent with its shells running."""
import fcntl
import gzip
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from api_helpers import mint
from conftest import AGENT_BIN, BUILD, ROOT, Agent, base_env, wait_port
from control_plane import ControlPlane, Reply, heartbeat_reply
from reconcile_support import UfwShim, trigger, wait_heartbeats, wait_until
from release_builds import ReleaseBuilds
from test_terminals import Api, read_until
from tls_ca import make_test_ca


@pytest.fixture(scope="session")
def agent_v2():
    """An agent that reports version 2: the build's node-agent-next when it has
    one, else a separate build with AGENT_VERSION=2 cached under the build dir."""
    # Parallel workers each ask for it: one build at a time in the folder.
    lock = open(BUILD / ".agent-v2.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        return _build_agent_v2()
    finally:
        lock.close()


def _build_agent_v2():
    nxt = BUILD / "node-agent-next"
    # Just built by `make`, which may be building other targets in the folder:
    # a second build tool there could spoil both.
    if os.environ.get("AGENT_BUILT") == "1" and nxt.exists():
        return nxt
    if (BUILD / "build.ninja").exists() or (BUILD / "Makefile").exists():
        r = subprocess.run(["cmake", "--build", str(BUILD), "--target", "node-agent-next"],
                           capture_output=True, timeout=3600)
        if r.returncode == 0 and nxt.exists():
            return nxt
    build = BUILD / "v2"
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DAGENT_VERSION=2",
                 "-DAGENT_TESTS=OFF"]
    if not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "node-agent"],
                   check=True, capture_output=True, timeout=3600)
    return build / "node-agent"


@pytest.fixture(scope="session")
def releases(tmp_path_factory):
    """Builds small executables that answer --version as told."""
    return ReleaseBuilds(tmp_path_factory.mktemp("releases"))


@pytest.fixture
def installed(tmp_path):
    """A copy of the version-1 agent in its own directory (the file replaced)."""
    d = tmp_path / "opt"
    d.mkdir()
    exe = d / "node-agent"
    shutil.copy2(AGENT_BIN, exe)
    return exe


GUARD = ROOT / "packaging" / "update-guard"


class Supervisor:
    """Plays the service manager: starts the executable again whenever it
    exits, after the unit's update-guard when `guard` is set."""

    def __init__(self, cmd, env, guard=False):
        self.cmd, self.env, self.guard = cmd, env, guard
        self.guard_lines = []
        self.runs = []
        self._stop = threading.Event()
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop.is_set():
            if self.guard:
                out = subprocess.run(["sh", str(GUARD), self.cmd[0]], capture_output=True,
                                     text=True, timeout=30).stdout
                self.guard_lines += out.splitlines()
            agent = Agent(self.env, cmd=self.cmd)
            with self._cond:
                self.runs.append(agent)
                self._cond.notify_all()
            agent.wait(timeout=None)
            if self._stop.is_set():
                return

    def wait_runs(self, n, timeout=30):
        with self._cond:
            assert self._cond.wait_for(lambda: len(self.runs) >= n, timeout), self.runs

    def stop(self):
        self._stop.set()
        with self._cond:
            runs = list(self.runs)
        for a in runs:
            a.stop()
        self._thread.join(timeout=20)


def _gzip_members(data):
    """data as two gzip members and an empty one between them."""
    half = len(data) // 2
    return b"".join(gzip.compress(p, mtime=0) for p in (data[:half], b"", data[half:]))


@pytest.mark.parametrize("coding", [None, "gzip"])
def test_update_replaces_binary_and_restart_reports_version_2(
        tmp_path, agent_key, plane_key, agent_v2, installed, coding):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    new_bytes = agent_v2.read_bytes()
    with ControlPlane(tls=ca) as plane:
        if coding:
            plane._files["/releases/agent"] = Reply(
                200, body=_gzip_members(new_bytes), headers={"Content-Encoding": coding},
                content_type="application/octet-stream")
        else:
            plane.serve_file("/releases/agent", new_bytes)
        plane.default = heartbeat_reply(version=2, url=plane.url + "/releases/agent")
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())
        sup = Supervisor([str(installed)], env)
        try:
            sup.wait_runs(2)
            first = sup.runs[0]
            assert first.proc.returncode == 0
            assert first.lines[-1].endswith(
                'level=INFO msg="binary replaced, restarting via systemd"')
            assert any(l.endswith('msg="new version available, updating" current=1 latest=2')
                       for l in first.lines)
            assert installed.read_bytes() == new_bytes

            second = sup.runs[1]
            second.wait_for(r"^latest version:  2 current V:  2$")
            # Its first heartbeat ends the trial: the kept build and the record go.
            second.wait_for('msg="update committed" version=2')
            assert os.listdir(installed.parent) == ["node-agent"]
            beats = [r.json() for r in wait_heartbeats(plane, 2)]
            assert beats[0]["versionNumber"] == 1
            assert beats[-1] == {"machineId": "node-e2e", "versionNumber": 2}
            assert not any("new version available" in l for l in second.lines)
        finally:
            sup.stop()
    assert len(sup.runs) == 2


def test_refused_downloads_leave_the_executable_untouched(
        tmp_path, agent_key, plane_key, installed, start_agent):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    original = installed.read_bytes()
    planted = tmp_path / "planted-target"
    planted.write_bytes(b"left alone")
    with ControlPlane(tls=ca) as plane, ControlPlane() as plain:
        elf_junk = b"\x7fELF" + b"\0" * 64
        plain.serve_file("/agent", elf_junk)
        plane.serve_file("/missing", b"not found", content_type="text/plain", status=404)
        plane.serve_file("/empty", b"")
        plane.serve_file("/script", b"#!/bin/sh\necho not an agent\n")
        plane.serve_file("/elf", elf_junk)
        # Redirect to plain HTTP: refused like a plain-HTTP URL.
        plane._files["/to-http"] = Reply(302, headers={"Location": plain.url + "/agent"})
        plane._files["/loop"] = Reply(302, headers={"Location": plane.url + "/loop"})
        # The body breaks off after its first 16 of 68 bytes.
        plane._files["/cut"] = Reply(200, body=elf_junk, cut=16,
                                     content_type="application/octet-stream")
        # Gzip bodies are decoded to their end: a missing trailer is a cut
        # body; on a refused status an undecodable body is never read.
        gz = {"Content-Encoding": "gzip"}
        plane._files["/gz-cut"] = Reply(200, body=gzip.compress(elf_junk)[:-8], headers=gz)
        plane._files["/gz-404"] = Reply(404, body=b"not gzip at all", headers=gz)
        cases = [
            (plain.url + "/agent",
             'download: refused URL scheme \\"http\\": only https is allowed'),
            (plane.url + "/missing", "download returned status 404"),
            (plane.url + "/empty", "download is not an executable"),
            (plane.url + "/script", "download is not an executable"),
            (plane.url + "/to-http",
             'download: refused redirect to URL scheme \\"http\\": only https is allowed'),
            (plane.url + "/loop", "download: Maximum (10) redirects followed"),
            (plane.url + "/cut", "write temp file: transfer closed with 52 bytes remaining"),
            (plane.url + "/gz-cut", "write temp file: gzip: unexpected end of stream"),
            (plane.url + "/gz-404", "download returned status 404"),
            (plane.url + "/elf", f"create temp file: open {installed}.new: "
                                 "too many levels of symbolic links"),
        ]
        plane.default = Reply(500)
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())
        agent = start_agent(env, cmd=[str(installed)])
        agent.wait_for("heartbeat failed")
        for i, (url, err) in enumerate(cases, start=1):
            if url.endswith("/elf"):
                os.symlink(planted, str(installed) + ".new")  # a link planted at the temp path
            plane.default = heartbeat_reply(version=2, url=url)
            assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
            line = wait_until(lambda: [l for l in agent.lines if "self-update failed" in l][i - 1:],
                              what=f"self-update failure {i}")[0]
            assert f'err="{err}' in line, line
            assert installed.read_bytes() == original
            if not url.endswith("/elf"):
                assert os.listdir(installed.parent) == ["node-agent"], url
        assert agent.proc.poll() is None
        assert planted.read_bytes() == b"left alone"
        assert not [r for r in plain.requests if r.path == "/agent"], "no plain-HTTP request"


@pytest.mark.parametrize("version", [2, 0])
def test_build_reporting_the_announced_version_is_installed(
        tmp_path, agent_key, plane_key, installed, releases, start_agent, version):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    new = releases.build(f"reports-{version}", line=f"node-agent {version}")
    with ControlPlane(tls=ca) as plane:
        plane.serve_file("/releases/agent", new)
        plane.default = heartbeat_reply(version=version, url=plane.url + "/releases/agent")
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())
        agent = start_agent(env, cmd=[str(installed)])
        assert agent.wait(timeout=30) == 0
    assert agent.lines[-2].endswith(
        f'msg="new version available, updating" current=1 latest={version}'), agent.lines
    assert agent.lines[-1].endswith('msg="binary replaced, restarting via systemd"')
    assert installed.read_bytes() == new
    # The running build kept for a revert, and the trial recorded.
    assert sorted(os.listdir(installed.parent)) == [
        "node-agent", "node-agent.good", "node-agent.trial"]
    assert (installed.parent / "node-agent.good").read_bytes() == AGENT_BIN.read_bytes()
    v, began, starts = (installed.parent / "node-agent.trial").read_text().splitlines()
    assert (v, starts) == (f"version={version}", "starts=0")
    assert abs(int(began.split("=")[1]) - time.time()) < 60


def _start_with_shell(tmp_path, agent_key, plane_key, plane, ca, installed, start_agent):
    """The installed agent, told of no update yet, with one terminal session
    attached (a raw cat that echoes what it is sent)."""
    shell = tmp_path / "echo-shell"
    shell.write_text("#!/bin/sh\nstty raw -echo; exec cat\n")
    shell.chmod(0o755)
    shim = UfwShim(tmp_path)
    plane.default = heartbeat_reply()
    env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                   HOME=str(tmp_path / "home"), PATH=shim.path_env(), SHELL=str(shell))
    agent = start_agent(env, cmd=[str(installed)])
    agent.port = int(env["PORT"])
    wait_port(agent.port, agent.proc, "agent API")
    wait_heartbeats(plane, 1)
    api = Api(agent, mint(plane_key, env["NODE_NAME"]))
    ws = api.ws(api.create()["id"])
    return agent, ws


def _check_left_alone(agent, ws, installed, original, tag):
    assert agent.proc.poll() is None
    assert installed.read_bytes() == original
    assert os.listdir(installed.parent) == ["node-agent"]
    ws.send_binary(f"still here {tag}\n".encode())
    read_until(ws, f"still here {tag}".encode())  # the shell echoes it back


ERR = "verify new executable: "
# Served file, and the error it is refused with (as the log quotes it).
REFUSALS = [
    ("old-version", lambda r: r.build("old", line="node-agent 1"),
     ERR + 'reports \\"node-agent 1\\", not version 2'),
    ("other-version", lambda r: r.build("other", line="node-agent 3"),
     ERR + 'reports \\"node-agent 3\\", not version 2'),
    ("exit-1", lambda r: r.build("exit1", status=1), ERR + "exited with status 1"),
    ("abort", lambda r: r.build("abort", abort=True), ERR + "killed by signal 6"),
    ("other-machine", lambda r: r.foreign("foreign"), ERR + "cannot run: exec format error"),
    # Answers correctly, but is refused before it is ever run.
    ("script", lambda r: b"#!/bin/sh\necho 'node-agent 2'\n", "download is not an executable"),
]


def test_builds_that_fail_the_check_are_refused_and_retried(
        tmp_path, agent_key, plane_key, installed, releases, start_agent):
    ca = make_test_ca(str(tmp_path / "ca"))
    original = installed.read_bytes()
    with ControlPlane(tls=ca) as plane:
        for name, make, _ in REFUSALS:
            plane.serve_file(f"/releases/{name}", make(releases))
        agent, ws = _start_with_shell(tmp_path, agent_key, plane_key, plane, ca, installed,
                                      start_agent)
        port = int(agent.port)
        for name, _, err in REFUSALS:
            path = f"/releases/{name}"
            plane.default = heartbeat_reply(version=2, url=plane.url + path)

            def refused():
                return [l for l in agent.lines
                        if 'msg="self-update failed"' in l and l.endswith(f' err="{err}"')]
            for attempt in (1, 2):  # the next pass downloads and checks again
                assert trigger(port, plane_key, "node-e2e").status_code == 202
                wait_until(lambda: len(refused()) >= attempt, what=f"{name} refusal {attempt}")
                assert sum(r.path == path for r in list(plane.requests)) >= attempt
            _check_left_alone(agent, ws, installed, original, name)
        ws.close()


def _group_of(exe):
    """Live processes started as `exe --version`."""
    want = f"{exe}\0--version\0".encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if (entry / "cmdline").read_bytes() != want:
                continue
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            found.append(int(entry.name))
    return found


@pytest.mark.serial
def test_build_that_never_answers_is_killed_with_its_group(
        tmp_path, agent_key, plane_key, installed, releases, start_agent):
    ca = make_test_ca(str(tmp_path / "ca"))
    original = installed.read_bytes()
    temp = f"{installed}.new"
    with ControlPlane(tls=ca) as plane:
        plane.serve_file("/releases/hang", releases.build("hang", hang=60))
        agent, ws = _start_with_shell(tmp_path, agent_key, plane_key, plane, ca, installed,
                                      start_agent)
        plane.default = heartbeat_reply(version=2, url=plane.url + "/releases/hang")
        assert trigger(agent.port, plane_key, "node-e2e").status_code == 202
        download = wait_until(lambda: [r for r in list(plane.requests)
                                       if r.path == "/releases/hang"], what="download")[0]
        wait_until(lambda: len(_group_of(temp)) == 2, what="the build and its child running")
        line = agent.wait_for('msg="self-update failed"', timeout=20)
        refused_at = time.monotonic()
        assert line.endswith(f' err="{ERR}no answer within 10 s"'), line
        assert 9.5 <= refused_at - download.time <= 15, refused_at - download.time
        # SIGKILL has been sent to the group; give the kernel a moment to end it.
        wait_until(lambda: not _group_of(temp), timeout=2, what="the group ended")
        _check_left_alone(agent, ws, installed, original, "hang")
        ws.close()


@pytest.fixture
def open_dir():
    """A folder that the check's unprivileged user can reach and write in
    (pytest's own folders are closed to other users)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix=f"update-check-{os.getpid()}-", dir="/tmp"))
    d.chmod(0o777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.parametrize("how,status", [("setsid", 0), ("double-fork", 1)])
def test_nothing_a_checked_build_starts_outlives_the_check(
        tmp_path, agent_key, plane_key, installed, releases, start_agent, open_dir, how, status):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    mark = open_dir / "child-started"
    new = releases.build(f"leaves-{how}", status=status, mark=str(mark), setsid=how == "setsid")
    temp = f"{installed}.new"
    with ControlPlane(tls=ca) as plane:
        plane.serve_file("/releases/agent", new)
        plane.default = heartbeat_reply(version=2, url=plane.url + "/releases/agent")
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())
        agent = start_agent(env, cmd=[str(installed)])
        if status == 0:
            assert agent.wait(timeout=30) == 0
            assert agent.lines[-1].endswith('msg="binary replaced, restarting via systemd"')
        else:
            line = agent.wait_for('msg="self-update failed"')
            assert line.endswith(f' err="{ERR}exited with status 1"'), line
    assert mark.exists(), "the build's child ran"
    assert not _group_of(temp), "a process of the checked build is still running"


def test_a_checked_build_cannot_reach_the_agents_key_or_folder(
        tmp_path, agent_key, plane_key, installed, releases, start_agent, open_dir):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    report = open_dir / "report"
    with ControlPlane(tls=ca) as plane:
        plane.default = heartbeat_reply()
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())
        agent = start_agent(env, cmd=[str(installed)])
        wait_heartbeats(plane, 1)
        new = releases.build("snoop", snoop=(report, agent.proc.pid, installed.parent))
        plane.serve_file("/releases/agent", new)
        plane.default = heartbeat_reply(version=2, url=plane.url + "/releases/agent")
        assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
        assert agent.wait(timeout=30) == 0
    got = report.read_text()
    assert "environ: Permission denied\n" in got, got
    assert "uid: 65534\n" in got and "CapEff:\t0000000000000000\n" in got, got
    assert "NoNewPrivs:\t1\n" in got, got
    assert env["SIGNATURE_KEY"].splitlines()[1] not in got
    assert not (installed.parent / "planted").exists()
    assert "write: Permission denied\n" in got, got
    assert not any("uncontained" in l for l in agent.lines)


MiB = 1024 * 1024
LIMIT = "download exceeds the 128 MiB limit of an executable"


@pytest.fixture
def small_fs(tmp_path):
    """The agent's copy on a file system of its own, 256 MiB."""
    mnt = tmp_path / "fs"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=0755", "tmpfs", str(mnt)],
                   check=True)
    try:
        exe = mnt / "node-agent"
        shutil.copy2(AGENT_BIN, exe)
        yield exe
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def _free(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def _bomb():
    """An ELF header and 4 GiB of zeros, as gzip members: about 4 MB."""
    zeros = gzip.compress(b"\0" * (16 * MiB), compresslevel=9, mtime=0)
    return gzip.compress(b"\x7fELF" + b"\0" * 60, mtime=0) + zeros * 256


def test_downloads_are_bounded_by_size_and_free_space(
        tmp_path, agent_key, plane_key, small_fs, start_agent):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    folder = small_fs.parent
    filler = folder / "filler"
    elf = b"\x7fELF" + b"\0" * 60
    with ControlPlane(tls=ca) as plane:
        plane._files["/bomb"] = Reply(200, body=_bomb(), headers={"Content-Encoding": "gzip"},
                                      content_type="application/octet-stream")
        plane.serve_file("/over-limit", elf + b"\0" * (128 * MiB + 1 - len(elf)))
        plane.serve_file("/50m", elf + b"\0" * (50 * MiB - len(elf)))
        plane.serve_file("/small", elf)
        plane.default = Reply(500)
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())
        agent = start_agent(env, cmd=[str(small_fs)])
        agent.wait_for("heartbeat failed")
        nospace = f"not enough free space in {folder}: "
        # Path, free space to leave (None: as it is), and the error.
        cases = [
            ("/bomb", None, LIMIT),
            ("/over-limit", None, LIMIT),
            ("/50m", 100 * MiB,
             nospace + "the download outgrew the 36 MiB that can be used "
                       "(100 MiB free, 64 MiB must stay free)"),
            ("/small", 60 * MiB, nospace + "60 MiB free, 64 MiB must stay free"),
        ]
        for i, (path, leave, err) in enumerate(cases, start=1):
            if leave is not None:
                filler.unlink(missing_ok=True)
                with open(filler, "wb") as f:
                    f.truncate(0)
                    f.write(b"\1" * (_free(folder) - leave))
            before = _free(folder)
            plane.default = heartbeat_reply(version=2, url=plane.url + path)
            assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
            line = wait_until(lambda: [l for l in agent.lines if "self-update failed" in l][i - 1:],
                              what=f"self-update failure {i}", timeout=60)[0]
            assert line.endswith(f' err="{err}"'), line
            assert sorted(os.listdir(folder)) == sorted(["node-agent"] + (
                ["filler"] if leave is not None else [])), path
            assert _free(folder) == before, path
        assert agent.proc.poll() is None
        assert not any("no space left" in l for l in agent.lines)


def test_a_build_that_fails_at_start_is_reverted_and_held_back(
        tmp_path, agent_key, plane_key, installed, releases):
    ca = make_test_ca(str(tmp_path / "ca"))
    shim = UfwShim(tmp_path)
    original = installed.read_bytes()
    with ControlPlane(tls=ca) as plane:
        plane.serve_file("/releases/agent", releases.build("crashes", start_status=1))
        plane.default = heartbeat_reply(version=2, url=plane.url + "/releases/agent")
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env())
        sup = Supervisor([str(installed)], env, guard=True)
        try:
            # The update, three failed starts of the new build, then the old one.
            sup.wait_runs(5)
            back = sup.runs[4]
            back.wait_for(r"^latest version:  2 current V:  1$")
            assert [r.proc.returncode for r in sup.runs[:4]] == [0, 1, 1, 1]
            assert installed.read_bytes() == original
            assert [l.split(" ", 1)[1] for l in sup.guard_lines] == [
                'level=INFO msg="update on trial" version=2 start=1',
                'level=INFO msg="update on trial" version=2 start=2',
                'level=INFO msg="update on trial" version=2 start=3',
                'level=WARN msg="update reverted" version=2 reason="not committed in 3 starts"']
            hold = (installed.parent / "node-agent.reverted").read_text().splitlines()
            assert hold[0] == "version=2" and hold[2] == "count=1", hold
            until = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(hold[1][6:])))
            line = back.wait_for('msg="update held back"')
            assert line.endswith(f' version=2 until={until} reason=reverted'), line
            # Announced on every pass, and never downloaded again.
            downloads = plane.count_path("/releases/agent")
            for _ in range(2):
                assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
            wait_until(lambda: sum(l == "latest version:  2 current V:  1"
                                   for l in back.lines) >= 3, what="two more passes")
            assert plane.count_path("/releases/agent") == downloads == 1
            assert not any("new version available" in l for l in back.lines)
            assert sorted(os.listdir(installed.parent)) == ["node-agent", "node-agent.reverted"]
            assert wait_heartbeats(plane, 1)[-1].json()["versionNumber"] == 1
        finally:
            sup.stop()
