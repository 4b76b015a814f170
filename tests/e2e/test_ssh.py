"""SSH key sync against a real sshd: a prescribed key logs in, and once the
control plane withdraws it the same login is refused."""
import os
import shutil
import stat
import subprocess

import pytest

from conftest import base_env, free_port, wait_port
from control_plane import ControlPlane, heartbeat_reply
from reconcile_support import UfwShim, trigger

SSHD = "/usr/sbin/sshd"


def _keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", str(path)],
                   check=True)
    return (path.parent / (path.name + ".pub")).read_text().strip()


@pytest.fixture
def privsep_dir():
    """sshd needs its privilege-separation directory; made only if missing."""
    made = not os.path.isdir("/run/sshd")
    if made:
        try:
            os.makedirs("/run/sshd", mode=0o755)
        except PermissionError:
            pytest.skip("cannot create /run/sshd (needs root)")
    yield
    if made:
        shutil.rmtree("/run/sshd", ignore_errors=True)


@pytest.fixture
def sshd(tmp_path, privsep_dir):
    if not os.path.exists(SSHD) or shutil.which("ssh") is None:
        pytest.skip("openssh-server/client not installed")
    home = tmp_path / "home"
    _keygen(tmp_path / "hostkey")
    port = free_port()
    proc = subprocess.Popen(
        [SSHD, "-D", "-e", "-p", str(port), "-h", str(tmp_path / "hostkey"),
         "-o", "ListenAddress=127.0.0.1",
         "-o", f"AuthorizedKeysFile={home}/.ssh/authorized_keys",
         "-o", "StrictModes=no", "-o", "PidFile=none", "-o", "UsePAM=no"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_port(port, proc, "sshd", explain=lambda: proc.stderr.read().decode())
    except Exception:
        proc.kill()
        raise
    yield home, port
    proc.terminate()
    proc.wait(timeout=10)


def _login(key, port):
    return subprocess.run(
        ["ssh", "-i", str(key), "-p", str(port), "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "ConnectTimeout=10", "root@127.0.0.1", "true"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=30).returncode


def test_prescribed_key_logs_in_until_withdrawn(sshd, tmp_path, agent_key, plane_key,
                                                start_agent):
    home, ssh_port = sshd
    user_key = tmp_path / "user"
    pub = _keygen(user_key)
    other_pub = _keygen(tmp_path / "other")
    shim = UfwShim(tmp_path)  # keeps the real firewall out of this test

    with ControlPlane() as plane:
        plane.default = heartbeat_reply(keys=[other_pub, pub])
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, HOME=str(home),
                       PATH=shim.path_env())
        agent = start_agent(env)
        agent.wait_for(r'level=INFO msg="SSH keys updated" count=2$')

        keys_file = home / ".ssh" / "authorized_keys"
        assert keys_file.read_text() == f"{other_pub}\n{pub}\n"
        assert stat.S_IMODE(keys_file.stat().st_mode) == 0o600
        assert stat.S_IMODE((home / ".ssh").stat().st_mode) == 0o700
        assert _login(user_key, ssh_port) == 0

        plane.default = heartbeat_reply(keys=[other_pub])
        assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
        agent.wait_for(r'level=INFO msg="SSH keys updated" count=1$')
        assert keys_file.read_text() == f"{other_pub}\n"
        assert sorted(os.listdir(home / ".ssh")) == ["authorized_keys"]
        assert _login(user_key, ssh_port) == 255
