"""Bearer-token authentication of every request under /v1."""
import time

import pytest

from api_helpers import mint, request, start_api_agent
from conftest import KeyPair

MISSING = b'{"status":"fail","data":"missing or invalid authorization header"}'
UNAUTHORIZED = b'{"status":"fail","data":"unauthorized"}'
LOGGED = "jwt verification failed"


@pytest.fixture(scope="module")
def other_key():
    return KeyPair()


def test_authorization_header_rules(start_agent, agent_key, plane_key, other_key):
    agent = start_api_agent(start_agent, agent_key, plane_key)
    node = agent.node
    good = mint(plane_key, node)
    now = int(time.time())
    # (name, Authorization value or None, status, body, debug line expected)
    cases = [
        ("no header", None, 401, MISSING, False),
        ("basic scheme", "Basic dXNlcjpwYXNz", 401, MISSING, False),
        ("scheme alone", "Bearer", 401, MISSING, False),
        ("lower-case scheme", "bearer " + good, 401, MISSING, False),
        ("tab after scheme", "Bearer\t" + good, 401, MISSING, False),
        ("empty token", "Bearer ", 401, UNAUTHORIZED, True),
        ("two blanks", "Bearer  " + good, 200, None, False),
        ("other key", "Bearer " + mint(other_key, node), 401, UNAUTHORIZED, True),
        ("wrong issuer", "Bearer " + mint(plane_key, node, iss="someone-else"), 401, UNAUTHORIZED, True),
        ("wrong audience", "Bearer " + mint(plane_key, node, aud=["other-node"]), 401, UNAUTHORIZED, True),
        ("expired", "Bearer " + mint(plane_key, node, iat=now - 600, exp=now - 300), 401, UNAUTHORIZED, True),
        ("subject case", "Bearer " + mint(plane_key, node, sub=node.upper()), 401, UNAUTHORIZED, False),
        ("subject trailing blank", "Bearer " + mint(plane_key, node, sub=node + " "), 401, UNAUTHORIZED, False),
        ("valid", "Bearer " + good, 200, None, False),
        # No expiry is accepted when every other check passes.
        ("no exp", "Bearer " + mint(plane_key, node, exp=None), 200, None, False),
        ("exp zero", "Bearer " + mint(plane_key, node, exp=0), 200, None, False),
    ]
    expected_lines = 0
    for name, value, status, body, logged in cases:
        headers = [] if value is None else [("Authorization", value)]
        r = request(agent.port, "GET", "/v1/stats", headers)
        assert r.status == status, name
        assert r.header("Content-Type") == "application/json", name
        assert "www-authenticate" not in r.header_names(), name
        if body is not None:
            assert r.body == body, name
        else:
            assert r.body.startswith(b'{"status":"success","data":{"cpuMillicores":'), name
        if logged:
            expected_lines += 1
            deadline = time.monotonic() + 5
            while sum(LOGGED in l for l in agent.lines) < expected_lines and time.monotonic() < deadline:
                time.sleep(0.02)
        time.sleep(0.05)
        assert sum(LOGGED in l for l in agent.lines) == expected_lines, name

    logged = [l for l in agent.lines if LOGGED in l]
    assert all(l.split(" msg=", 1)[0].endswith("level=DEBUG") for l in logged)
    # Signature, issuer, audience and expiry all read "invalid token".
    assert sum(l.endswith('msg="jwt verification failed" err="invalid token"') for l in logged) == 4
    # Neither a token nor the key reaches the log.
    text = "\n".join(agent.lines)
    assert good not in text and good.split(".")[2] not in text
    assert "BEGIN RSA" not in text


def test_every_v1_path_and_method_is_guarded(start_agent, agent_key, plane_key):
    agent = start_api_agent(start_agent, agent_key, plane_key)
    token = mint(plane_key, agent.node)
    for method, target in [("OPTIONS", "/v1/stats"), ("GET", "/v1/nothing"), ("POST", "/v1"), ("GET", "/v1x")]:
        r = request(agent.port, method, target)
        assert (r.status, r.body) == (401, MISSING), (method, target)
    r = request(agent.port, "GET", "/v1/nothing", [("Authorization", "Bearer " + token)])
    assert (r.status, r.body) == (404, b"Cannot GET /v1/nothing")
    # The open health check needs no token.
    assert request(agent.port, "GET", "/healthz").status == 200
