"""A network namespace joined to the host by a veth pair, for running the
agent against the real ufw without touching the host's firewall.

The agent runs as
    ip netns exec NS unshare --mount --propagation private sh -c
        'mount --bind COPY /etc/ufw && mount --bind COPY2 /etc/default/ufw && exec AGENT'
so ufw's rules apply only inside the namespace and its configuration writes
(/etc/ufw, /etc/default/ufw) land in private copies.
"""
import os
import shlex
import shutil
import socket
import subprocess
import sys

# A /24 that only this test uses: host side .1, namespace side .2.
SUBNET = "10.213.77"
HOST_IP = f"{SUBNET}.1"
NS_IP = f"{SUBNET}.2"


def _run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def unavailable_reason():
    """Why a namespace cannot be used here, or None."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    for tool in ("ip", "unshare", "ufw", "iptables"):
        if shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin") is None:
            return f"{tool} not installed"
    if f" {SUBNET}." in _run("ip", "-4", "addr", check=False).stdout:
        return f"{SUBNET}.0/24 is already in use on this machine"
    probe = f"nagent-probe-{os.getpid()}"
    r = _run("ip", "netns", "add", probe, check=False)
    if r.returncode != 0:
        return "cannot create a network namespace: " + r.stderr.strip()
    _run("ip", "netns", "del", probe, check=False)
    return None


class VethNS:
    """A namespace named PREFIX-<pid> joined to the host by a veth pair:
    host side SUBNET.1, namespace side SUBNET.2, with the given MTU. With a
    rate ("1mbit"), both ends send through a token bucket, so segments arrive
    one by one as on a real link rather than all at once as on loopback."""

    def __init__(self, prefix, subnet, mtu=1500, rate=None):
        tag = f"{os.getpid() % 100000}"
        self.name = f"{prefix}-{tag}"
        self.veth_host = f"{prefix[-3:]}h{tag}"
        self.veth_ns = f"{prefix[-3:]}n{tag}"
        self.host_ip = f"{subnet}.1"
        self.ns_ip = f"{subnet}.2"
        self.mtu = mtu
        self.rate = rate

    def __enter__(self):
        try:
            _run("ip", "netns", "add", self.name)
            _run("ip", "link", "add", self.veth_host, "type", "veth", "peer", "name", self.veth_ns)
            _run("ip", "link", "set", self.veth_ns, "netns", self.name)
            _run("ip", "addr", "add", f"{self.host_ip}/24", "dev", self.veth_host)
            _run("ip", "link", "set", self.veth_host, "mtu", str(self.mtu), "up")
            self.exec("ip", "addr", "add", f"{self.ns_ip}/24", "dev", self.veth_ns)
            self.exec("ip", "link", "set", self.veth_ns, "mtu", str(self.mtu), "up")
            self.exec("ip", "link", "set", "lo", "up")
            if self.rate:
                shape = ["root", "tbf", "rate", self.rate, "burst", str(self.mtu + 100),
                         "latency", "500ms"]
                _run("tc", "qdisc", "add", "dev", self.veth_host, *shape)
                self.exec("tc", "qdisc", "add", "dev", self.veth_ns, *shape)
            self.setup()
        except Exception:
            self.__exit__()
            raise
        return self

    def setup(self):
        pass

    def __exit__(self, *exc):
        _run("ip", "netns", "del", self.name, check=False)
        _run("ip", "link", "del", self.veth_host, check=False)

    def exec(self, *args):
        return _run("ip", "netns", "exec", self.name, *args)


class NetNS(VethNS):
    def __init__(self, workdir):
        super().__init__("nagent-ufw", SUBNET)
        self.workdir = workdir
        self.etc_ufw = os.path.join(workdir, "etc-ufw")
        self.default_ufw = os.path.join(workdir, "default-ufw")

    def setup(self):
        _run("cp", "-a", "/etc/ufw", self.etc_ufw)
        _run("cp", "-a", "/etc/default/ufw", self.default_ufw)

    def agent_cmd(self, agent_bin):
        """The command line that runs the agent inside the namespace with
        private copies of ufw's configuration."""
        script = (f"mount --bind {shlex.quote(self.etc_ufw)} /etc/ufw && "
                  f"mount --bind {shlex.quote(self.default_ufw)} /etc/default/ufw && "
                  f"exec {shlex.quote(str(agent_bin))}")
        return ["ip", "netns", "exec", self.name, "unshare", "--mount", "--propagation",
                "private", "sh", "-c", script]

    def listen(self, ports):
        """Starts a process in the namespace that accepts TCP connections on ports."""
        code = (
            "import socket, sys, threading\n"
            "socks = []\n"
            "for p in sys.argv[1:]:\n"
            "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    s.bind(('0.0.0.0', int(p))); s.listen(16); socks.append(s)\n"
            "def serve(s):\n"
            "    while True:\n"
            "        c, _ = s.accept(); c.close()\n"
            "for s in socks: threading.Thread(target=serve, args=(s,), daemon=True).start()\n"
            "print('ready', flush=True)\n"
            "sys.stdin.read()\n"
        )
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.name, sys.executable, "-c", code, *map(str, ports)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "ready"
        return proc


def connects(host, port, timeout=1.5):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False
