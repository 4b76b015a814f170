"""The terminal WebSocket's frames on the wire, written byte by byte on a raw
socket: the 101 reply, the replies of the reading side and the close frame
that answers a frame breaking the protocol."""
import re
import struct

from test_terminals import raw_upgrade, start

MASK = b"\x11\x22\x33\x44"


def frame(op, payload=b"", fin=True, rsv=0, masked=True):
    """A client frame; rsv is the three reserved bits (4 = RSV1)."""
    head = bytes([(0x80 if fin else 0) | rsv << 4 | op])
    m = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    return head + MASK + bytes(c ^ MASK[i % 4] for i, c in enumerate(payload))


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
        conn = raw_upgrade(api, tid)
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
        conn = raw_upgrade(api, tid)
        conn.send(data)
        return conn

    # Pings are answered with their payload, also between the fragments of a
    # message, whose parts are then joined; pongs are ignored.
    # (on a session of its own: the terminal's echo would be the others' scrollback)
    conn = raw_upgrade(api, api.create()["id"])
    conn.send(frame(10, b"unasked") + frame(9, b"y" * 125) + frame(9))
    assert read_server_frame(conn) == (10, b"y" * 125)
    assert read_server_frame(conn) == (10, b"")
    conn.send(frame(2, b"ab", fin=False) + frame(9, b"in") + frame(0, b"cd"))
    assert read_server_frame(conn) == (10, b"in")
    assert read_server_frame(conn) == (2, b"abcd")  # the terminal's echo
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
