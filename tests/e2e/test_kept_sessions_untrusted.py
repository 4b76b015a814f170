"""The descriptor store is outside input: a kept session is adopted only when
the kernel confirms what its record says. Each thing a hostile or confused
service manager can pass is refused with its reason, and no process a refused
record names is ever signalled, then or at a later DELETE or stop."""
import fcntl
import os
import re
import socket
import struct
import subprocess
import sys
import time
import uuid
from types import SimpleNamespace

import pytest

from conftest import AGENT_BIN, Agent, base_env
from fd_store import EXEC, StoreManager
from test_kept_sessions import RECORD_SIZE, Node, alive, sealed_memfd, store_name, wait_until

TIOCGPTN, TIOCGPTPEER = 0x80045430, 0x5441
RING_SIZE = RECORD_SIZE - 4096

# A session leader on the terminal it is given, noting every signal it can
# catch; with "job", it first starts a child in a process group of its own.
WITNESS = r"""
import fcntl, os, signal, sys, termios, time
log, job = sys.argv[1], sys.argv[2] == "job"
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
def note(sig, _):
    with open(log, "a") as f:
        f.write(f"{sig}\n")
for s in signal.valid_signals():
    try:
        signal.signal(s, note)
    except (OSError, ValueError, RuntimeError):
        pass
child = 0
if job:
    child = os.fork()
    if child == 0:
        os.setpgid(0, 0)
        while True:
            time.sleep(60)
open(log, "a").close()
with open(log + ".ready", "w") as f:
    f.write(str(child))
while True:
    time.sleep(60)
"""

# Run in a mount namespace of its own with a new devpts instance on
# /dev/pts: sends the master whose number is argv[1] over socket argv[2].
FOREIGN = r"""
import fcntl, os, socket, struct, sys
want, sock = int(sys.argv[1]), socket.socket(fileno=int(sys.argv[2]))
held = []
while True:
    m = os.open("/dev/pts/ptmx", os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(m, 0x40045431, struct.pack("i", 0))  # TIOCSPTLCK: unlocked
    if struct.unpack("I", fcntl.ioctl(m, 0x80045430, b"\0" * 4))[0] == want:  # TIOCGPTN
        break
    held.append(m)
socket.send_fds(sock, [b"m"], [m])
"""


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def pty_number(master):
    return struct.unpack("I", fcntl.ioctl(master, TIOCGPTN, b"\0" * 4))[0]


class Witness:
    """A process running WITNESS on a terminal of its own, whose master the
    test keeps, so no close of the store's copies hangs it up."""

    def __init__(self, tmp, job=False):
        self.master, slave = os.openpty()
        self.log = tmp / f"witness-{uuid.uuid4()}"
        self.proc = subprocess.Popen([sys.executable, "-c", WITNESS, str(self.log),
                                      "job" if job else ""], stdin=slave, stdout=slave,
                                     stderr=slave, start_new_session=True)
        os.close(slave)
        ready = self.log.with_name(self.log.name + ".ready")
        wait_until(lambda: ready.exists() and ready.read_text(), what="witness start")
        self.pid = self.proc.pid
        self.job = int(ready.read_text())

    def untouched(self):
        """Running, not stopped, and never sent a signal it could catch."""
        return state(self.pid) in ("S", "R") and self.log.read_text() == ""

    def close(self):
        for pid in (self.job, self.pid):
            if pid:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        self.proc.wait()
        os.close(self.master)


def record(tid, pid, total=0):
    head = (b"TERMSESS" + struct.pack("<II", 1, RING_SIZE) + tid.encode() + bytes(4)
            + struct.pack("<qqHH4xQ", pid, time.time_ns(), 80, 24, total))
    return sealed_memfd(head, RECORD_SIZE)


def foreign_master(number):
    """A master numbered `number` on a devpts instance of its own."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with ours, theirs:
        subprocess.run(["unshare", "--mount", "sh", "-c",
                        'mount -t devpts -o newinstance,ptmxmode=0600 devpts /dev/pts && '
                        'exec "$0" -c "$1" "$2" "$3"',
                        sys.executable, FOREIGN, str(number), str(theirs.fileno())],
                       pass_fds=[theirs.fileno()], check=True, timeout=20)
        _, fds, _, _ = socket.recv_fds(ours, 16, 1)
    return fds[0]


@pytest.fixture(scope="module")
def untrusted(agent_key, plane_key, tmp_path_factory):
    """One agent started on a store holding every doubtful case and one good session."""
    tmp = tmp_path_factory.mktemp("untrusted")
    witnesses = []

    def witness(job=False):
        witnesses.append(Witness(tmp, job))
        return witnesses[-1]

    stored, refused, ids = {}, {}, {}

    def keep(what, fds, reason=None, tid=None):
        tid = tid or str(uuid.uuid4())
        ids[what] = tid
        stored.setdefault(store_name(tid), []).extend(fds)
        if reason:
            refused[store_name(tid)] = reason

    # An unrelated session leader on this machine's /dev/pts/N, and master N
    # of another devpts instance: the same device number, another terminal.
    host = witness()
    n = pty_number(host.master)
    fake = foreign_master(n)
    peer = fcntl.ioctl(fake, TIOCGPTPEER, os.O_RDONLY | os.O_NOCTTY)
    theirs, on_host = os.fstat(peer), os.stat(f"/dev/pts/{n}")
    os.close(peer)
    assert theirs.st_rdev == on_host.st_rdev and theirs.st_dev != on_host.st_dev
    tid = str(uuid.uuid4())
    keep("devpts", [fake, record(tid, host.pid)],
         f"process {host.pid} is not the shell of /dev/pts/{n}: "
         "the terminal controls no session", tid)

    # One shell under two names.
    twice = witness()
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    keep("twice-a", [os.dup(twice.master), record(a, twice.pid)],
         f"shell {twice.pid} is also kept as {store_name(b)}", a)
    keep("twice-b", [os.dup(twice.master), record(b, twice.pid)],
         f"shell {twice.pid} is also kept as {store_name(a)}", b)

    # Two sessions under one name.
    one, other = witness(), witness()
    tid = str(uuid.uuid4())
    keep("one name", [os.dup(one.master), record(tid, one.pid)], tid=tid)
    keep("one name", [os.dup(other.master), record(str(uuid.uuid4()), other.pid)],
         "name kept more than once: 4 descriptors, want 2", tid)

    # A running total a few reads from the wrap.
    wrap = witness()
    tid = str(uuid.uuid4())
    keep("wrap", [os.dup(wrap.master), record(tid, wrap.pid, total=2**64 - 100)],
         f"record: total {2**64 - 100}", tid)

    # And one that checks out, whose shell has a job in a group of its own.
    good = witness(job=True)
    tid = str(uuid.uuid4())
    keep("good", [os.dup(good.master), record(tid, good.pid)], tid=tid)

    env = base_env(agent_key, plane_key, DEBUG="true", SHELL="/bin/cat")
    mgr = StoreManager(env, tmp, stored=stored)
    node = Node(mgr, env, plane_key)
    try:
        node.ready(1)
        yield SimpleNamespace(node=node, refused=refused, ids=ids, good=good,
                              bystanders=[w for w in witnesses if w is not good])
    finally:
        mgr.close()
        for w in witnesses:
            w.close()


def test_each_doubtful_session_is_refused_with_its_reason(untrusted):
    n = untrusted.node
    agent = n.mgr.agent
    for name, reason in untrusted.refused.items():
        agent.wait_for(f'msg="terminal session refused" name={name} err="{re.escape(reason)}"$')
    good = untrusted.ids["good"]
    assert list(n.sessions()) == [good]
    assert n.sessions()[good]["pid"] == untrusted.good.pid
    assert n.mgr.wait_store(lambda names: names == {"listen", store_name(good)})
    # One removal takes both sessions kept under the one name.
    dup = f"FDSTOREREMOVE=1\nFDNAME={store_name(untrusted.ids['one name'])}"
    assert n.mgr.messages.count(dup) == 1


def test_no_process_a_refused_session_names_is_ever_signalled(untrusted):
    n = untrusted.node
    for what, tid in untrusted.ids.items():
        if what != "good":
            assert n.call("DELETE", f"/v1/terminals/{tid}").status == 404
    # The adopted shell is killed with its job, which left its group.
    good = untrusted.good
    assert state(good.job) == "S"
    assert n.call("DELETE", f"/v1/terminals/{untrusted.ids['good']}").status == 204
    wait_until(lambda: state(good.pid) in (None, "Z") and state(good.job) in (None, "Z"),
               what="end of the adopted shell and its job")
    n.mgr.stop()
    assert n.mgr.agent.proc.returncode == 0
    for w in untrusted.bystanders:
        assert w.untouched(), (w.pid, state(w.pid), w.log.read_text())


def open_links(pid):
    """What the process's descriptors name now; one that closes while they are
    read (the agent's own connections and files come and go) is left out."""
    links = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return links


@pytest.mark.parametrize("fds_var,pid_var,reason", [
    ("65537", None, 'LISTEN_FDS "65537" is not a count from 1 to 65536'),
    ("2x", None, 'LISTEN_FDS "2x" is not a count from 1 to 65536'),
    ("-2", None, 'LISTEN_FDS "-2" is not a count from 1 to 65536'),
    # The launcher's parent: this test.
    ("2", "parent", 'LISTEN_PID "{test}" is not this process'),
])
def test_descriptors_passed_for_another_process_are_closed_at_start(agent_key, plane_key, fds_var,
                                                                    pid_var, reason):
    logged = reason.format(test=os.getpid()).replace('"', '\\"')
    fds = [sealed_memfd(b"x"), sealed_memfd(b"y")]
    cmd = [sys.executable, str(EXEC), str(AGENT_BIN), ",".join(map(str, fds)), "a:b", fds_var]
    if pid_var:
        cmd.append(pid_var)
    agent = Agent(base_env(agent_key, plane_key), cmd=cmd, pass_fds=fds)
    try:
        agent.wait_for(f'msg="inherited descriptors closed" count=2 err="{re.escape(logged)}"$')
        agent.wait_for(r'msg="server listening"')
        assert not [l for l in open_links(agent.proc.pid) if l.startswith("/memfd:junk")]
    finally:
        agent.stop()
        for fd in fds:
            os.close(fd)
