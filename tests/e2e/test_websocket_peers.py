"""The terminal WebSocket against independent client implementations:
python3-websocket, Node's `ws`, python3-autobahn and headless Chromium. Each
runs the same session: the first output, an echo, a message in fragments
(where the client can send one), a 1 MiB message each way, a resize, a ping,
a close with code 4001, and a new viewer's 65,536-byte replay (a frame with
a 64-bit length)."""
import asyncio
import json
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest
import websocket

from test_terminals import script, start

NODE_DIR = pathlib.Path(__file__).parent / "node"
LARGE = bytes(48 + i % 43 for i in range(1 << 20))
SHELL = "stty raw -echo; printf READY; exec cat\n"

# What every client must have seen; "pong" and "fragmented" only where the
# client can send pings and fragments.
EXPECTED = {
    "ready": "READY", "echo": "hello", "fragmented": "fragmented", "large": True, "pong": "p1ng",
    "binary": True, "close": [4001, ""], "replay": [65536, True],
}


@pytest.fixture
def session(start_agent, agent_key, plane_key, tmp_path):
    api = start(start_agent, agent_key, plane_key, SHELL=script(tmp_path, "echo", SHELL))
    tid = api.create()["id"]
    url = f"ws://127.0.0.1:{api.agent.port}/v1/terminals/{tid}/ws"
    yield api, url
    # The resize of every run reached the session.
    listed = json.loads(api.call("GET", "/v1/terminals").body)["data"]
    assert [(x["cols"], x["rows"]) for x in listed] == [(101, 31)]


def test_python_websocket_client(session):
    api, url = session
    out = {}

    def connect():
        return websocket.create_connection(url, header=[f"Authorization: Bearer {api.token}"],
                                           timeout=20)

    def take(ws, n, first=None):
        data = b""
        while len(data) < n:
            op, chunk = ws.recv_data()
            out["binary"] = out.get("binary", True) and op == websocket.ABNF.OPCODE_BINARY
            if first is not None and not first:
                first.append(len(chunk))
            data += chunk
        return data

    ws = connect()
    out["ready"] = take(ws, 5).decode()
    ws.send_binary(b"hello")
    out["echo"] = take(ws, 5).decode()
    ws.send_frame(websocket.ABNF.create_frame(b"frag", websocket.ABNF.OPCODE_BINARY, fin=0))
    ws.send_frame(websocket.ABNF.create_frame(b"", websocket.ABNF.OPCODE_CONT, fin=0))
    ws.send_frame(websocket.ABNF.create_frame(b"mented", websocket.ABNF.OPCODE_CONT, fin=1))
    out["fragmented"] = take(ws, 10).decode()
    ws.send_binary(LARGE)
    out["large"] = take(ws, len(LARGE)) == LARGE
    ws.send('{"type":"resize","cols":101,"rows":31}')
    ws.ping(b"p1ng")
    op, frame = ws.recv_data_frame(control_frame=True)
    out["pong"] = frame.data.decode() if op == websocket.ABNF.OPCODE_PONG else op
    ws.send_close(4001, b"bye")
    op, frame = ws.recv_data_frame(control_frame=True)
    assert op == websocket.ABNF.OPCODE_CLOSE
    out["close"] = [int.from_bytes(frame.data[:2], "big"), frame.data[2:].decode()]
    ws.shutdown()

    ws = connect()
    first = []
    out["replay"] = [None, take(ws, 65536, first) == LARGE[-65536:]]
    out["replay"][0] = first[0]
    ws.close()
    assert out == EXPECTED


def test_node_ws(session):
    api, url = session
    if not (NODE_DIR / "node_modules" / "ws").is_dir():
        pytest.fail("tests/e2e/node has no node_modules: run scripts/setup")
    run = subprocess.run(["node", str(NODE_DIR / "peer.js"), url, api.token],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == EXPECTED


def test_autobahn(session):
    from autobahn.asyncio.websocket import WebSocketClientFactory, WebSocketClientProtocol

    api, url = session
    out = {}

    class Peer(WebSocketClientProtocol):
        def onConnect(self, response):
            self.buf, self.first, self.wake = b"", None, asyncio.Event()
            self.pong = asyncio.get_running_loop().create_future()
            self.closed = asyncio.get_running_loop().create_future()

        def onMessage(self, payload, isBinary):
            out["binary"] = out.get("binary", True) and isBinary
            self.first = len(payload) if self.first is None else self.first
            self.buf += payload
            self.wake.set()

        def onPong(self, payload):
            self.pong.set_result(payload)

        def onClose(self, wasClean, code, reason):
            if not self.closed.done():
                self.closed.set_result([self.remoteCloseCode, self.remoteCloseReason or ""])

        async def take(self, n):
            while len(self.buf) < n:
                self.wake.clear()
                await self.wake.wait()
            data, self.buf = self.buf, b""
            return data

    async def connect(loop):
        factory = WebSocketClientFactory(url, headers={"Authorization": f"Bearer {api.token}"})
        factory.protocol = Peer
        _, peer = await loop.create_connection(factory, "127.0.0.1", api.agent.port)
        await peer.is_open
        return peer

    async def run():
        loop = asyncio.get_running_loop()
        a = await connect(loop)
        out["ready"] = (await a.take(5)).decode()
        a.sendMessage(b"hello", isBinary=True)
        out["echo"] = (await a.take(5)).decode()
        a.beginMessage(isBinary=True)
        a.sendMessageFrame(b"frag")
        a.sendMessageFrame(b"mented")
        a.endMessage()
        out["fragmented"] = (await a.take(10)).decode()
        a.sendMessage(LARGE, isBinary=True)
        out["large"] = await a.take(len(LARGE)) == LARGE
        a.sendMessage(b'{"type":"resize","cols":101,"rows":31}')
        a.sendPing(b"p1ng")
        out["pong"] = (await a.pong).decode()
        a.sendClose(4001, "bye")
        out["close"] = await a.closed
        b = await connect(loop)
        out["replay"] = [None, await b.take(65536) == LARGE[-65536:]]
        out["replay"][0] = b.first
        b.dropConnection(abort=True)

    asyncio.run(asyncio.wait_for(run(), 60))
    assert out == EXPECTED


class AuthorizingRelay:
    """A loopback relay that adds the bearer token to the upgrade request, which
    a browser cannot send, and then passes the frames through untouched. Other
    requests get an empty page: a page of the same host may open the socket."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url_port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(65536)
            if not chunk:
                client.close()
                return
            head += chunk
        if b"upgrade: websocket" not in head.lower():
            page = b"<!doctype html><title>peer</title>"
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (len(page), page))
            client.close()
            return
        line, rest = head.split(b"\r\n", 1)
        upstream = socket.create_connection(("127.0.0.1", self.port))
        upstream.sendall(line + f"\r\nAuthorization: Bearer {self.token}\r\n".encode() + rest)

        def pipe(src, dst):
            try:
                while chunk := src.recv(65536):
                    dst.sendall(chunk)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)

    def close(self):
        self.listener.close()


BROWSER_SCRIPT = """
const [url, done] = [arguments[0], arguments[arguments.length - 1]];
const LARGE = new Uint8Array(1 << 20);
for (let i = 0; i < LARGE.length; i++) LARGE[i] = 48 + (i % 43);
const out = {binary: true};
function connect() {
  return new Promise((resolve, reject) => {
    const st = {ws: new WebSocket(url), parts: [], len: 0, first: null, wake: null};
    st.ws.binaryType = 'arraybuffer';
    st.ws.onmessage = (e) => {
      out.binary = out.binary && typeof e.data !== 'string';
      const part = new Uint8Array(e.data);
      if (st.first === null) st.first = part.length;
      st.parts.push(part);
      st.len += part.length;
      if (st.wake) st.wake();
    };
    st.ws.onopen = () => resolve(st);
    st.ws.onerror = () => reject('websocket error');
  });
}
function take(st, n) {
  return new Promise((resolve) => {
    const check = () => {
      if (st.len < n) return;
      const all = new Uint8Array(st.len);
      let at = 0;
      for (const p of st.parts) { all.set(p, at); at += p.length; }
      st.parts = []; st.len = 0; st.wake = null;
      resolve(all);
    };
    st.wake = check;
    check();
  });
}
const text = (b) => new TextDecoder().decode(b);
const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
(async () => {
  const a = await connect();
  out.ready = text(await take(a, 5));
  a.ws.send(new TextEncoder().encode('hello'));
  out.echo = text(await take(a, 5));
  a.ws.send(LARGE);
  out.large = same(await take(a, LARGE.length), LARGE);
  a.ws.send('{"type":"resize","cols":101,"rows":31}');
  out.close = await new Promise((resolve) => {
    a.ws.onclose = (e) => resolve([e.code, e.reason, e.wasClean]);
    a.ws.close(4001, 'bye');
  });
  const b = await connect();
  const replay = await take(b, 65536);
  out.replay = [b.first, same(replay, LARGE.subarray(LARGE.length - 65536))];
  b.ws.close();
  return out;
})().then(done, (e) => done({error: String(e)}));
"""


def test_chromium(session):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    from test_console_browser import CHROMIUM_FLAGS

    api, url = session
    relay = AuthorizingRelay(api.agent.port, api.token)
    profile = tempfile.mkdtemp(prefix="ws-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}"]:
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        driver.set_script_timeout(60)
        driver.get(f"http://127.0.0.1:{relay.url_port}/")
        out = driver.execute_async_script(
            BROWSER_SCRIPT, url.replace(f":{api.agent.port}/", f":{relay.url_port}/"))
    finally:
        driver.quit()
        relay.close()
        shutil.rmtree(profile, ignore_errors=True)
    # The browser sends neither pings nor fragments; its close event tells
    # whether the closing handshake completed.
    expected = {k: v for k, v in EXPECTED.items() if k not in ("pong", "fragmented")}
    expected["close"] = [4001, "", True]
    assert out == expected
