"""Where the API's requests begin and end on the wire: bodies that could be
read as requests, targets in absolute form, folded fields, empty lines between
requests; and the same framing judged beside two independent parsers."""
import base64
import json
import pathlib
import random
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import h11
import pytest

from api_helpers import RawConn, mint, start_api_agent

NODE_DIR = pathlib.Path(__file__).parent / "node"
# A request that must never be served when it follows a refused one.
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.fixture
def agent(start_agent, agent_key, plane_key):
    return start_api_agent(start_agent, agent_key, plane_key)


def _replies(port, data, pieces=1):
    """Every reply to data (sent in pieces, then the write side closed) up to
    the server's close, as (status, headers, body); 1xx replies left out."""
    conn = RawConn(port)
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    cuts = sorted(random.sample(range(1, len(data)), min(pieces - 1, len(data) - 1)))
    last = 0
    for cut in cuts + [len(data)]:
        conn.send(data[last:cut])
        last = cut
        if cut != len(data):
            time.sleep(0.002)
    conn.sock.shutdown(socket.SHUT_WR)
    out = []
    try:
        while True:
            r = conn.reply()
            if r.status >= 200:
                out.append(r)
    except EOFError:
        pass
    assert not conn.buf, conn.buf
    conn.close()
    return out


FRAMING_CASES = [
    # A transfer coding that does not end in chunked cannot delimit a body.
    ("gzip", b"POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", False,
     400, b"bad Transfer-Encoding"),
    ("deflate", b"POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: deflate\r\n\r\n", False,
     400, b"bad Transfer-Encoding"),
    ("chunked_gzip", b"POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
     False, 400, b"bad Transfer-Encoding"),
    ("chunked_twice", b"POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
     b"0\r\n\r\n", False, 400, b"bad Transfer-Encoding"),
    # The handler behind authentication must not run either.
    ("authenticated_action", b"POST /v1/trigger-reconcile HTTP/1.1\r\nHost: x\r\n"
     b"Authorization: Bearer TOKEN\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", True,
     400, b"bad Transfer-Encoding"),
    # Absolute-form targets are routed, and authenticated, on their path.
    ("absolute_health", b"GET http://127.0.0.1/healthz HTTP/1.1\r\nHost: x\r\n\r\n", False,
     200, b"OK"),
    ("absolute_stats_no_token", b"GET http://127.0.0.1/v1/stats HTTP/1.1\r\nHost: x\r\n\r\n",
     False, 401, b'{"status":"fail","data":"missing or invalid authorization header"}'),
    ("absolute_stats", b"GET http://127.0.0.1:1/v1/stats?x=1 HTTP/1.1\r\nHost: x\r\n"
     b"Authorization: Bearer TOKEN\r\n\r\n", True, 200, None),
    # A folded field is refused, not read cut at its line end.
    ("fold_authorization", b"GET /v1/stats HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer\r\n TOKEN\r\n\r\n",
     True, 400, b"bad obs-fold"),
    ("fold_other", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n", False, 400,
     b"bad obs-fold"),
    # Empty lines before a request line are ignored.
    ("leading_empty_lines", b"\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", False, 200, b"OK"),
]


@pytest.mark.parametrize("name,request_bytes,token,status,body", FRAMING_CASES,
                         ids=[c[0] for c in FRAMING_CASES])
def test_request_framing(agent, plane_key, name, request_bytes, token, status, body):
    data = request_bytes.replace(b"TOKEN", mint(plane_key, agent.node).encode()) if token else request_bytes
    replies = _replies(agent.port, data + SMUGGLED)
    first = replies[0]
    assert first.status == status, (first.status_line, first.body)
    if body is not None:
        assert first.body == body
    if status == 400:
        # Refused: the connection ends, and what followed is never served.
        assert first.header("Connection") == "close"
        assert len(replies) == 1, [r.status_line for r in replies]
    else:
        assert [r.status for r in replies[1:]] == [404]
        assert replies[1].body == b"Cannot GET /smuggled"


def test_empty_line_after_a_body_keeps_the_pipelined_request(agent):
    data = (b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n"
            b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    replies = _replies(agent.port, data)
    assert [(r.status, r.body) for r in replies] == [(405, b"Method Not Allowed"), (200, b"OK")]


# ---- The same framing beside two independent parsers ----------------------


def target_path(target):
    """The path the agent routes on: without the query, and of an absolute-form
    target its path ("/" when empty)."""
    path = target.split("?", 1)[0]
    if "://" in path and path[0].isalpha():
        rest = path.split("://", 1)[1]
        path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
    return path


def agent_outcome(port, data, pieces):
    """The requests the agent served, in order, and how the stream ended."""
    requests, end = [], "closed"
    for r in _replies(port, data, pieces):
        if r.status == 404 and r.body.startswith(b"Cannot "):
            method, path = r.body.decode("latin-1")[len("Cannot "):].split(" ", 1)
            requests.append((method, path))
            continue
        assert r.header("Connection") == "close", (r.status_line, r.body)
        text = r.body.decode("latin-1")
        end = "incomplete" if text in ("partial message", "unexpected eof in body") else "refused"
        break
    return {"requests": requests, "end": end}


def llhttp_outcomes(cases):
    run = subprocess.run(["node", "--no-deprecation", str(NODE_DIR / "framing.js")],
                         input=json.dumps([base64.b64encode(c).decode() for c in cases]),
                         capture_output=True, text=True, timeout=120, check=True)
    out = []
    for o in json.loads(run.stdout):
        end = o["end"]
        # Bytes after a request that asked to close are the end, not a fault.
        if o.get("code") == "HPE_CLOSED_CONNECTION":
            end = "closed"
        out.append({"requests": [(q["method"], target_path(q["target"])) for q in o["requests"]], "code": o.get("code"),
                    "bodies": [q["body"] for q in o["requests"]], "end": end})
    return out


def h11_outcome(data):
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    conn.receive_data(b"")
    requests, bodies, end, current = [], [], "closed", None
    while True:
        try:
            ev = conn.next_event()
        except h11.RemoteProtocolError as e:
            end = "incomplete" if "peer unexpectedly closed" in str(e) else "refused"
            break
        if isinstance(ev, h11.Request):
            current = (ev.method.decode(), target_path(ev.target.decode("latin-1")))
            body = 0
        elif isinstance(ev, h11.Data):
            body += len(ev.data)
        elif isinstance(ev, h11.EndOfMessage):
            requests.append(current)
            bodies.append(body)
            conn.send(h11.Response(status_code=404, headers=[("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
            if conn.our_state is h11.MUST_CLOSE:
                break
            conn.start_next_cycle()
        else:  # ConnectionClosed, or PAUSED after an upgrade
            break
    return {"requests": requests, "bodies": bodies, "end": end}


def _req(head, body=b"", method=b"POST", target=b"/a", version=b"HTTP/1.1"):
    return method + b" " + target + b" " + version + b"\r\nHost: x\r\n" + head + b"\r\n" + body


# Each case is followed by GET /end, so a body that one reader ends elsewhere
# than another shows in what comes after it.
TRICKY = {
    "te_gzip": _req(b"Transfer-Encoding: gzip\r\n"),
    "te_chunked_gzip": _req(b"Transfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n"),
    "te_gzip_chunked": _req(b"Transfer-Encoding: gzip, chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n"),
    "te_chunked_chunked": _req(b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n"),
    "te_two_lines": _req(b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"),
    "te_upper": _req(b"Transfer-Encoding: CHUNKED\r\n", b"1\r\na\r\n0\r\n\r\n"),
    "te_param": _req(b"Transfer-Encoding: chunked;q=1\r\n", b"0\r\n\r\n"),
    "te_and_cl": _req(b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", b"0\r\n\r\n"),
    "cl_and_te": _req(b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"),
    "te_http10": _req(b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n", version=b"HTTP/1.0"),
    "cl_duplicate_same": _req(b"Content-Length: 3\r\nContent-Length: 3\r\n", b"abc"),
    "cl_duplicate_differ": _req(b"Content-Length: 3\r\nContent-Length: 4\r\n", b"abcd"),
    "cl_list": _req(b"Content-Length: 3, 3\r\n", b"abc"),
    "cl_plus": _req(b"Content-Length: +3\r\n", b"abc"),
    "cl_leading_zeros": _req(b"Content-Length: 003\r\n", b"abc"),
    "cl_space_before_colon": _req(b"Content-Length : 3\r\n", b"abc"),
    "cl_huge": _req(b"Content-Length: 99999999999999999999999\r\n", b"abc"),
    "fold": _req(b"X-A: a\r\n b\r\n"),
    "fold_tab": _req(b"X-A: a\r\n\tb\r\n"),
    "bare_lf_line": b"GET /a HTTP/1.1\nHost: x\n\n",
    "bare_lf_header": _req(b"X-A: a\nX-B: b\r\n"),
    "bare_cr_value": _req(b"X-A: a\rb\r\n"),
    "nul_in_value": _req(b"X-A: a\x00b\r\n"),
    "chunk_extension": _req(b"Transfer-Encoding: chunked\r\n", b"3;name=value\r\nabc\r\n0\r\n\r\n"),
    "chunk_extension_quoted": _req(b"Transfer-Encoding: chunked\r\n", b'3;n="v;x"\r\nabc\r\n0\r\n\r\n'),
    "chunk_size_upper_hex": _req(b"Transfer-Encoding: chunked\r\n", b"A\r\n0123456789\r\n0\r\n\r\n"),
    "chunk_size_leading_zeros": _req(b"Transfer-Encoding: chunked\r\n", b"0003\r\nabc\r\n0\r\n\r\n"),
    "chunk_size_overflow": _req(b"Transfer-Encoding: chunked\r\n", b"10000000000000001\r\na\r\n0\r\n\r\n"),
    "chunk_size_space": _req(b"Transfer-Encoding: chunked\r\n", b"3 \r\nabc\r\n0\r\n\r\n"),
    "chunk_bare_lf": _req(b"Transfer-Encoding: chunked\r\n", b"3\nabc\r\n0\r\n\r\n"),
    "chunk_data_too_long": _req(b"Transfer-Encoding: chunked\r\n", b"3\r\nabcd\r\n0\r\n\r\n"),
    "chunk_trailer": _req(b"Transfer-Encoding: chunked\r\n", b"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"),
    "absolute_form": _req(b"", method=b"GET", target=b"http://h:1/a?q"),
    "absolute_form_empty_path": _req(b"", method=b"GET", target=b"http://h"),
    "asterisk_form": _req(b"", method=b"OPTIONS", target=b"*"),
    "leading_empty_lines": b"\r\n\r\n" + _req(b"", method=b"GET"),
    "empty_line_after_body": _req(b"Content-Length: 1\r\n", b"a") + b"\r\n",
    "space_in_target": _req(b"", method=b"GET", target=b"/a b"),
    "http09": b"GET /a\r\n\r\n",
    "connection_close": _req(b"Connection: close\r\n", method=b"GET"),
    "expect_continue": _req(b"Expect: 100-continue\r\nContent-Length: 2\r\n", b"ab"),
    "cut_in_body": _req(b"Content-Length: 10\r\n", b"abc"),
}
END = b"GET /end HTTP/1.1\r\nHost: x\r\n\r\n"

# Where the references part, the one the agent agrees with (all other tricky
# cases: both), and why.
FOLLOWS = {
    # A coding before the final chunked leaves the body delimited; h11 refuses
    # every coding but chunked alone.
    "te_gzip_chunked": "llhttp",
    "te_two_lines": "llhttp",
    # Both lengths given: h11 takes the chunked one, but a peer on the path
    # may have taken the other, so the safer refusal.
    "te_and_cl": "llhttp",
    "cl_and_te": "llhttp",
    # One length repeated is still one length (llhttp refuses any repeat).
    "cl_duplicate_same": "h11",
    "cl_list": "h11",
    # Folded fields and bare LF line ends are refused, never read.
    "fold": "llhttp",
    "fold_tab": "llhttp",
    "bare_lf_line": "llhttp",
    "bare_lf_header": "llhttp",
    "chunk_size_space": "llhttp",
    # Empty lines before a request line are ignored; h11 refuses them.
    "leading_empty_lines": "llhttp",
    "empty_line_after_body": "llhttp",
    # No HTTP/0.9.
    "http09": "h11",
}


def _generated(n, seed):
    """Pipelines of one to three requests built from the parts that decide framing."""
    rnd = random.Random(seed)
    lengths = [b"Content-Length: %d\r\n", b"Content-Length: %d\r\nContent-Length: %d\r\n",
               b"Content-Length: 0%d\r\n", b"Content-Length: %d, %d\r\n", b"Content-Length:%d \r\n"]
    codings = [b"chunked", b"Chunked", b"gzip, chunked", b"chunked, gzip", b"identity", b"chunked,",
               b", chunked", b"chunked , chunked", b""]
    extras = [b"", b"", b"X-A: a\r\n", b"X-A: a\r\n b\r\n", b"X-A:\ta\t\r\n", b"X-A a\r\n",
              b"Connection: keep-alive\r\n", b"Connection: close\r\n", b"X-A: a\rb\r\n"]
    cases = []
    for _ in range(n):
        data = b""
        for _ in range(rnd.randint(1, 3)):
            method = rnd.choice([b"GET", b"POST", b"PUT", b"DELETE", b"PATCH", b"OPTIONS"])
            target = rnd.choice([b"/p%d" % rnd.randint(0, 9), b"/p?q=%d" % rnd.randint(0, 9),
                                 b"http://h/p%d" % rnd.randint(0, 9)])
            version = rnd.choice([b"HTTP/1.1"] * 5 + [b"HTTP/1.0"])
            head = rnd.choice(extras)
            body = b""
            kind = rnd.choice(["none", "length", "length", "chunked", "chunked"])
            if kind == "length":
                size = rnd.randint(0, 12)
                form = rnd.choice(lengths)
                head += form % ((size, size + rnd.choice([0, 0, 1])) if form.count(b"%d") == 2 else size)
                body = bytes(rnd.choice(b"xyz\r\n") for _ in range(size))
            elif kind == "chunked":
                head += b"Transfer-Encoding: " + rnd.choice(codings) + b"\r\n"
                for _ in range(rnd.randint(0, 2)):
                    size = rnd.randint(1, 17)
                    ext = rnd.choice([b"", b"", b";e=1", b" ;e", b";e=\"q\""])
                    body += (b"%x" if rnd.random() < 0.5 else b"%X") % size + ext + b"\r\n"
                    body += b"d" * (size + rnd.choice([0, 0, 0, 1])) + b"\r\n"
                body += b"0\r\n" + rnd.choice([b"", b"", b"T: 1\r\n"]) + b"\r\n"
            if rnd.random() < 0.1:
                data += b"\r\n"
            data += _req(head, body, method, target, version)
        cases.append(data)
    return cases


def _prefix_of_either(a, b):
    n = min(len(a), len(b))
    return a[:n] == b[:n]


def _follows(a, l, h):
    key = lambda o: (o["requests"], o["end"])  # noqa: E731
    same_l, same_h = key(a) == key(l), key(a) == key(h)
    return {(True, True): "both", (True, False): "llhttp", (False, True): "h11"}.get((same_l, same_h), "neither")


def test_framing_beside_two_parsers(agent, record_property):
    """Tricky and generated pipelines, each sent to the agent in up to three
    pieces. Wherever a reference takes a request, the agent must end it where
    that reference does: the requests each one serves agree up to where either
    refuses. Which reference the agent follows on each tricky case is pinned."""
    if not (NODE_DIR / "framing.js").is_file():
        pytest.fail("tests/e2e/node/framing.js is missing")
    tricky = list(TRICKY)
    cases = [TRICKY[n] + END for n in tricky] + [c + END for c in _generated(3000, 23)]
    llhttp = llhttp_outcomes(cases)
    h11s = [h11_outcome(c) for c in cases]
    rnd = random.Random(9112)
    pieces = [rnd.randint(1, 3) for _ in cases]
    with ThreadPoolExecutor(8) as pool:
        agents = list(pool.map(lambda cp: agent_outcome(agent.port, *cp), zip(cases, pieces)))

    counts = {"cases": len(cases), "references_agree": 0}
    framing, followed = [], {}
    for i, (data, a, l, h) in enumerate(zip(cases, agents, llhttp, h11s)):
        for ref_name, ref in (("llhttp", l), ("h11", h)):
            if not _prefix_of_either(a["requests"], ref["requests"]):
                framing.append((ref_name, data, a, ref))
        if (l["requests"], l["end"]) == (h["requests"], h["end"]):
            counts["references_agree"] += 1
        follows = _follows(a, l, h)
        counts["agent_as_" + follows] = counts.get("agent_as_" + follows, 0) + 1
        if i < len(tricky):
            followed[tricky[i]] = follows
    record_property("framing_counts", counts)
    print("\nframing:", json.dumps(counts))
    assert not framing, framing[:3]
    assert followed == {n: FOLLOWS.get(n, "both") for n in tricky}
