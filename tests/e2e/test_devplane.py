"""tools/devplane: heartbeat token checks, its log line, the desired-state
file reaching a real agent, the console's request guard and HTTPS, and the
stats sampler's history."""
import asyncio
import pathlib
import re
import socket
import sqlite3
import subprocess
import sys
import time
import types

import aiohttp
import jwt
from aiohttp import web
import pytest
import requests

from conftest import KeyPair, base_env, free_port
from devplane_support import DEVPLANE, DevKeys, start_devplane, write_state
from reconcile_support import UfwShim, wait_until
import tls_ca

NODE = "node-e2e"
HB_PATH = "/v1/product-deployment-instances/heartbeat"
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


@pytest.fixture
def keys(tmp_path):
    return DevKeys(tmp_path / "keys")


def _token(key_pem, url, **claims):
    now = int(time.time())
    payload = {"iss": NODE, "sub": NODE, "aud": [url], "exp": now + 300}
    for k, v in claims.items():
        if v is None:
            payload.pop(k)
        else:
            payload[k] = v
    return jwt.encode(payload, key_pem, algorithm="RS256")


def _next_heartbeat_line(dp, seen):
    wait_until(lambda: len(dp.heartbeat_lines()) > seen, 10, "devplane heartbeat line")
    return dp.heartbeat_lines()[seen]


def test_keys_are_pkcs1_and_owner_only(tmp_path):
    keys = DevKeys(tmp_path / "keys", fresh=True)
    assert keys.dir.stat().st_mode & 0o777 == 0o700
    for who in ("agent", "plane"):
        assert (keys.dir / f"{who}.pem").read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")
        assert (keys.dir / f"{who}.pub").read_text().startswith("-----BEGIN RSA PUBLIC KEY-----")
        for ext in ("pem", "pub"):
            assert (keys.dir / f"{who}.{ext}").stat().st_mode & 0o777 == 0o600


OK_BODY = (b'{"data":{"authorizedSSHKeys":["ssh-ed25519 AAAAC3 k1"],"latestVersion":1,'
           b'"downloadUrl":"","ingressPorts":[{"port":22,"proto":"tcp","from":""}]}}')
REFUSED = b'{"error":"unauthorized"}'

# name: (signing key, claim overrides or a raw Authorization value, status, body, log tail)
HEARTBEAT_CASES = {
    "valid": ("agent", {}, 200, OK_BODY, "outcome=ok"),
    "audience with trailing slashes": ("agent", {"aud": "URL///"}, 200, OK_BODY, "outcome=ok"),
    "wrong key": ("plane", {}, 401, REFUSED,
                  'outcome=refused detail="invalid token: Signature verification failed"'),
    "issuer not the machine": ("agent", {"iss": "other"}, 401, REFUSED,
                               'outcome=refused detail="invalid token: Invalid issuer"'),
    "subject not the machine": ("agent", {"sub": "other"}, 401, REFUSED,
                                'outcome=refused detail="invalid token: subject is not the '
                                'machine id"'),
    "audience elsewhere": ("agent", {"aud": ["http://elsewhere"]}, 401, REFUSED,
                           'outcome=refused detail="invalid token: audience is not this '
                           'control plane"'),
    "expired": ("agent", {"exp": 1}, 401, REFUSED,
                'outcome=refused detail="invalid token: Signature has expired"'),
    "no expiry": ("agent", {"exp": None}, 401, REFUSED,
                  'outcome=refused detail="invalid token: Token is missing the \\"exp\\" '
                  'claim"'),
    "no bearer": ("agent", "Basic abc", 401, REFUSED,
                  'outcome=refused detail="missing bearer token"'),
}


def test_heartbeat_tokens_and_log_lines(tmp_path, keys, start_agent):
    state = tmp_path / "state.json"
    write_state(state, {NODE: {"authorizedSSHKeys": ["ssh-ed25519 AAAAC3 k1"],
                               "ingressPorts": [{"port": 22, "proto": "tcp", "from": ""}]}})
    dp = start_devplane(start_agent, keys, state)
    pems = {"agent": keys.agent.private_pem, "plane": keys.plane.private_pem}
    seen = 0
    failures = []
    for name, (signer, claims, status, body, tail) in HEARTBEAT_CASES.items():
        if isinstance(claims, str):
            auth = claims
        else:
            claims = {k: ([dp.url + "///"] if v == "URL///" else v) for k, v in claims.items()}
            auth = "Bearer " + _token(pems[signer], dp.url, **claims)
        r = requests.post(dp.url + HB_PATH, json={"machineId": NODE, "versionNumber": 1},
                          headers={"Authorization": auth}, timeout=10)
        line = _next_heartbeat_line(dp, seen)
        seen += 1
        want_line = rf"{TIME} heartbeat machine={NODE} version=1 " + re.escape(tail)
        if (r.status_code, r.content) != (status, body) or not re.fullmatch(want_line, line):
            failures.append(f"{name}: {r.status_code} {r.content!r} / {line}")
    assert not failures, "\n".join(failures)

    # A verified machine that the state file does not list gets no prescription.
    odd = 'odd "node"'
    tok = _token(keys.agent.private_pem, dp.url, iss=odd, sub=odd)
    r = requests.post(dp.url + HB_PATH, json={"machineId": odd, "versionNumber": 7},
                      headers={"Authorization": "Bearer " + tok}, timeout=10)
    assert (r.status_code, r.content) == (404, b'{"error":"no desired state for machine '
                                               b'odd \\"node\\""}')
    assert re.fullmatch(rf'{TIME} heartbeat machine="odd \\"node\\"" version=7 '
                        r'outcome=unknown-machine detail="not in the state file; nothing '
                        r'prescribed"', _next_heartbeat_line(dp, seen))

    r = requests.post(dp.url + HB_PATH, data=b'{"machineId":3}', timeout=10)
    assert r.status_code == 400
    assert re.fullmatch(rf"{TIME} heartbeat machine=\? version=\? outcome=bad-request "
                        r'detail=.*', _next_heartbeat_line(dp, seen + 1))


def test_agent_with_a_wrong_key_is_refused(tmp_path, keys, start_agent):
    state = tmp_path / "state.json"
    write_state(state, {NODE: {}})
    dp = start_devplane(start_agent, keys, state)
    agent = start_agent(base_env(KeyPair(), keys.plane, API_SERVER_URL=dp.url, NODE_NAME=NODE))
    line = agent.wait_for(r'msg="heartbeat failed"', timeout=15)
    assert "heartbeat rejected with status 401" in line
    assert 'outcome=refused detail="invalid token: Signature verification failed"' in \
        _next_heartbeat_line(dp, 0)


def test_state_file_edits_reach_the_agent_through_console_actions(tmp_path, keys, start_agent):
    shim = UfwShim(tmp_path)
    rebooted = tmp_path / "rebooted"
    (shim.dir / "reboot").write_text(f"#!/bin/sh\ntouch {rebooted}\n")
    (shim.dir / "reboot").chmod(0o755)
    env = base_env(keys.agent, keys.plane, NODE_NAME=NODE, PATH=shim.path_env())
    home = env["HOME"]
    machine = {"apiUrl": f"http://127.0.0.1:{env['PORT']}",
               "authorizedSSHKeys": ["ssh-ed25519 AAAAC3 first"],
               "ingressPorts": [{"port": 22, "proto": "tcp", "from": ""}]}
    state = tmp_path / "state.json"
    write_state(state, {NODE: machine})
    dp = start_devplane(start_agent, keys, state)
    env["API_SERVER_URL"] = dp.url
    agent = start_agent(env)
    agent.wait_for(r'msg="UFW configured"', timeout=15)
    keys_file = pathlib.Path(home) / ".ssh" / "authorized_keys"
    assert keys_file.read_text() == "ssh-ed25519 AAAAC3 first\n"
    assert "allow 22/tcp" in shim.calls()

    machine.update(authorizedSSHKeys=["ssh-ed25519 AAAAC3 second", "ssh-ed25519 AAAAC3 third"],
                   ingressPorts=[{"port": 443, "proto": "tcp", "from": "10.0.0.0/8"}])
    write_state(state, {NODE: machine})
    r = requests.post(f"{dp.url}/machines/{NODE}/reconcile", headers={"Origin": dp.url},
                      timeout=10)
    assert r.status_code == 200 and "reconcile pass started" in r.text
    wait_until(lambda: keys_file.read_text() == "ssh-ed25519 AAAAC3 second\n"
               "ssh-ed25519 AAAAC3 third\n", 10, "new authorized_keys")
    agent.wait_for(r'msg="UFW configured".*Port:443', timeout=10)
    calls = shim.calls()
    assert "allow from 10.0.0.0/8 to any port 443 proto tcp" in calls
    assert "allow 22/tcp" not in calls

    # A half-saved file is refused; the agent keeps getting the last good state.
    state.write_text('{"machines": {')
    seen = len(dp.heartbeat_lines())
    requests.post(f"{dp.url}/machines/{NODE}/reconcile", headers={"Origin": dp.url}, timeout=10)
    assert _next_heartbeat_line(dp, seen).endswith("outcome=ok")
    dp.proc.wait_for(r"state file .* rejected, keeping the last good one: not JSON")
    assert keys_file.read_text() == "ssh-ed25519 AAAAC3 second\nssh-ed25519 AAAAC3 third\n"

    r = requests.post(f"{dp.url}/machines/{NODE}/reboot", headers={"Origin": dp.url}, timeout=10)
    assert r.status_code == 200 and "reboot scheduled" in r.text
    wait_until(rebooted.exists, 5, "the reboot stand-in")


def test_console_refuses_foreign_hosts_cross_site_requests_and_framing(tmp_path, keys, start_agent):
    state = tmp_path / "state.json"
    write_state(state, {})
    dp = start_devplane(start_agent, keys, state)
    url = f"{dp.url}/machines/{NODE}/reconcile"
    ws_headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    cases = {
        "page for a rebinding host": ("GET", dp.url + "/", {"Host": "evil.example:80"}, 421),
        "post without origin": ("POST", url, {}, 403),
        "post from another site": ("POST", url, {"Origin": "http://evil.example"}, 403),
        "websocket from another site": (
            "GET", f"{dp.url}/machines/{NODE}/terminals/x/ws",
            dict(ws_headers, Origin="http://evil.example"), 403),
        "own page": ("GET", dp.url + "/", {}, 200),
        "own post, unknown machine": ("POST", url, {"Origin": dp.url}, 404),
    }
    got = {name: requests.request(m, u, headers=h, timeout=10, allow_redirects=False).status_code
           for name, (m, u, h, _) in cases.items()}
    assert got == {name: c[3] for name, c in cases.items()}
    page = requests.get(dp.url + "/", timeout=10)
    assert page.headers["X-Frame-Options"] == "DENY"
    assert page.headers["Content-Security-Policy"] == "frame-ancestors 'none'"


def test_heartbeat_over_https(tmp_path, keys, start_agent):
    ca = tls_ca.make_test_ca(str(tmp_path / "ca"))
    state = tmp_path / "state.json"
    write_state(state, {NODE: {}})
    dp = start_devplane(start_agent, keys, state,
                        extra=["--tls-cert", ca.cert, "--tls-key", ca.key], scheme="https")
    start_agent(base_env(keys.agent, keys.plane, API_SERVER_URL=dp.url, NODE_NAME=NODE,
                         SSL_CERT_FILE=ca.ca_cert))
    assert re.fullmatch(rf"{TIME} heartbeat machine={NODE} version=1 outcome=ok",
                        _next_heartbeat_line(dp, 0))


def test_state_file_shapes():
    """What the state reader accepts, and the reason it gives for what it refuses
    (a refused file leaves the last good state in force)."""
    sys.path.insert(0, str(DEVPLANE.parent))
    from plane import StateError, heartbeat_data, parse_state

    refused = {
        "[]": 'no "machines" object',
        '{"machines": []}': 'no "machines" object',
        '{"machines": {"n": 1}}': "machine 'n': not an object",
        '{"machines": {"n": {"authorizedSSHKeys": "ssh-ed25519 A"}}}':
            "machine 'n': authorizedSSHKeys must be list",
        '{"machines": {"n": {"authorizedSSHKeys": [1]}}}':
            "machine 'n': authorizedSSHKeys must hold strings",
        '{"machines": {"n": {"ingressPorts": [22]}}}': "machine 'n': ingressPorts must hold objects",
        '{"machines": {"n": {"latestVersion": true}}}': "machine 'n': latestVersion must be int",
        '{"machines": {"n": {"latestVersion": 2.0}}}': "machine 'n': latestVersion must be int",
        '{"machines": {"n": {"apiUrl": 8085}}}': "machine 'n': apiUrl must be str",
    }
    got = {}
    for text in refused:
        try:
            parse_state(text)
            got[text] = "accepted"
        except StateError as e:
            got[text] = str(e)
    assert got == refused

    # The example that `serve --help` gives is a state file the reader takes.
    out = subprocess.run([sys.executable, str(DEVPLANE), "serve", "--help"], capture_output=True,
                         text=True, check=True).stdout
    example = out.split("example:\n", 1)[1]
    assert set(parse_state(example)["web-1"]) == {"apiUrl", "authorizedSSHKeys", "ingressPorts",
                                                  "latestVersion", "downloadUrl"}

    machines = parse_state('{"machines": {"n": {"latestVersion": null}, "m": {}}}')
    # Without latestVersion a machine is told to stay on the version it reports.
    assert heartbeat_data(machines["n"], 3) == {"authorizedSSHKeys": [], "latestVersion": 3,
                                                "downloadUrl": "", "ingressPorts": []}
    assert heartbeat_data({"latestVersion": 2, "downloadUrl": "https://x/a"}, 1)["latestVersion"] == 2


@pytest.mark.serial  # a time bound
def test_machine_list_marks_silent_machines_stale_and_words_agent_failures(tmp_path, keys):
    """Heartbeats older than two intervals make a machine stale; an agent that
    refuses connections or never answers is reported in words, within the
    request time limit, on the machine page and after an action."""
    sys.path.insert(0, str(DEVPLANE.parent))
    import devplane

    silent = socket.socket()  # accepts connections (backlog) but never answers
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    refused, port = free_port(), free_port()
    agents = {"refusing": f"127.0.0.1:{refused}", "silent": f"127.0.0.1:{silent.getsockname()[1]}"}
    state = tmp_path / "state.json"
    write_state(state, {name: {"apiUrl": "http://" + addr} for name, addr in agents.items()})
    args = types.SimpleNamespace(keys=str(keys.dir), state=str(state), host="127.0.0.1",
                                 port=port, issuer=devplane.DEFAULT_ISSUER, audience=None,
                                 tls_cert=None, sample_seconds=5, history=None,
                                 history_hours=24, stale_seconds=40)
    url = f"http://127.0.0.1:{port}"

    async def scenario():
        app, _ = devplane.build_app(args)
        runner = web.AppRunner(app)
        await runner.setup()
        await web.TCPSite(runner, "127.0.0.1", port).start()
        pages = {}
        try:
            async with aiohttp.ClientSession(headers={"Origin": url}) as http:
                for name in agents:
                    tok = _token(keys.agent.private_pem, url, iss=name, sub=name)
                    beat = {"machineId": name, "versionNumber": 1}
                    async with http.post(url + HB_PATH, json=beat,
                                         headers={"Authorization": "Bearer " + tok}) as r:
                        assert r.status == 200
                app["plane"].machines["silent"].last_seen -= 41
                for path in ["/", "/machines/refusing", "/machines/silent",
                             "/machines/refusing/reconcile"]:
                    start = time.monotonic()
                    method = http.post if path.endswith("reconcile") else http.get
                    async with method(url + path) as r:
                        pages[path] = (await r.text(), time.monotonic() - start)
        finally:
            await runner.cleanup()
        return pages

    try:
        pages = asyncio.run(scenario())
    finally:
        silent.close()
    rows = {name: cls for cls, name in re.findall(r'<tr class="(machine[^"]*)" data-name="(\w+)"',
                                                  pages["/"][0])}
    assert rows == {"refusing": "machine", "silent": "machine stale"}
    assert re.search(r'data-name="silent">.*<td class="outcome">stale: heartbeats stopped</td>',
                     pages["/"][0])
    assert re.search(r'data-name="refusing">.*<td class="outcome">ok</td>', pages["/"][0])

    refusing = f"agent unreachable: connection refused ({agents['refusing']})"
    silence = "agent not answering (no reply within 5 s)"
    expected = {"/machines/refusing": refusing, "/machines/silent": silence}
    for path, reason in expected.items():
        text, _ = pages[path]
        for part in ("stats", "terminals"):
            assert f'<p class="error" id="{part}-error">{reason}</p>' in text, (path, text)
    assert "(stale: heartbeats stopped)" in pages["/machines/silent"][0]
    assert pages["/machines/silent"][1] < 5 + 3  # both requests at once, each within 5 s
    assert f"failed: {refusing}" in pages["/machines/refusing/reconcile"][0]
    assert not any(re.search(r"\w+Error\b|ssl:default", text) for text, _ in pages.values())


# --- the stats sampler ---------------------------------------------------------

def _samples(path, machine):
    """(time, error, cpuPercent, memPercent, diskPercent) rows, oldest first."""
    db = sqlite3.connect(path)
    try:
        return db.execute("SELECT time, error, cpuPercent, memPercent, diskPercent FROM samples "
                          "WHERE machine = ? ORDER BY time", (machine,)).fetchall()
    finally:
        db.close()


@pytest.mark.serial  # a bound on the time between samples
def test_sampler_keeps_samples_and_gaps_apart_per_machine(tmp_path, keys, start_agent):
    # "silent" accepts connections (the kernel does) but never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    env = base_env(keys.agent, keys.plane, NODE_NAME="live")
    start_agent(env)
    state = tmp_path / "state.json"
    write_state(state, {"live": {"apiUrl": f"http://127.0.0.1:{env['PORT']}"},
                        "silent": {"apiUrl": f"http://127.0.0.1:{silent.getsockname()[1]}"},
                        "no-api": {}})
    history = tmp_path / "chosen.sqlite"
    try:
        start_devplane(start_agent, keys, state,
                       extra=["--sample-seconds", "1", "--history", str(history)])
        wait_until(lambda: len(_samples(history, "silent")) >= 1, 15, "the silent agent's gap")
        live = _samples(history, "live")
    finally:
        silent.close()
    # The live machine was sampled every second while the silent one hung for 5.
    assert len(live) >= 5, live
    steps = [b[0] - a[0] for a, b in zip(live, live[1:])]
    assert all(0.5 < s < 2.5 for s in steps), steps
    assert all(err is None and 0 < mem < 100 and 0 <= cpu <= 100 and 0 < disk <= 100
               for _, err, cpu, mem, disk in live), live
    # A failure is a gap in words, never a zero.
    gap = _samples(history, "silent")[0]
    assert gap[1:] == ("agent not answering (no reply within 5 s)", None, None, None)
    assert _samples(history, "no-api") == []
    db = sqlite3.connect(history)
    assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert any("(machine, time)" in sql.replace('"', "") for (sql,) in db.execute(
        "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'samples'"))
    db.close()


def test_history_survives_a_restart_and_old_samples_go(tmp_path, keys, start_agent):
    env = base_env(keys.agent, keys.plane, NODE_NAME=NODE)
    start_agent(env)
    state = tmp_path / "state.json"
    write_state(state, {NODE: {"apiUrl": f"http://127.0.0.1:{env['PORT']}"}})
    history = tmp_path / "state-history.sqlite"  # the default: beside the state file
    extra = ["--sample-seconds", "1"]
    first = start_devplane(start_agent, keys, state, extra=extra)
    wait_until(lambda: len(_samples(history, NODE)) >= 2, 15, "first samples")
    first.proc.stop()
    before = _samples(history, NODE)

    now = time.time()
    db = sqlite3.connect(history)
    for hours, cpu in ((25, 11.0), (23, 22.0)):
        db.execute("INSERT INTO samples (machine, time, cpuPercent) VALUES (?, ?, ?)",
                   (NODE, now - hours * 3600, cpu))
    db.commit()
    db.close()

    start_devplane(start_agent, keys, state, extra=extra)
    wait_until(lambda: len(_samples(history, NODE)) >= len(before) + 2, 15, "samples after restart")
    after = _samples(history, NODE)
    assert after[:len(before) + 1] == [(now - 23 * 3600, None, 22.0, None, None)] + before
    assert all(t > now - 24 * 3600 for t, *_ in after)  # the 25-hour-old row is gone
