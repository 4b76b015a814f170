"""The heartbeat exchange of the real agent against the mock control plane:
request bytes, error texts as logged, cancellation, connection and cookie
reuse, and HTTPS with a CA trusted only through SSL_CERT_FILE."""
import base64
import gzip
import json
import re
import time

import jwt
import pytest

from conftest import base_env
from control_plane import HEARTBEAT_PATH, ControlPlane, Reply, heartbeat_reply
from reconcile_support import UfwShim, trigger
from tls_ca import make_test_ca

HEADER_SEGMENT = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"  # {"alg":"RS256","typ":"JWT"}


@pytest.fixture
def plane():
    with ControlPlane() as cp:
        yield cp


def _env(tmp_path, agent_key, plane_key, url, **kw):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    # A recording stand-in: nothing here may reach the machine's firewall.
    shim = UfwShim(tmp_path)
    return base_env(agent_key, plane_key, API_SERVER_URL=url, HOME=str(home),
                    PATH=shim.path_env(), **kw)


def _failure(agent, timeout=10):
    """The err text of the next "heartbeat failed" record."""
    line = agent.wait_for(r'msg="heartbeat failed"', timeout)
    m = re.search(r' err=("(?:[^"\\]|\\.)*"|\S+)$', line)
    assert m, line
    err = m.group(1)
    return json.loads(err) if err.startswith('"') else err


@pytest.mark.parametrize("suffix,path", [
    ("", HEARTBEAT_PATH),
    ("///", HEARTBEAT_PATH),
    ("/prefix/api/", "/prefix/api" + HEARTBEAT_PATH),
])
def test_request_bytes_and_token(tmp_path, agent_key, plane_key, plane, start_agent,
                                 suffix, path):
    url = plane.url + suffix
    plane.default = Reply(500, body=b"stop")
    agent = start_agent(_env(tmp_path, agent_key, plane_key, url, NODE_NAME="edge<7>&"))
    req = plane.wait_request(1)
    sent_at = time.time()

    assert req.method == "POST"
    assert req.path == path
    assert req.body == b'{"machineId":"edge\\u003c7\\u003e\\u0026","versionNumber":1}'
    assert req.headers["Content-Length"] == str(len(req.body))
    assert req.headers["Content-Type"] == "application/json"
    assert req.headers["Accept"] == "application/json"
    assert req.headers["User-Agent"] == "node-agent/1"
    assert req.headers.get("Cookie") is None

    scheme, _, token = req.headers["Authorization"].partition(" ")
    assert scheme == "Bearer"
    header, payload, _ = token.split(".")
    assert header == HEADER_SEGMENT
    raw = base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4))
    assert list(json.loads(raw)) == ["aud", "exp", "iss", "sub"]
    # The audience is the URL as configured, trailing slashes included.
    claims = jwt.decode(token, agent_key.key.public_key(), algorithms=["RS256"],
                        audience=url, issuer="edge<7>&")
    assert claims["sub"] == "edge<7>&"
    assert claims["aud"] == [url]
    assert abs(claims["exp"] - (sent_at + 300)) <= 5
    assert _failure(agent) == "heartbeat rejected with status 500: stop"


DATA_MISSING = "heartbeat request failed: reply carries no prescription"


@pytest.mark.parametrize("replies,want", [
    ([Reply(500, body=b"  \t boom \n")], "heartbeat rejected with status 500: boom"),
    ([Reply(401, content_type=None)], "heartbeat rejected with status 401: "),
    ([Reply(503, body=b" zipped ", gzip=True)], "heartbeat rejected with status 503: zipped"),
    ([Reply(500, body=b"x", headers={"Content-Encoding": "br"})],
     'heartbeat request failed: unsupported content encoding "br"'),
    ([Reply(200, body=b"not json")], re.compile(r"^heartbeat request failed: json: .+")),
    ([Reply(200, body=b"")], re.compile(r"^heartbeat request failed: json: .+")),
    ([heartbeat_reply(ports=[{"port": "22", "proto": "tcp", "from": ""}])],
     re.compile(r"^heartbeat request failed: .*port.*")),
    ([heartbeat_reply(version=1.5)], re.compile(r"^heartbeat request failed: .+")),
    ([Reply(200, body=b'{"data":{}}', content_type="text/plain")], DATA_MISSING),
    ([Reply(200, body=b'{"other":{}}')], DATA_MISSING),
    ([Reply(200, body=b'{"data":null}', content_type="application/json; charset=utf-8")],
     DATA_MISSING),
    ([Reply(204, content_type=None)], DATA_MISSING),
    ([Reply(307, headers={"Location": "/moved"}), Reply(500, body=b"after redirect")],
     "heartbeat rejected with status 500: after redirect"),
    ([Reply(200, body=b" " * (16 << 20) + b'{"data":{}}')],
     "heartbeat request failed: reply body exceeds 16 MiB"),
    # About 17 KiB on the wire: the limit counts decoded bytes.
    ([Reply(200, body=gzip.compress(b" " * (17 << 20)), headers={"Content-Encoding": "gzip"})],
     "heartbeat request failed: reply body exceeds 16 MiB"),
], ids=["500-blanks", "401-empty", "gzip", "unsupported-coding", "not-json", "empty-json", "port-string",
        "version-fraction", "text-plain", "data-missing", "data-null", "204", "redirect",
        "over-16MiB", "gzip-over-16MiB"])
def test_reply_outcomes(tmp_path, agent_key, plane_key, plane, start_agent, replies, want):
    plane.push(*replies)
    plane.default = Reply(500, body=b"unexpected extra request")
    agent = start_agent(_env(tmp_path, agent_key, plane_key, plane.url))
    err = _failure(agent)
    if isinstance(want, str):
        assert err == want
    else:
        assert want.search(err), err
    assert plane.count() == len(replies)
    assert not (tmp_path / "ufw-calls").exists()
    assert not (tmp_path / "home" / ".ssh").exists()


def _gz(data):
    return gzip.compress(data, mtime=0)


def _bump(member, from_end):
    """The member with the trailer byte `from_end` bytes before its end changed."""
    b = bytearray(member)
    b[-from_end] ^= 0x01
    return bytes(b)


# Gzip reply bodies made from the plain body p: members split where a reader
# that stops after the first member would lose the rest; streams that end
# early or whose trailer disagrees with the data.
GZIP_BODIES = {
    "one-member": (lambda p: _gz(p), None),
    "two-members": (lambda p: _gz(p[:len(p) // 2]) + _gz(p[len(p) // 2:]), None),
    "three-with-empty": (lambda p: _gz(p[:len(p) // 2]) + _gz(b"") + _gz(p[len(p) // 2:]), None),
    "trailer-missing": (lambda p: _gz(p)[:-8], "gzip: unexpected end of stream"),
    "cut-in-data": (lambda p: _gz(p)[:len(_gz(p)) // 2], "gzip: unexpected end of stream"),
    "wrong-checksum": (lambda p: _bump(_gz(p), 8), "gzip: incorrect data check"),
    "wrong-length": (lambda p: _bump(_gz(p), 4), "gzip: incorrect length check"),
}
GZ_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGzip e2e"


@pytest.mark.parametrize("status", [200, 500])
@pytest.mark.parametrize("shape", list(GZIP_BODIES))
def test_gzip_reply_bodies(tmp_path, agent_key, plane_key, plane, start_agent, shape, status):
    make, broken = GZIP_BODIES[shape]
    if status == 200:
        plain = heartbeat_reply(keys=[GZ_KEY]).body
    else:
        plain = b"  \t server  exploded \n"
    # The framing is complete: Content-Length counts the bytes sent.
    plane.push(Reply(status, body=make(plain), headers={"Content-Encoding": "gzip"}))
    plane.default = Reply(500, body=b"unexpected extra request")
    agent = start_agent(_env(tmp_path, agent_key, plane_key, plane.url))
    keys_file = tmp_path / "home" / ".ssh" / "authorized_keys"
    assert plane.wait_request(1).headers["Accept-Encoding"] == "gzip"
    if broken:
        assert _failure(agent) == "heartbeat request failed: " + broken
    elif status == 500:
        assert _failure(agent) == "heartbeat rejected with status 500: server  exploded"
    else:
        agent.wait_for(r"^latest version:  1 current V:  1$")
        assert keys_file.read_text() == GZ_KEY + "\n"
        assert (tmp_path / "ufw-calls").read_text() == "--force disable\n"
        return
    assert plane.count() == 1
    assert not (tmp_path / "ufw-calls").exists()
    assert not keys_file.parent.exists()


def test_redirect_limit(tmp_path, agent_key, plane_key, plane, start_agent):
    plane.default = Reply(302, headers={"Location": HEARTBEAT_PATH})
    agent = start_agent(_env(tmp_path, agent_key, plane_key, plane.url))
    assert _failure(agent).startswith("heartbeat request failed: ")
    assert plane.count() == 11


@pytest.mark.serial  # a time bound
def test_cancel_aborts_request_in_flight(tmp_path, agent_key, plane_key, plane, start_agent):
    plane.default = Reply(200, body=b'{"data":{}}', delay=30)
    agent = start_agent(_env(tmp_path, agent_key, plane_key, plane.url))
    plane.wait_request(1)
    time.sleep(0.2)
    t0 = time.monotonic()
    agent.signal()
    assert _failure(agent) == "heartbeat request failed: context canceled"
    assert agent.wait(timeout=10) == 0
    # Well under the 30 s reply delay and the 15 s exchange limit.
    assert time.monotonic() - t0 < 2.0


def test_connection_and_cookies_reused(tmp_path, agent_key, plane_key, plane, start_agent):
    plane.push(Reply(500, body=b"first", cookie="session=abc123; Path=/; HttpOnly"))
    plane.default = Reply(500, body=b"second")
    env = _env(tmp_path, agent_key, plane_key, plane.url)
    agent = start_agent(env)
    first = plane.wait_request(1)
    assert _failure(agent) == "heartbeat rejected with status 500: first"
    r = trigger(env["PORT"], plane_key, env["NODE_NAME"])
    assert r.ok, r.text
    second = plane.wait_request(2)
    assert first.headers.get("Cookie") is None
    assert second.headers.get("Cookie") == "session=abc123"
    assert second.peer_port == first.peer_port
    # Each exchange carries its own fresh token.
    assert second.headers["Authorization"].startswith("Bearer " + HEADER_SEGMENT + ".")


def test_one_attempt_when_a_reused_connection_dies(tmp_path, agent_key, plane_key, plane,
                                                    start_agent):
    """A kept-alive connection that closes after the request was sent and
    before any reply fails the exchange; the heartbeat is not sent again."""
    plane.push(heartbeat_reply(), Reply(drop=True))
    plane.default = heartbeat_reply()
    env = _env(tmp_path, agent_key, plane_key, plane.url)
    agent = start_agent(env)
    first = plane.wait_request(1)
    time.sleep(0.2)
    assert trigger(env["PORT"], plane_key, env["NODE_NAME"]).ok
    second = plane.wait_request(2)
    assert second.peer_port == first.peer_port
    assert _failure(agent) == "heartbeat request failed: Empty reply from server"
    time.sleep(0.5)
    assert plane.count() == 2
    # Later heartbeats go out once each and share their connection again.
    for n in (3, 4):
        assert trigger(env["PORT"], plane_key, env["NODE_NAME"]).ok
        plane.wait_request(n)
        time.sleep(0.2)
    assert plane.count() == 4
    assert plane.requests[3].peer_port == plane.requests[2].peer_port
    assert agent.lines.count(next(l for l in agent.lines if 'msg="heartbeat failed"' in l)) == 1


@pytest.mark.parametrize("trusted", [True, False], ids=["ssl-cert-file", "untrusted"])
def test_https_with_ca_from_ssl_cert_file(tmp_path, agent_key, plane_key, start_agent, trusted):
    ca = make_test_ca(str(tmp_path / "ca"))
    with ControlPlane(tls=ca) as plane:
        plane.default = Reply(500, body=b"over tls")
        extra = {"SSL_CERT_FILE": ca.ca_cert} if trusted else {}
        agent = start_agent(_env(tmp_path, agent_key, plane_key, plane.url, **extra))
        err = _failure(agent)
        if trusted:
            assert err == "heartbeat rejected with status 500: over tls"
            assert plane.count() == 1
        else:
            assert err.startswith("heartbeat request failed: ")
            assert "certificate" in err.lower()
            assert plane.count() == 0


@pytest.mark.parametrize("proxy_vars,via_proxy", [
    ({"HTTP_PROXY": "{proxy}", "http_proxy": "http://127.0.0.1:9"}, True),
    ({"http_proxy": "{proxy}"}, True),
    ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, False),
    ({"HTTPS_PROXY": "{proxy}"}, False),
], ids=["upper-wins", "lower", "no-proxy", "https-proxy-not-for-http"])
def test_proxy_from_environment(tmp_path, agent_key, plane_key, plane, start_agent,
                                proxy_vars, via_proxy):
    with ControlPlane() as proxy:
        proxy.default = Reply(500, body=b"via proxy")
        plane.default = Reply(500, body=b"direct")
        env_vars = {k: v.format(proxy=proxy.url) for k, v in proxy_vars.items()}
        agent = start_agent(_env(tmp_path, agent_key, plane_key, plane.url, **env_vars))
        err = _failure(agent)
        if via_proxy:
            assert err == "heartbeat rejected with status 500: via proxy"
            assert proxy.wait_request(1).path == plane.url + HEARTBEAT_PATH
        else:
            assert err == "heartbeat rejected with status 500: direct"
            assert proxy.count() == 0
