"""A mock control plane for black-box tests of the agent (loopback only).

    from control_plane import ControlPlane, Reply, heartbeat_reply

    with ControlPlane(tls=None) as cp:          # tls: a tls_ca.TestCA for HTTPS
        cp.url                                  # "http://127.0.0.1:PORT"
        cp.default = heartbeat_reply(keys=["ssh-ed25519 AAAA..."], ports=[{"port": 22, "proto": "tcp", "from": ""}])
        cp.push(Reply(500, body=b"  boom \\n"))   # answers the next request, then the default
        cp.serve_file("/dl/agent", b"...")      # static file (GET), outside the reply queue
        req = cp.wait_request(1, timeout=10)    # the 1st request (1-based) once it arrived
        req.method, req.path, req.headers["Authorization"], req.body, req.peer_port, req.json()
        cp.requests                             # every request so far, in arrival order

Reply(status=200, body=b"" | str | dict/list (JSON-encoded), headers={...},
      content_type="application/json", delay=0.0 seconds before answering,
      cookie="name=value; Path=/" (a Set-Cookie header), gzip=False,
      drop=False: read the request, then close the connection without a reply,
      cut=None: a byte count; send the full header, then only that much of the
      body, then close the connection).
A request is recorded as soon as its body has been read, before any delay, so a
test can act while the agent waits for the answer. HTTP/1.1 with keep-alive:
`peer_port` of two requests is equal when the agent reused its connection.

The development control plane that checks tokens, reads a desired-state file
and serves a web console is tools/devplane.
"""
import collections
import gzip as gzip_mod
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

HEARTBEAT_PATH = "/v1/product-deployment-instances/heartbeat"


class Reply:
    def __init__(self, status=200, body=b"", headers=None, content_type="application/json",
                 delay=0.0, cookie=None, gzip=False, drop=False, cut=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.content_type = content_type
        self.delay = delay
        self.cookie = cookie
        self.gzip = gzip
        self.drop = drop
        self.cut = cut


def heartbeat_reply(keys=(), version=1, url="", ports=(), **kw):
    """The normal heartbeat answer: {"data":{authorizedSSHKeys, latestVersion,
    downloadUrl, ingressPorts}}; ports are dicts with port/proto/from."""
    data = {
        "authorizedSSHKeys": list(keys),
        "latestVersion": version,
        "downloadUrl": url,
        "ingressPorts": [dict(p) for p in ports],
    }
    return Reply(200, body={"data": data}, **kw)


class Request:
    def __init__(self, method, path, headers, body, peer_port):
        self.method = method
        self.path = path
        self.headers = headers  # email.message.Message: case-insensitive lookup
        self.body = body
        self.peer_port = peer_port
        self.time = time.monotonic()

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Request({self.method} {self.path} peer_port={self.peer_port} body={self.body!r})"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as two writes; with Nagle the body would wait for
    # the client's delayed ACK, 40 ms per exchange.
    disable_nagle_algorithm = True
    server_version = "mock-control-plane"
    sys_version = ""

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.server.plane.verbose:
            sys.stderr.write("control-plane: " + (fmt % args) + "\n")

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _handle(self):
        plane = self.server.plane
        body = self._read_body()
        req = Request(self.command, self.path, self.headers, body, self.client_address[1])
        reply = plane._record_and_pick(req)
        if reply.delay and plane._stopping.wait(reply.delay):
            self.close_connection = True
            return
        if reply.drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        payload = reply.body
        self.send_response(reply.status)
        if reply.content_type is not None and "Content-Type" not in reply.headers:
            self.send_header("Content-Type", reply.content_type)
        if reply.gzip:
            payload = gzip_mod.compress(payload)
            self.send_header("Content-Encoding", "gzip")
        for k, v in reply.headers.items():
            self.send_header(k, v)
        if reply.cookie:
            self.send_header("Set-Cookie", reply.cookie)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if reply.cut is not None:
            self.wfile.write(payload[:reply.cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if self.command != "HEAD":
            self.wfile.write(payload)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, plane, tls):
        self.plane = plane
        self.tls_context = tls.server_context(alpn=["http/1.1"]) if tls else None
        super().__init__(addr, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, never the accept loop.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.plane.verbose:
            super().handle_error(request, client_address)


class ControlPlane:
    def __init__(self, tls=None, host="127.0.0.1", port=0, verbose=False):
        self.tls = tls
        self.verbose = verbose
        self.default = heartbeat_reply()
        # answer(request) -> Reply or None: picked before the queue and the default.
        self.answer = None
        self.requests = []
        self._queue = collections.deque()
        self._files = {}
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._server = _Server((host, port), self, tls)
        self.port = self._server.server_address[1]
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://{host}:{self.port}"
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def push(self, *replies):
        """Queues replies for the next requests (static files excluded)."""
        with self._cond:
            self._queue.extend(replies)

    def serve_file(self, path, data, content_type="application/octet-stream", status=200):
        """Serves data (bytes, or the contents of a file path) on GET path."""
        if isinstance(data, (str, os.PathLike)):
            with open(data, "rb") as f:
                data = f.read()
        self._files[path] = Reply(status, body=data, content_type=content_type)

    def _record_and_pick(self, req):
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()
            if req.method in ("GET", "HEAD") and req.path in self._files:
                return self._files[req.path]
            if self.answer and (reply := self.answer(req)) is not None:
                return reply
            return self._queue.popleft() if self._queue else self.default

    def _wait_nth(self, select, n, timeout, what):
        with self._cond:
            if not self._cond.wait_for(lambda: len(select()) >= n, timeout):
                raise AssertionError(f"control plane got {len(select())} {what}, wanted {n}: "
                                     f"{select()!r}")
            return select()[n - 1]

    def wait_request(self, n, timeout=10.0):
        """The n-th request (1-based) once it has arrived; fails after timeout."""
        return self._wait_nth(lambda: self.requests, n, timeout, "request(s)")

    def _for_path(self, path):
        return [r for r in self.requests if r.path == path]

    def wait_path(self, path, n, timeout=10.0):
        """The n-th request (1-based) for path once it has arrived; fails after timeout."""
        return self._wait_nth(lambda: self._for_path(path), n, timeout, f"request(s) for {path}")

    def count_path(self, path):
        with self._cond:
            return len(self._for_path(path))

    def count(self):
        with self._cond:
            return len(self.requests)

