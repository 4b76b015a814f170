"""What clients see of the API's HTTP layer, byte for byte over raw sockets."""
import re
import socket
import time

import pytest

from api_helpers import RawConn, bearer, mint, request, start_api_agent
from fw_netns import VethNS, unavailable_reason

DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
TEXT = "text/plain; charset=utf-8"


@pytest.fixture
def agent(start_agent, agent_key, plane_key):
    return start_api_agent(start_agent, agent_key, plane_key)


@pytest.fixture
def token(agent, plane_key):
    return mint(plane_key, agent.node)


def test_health_reply_and_head(agent):
    conn = RawConn(agent.port)
    conn.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    get = conn.reply()
    assert get.status_line == "HTTP/1.1 200 OK"
    assert get.body == b"OK"
    assert get.header("Content-Type") == TEXT
    assert get.header("Content-Length") == "2"
    assert DATE.match(get.header("Date"))
    assert "server" not in get.header_names()
    # HEAD on the same kept-alive connection: same status and headers, no body.
    conn.send(b"HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    head = conn.reply(head=True)
    assert head.status_line == get.status_line
    assert sorted(k for k in head.header_names()) == sorted(get.header_names())
    assert head.header("Content-Length") == "2"
    assert head.header("Content-Type") == TEXT
    assert conn.no_more_bytes()
    conn.close()


@pytest.mark.parametrize(
    "method,target,status,body,allow",
    [
        ("FOO", "/healthz", 400, b"Invalid http method", None),
        ("FOO", "/v1/stats", 400, b"Invalid http method", None),
        ("POST", "/healthz", 405, b"Method Not Allowed", "GET, HEAD"),
        ("GET", "/nothing/?q=1", 404, b"Cannot GET /nothing/", None),
        ("DELETE", "/a<b>&'\"c", 404, b"Cannot DELETE /a&lt;b&gt;&amp;&#39;&#34;c", None),
    ],
)
def test_framework_replies_without_token(agent, method, target, status, body, allow):
    r = request(agent.port, method, target)
    assert (r.status, r.body, r.header("Allow")) == (status, body, allow)
    assert r.header("Content-Type") == TEXT
    assert [n for n in r.header_names() if n == "allow"] == (["allow"] if allow else [])


@pytest.mark.parametrize(
    "method,target,status,body,allow",
    [
        ("GET", "/v1/reboot", 405, b"Method Not Allowed", "POST"),
        ("POST", "/V1/Stats/", 405, b"Method Not Allowed", "GET, HEAD"),
        ("GET", "/v1/nothing", 404, b"Cannot GET /v1/nothing", None),
        ("GET", "/v1/x<y", 404, b"Cannot GET /v1/x&lt;y", None),
        ("POST", "/V1/Trigger-Reconcile/", 202, b"Accepted", None),
    ],
)
def test_routing_behind_authentication(agent, token, method, target, status, body, allow):
    r = request(agent.port, method, target, [bearer(token)])
    assert (r.status, r.body, r.header("Allow")) == (status, body, allow)
    assert r.header("Content-Type") == TEXT
    # Without a token the authentication step answers first.
    r = request(agent.port, method, target)
    assert r.status == 401
    assert r.body == b'{"status":"fail","data":"missing or invalid authorization header"}'


def test_body_limit(agent):
    limit = 4 * 1024 * 1024
    head = b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
    conn = RawConn(agent.port)
    conn.send(head % limit + b"a" * limit)
    r = conn.reply()
    assert (r.status, r.body) == (405, b"Method Not Allowed")
    conn.close()

    conn = RawConn(agent.port)
    conn.send(head % (limit + 1) + b"a" * (limit + 1))
    r = conn.reply()
    assert r.status_line == "HTTP/1.1 413 Request Entity Too Large"
    assert r.body == b"Request Entity Too Large"
    assert r.header("Connection") == "close"
    assert r.header("Content-Type") == TEXT
    assert conn.closed_within(5)
    conn.close()


def test_header_limit(agent):
    conn = RawConn(agent.port)
    conn.send(b"GET /healthz HTTP/1.1\r\nX-Pad: " + b"a" * 4096 + b"\r\n\r\n")
    r = conn.reply()
    assert r.status_line == "HTTP/1.1 431 Request Header Fields Too Large"
    assert r.body == b"Request Header Fields Too Large"
    assert r.header("Connection") == "close"
    assert conn.closed_within(5)
    conn.close()
    # Well within the limit is fine.
    r = request(agent.port, "GET", "/healthz", [("X-Pad", "a" * 3000)])
    assert r.status == 200


def _stats_head(token, target="/v1/stats", pad=""):
    head = f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
    if pad:
        head += f"Cookie: {pad}\r\n"
    return (head + "\r\n").encode()


def _send_in_pieces(conn, data, cuts, pause):
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    last = 0
    for cut in list(cuts) + [len(data)]:
        conn.send(data[last:cut])
        last = cut
        time.sleep(pause)


def test_head_split_anywhere(agent, token):
    """A head that arrives in several reads is parsed as if it came whole: cut
    inside the request line, after it, inside a header and before the final
    CRLF, on a new and on a kept-alive connection."""
    data = _stats_head(token, pad="c" * 300)
    line_end = data.index(b"\r\n")
    for cut in sorted({1, line_end - 3, line_end + 2, line_end + 40, len(data) // 2,
                       len(data) - 3, len(data) - 1} | set(range(5, len(data), 37))):
        conn = RawConn(agent.port)
        for _ in range(2):
            _send_in_pieces(conn, data, [cut], 0.003)
            r = conn.reply()
            assert r.status == 200, (cut, r.status_line, r.body)
        conn.close()
    # Typed line by line, with pauses.
    conn = RawConn(agent.port)
    lines = data.split(b"\r\n")
    cuts = []
    pos = 0
    for line in lines[:-1]:
        pos += len(line) + 2
        cuts.append(pos)
    _send_in_pieces(conn, data, cuts[:-1], 0.05)
    assert conn.reply().status == 200
    conn.close()


def test_header_limit_covers_request_line_and_headers(agent, token):
    def head_of(size, line_len):
        target = "/v1/stats?p="
        start = f"GET {target}"
        line = start + "q" * (line_len - len(start) - len(" HTTP/1.1")) + " HTTP/1.1\r\n"
        fixed = line + "Host: x\r\n" + f"Authorization: Bearer {token}\r\n" + "X-Pad: \r\n\r\n"
        pad = size - len(fixed)
        return fixed.replace("X-Pad: ", "X-Pad: " + "a" * pad).encode()

    # Exactly 4096 bytes, the blank line included, is served; one more is not.
    for size, status in ((4096, 200), (4097, 431)):
        data = head_of(size, 200)
        assert len(data) == size
        conn = RawConn(agent.port)
        conn.send(data)
        assert conn.reply().status == status, size
        conn.close()
    # A request line of 3,000 bytes and headers of 3,000 bytes fit alone but not together.
    data = head_of(6000, 3000)
    conn = RawConn(agent.port)
    conn.send(data)
    r = conn.reply()
    assert r.status_line == "HTTP/1.1 431 Request Header Fields Too Large"
    assert conn.closed_within(5)
    conn.close()


@pytest.mark.serial  # a rate-limited link
@pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))
def test_long_head_over_a_real_link(agent, token):
    """curl in a namespace behind a veth pair with MTU 1500 and a 1 Mbit/s
    link: a 2,000-byte cookie splits the head across segments that arrive apart."""
    with VethNS("nagent-mtu", "10.213.78", mtu=1500, rate="1mbit") as ns:
        url = f"http://{ns.host_ip}:{agent.port}/v1/stats"
        for _ in range(20):
            r = ns.exec("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        "-H", f"Authorization: Bearer {token}", "-H", "Cookie: c=" + "x" * 2000, url)
            assert r.stdout == "200", r.stderr


def test_malformed_request(agent):
    conn = RawConn(agent.port)
    conn.send(b"GET /healthz HTTP/7.0\r\n\r\n")
    r = conn.reply()
    assert r.status == 400
    assert r.header("Connection") == "close"
    assert r.body  # the parser's text
    assert conn.closed_within(5)
    conn.close()


@pytest.mark.serial  # a time window
def test_idle_limit_between_requests(agent):
    conn = RawConn(agent.port)
    # No limit before the first request.
    time.sleep(2.5)
    conn.send(b"GET /healthz HTTP/1.1\r\n\r\n")
    assert conn.reply().body == b"OK"
    # The next request within 2 seconds keeps the connection.
    time.sleep(1.0)
    conn.send(b"GET /healthz HTTP/1.1\r\n\r\n")
    assert conn.reply().body == b"OK"
    t0 = time.monotonic()
    assert conn.closed_within(5)
    assert 1.8 <= time.monotonic() - t0 <= 3.0
    conn.close()
