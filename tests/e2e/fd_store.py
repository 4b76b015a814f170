"""A stand-in service manager with a descriptor store: it takes FDSTORE=1 /
FDNAME= datagrams with their descriptors (SCM_RIGHTS) and FDSTOREREMOVE=1 on
its notify socket, and starts the agent again whenever it exits, passing
everything stored through LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES."""
import os
import pathlib
import socket
import sys
import threading
import time

from conftest import AGENT_BIN, Agent

EXEC = pathlib.Path(__file__).with_name("fd_store_exec.py")


class StoreManager:
    def __init__(self, env, tmp_path, program=AGENT_BIN, stored=None):
        """`stored`: name -> descriptors the store holds before the first start."""
        self.program = str(program)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = str(tmp_path / "notify")
        self.sock.bind(path)
        self.env = {**env, "NOTIFY_SOCKET": path}
        self.store = dict(stored or {})  # name -> descriptors, in the order they came
        self.messages = []  # every datagram's text
        self.runs = []
        self._cond = threading.Condition()
        self._stopping = False
        # Cleared, the agent is not started again after it ends until it is set.
        self.gate = threading.Event()
        self.gate.set()
        threading.Thread(target=self._receive, daemon=True).start()
        self._start()
        self._loop = threading.Thread(target=self._supervise, daemon=True)
        self._loop.start()

    def _receive(self):
        while True:
            try:
                data, fds, _, _ = socket.recv_fds(self.sock, 4096, 253)
            except OSError:
                return
            text = data.decode()
            fields = dict(l.split("=", 1) for l in text.split("\n") if "=" in l)
            with self._cond:
                name = fields.get("FDNAME", "stored")
                if fields.get("FDSTORE") == "1":
                    self.store.setdefault(name, []).extend(fds)
                    fds = []
                elif fields.get("FDSTOREREMOVE") == "1":
                    for fd in self.store.pop(name, []):
                        os.close(fd)
                for fd in fds:
                    os.close(fd)
                self.messages.append(text)
                self._cond.notify_all()

    def _start(self):
        with self._cond:
            pairs = [(n, fd) for n, fds in self.store.items() for fd in fds]
            cmd = [sys.executable, str(EXEC), self.program, ",".join(str(fd) for _, fd in pairs),
                   ":".join(n for n, _ in pairs)]
            agent = Agent(self.env, cmd=cmd, pass_fds=[fd for _, fd in pairs])
            self.runs.append(agent)
            self._cond.notify_all()

    def _supervise(self):
        while True:
            with self._cond:
                agent = self.runs[-1]
            agent.wait(timeout=None)
            # The unit's RestartSec=1s.
            time.sleep(1)
            self.gate.wait()
            with self._cond:
                if self._stopping:
                    return
            self._start()

    @property
    def agent(self):
        with self._cond:
            return self.runs[-1]

    def wait_runs(self, n, timeout=30):
        with self._cond:
            assert self._cond.wait_for(lambda: len(self.runs) >= n, timeout), self.runs
            return self.runs[n - 1]

    def wait_store(self, cond, timeout=10):
        """Waits until cond(names stored) holds; returns the names."""
        with self._cond:
            assert self._cond.wait_for(lambda: cond(set(self.store)), timeout), set(self.store)
            return set(self.store)

    def wait_stored(self, name, cond, timeout=10):
        """Waits until cond(descriptors stored as name) holds, checked under
        the store's lock; returns a duplicate of each, the caller's to close."""
        with self._cond:
            assert self._cond.wait_for(lambda: cond(self.store.get(name, [])), timeout), \
                set(self.store)
            return [os.dup(fd) for fd in self.store[name]]

    def stop(self):
        """Ends the agent in order (SIGTERM) and stops restarting it."""
        with self._cond:
            self._stopping = True
            agent = self.runs[-1]
        self.gate.set()
        agent.stop()
        self._loop.join(timeout=20)

    def close(self):
        if not self._stopping:
            self.stop()
        with self._cond:
            for fds in self.store.values():
                for fd in fds:
                    os.close(fd)
            self.store.clear()
        self.sock.close()
