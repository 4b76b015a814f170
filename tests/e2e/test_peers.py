"""The heartbeat client against real peers from Debian: nginx as a TLS
reverse proxy speaking HTTP/2 with gzip, and tinyproxy as the forward proxy
named by HTTPS_PROXY (and bypassed by NO_PROXY)."""
import re
import shutil
import subprocess

import pytest

from conftest import base_env, free_port, wait_port
from control_plane import ControlPlane, heartbeat_reply
from reconcile_support import UfwShim, trigger, wait_heartbeats, wait_until
from tls_ca import make_test_ca

NGINX_CONF = """
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format peer '$connection $connection_requests $server_protocol $request_method '
                  '$request_uri $status gzip=$sent_http_content_encoding cookie=$http_cookie';
  access_log {d}/access.log peer;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  gzip on;
  gzip_types application/json;
  gzip_min_length 0;
  gzip_proxied any;
  keepalive_timeout 90s;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_http_version 1.1;
    }}
  }}
}}
"""

TINYPROXY_CONF = """
Port {port}
Listen 127.0.0.1
Timeout 30
LogFile "{d}/tinyproxy.log"
LogLevel Connect
PidFile "{d}/tinyproxy.pid"
MaxClients 16
Allow 127.0.0.1
"""


def _peer(cmd, port, what):
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc, what)
    except Exception:
        proc.kill()
        raise
    return proc


def _stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture
def shim(tmp_path):
    return UfwShim(tmp_path)


def test_heartbeats_through_nginx_http2_gzip_and_cookie(tmp_path, agent_key, plane_key,
                                                        start_agent, shim):
    nginx = shutil.which("nginx", path="/usr/sbin:/usr/bin")
    if nginx is None:
        pytest.skip("nginx not installed")
    ca = make_test_ca(str(tmp_path / "ca"))
    d = tmp_path / "nginx"
    (d / "tmp").mkdir(parents=True)
    with ControlPlane() as plane:
        # Chosen once the mock listens: a free port picked before could be
        # the one the mock then gets, and the agent would speak TLS to it.
        port = free_port()
        plane.default = heartbeat_reply(keys=["ssh-ed25519 AAAAC3Nz peer@e2e"],
                                        cookie="session=abc123; Path=/")
        (d / "nginx.conf").write_text(NGINX_CONF.format(
            d=d, port=port, cert=ca.cert, key=ca.key, upstream=plane.port))
        proxy = _peer([nginx, "-p", str(d), "-c", str(d / "nginx.conf"), "-e",
                       str(d / "error.log")], port, "nginx")
        try:
            env = base_env(agent_key, plane_key, API_SERVER_URL=f"https://127.0.0.1:{port}",
                           SSL_CERT_FILE=ca.ca_cert, HOME=str(tmp_path / "home"),
                           PATH=shim.path_env())
            agent = start_agent(env)
            agent.wait_for(r'msg="SSH keys updated" count=1')
            for n in (2, 3):
                assert trigger(int(env["PORT"]), plane_key, "node-e2e").status_code == 202
                wait_heartbeats(plane, n)
            wait_until(lambda: sum(l.startswith("latest version:") for l in agent.lines) == 3,
                       what="three successful passes")
            access = wait_until(lambda: _lines(d / "access.log", 3), what="nginx access log")
        finally:
            _stop(proxy)
        beats = plane.requests
        assert beats[0].headers.get("Cookie") is None
        assert [b.headers.get("Cookie") for b in beats[1:]] == ["session=abc123"] * 2
    assert not any("heartbeat failed" in l for l in agent.lines), agent.lines
    print("\nnginx access log:\n" + "\n".join(access))
    fields = [l.split(" ") for l in access]
    assert {f[0] for f in fields} == {fields[0][0]}, "one connection for every heartbeat"
    assert [f[1] for f in fields] == ["1", "2", "3"]
    assert all(f[2] == "HTTP/2.0" and f[3] == "POST" and f[5] == "200" for f in fields)
    assert all(f[6] == "gzip=gzip" for f in fields)
    assert [f[7] for f in fields] == ["cookie=-", "cookie=session=abc123", "cookie=session=abc123"]


def _lines(path, n):
    try:
        lines = path.read_text().splitlines()
    except FileNotFoundError:
        return None
    return lines if len(lines) >= n else None


@pytest.fixture
def tinyproxy(tmp_path):
    exe = shutil.which("tinyproxy", path="/usr/bin:/usr/sbin")
    if exe is None:
        pytest.skip("tinyproxy not installed")
    d = tmp_path / "tinyproxy"
    d.mkdir()
    port = free_port()
    (d / "tinyproxy.conf").write_text(TINYPROXY_CONF.format(port=port, d=d))
    proc = _peer([exe, "-d", "-c", str(d / "tinyproxy.conf")], port, "tinyproxy")
    yield f"http://127.0.0.1:{port}", d / "tinyproxy.log"
    _stop(proc)


@pytest.mark.parametrize("bypass", [False, True], ids=["https-proxy", "no-proxy"])
def test_heartbeats_through_a_forward_proxy(tmp_path, agent_key, plane_key, start_agent, shim,
                                            tinyproxy, bypass):
    proxy_url, proxy_log = tinyproxy
    ca = make_test_ca(str(tmp_path / "ca"))
    with ControlPlane(tls=ca) as plane:
        extra = {"HTTPS_PROXY": proxy_url}
        if bypass:
            extra["NO_PROXY"] = "127.0.0.1"
        env = base_env(agent_key, plane_key, API_SERVER_URL=plane.url, SSL_CERT_FILE=ca.ca_cert,
                       HOME=str(tmp_path / "home"), PATH=shim.path_env(), **extra)
        agent = start_agent(env)
        agent.wait_for(r"^latest version:  1 current V:  1$")
        assert plane.wait_request(1).path.endswith("/heartbeat")
    connects = [l for l in _text(proxy_log).splitlines()
                if re.search(rf"CONNECT 127\.0\.0\.1:{plane.port}\b", l)]
    print(f"\ntinyproxy log, CONNECT lines ({'NO_PROXY' if bypass else 'HTTPS_PROXY'}):\n"
          + "\n".join(connects))
    if bypass:
        assert connects == []
    else:
        assert len(connects) == 1, _text(proxy_log)


def _text(path):
    try:
        return path.read_text()
    except FileNotFoundError:
        return ""
