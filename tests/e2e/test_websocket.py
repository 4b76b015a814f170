"""The terminal WebSocket's frames on the wire, written byte by byte on a raw
socket: the 101 reply, the replies of the reading side and the close frame
that answers a frame breaking the protocol."""
import hashlib
import random
import re
import struct

import pytest

from conftest import SANITIZED
from test_load import PeakRss, rss_kib
from test_terminals import SIZE_SHELL, raw_upgrade, script, start

MASK = b"\x11\x22\x33\x44"


def frame_head(op, n, fin=True, rsv=0, masked=True):
    """The header of a client frame of n payload bytes, the mask included."""
    head = bytes([(0x80 if fin else 0) | rsv << 4 | op])
    m = 0x80 if masked else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    return head + (MASK if masked else b"")


def frame(op, payload=b"", fin=True, rsv=0, masked=True):
    """A client frame; rsv is the three reserved bits (4 = RSV1)."""
    head = frame_head(op, len(payload), fin, rsv, masked)
    return head + (masked_part(payload, 0) if masked else payload)


def masked_part(data, offset):
    """data masked as the part of a frame's payload that starts at offset."""
    key = MASK[offset % 4:] + MASK[:offset % 4]
    keys = (key * (len(data) // 4 + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(len(data), "big")


def close(code=None, reason=b""):
    return frame(8, (b"" if code is None else struct.pack(">H", code)) + reason)


def read_server_frame(conn):
    """(opcode, payload) of the next unmasked server frame."""
    while len(conn.buf) < 2:
        conn._fill()
    b0, b1 = conn.buf[0], conn.buf[1]
    assert b0 & 0x70 == 0 and b1 & 0x80 == 0, conn.buf[:2]
    n, at = b1 & 0x7F, 2
    if n == 126:
        while len(conn.buf) < 4:
            conn._fill()
        n, at = struct.unpack(">H", conn.buf[2:4])[0], 4
    elif n == 127:
        while len(conn.buf) < 10:
            conn._fill()
        n, at = struct.unpack(">Q", conn.buf[2:10])[0], 10
    while len(conn.buf) < at + n:
        conn._fill()
    assert b0 & 0x80, "every server message is one frame"
    payload, conn.buf = conn.buf[at:at + n], conn.buf[at + n:]
    return b0 & 0x0F, payload


# Frames that break RFC 6455: each is answered with a close frame of 1002 and
# a text naming the fault, then the connection ends.
PROTOCOL_FAULTS = [
    ("unmasked frame", frame(2, b"abc", masked=False)),
    ("ping over 125 bytes", frame(9, b"x" * 126)),
    ("RSV1 without an extension", frame(2, b"abc", rsv=4)),
    ("reserved opcode", frame(3, b"abc")),
    ("continuation without a start", frame(0, b"abc")),
    ("fragmented ping", frame(9, b"abc", fin=False)),
    ("new message inside a fragmented one", frame(2, b"ab", fin=False) + frame(2, b"cd")),
    ("close code out of range", close(5000)),
    ("length with the top bit set", b"\x82\xff\x80" + b"\x00" * 7 + MASK),
]


def test_handshake_bytes_and_protocol_faults(start_agent, agent_key, plane_key):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/cat")
    tid = api.create()["id"]

    # The 101 reply, byte for byte but for the date.
    conn = raw_upgrade(api, tid)
    assert conn.status_head == (
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nDate: DATE")
    assert re.fullmatch(rb"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", conn.date)
    conn.close()

    for name, data in PROTOCOL_FAULTS:
        # Each on a session of its own: the first part of a message reaches
        # the shell before a fault behind it shows, and cat's echo of it
        # would be the next client's scrollback.
        conn = raw_upgrade(api, api.create()["id"])
        conn.send(data)
        op, payload = read_server_frame(conn)
        assert op == 8 and len(payload) <= 125, name
        assert payload[:2] == b"\x03\xea", (name, payload)
        assert payload[2:].decode(), name  # a non-empty text naming the fault
        assert conn.buf == b"" and conn.closed_within(2), name
        conn.close()
    assert tid in api.ids()


def test_replies_of_the_reading_side(start_agent, agent_key, plane_key, tmp_path):
    api = start(start_agent, agent_key, plane_key, SHELL="/bin/cat")
    tid = api.create()["id"]

    def exchange(data):
        # On a session of its own, as each fault case above.
        conn = raw_upgrade(api, api.create()["id"])
        conn.send(data)
        return conn

    # Pings are answered with their payload, also between the fragments of a
    # message, whose parts reach the shell in order; pongs are ignored.
    # (on a session of its own: the terminal's echo would be the others' scrollback)
    conn = raw_upgrade(api, api.create()["id"])
    conn.send(frame(10, b"unasked") + frame(9, b"y" * 125) + frame(9))
    assert read_server_frame(conn) == (10, b"y" * 125)
    assert read_server_frame(conn) == (10, b"")
    conn.send(frame(2, b"ab", fin=False) + frame(9, b"in") + frame(0, b"cd"))
    # The first part is passed on before the ping is read, so the pong and
    # the terminal's echo may come in either order.
    pongs, echo = [], b""
    while len(echo) < 4 or not pongs:
        op, payload = read_server_frame(conn)
        if op == 10:
            pongs.append(payload)
        else:
            assert op == 2, (op, payload)
            echo += payload
    assert (pongs, echo) == ([b"in"], b"abcd")
    conn.close()

    # Close frames are echoed with their code and no reason, or empty; then the end.
    for sent, echo in [(close(), b""), (close(1000, b"bye"), b"\x03\xe8"),
                       (close(4999), b"\x13\x87"), (close(1014), b"\x03\xf6"),
                       (frame(2, b"ab", fin=False) + close(3000), b"\x0b\xb8"),
                       (close(1000) + frame(9, b"late"), b"\x03\xe8")]:
        conn = exchange(sent)
        assert read_server_frame(conn) == (8, echo), sent
        assert conn.buf == b"" and conn.closed_within(2), sent
        conn.close()

    # Closes the client may not send, and text that is not UTF-8 (1007),
    # also when the first fragment already shows it.
    for sent, code in [(close(1005), 1002), (close(999), 1002), (frame(8, b"\x03"), 1002),
                       (close(1000, b"\xff"), 1002), (frame(1, b"\xc3\x28"), 1007),
                       (frame(1, b"ab\xe2\x82"), 1007), (frame(1, b"a\xff", fin=False), 1007)]:
        conn = exchange(sent)
        op, payload = read_server_frame(conn)
        assert op == 8 and struct.unpack(">H", payload[:2])[0] == code, (sent, payload)
        assert payload[2:], sent
        assert conn.closed_within(2), sent
        conn.close()
    assert tid in api.ids()


MIB = 1 << 20
# How far the agent's resident memory may rise while one message passes
# through, however large: a few reads' worth and the allocator's slack.
RSS_BOUND_KIB = 8 * 1024


def send_message(conn, op, pieces, sizes):
    """Sends the bytes that `pieces` yields as one message in fragments of the
    given sizes, each piece masked and written as it comes: never held whole."""
    source, rest = iter(pieces), b""
    for k, size in enumerate(sizes):
        conn.send(frame_head(op if k == 0 else 0, size, fin=k == len(sizes) - 1))
        offset = 0
        while offset < size:
            if not rest:
                rest = next(source)
            part, rest = rest[:size - offset], rest[size - offset:]
            conn.send(masked_part(part, offset))
            offset += len(part)
    assert rest == b"" and next(source, None) is None


def output_until(conn, pattern, timeout=60):
    """The shell's output up to the first match of pattern (a regex); returns the match."""
    conn.sock.settimeout(timeout)
    out = b""
    while not (m := re.search(pattern, out)):
        op, payload = read_server_frame(conn)
        assert op == 2, (op, payload, out[-200:])
        out += payload
    return m


@pytest.mark.serial
@pytest.mark.parametrize("total,sizes", [
    # As a browser pastes: one frame, the whole of it written at once.
    (16 * MIB, None),
    # Far larger, in fragments cut anywhere.
    (256 * MIB, [100 * MIB + 1, 3, 156 * MIB - 4]),
], ids=["16MiB", "256MiB"])
def test_a_binary_message_reaches_the_shell_as_it_arrives(start_agent, agent_key, plane_key,
                                                           tmp_path, total, sizes):
    shell = script(tmp_path, "sum", f"stty raw -echo; echo ready; head -c {total} | sha256sum\n")
    api = start(start_agent, agent_key, plane_key, SHELL=shell)
    conn = raw_upgrade(api, api.create()["id"])
    output_until(conn, rb"ready\n")
    # Pieces that differ from each other, so that order and loss both show,
    # made as they are sent.
    block = random.Random(23).randbytes(MIB)
    digest = hashlib.sha256()

    def made():
        for i in range(total // MIB):
            piece = i.to_bytes(4, "big") + block[4:]
            digest.update(piece)
            yield piece

    pid = api.agent.proc.pid
    before = rss_kib(pid)
    with PeakRss(pid) as peak:
        if sizes is None:
            conn.send(frame(2, b"".join(made())))
        else:
            send_message(conn, 2, made(), sizes)
        got = output_until(conn, rb"([0-9a-f]{64})  -\n", timeout=300).group(1)
    assert got.decode() == digest.hexdigest()
    if not SANITIZED:
        assert peak.peak - before <= RSS_BOUND_KIB, (before, peak.peak)
    conn.close()


def size_of(conn):
    """The window size as `stty size` prints it in SIZE_SHELL."""
    conn.send(frame(2, b"x\n"))
    return output_until(conn, rb"(\d+ \d+)\r\n").group(1).decode()


@pytest.mark.serial
def test_a_long_text_message_of_ignored_members_then_a_resize(start_agent, agent_key, plane_key,
                                                              tmp_path):
    api = start(start_agent, agent_key, plane_key, SHELL=script(tmp_path, "size", SIZE_SHELL))
    conn = raw_upgrade(api, api.create("application/json", b'{"cols":100,"rows":30}')["id"])
    assert size_of(conn) == "30 100"
    # 64 members of about 1 MiB each, of text mostly outside ASCII and of
    # values named like the wanted ones but nested, then the resize members;
    # fragments are cut inside code points.
    filler = ("\u00e9\u20acab" * (MIB // 7)).encode()
    members = [b'"m%d":["' % i + filler + b'",{"cols":"x","rows":[]},1.5e300,null,true],'
               for i in range(64)]
    members += [b'"type":"resize","cols":123,"rows":45}']
    text = [b"{"] + members
    total = sum(map(len, text))
    assert total >= 64 * MIB
    sizes = [total // 3 + 1, total // 3 + 2]
    sizes.append(total - sum(sizes))
    pid = api.agent.proc.pid
    before = rss_kib(pid)
    with PeakRss(pid) as peak:
        send_message(conn, 1, text, sizes)
        assert size_of(conn) == "45 123"
    # And the reading goes on as before.
    conn.send(frame(1, b'{"type":"resize","cols":77,"rows":22}'))
    assert size_of(conn) == "22 77"
    if not SANITIZED:
        assert peak.peak - before <= RSS_BOUND_KIB, (before, peak.peak)
    conn.close()
