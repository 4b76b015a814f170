"""Self-updates under the real systemd (tests/e2e/nspawn.py): the trial, the
commit, the revert by the unit's update-guard of builds that fail at start,
hang or are refused by the control plane, the hold on a reverted version, a
stop and start in the middle of a trial, and what dpkg shows and does
afterwards. One container for the module; a shell session opened before
each update must be there afterwards with every line. The unit's window is
shortened to 15 s by a drop-in (the package's own 120 s is pinned by
test_package.py)."""
import time

import pytest

import nspawn
from conftest import BUILD, SANITIZED
from control_plane import ControlPlane, Reply, heartbeat_reply
from release_builds import ReleaseBuilds
from test_systemd import CA_PATH, Node, Streaming
from tls_ca import make_test_ca

pytestmark = pytest.mark.skipif(SANITIZED, reason="tests the release package, not the sanitizer "
                                                  "build")

WINDOW = 15
COPY = "/var/lib/node-agent/node-agent"
HEARTBEAT = "/v1/product-deployment-instances/heartbeat"
DROP_IN = f"""[Service]
ExecStartPre=
ExecStartPre=-/usr/lib/node-agent/update-guard {COPY} /usr/lib/node-agent/node-agent {WINDOW}
TimeoutStartSec={WINDOW}s
"""


@pytest.fixture(scope="module")
def node(tmp_path_factory, agent_key, plane_key):
    with nspawn.installed(tmp_path_factory, "systemd-update") as (machine, deb):
        ca = make_test_ca(str(tmp_path_factory.mktemp("ca")))
        plane = machine.net.call(ControlPlane, tls=ca).start()
        try:
            machine.write("/etc/systemd/system/node-agent.service.d/window.conf", DROP_IN)
            machine.configure(agent_key, plane_key, API_SERVER_URL=plane.url,
                              SSL_CERT_FILE=machine.put(ca.ca_cert, CA_PATH))
            machine.start_agent()
            n = Node(machine, plane, (agent_key, plane_key))
            n.deb = machine.put(deb)
            yield n
        finally:
            plane.stop()


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    return ReleaseBuilds(tmp_path_factory.mktemp("releases"))


@pytest.fixture(scope="module")
def agent_v2():
    path = BUILD / "node-agent-next"
    if not path.exists():
        pytest.skip("the build has no node-agent-next (the programs target builds it)")
    return path


@pytest.fixture
def fresh(node):
    """Version 1 of the package running, no trial and no hold; afterwards the
    same again, as the documentation says to go back to the package's build."""
    yield node
    node.plane.answer = None
    node.plane.default = heartbeat_reply()
    node.m.systemctl("stop", nspawn.UNIT)
    node.m.run("sh", "-c", f"rm -f {COPY} {COPY}.good {COPY}.trial {COPY}.reverted")
    node.m.systemctl("start", nspawn.UNIT)
    node.m.wait_healthz()


def versions(node, since=0):
    """The versionNumber of each heartbeat after the first `since` requests."""
    return [r.json()["versionNumber"] for r in list(node.plane.requests)[since:]
            if r.path == HEARTBEAT]


def announce(node, version, path):
    node.plane.default = heartbeat_reply(version=version, url=node.plane.url + path)
    assert node.api.call("POST", "/v1/trigger-reconcile").status == 202


def dpkg_verify(node):
    r = node.m.run("dpkg", "-V", "node-agent", check=False)
    return r.returncode, r.stdout


def wait_for(what, cond, timeout):
    deadline = time.monotonic() + timeout
    while not (got := cond()):
        assert time.monotonic() < deadline, what
        time.sleep(0.1)
    return got


def test_a_good_version_commits_and_dpkg_stays_true(fresh, agent_v2):
    node = fresh
    before = dpkg_verify(node)  # the settings file is the operator's: a changed conffile
    s = Streaming(node)
    node.plane.serve_file("/releases/v2", agent_v2.read_bytes())
    cursor = node.m.cursor()
    announce(node, 2, "/releases/v2")
    node.m.wait_journal('msg="update committed" version=2', cursor=cursor, timeout=WINDOW + 15)
    journal = node.m.journal(cursor=cursor)
    assert any(l.endswith('msg="update on trial" version=2 start=1') for l in journal), journal
    assert node.m.run("ls", "/var/lib/node-agent").stdout.split() == ["node-agent"]
    assert node.m.run("node-agent", "--version").stdout == "node-agent 2\n"
    n = len(node.plane.requests)
    assert node.api.call("POST", "/v1/trigger-reconcile").status == 202
    wait_for("a heartbeat as 2", lambda: versions(node, n) == [2], 10)
    assert node.m.show("ActiveState")["ActiveState"] == "active"
    # The new file runs; the previous one is gone, so nothing runs it.
    exe = node.m.run("readlink", f"/proc/{node.m.main_pid()}/exe").stdout.strip()
    assert exe == COPY, exe
    s.check()
    assert dpkg_verify(node) == before
    assert node.m.run("dpkg-query", "-W", "-f=${Version}", "node-agent").stdout == "1-1"

    # The package (version 1) installed again: the newer self-updated copy stays.
    cursor = node.m.cursor()
    out = node.m.run("dpkg", "-i", node.deb, timeout=300)
    assert "keeping version 2, installed by a self-update (the package holds version 1)" in \
        out.stdout + out.stderr
    node.m.wait_journal('msg="agent running" version=2', cursor=cursor)
    assert dpkg_verify(node) == before


@pytest.mark.parametrize("how", ["exits-1", "stops-itself", "refused"])
def test_a_version_that_does_not_commit_is_reverted_and_held_back(fresh, builds, agent_v2, how):
    node = fresh
    if how == "exits-1":
        new = builds.build("exits-1", start_status=1)
    elif how == "stops-itself":
        new = builds.build("stops", start_stop=True)
    else:
        # A build that runs, but whose every heartbeat the control plane refuses.
        new = agent_v2.read_bytes()
        node.plane.answer = lambda r: Reply(401) if r.path == HEARTBEAT and \
            r.json().get("versionNumber") == 2 else None
    node.plane.serve_file(f"/releases/{how}", new)
    s = Streaming(node)
    old_pid = node.m.main_pid()
    cursor = node.m.cursor()
    start = time.monotonic()
    announce(node, 2, f"/releases/{how}")
    line = node.m.wait_journal('msg="update reverted" version=2', cursor=cursor,
                               timeout=WINDOW + 30)
    took = time.monotonic() - start
    reason = "not committed in 3 starts" if how == "exits-1" else \
        f"not committed within {WINDOW} s"
    assert line.endswith(f'reason="{reason}"'), line
    assert took < WINDOW + 25, took
    node.m.wait_healthz()
    assert node.m.main_pid() != old_pid
    assert node.m.run("node-agent", "--version").stdout == "node-agent 1\n"
    n = len(node.plane.requests)
    assert node.api.call("POST", "/v1/trigger-reconcile").status == 202
    node.m.wait_journal('msg="update held back" version=2', cursor=cursor)
    wait_for("a heartbeat as 1", lambda: versions(node, n)[-1:] == [1], 10)
    # Announced on every pass, not downloaded again within the hold.
    downloads = node.plane.count_path(f"/releases/{how}")
    for _ in range(3):
        assert node.api.call("POST", "/v1/trigger-reconcile").status == 202
    wait_for("three more heartbeats", lambda: len(versions(node, n)) >= 4, 15)
    assert node.plane.count_path(f"/releases/{how}") == downloads == 1
    assert node.m.run("ls", "/var/lib/node-agent").stdout.split() == [
        "node-agent", "node-agent.reverted"]
    s.check()


def test_a_stop_and_start_during_a_trial_goes_on_to_a_commit(fresh, agent_v2):
    node = fresh
    refusing = [True]
    node.plane.answer = lambda r: Reply(401) if refusing[0] and r.path == HEARTBEAT and \
        r.json().get("versionNumber") == 2 else None
    node.plane.serve_file("/releases/v2", agent_v2.read_bytes())
    cursor = node.m.cursor()
    announce(node, 2, "/releases/v2")
    node.m.wait_journal('msg="heartbeat failed"', cursor=cursor, timeout=WINDOW)
    node.m.systemctl("stop", nspawn.UNIT)
    assert node.m.run("cat", f"{COPY}.trial").stdout.endswith("starts=1\n")
    refusing[0] = False
    node.m.systemctl("start", nspawn.UNIT)  # returns once READY=1: the commit
    journal = node.m.journal(cursor=cursor)
    assert any(l.endswith('msg="update on trial" version=2 start=2') for l in journal), journal
    assert any(l.endswith('msg="update committed" version=2') for l in journal), journal
    assert node.m.run("ls", "/var/lib/node-agent").stdout.split() == ["node-agent"]
    assert node.m.run("node-agent", "--version").stdout == "node-agent 2\n"
