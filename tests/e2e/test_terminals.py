"""Terminal sessions over the API: create/list/kill and the WebSocket bridge."""
import base64
import json
import os
import pathlib
import re
import signal
import socket
import time

import pytest
import websocket

from api_helpers import RawConn, bearer, mint, request, start_api_agent

PATTERN_LEN = 100_000


class Api:
    def __init__(self, agent, token):
        self.agent = agent
        self.token = token

    def call(self, method, target, headers=(), body=b""):
        return request(self.agent.port, method, target, [bearer(self.token), *headers], body,
                       head=method == "HEAD")

    def create(self, content_type=None, body=b""):
        headers = [("Content-Type", content_type)] if content_type else []
        r = self.call("POST", "/v1/terminals", headers, body)
        assert r.status == 201, r.body
        env = json.loads(r.body)
        assert list(env) == ["status", "data"] and env["status"] == "success"
        assert list(env["data"]) == ["id", "pid", "created_at", "cols", "rows"]
        return env["data"]

    def ids(self):
        r = self.call("GET", "/v1/terminals")
        assert r.status == 200
        return {t["id"] for t in json.loads(r.body)["data"]}

    def ws(self, tid, timeout=10):
        return websocket.create_connection(
            f"ws://127.0.0.1:{self.agent.port}/v1/terminals/{tid}/ws",
            header=[f"Authorization: Bearer {self.token}"],
            timeout=timeout,
        )


def start(start_agent, agent_key, plane_key, **env):
    agent = start_api_agent(start_agent, agent_key, plane_key, **env)
    return Api(agent, mint(plane_key, agent.node))


def script(tmp_path, name, text):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return str(path)


# A shell stand-in that runs every input line through sh and prints the
# window size when asked: deterministic output, no prompt.
SIZE_SHELL = 'while read line; do stty size; done\n'

# Echoes every input byte as two hex digits, the terminal in raw mode so
# nothing is translated on the way in.
HEX_SHELL = """exec /usr/bin/python3 -c '
import os, sys, tty
tty.setraw(0)
os.write(1, b"ready\\n")
while True:
    data = os.read(0, 4096)
    if not data:
        break
    os.write(1, data.hex().encode() + b"\\n")
'
"""


def read_frame(ws):
    """("data", opcode, bytes), ("close", payload) for a close frame, or
    ("eof",) when the connection ends without a close frame."""
    try:
        frame = ws.recv_frame()
    except (websocket.WebSocketConnectionClosedException, ConnectionResetError):
        return ("eof",)
    if frame is None:
        return ("eof",)
    if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
        return ("close", frame.data)
    return ("data", frame.opcode, frame.data)


def read_until(ws, needle, timeout=10):
    """Binary output up to and including needle."""
    out = b""
    deadline = time.monotonic() + timeout
    while needle not in out:
        assert time.monotonic() < deadline, out[-400:]
        f = read_frame(ws)
        assert f[0] == "data" and f[1] == websocket.ABNF.OPCODE_BINARY, (f, out[-400:])
        out += f[2]
    return out


def wait_closed_without_close_frame(ws, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        f = read_frame(ws)
        if f[0] == "eof":
            return
        assert f[0] == "data", f
    raise AssertionError("connection still open")


def wait_until(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def session_members(sid):
    """Live processes (not zombies) whose session id is sid."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if fields[3] == str(sid) and fields[0] != "Z":
            found.append(int(entry.name))
    return found


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


BILLION_LAUGHS = (
    '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
    + "".join(
        f'<!ENTITY lol{i} "' + ("&lol;" if i == 1 else f"&lol{i - 1};") * 10 + '">'
        for i in range(1, 10)
    )
    + "]><lolz><Cols>&lol9;</Cols><Rows>30</Rows></lolz>"
).encode()

MULTIPART = (
    b"--b0und\r\nContent-Disposition: form-data; name=\"cols\"\r\n\r\n101\r\n"
    b"--b0und\r\nContent-Disposition: form-data; name=\"rows\"\r\n\r\n31\r\n--b0und--\r\n"
)


@pytest.mark.serial  # a time bound
@pytest.mark.parametrize(
    "content_type,body,size",
    [
        (None, b"", (80, 24)),
        ("application/json", b'{"cols":120,"rows":40}', (120, 40)),
        ("application/json", b'{"cols":120}', (120, 24)),
        ("application/json; charset=utf-8", b'{"COLS":120,"ROWS":40}', (120, 40)),
        ("application/x-www-form-urlencoded", b"cols=100&rows=30", (100, 30)),
        ("multipart/form-data; boundary=b0und", MULTIPART, (101, 31)),
        ("application/xml", b"<r><Cols>132</Cols><Rows>43</Rows></r>", (132, 43)),
        # Any reader error drops the whole body.
        ("application/json", b'{"rows":40,"cols":65536}', (80, 24)),
        ("application/json", b'{"rows":40,"cols":-1}', (80, 24)),
        ("application/json", b'{"rows":40,"cols":"120"}', (80, 24)),
        ("application/json", b'{"rows":40,"cols":1.5}', (80, 24)),
        ("text/plain", b'{"cols":120,"rows":40}', (80, 24)),
        ("application/x-www-form-urlencoded", b"rows=30&cols=x", (80, 24)),
        ("text/xml", b'<!DOCTYPE r [<!ENTITY n "7">]><r><Cols>&n;</Cols><Rows>30</Rows></r>', (80, 24)),
        ("application/xml", BILLION_LAUGHS, (80, 24)),
    ],
)
def test_create_reads_every_body_format(start_agent, agent_key, plane_key, content_type, body, size):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/cat")
    t0 = time.monotonic()
    t = api.create(content_type, body)
    assert time.monotonic() - t0 < 2
    assert (t["cols"], t["rows"]) == size
    assert len(t["id"]) == 36 and t["pid"] > 0
    api.call("DELETE", f"/v1/terminals/{t['id']}")


def test_list_kill_and_a_shell_that_exits(start_agent, agent_key, plane_key, tmp_path):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/cat")
    r = api.call("GET", "/v1/terminals")
    assert (r.status, r.body) == (200, b'{"status":"success","data":[]}')

    t = api.create()
    assert api.ids() == {t["id"]}
    # The framework's rules hold for these routes too.
    r = api.call("PUT", "/v1/terminals")
    assert (r.status, r.header("Allow"), r.body) == (405, "GET, HEAD, POST", b"Method Not Allowed")
    assert api.call("GET", f"/v1/terminals/{t['id']}").header("Allow") == "DELETE"
    head, get = api.call("HEAD", "/V1/Terminals/"), api.call("GET", "/v1/terminals")
    assert (head.status, head.body) == (200, b"")
    assert head.header("Content-Length") == get.header("Content-Length") == str(len(get.body))
    r = api.call("DELETE", f"/v1/terminals/{t['id']}")
    assert (r.status, r.body) == (204, b"")
    assert r.header("Content-Type") is None and r.header("Content-Length") is None
    r = api.call("DELETE", f"/v1/terminals/{t['id']}")
    assert r.status == 404
    assert r.body == ('{"status":"fail","data":"terminal %s not found"}' % t["id"]).encode()
    assert api.ids() == set()
    wait_until(lambda: not alive(t["pid"]))


def test_shell_that_exits_at_once_leaves_the_list(start_agent, agent_key, plane_key):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/true")
    t = api.create()
    wait_until(lambda: t["id"] not in api.ids())
    assert api.call("DELETE", f"/v1/terminals/{t['id']}").status == 404


def test_upgrade_refusals_and_the_not_found_message(start_agent, agent_key, plane_key):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/cat")
    upgrade = [("Connection", "keep-alive, Upgrade"), ("Upgrade", "WebSocket"),
               ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]
    cases = [
        ("GET", []),                       # no upgrade at all
        ("POST", []),                      # whatever the method
        ("GET", upgrade[:2] + [upgrade[3], ("Sec-WebSocket-Version", "8")]),
        ("GET", upgrade[:3]),              # no key
        ("HEAD", upgrade),                 # not GET
    ]
    for method, headers in cases:
        r = api.call(method, "/v1/terminals/abc/ws", headers)
        assert r.status == 426, (method, headers)
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        if method != "HEAD":
            assert r.body == b"Upgrade Required"
    # Authentication comes first.
    r = request(api.agent.port, "GET", "/v1/terminals/abc/ws", upgrade)
    assert r.status == 401

    # An unknown id is upgraded, told so in exactly 30 bytes, then dropped.
    conn = RawConn(api.agent.port)
    head = ["GET /V1/Terminals/NoSuchId/ws/ HTTP/1.1", "Host: x", f"Authorization: Bearer {api.token}"]
    head += [f"{k}: {v}" for k, v in upgrade]
    conn.send(("\r\n".join(head) + "\r\n\r\n").encode())
    while b"\r\n\r\n" not in conn.buf:
        conn._fill()
    status, rest = conn.buf.split(b"\r\n\r\n", 1)
    lines = status.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 101 Switching Protocols"
    headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
    assert headers["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    assert headers["upgrade"] == "websocket" and headers["connection"] == "Upgrade"
    assert "server" not in headers and "sec-websocket-extensions" not in headers
    assert "sec-websocket-protocol" not in headers and "date" in headers
    conn.buf = rest
    while len(conn.buf) < 32:
        conn._fill()
    assert conn.buf == b"\x81\x1e" + b'{"error":"terminal not found"}'
    conn.buf = b""
    assert conn.closed_within(5) and conn.buf == b""
    conn.close()


def test_scrollback_replay_and_live_output(start_agent, agent_key, plane_key, tmp_path):
    pattern = "".join(chr(48 + i % 43) for i in range(PATTERN_LEN))
    (tmp_path / "pattern").write_text(pattern)
    shell = script(tmp_path, "printer",
                   f"stty raw -echo; cat {tmp_path / 'pattern'}; printf END; exec cat\n")
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    t = api.create()

    # Everything arrives live (or as replay plus live) on a first attach...
    ws = api.ws(t["id"])
    out = read_until(ws, b"END")
    assert out.endswith(pattern.encode()[-1000:] + b"END")
    ws.close()
    # ...the session outlives the connection, and a later viewer first gets
    # exactly the last 65,536 bytes in one message.
    ws = api.ws(t["id"])
    f = read_frame(ws)
    assert f[0] == "data" and f[1] == websocket.ABNF.OPCODE_BINARY
    expected = (pattern + "END").encode()[-65536:]
    assert len(f[2]) == 65536 and f[2] == expected
    # Then live output: cat echoes what it is sent.
    ws.send_binary(b"live\n")
    assert read_until(ws, b"live") == b"live\n"
    ws.close()


def test_nothing_printed_means_no_scrollback_message(start_agent, agent_key, plane_key, tmp_path):
    shell = script(tmp_path, "quiet", "stty raw -echo; exec cat\n")
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    t = api.create()
    time.sleep(0.3)
    ws = api.ws(t["id"])
    ws.send_binary(b"first")
    f = read_frame(ws)
    assert f[0] == "data" and f[2] == b"first"
    ws.close()


def test_binary_input_byte_for_byte(start_agent, agent_key, plane_key, tmp_path):
    shell = script(tmp_path, "hex", HEX_SHELL)
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    t = api.create()
    ws = api.ws(t["id"])
    read_until(ws, b"ready")
    data = bytes([0x00, 0xFF, 0xFE, 0x80, 0xC3, 0x28, 0x03, 0x1A, 0x0D, 0x0A]) + "é".encode()
    ws.send_binary(data)
    assert data.hex().encode() in read_until(ws, data.hex().encode())
    # Ping answered with the same payload.
    ws.ping(b"p1ng")
    f = read_frame(ws)
    assert f == ("data", websocket.ABNF.OPCODE_PONG, b"p1ng")
    # A close frame is echoed with its code and no reason.
    ws.send_close(4001, b"bye")
    f = read_frame(ws)
    assert f == ("close", b"\x0f\xa1")
    ws.shutdown()
    # The session stays.
    assert t["id"] in api.ids()


def raw_upgrade(api, tid):
    """A raw connection past the 101 reply, whose head is kept with the date
    cut out."""
    conn = RawConn(api.agent.port)
    head = [f"GET /v1/terminals/{tid}/ws HTTP/1.1", "Host: x", f"Authorization: Bearer {api.token}",
            "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
    conn.send(("\r\n".join(head) + "\r\n\r\n").encode())
    while b"\r\n\r\n" not in conn.buf:
        conn._fill()
    status, conn.buf = conn.buf.split(b"\r\n\r\n", 1)
    assert status.startswith(b"HTTP/1.1 101 ")
    conn.date = re.search(rb"\r\nDate: ([^\r]*)$", status).group(1)
    conn.status_head = status.replace(conn.date, b"DATE")
    return conn


def test_close_frames_of_the_reading_side(start_agent, agent_key, plane_key):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/cat")
    t = api.create()
    # A masked close frame without a code is echoed without one, and the
    # server ends the connection without waiting for the client to.
    conn = raw_upgrade(api, t["id"])
    conn.send(b"\x88\x80\x01\x02\x03\x04")
    while len(conn.buf) < 2:
        conn._fill()
    assert conn.buf == b"\x88\x00"
    conn.buf = b""
    assert conn.closed_within(2)
    conn.close()
    # An unmasked frame breaks the protocol: close frame 1002, then the end.
    conn = raw_upgrade(api, t["id"])
    conn.send(b"\x82\x03abc")
    while len(conn.buf) < 4:
        conn._fill()
    assert conn.buf[0] == 0x88 and conn.buf[1] <= 125 and conn.buf[2:4] == b"\x03\xea"
    assert conn.closed_within(2)
    conn.close()
    # A ping is answered with its payload (masked on the way in).
    conn = raw_upgrade(api, t["id"])
    mask = b"\x0f\x0f\x0f\x0f"
    conn.send(b"\x89\x84" + mask + bytes(a ^ b for a, b in zip(b"p1ng", mask)))
    while len(conn.buf) < 6:
        conn._fill()
    assert conn.buf == b"\x8a\x04p1ng"
    conn.close()
    assert t["id"] in api.ids()


def shell_size(ws):
    """The window size as `stty size` prints it inside the shell."""
    ws.send_binary(b"x\n")
    out = read_until(ws, b"\r\n", timeout=5)
    while not out.rstrip().split(b"\r\n")[-1][:1].isdigit():
        out += read_until(ws, b"\r\n", timeout=5)
    return out.rstrip().split(b"\r\n")[-1].decode()


@pytest.mark.parametrize(
    "body,size",
    [
        # A repeated member is read every time: a bad first value fails the
        # whole body however valid the later one is.
        (b'{"cols":-1,"cols":100,"rows":30}', "24 80"),
        (b'{"cols":"100","cols":100,"rows":30}', "24 80"),
        (b'{"cols":120,"cols":100,"rows":30}', "30 100"),
        (b'{"cols":120,"rows":40,"cols":null}', "40 120"),
    ],
)
def test_create_reads_repeated_members_in_turn(start_agent, agent_key, plane_key, tmp_path, body,
                                               size):
    shell = script(tmp_path, "size", SIZE_SHELL)
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    t = api.create("application/json", body)
    ws = api.ws(t["id"])
    assert shell_size(ws) == size
    ws.close()


def test_resize_and_ignored_resize_forms(start_agent, agent_key, plane_key, tmp_path):
    shell = script(tmp_path, "size", SIZE_SHELL)
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    t = api.create("application/json", b'{"cols":100,"rows":30}')
    ws = api.ws(t["id"])

    def size():
        return shell_size(ws)

    assert size() == "30 100"
    ws.send('{"type":"resize","cols":120,"rows":40}')
    assert size() == "40 120"
    for ignored in ['{"type":"resize","cols":0,"rows":50}', '{"type":"Resize","cols":90,"rows":50}',
                    '{"type":"resize","cols":65536,"rows":50}', '{"type":"resize","cols":"9","rows":9}',
                    'not json', '{"cols":90,"rows":50}',
                    '{"type":"resize","cols":-1,"cols":100,"rows":30}',
                    '{"type":"resize","cols":"1","cols":101,"rows":31}']:
        ws.send(ignored)
    assert size() == "40 120"
    listed = json.loads(api.call("GET", "/v1/terminals").body)["data"]
    assert [(x["cols"], x["rows"]) for x in listed] == [(120, 40)]
    ws.close()


def test_second_viewer_takes_over(start_agent, agent_key, plane_key, tmp_path):
    shell = script(tmp_path, "echo", "stty raw -echo; exec cat\n")
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    t = api.create()
    first = api.ws(t["id"])
    first.send_binary(b"one")
    assert read_until(first, b"one")
    second = api.ws(t["id"])
    wait_closed_without_close_frame(first)
    assert read_until(second, b"one")  # the scrollback
    second.send_binary(b"two")
    assert read_until(second, b"two")
    second.close()


def test_delete_closes_the_attached_client_after_its_output(start_agent, agent_key, plane_key,
                                                            tmp_path):
    shell = script(tmp_path, "echo", "stty raw -echo; exec cat\n")
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    t = api.create()
    ws = api.ws(t["id"])
    ws.send_binary(b"before-kill")
    assert read_until(ws, b"before-kill")
    assert api.call("DELETE", f"/v1/terminals/{t['id']}").status == 204
    wait_closed_without_close_frame(ws)
    wait_until(lambda: not alive(t["pid"]))


def test_kill_leaves_no_process_of_the_session(start_agent, agent_key, plane_key):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/bash")
    t = api.create()
    ws = api.ws(t["id"])
    # A job of an interactive shell sits in a process group of its own.
    ws.send_binary(b"sleep 1234 & echo job-$!\n")
    out = read_until(ws, b"\r\n", timeout=5)
    while b"job-" not in out or not out.split(b"job-")[-1].split(b"\r")[0].strip().isdigit():
        out += read_until(ws, b"\n")
    job = int(out.split(b"job-")[-1].split(b"\r")[0])
    assert os.getpgid(job) != t["pid"] and os.getsid(job) == t["pid"]
    assert api.call("DELETE", f"/v1/terminals/{t['id']}").status == 204
    wait_until(lambda: not session_members(t["pid"]))
    ws.close()


@pytest.mark.serial  # a time bound
def test_stop_with_a_client_attached(start_agent, agent_key, plane_key):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/bash")
    t = api.create()
    ws = api.ws(t["id"])
    ws.send_binary(b"sleep 1234 & echo job-$!\n")
    read_until(ws, b"job-")
    t0 = time.monotonic()
    api.agent.signal(signal.SIGTERM)
    wait_closed_without_close_frame(ws)
    assert api.agent.wait() == 0
    assert time.monotonic() - t0 < 2.5
    api.agent.wait_for(r'msg="websocket handlers closed"')
    assert not any("timed out" in line for line in api.agent.lines)
    wait_until(lambda: not session_members(t["pid"]))


def test_shell_dies_with_the_agent(start_agent, agent_key, plane_key):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/cat")
    t = api.create()
    assert alive(t["pid"])
    api.agent.signal(signal.SIGKILL)
    api.agent.wait()
    wait_until(lambda: not alive(t["pid"]))
