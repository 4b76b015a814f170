"""Helpers for black-box tests of the agent API: tokens, raw HTTP exchanges."""
import socket
import time

import jwt

from conftest import base_env, wait_port

ISSUER = "control-plane.deployment-platform"


def mint(key, node, **claims):
    """An RS256 token as the control plane makes it; claims override the defaults."""
    now = int(time.time())
    payload = {"iss": ISSUER, "aud": [node], "sub": node, "iat": now, "exp": now + 300}
    for k, v in claims.items():
        if v is None:
            payload.pop(k, None)
        else:
            payload[k] = v
    return jwt.encode(payload, key.private_pem, algorithm="RS256")


def start_api_agent(start_agent, agent_key, plane_key, **overrides):
    """Starts the agent with debug logging and waits until its API accepts connections."""
    env = base_env(agent_key, plane_key, DEBUG="true", **overrides)
    agent = start_agent(env)
    agent.port = int(env["PORT"])
    agent.node = env["NODE_NAME"]
    agent.wait_for(r"msg=\"server listening\"")
    wait_port(agent.port, agent.proc, "agent API", seconds=5)
    return agent


class Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(" ")[1])
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return [k.lower() for k, _ in self.headers]


class RawConn:
    """One TCP connection on which exact request bytes are written."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def reply(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        raw_head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw_head.decode("latin-1").split("\r\n")
        headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
        r = Reply(lines[0], headers, b"")
        length = 0 if head else int(r.header("Content-Length") or 0)
        while len(self.buf) < length:
            self._fill()
        r.body, self.buf = self.buf[:length], self.buf[length:]
        return r

    def closed_within(self, seconds):
        """True when the server closes the connection within seconds (data is discarded)."""
        self.sock.settimeout(seconds)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def no_more_bytes(self, seconds=0.3):
        """True when nothing follows the last reply within seconds."""
        if self.buf:
            return False
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(65536) == b""
        except socket.timeout:
            return True


def request(port, method, target, headers=(), body=b"", head=False):
    """One request on a fresh connection; returns the Reply."""
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    conn = RawConn(port)
    try:
        conn.send(data)
        return conn.reply(head=head)
    finally:
        conn.close()


def bearer(token):
    return ("Authorization", "Bearer " + token)
