#!/usr/bin/python3
"""devplane: a development control plane for node-agent.

    devplane.py keys DIR
        writes demo key pairs: agent.pem/agent.pub (the agent signs heartbeats
        with agent.pem) and plane.pem/plane.pub (API tokens; the agent verifies
        them with plane.pub), all PKCS#1 PEM.

    devplane.py serve --port N --keys DIR --state FILE [--host 127.0.0.1]
                      [--issuer ISS] [--audience URL]... [--tls-cert F --tls-key F]
                      [--sample-seconds S] [--history FILE] [--history-hours H]
                      [--stale-seconds S]
        answers heartbeats on /v1/product-deployment-instances/heartbeat with
        the machine's desired state from FILE (re-read when it changes), after
        verifying the agent's token with DIR/agent.pub; serves the web console
        on / (machines, stats, reconcile, reboot, terminals), which calls each
        machine's agent API (apiUrl in FILE) with tokens signed by DIR/plane.pem.
        Every S seconds (5) each machine with an apiUrl is asked for its stats;
        the samples, failures as gaps, are kept for H hours (24) in an SQLite
        file (default: beside the state file, STATE-history.sqlite) and drawn
        as charts on the machine pages.

`devplane.py serve --help` describes the state file (STATE_HELP below).

The console has no login of its own: whoever reaches it gets root shells on
the machines. It therefore listens on loopback by default and refuses
requests whose Host is not the address it serves (DNS rebinding),
state-changing requests or WebSockets whose Origin is another site, and
being framed by another site.
"""
import argparse
import asyncio
import os
import signal
import sqlite3
import ssl
import sys
import urllib.parse

from aiohttp import web

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from console import STALE_SECONDS, Console  # noqa: E402
from history import History  # noqa: E402
from sampler import SAMPLE_SECONDS, Sampler  # noqa: E402
from plane import (DEFAULT_ISSUER, HEARTBEAT_PATH, DesiredState, Plane,  # noqa: E402
                   generate_keys, load_private_key, load_public_key, log)

XTERM_FILES = {
    "xterm.js": ("@xterm/xterm/lib/xterm.js", "application/javascript"),
    "xterm.css": ("@xterm/xterm/css/xterm.css", "text/css"),
    "addon-fit.js": ("@xterm/addon-fit/lib/addon-fit.js", "application/javascript"),
}
UPLOT_FILES = {
    "uPlot.iife.min.js": ("uplot/dist/uPlot.iife.min.js", "application/javascript"),
    "uPlot.min.css": ("uplot/dist/uPlot.min.css", "text/css"),
}


def guard(allowed_hosts):
    """Console requests must name this server in Host; unsafe methods and
    WebSocket upgrades must come from a page of this server (Origin)."""

    @web.middleware
    async def middleware(request, handler):
        if request.path == HEARTBEAT_PATH:
            return await handler(request)
        host = request.headers.get("Host", "").lower()
        if host not in allowed_hosts:
            return web.Response(status=421, text="unknown host\n")
        unsafe = request.method not in ("GET", "HEAD")
        upgrade = request.headers.get("Upgrade", "").lower() == "websocket"
        if unsafe or upgrade:
            origin = urllib.parse.urlsplit(request.headers.get("Origin", ""))
            if origin.netloc.lower() != host:
                return web.Response(status=403, text="cross-origin request refused\n")
        return await handler(request)

    return middleware


def module_files(files, what):
    """A handler serving the browser files of one npm package."""

    async def handler(request):
        rel, ctype = files[request.match_info["file"]]
        path = os.path.join(HERE, "node_modules", rel)
        if not os.path.exists(path):
            raise web.HTTPNotFound(text=f"{what} is not installed: run scripts/setup\n")
        return web.FileResponse(path, headers={"Content-Type": ctype})

    return handler


def history_path(args):
    if args.history:
        return args.history
    return os.path.splitext(args.state)[0] + "-history.sqlite"


def build_app(args):
    plane_key = load_private_key(os.path.join(args.keys, "plane.pem"))
    agent_pub = load_public_key(os.path.join(args.keys, "agent.pub"))
    scheme = "https" if args.tls_cert else "http"
    own = f"{args.host}:{args.port}"
    audiences = args.audience or [f"{scheme}://{own}"]
    hosts = {own.lower(), f"localhost:{args.port}"}
    if args.host in ("127.0.0.1", "0.0.0.0"):
        hosts.add(f"127.0.0.1:{args.port}")

    plane = Plane(DesiredState(args.state), agent_pub, audiences)
    history = History(history_path(args), args.history_hours)
    console = Console(plane, plane_key, args.issuer, history=history,
                      sample_seconds=args.sample_seconds, stale_seconds=args.stale_seconds)
    sampler = Sampler(console, history, args.sample_seconds)
    app = web.Application(middlewares=[guard(hosts)])
    app["plane"] = plane
    app.router.add_post(HEARTBEAT_PATH, plane.heartbeat)
    app.add_routes(console.routes())
    app.router.add_get("/static/xterm/{file:(xterm\\.js|xterm\\.css|addon-fit\\.js)}",
                       module_files(XTERM_FILES, "xterm.js"))
    app.router.add_get("/static/uplot/{file:(uPlot\\.iife\\.min\\.js|uPlot\\.min\\.css)}",
                       module_files(UPLOT_FILES, "uPlot"))
    app.router.add_static("/static/", os.path.join(HERE, "static"))
    app.on_startup.append(console.start)
    app.on_startup.append(sampler.start)
    app.on_shutdown.append(sampler.stop)
    app.on_shutdown.append(console.stop)
    app.on_cleanup.append(console.cleanup)
    app.on_cleanup.append(sampler.cleanup)
    return app, f"{scheme}://{own}"


STATE_HELP = """\
the state file (--state FILE):
  JSON naming each machine by its NODE_NAME, with what its heartbeats are
  answered with and where the console reaches its agent API. Every member is
  optional; the file is re-read when it changes, and an edit that does not
  parse is reported and the last good state kept.

    apiUrl             the agent's API, for the console and the stats samples
    authorizedSSHKeys  the SSH public keys the agent installs (strings)
    ingressPorts       the inbound firewall rules: port (1-65535), proto (tcp,
                       udp, or any/""), from (an address or CIDR block; ""
                       for any source)
    latestVersion      the agent version to run (default: the one it reports)
    downloadUrl        where the agent downloads that version

  example:
    {"machines": {
      "web-1": {
        "apiUrl": "http://127.0.0.1:8090",
        "authorizedSSHKeys": ["ssh-ed25519 AAAAC3Nza... ops@example"],
        "ingressPorts": [{"port": 22, "proto": "tcp", "from": "10.0.0.0/8"},
                         {"port": 443, "proto": "tcp", "from": ""}],
        "latestVersion": 1,
        "downloadUrl": ""
      }
    }}
"""


def positive(text):
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number")
    return value


def main(argv=None):
    ap = argparse.ArgumentParser(description="development control plane for node-agent")
    sub = ap.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("keys", help="write demo key pairs into DIR")
    k.add_argument("dir")
    s = sub.add_parser("serve", help="answer heartbeats and serve the console",
                       description="Answers heartbeats with each machine's desired "
                       "state from the state file\nand serves the web console.",
                       epilog=STATE_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--keys", required=True, help="folder with agent.pub and plane.pem")
    s.add_argument("--state", required=True, metavar="FILE",
                   help="desired-state JSON file (described below)")
    s.add_argument("--issuer", default=DEFAULT_ISSUER, help="issuer of API tokens")
    s.add_argument("--audience", action="append",
                   help="URL the agents are given as API_SERVER_URL (default: this server's)")
    s.add_argument("--tls-cert", help="serve HTTPS with this certificate chain (PEM)")
    s.add_argument("--tls-key", help="key of --tls-cert (PEM)")
    s.add_argument("--sample-seconds", type=positive, default=SAMPLE_SECONDS,
                   help="ask each machine for its stats this often (default 5)")
    s.add_argument("--history", help="SQLite file of the stats history "
                   "(default: STATE-history.sqlite beside the state file)")
    s.add_argument("--history-hours", type=positive, default=24,
                   help="keep samples this many hours (default 24)")
    s.add_argument("--stale-seconds", type=positive, default=STALE_SECONDS,
                   help="mark a machine stale when its last heartbeat is older "
                   "(default 40: two missed)")
    args = ap.parse_args(argv)

    if args.cmd == "keys":
        try:
            for path in generate_keys(args.dir):
                print(path)
        except OSError as e:
            sys.exit(f"devplane: {e}")
        return

    try:
        app, url = build_app(args)
    except (OSError, ValueError) as e:
        sys.exit(f"devplane: {e}")
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    try:
        asyncio.run(serve(app, url, args.host, args.port, tls))
    except (OSError, sqlite3.Error) as e:
        sys.exit(f"devplane: {e}")


async def serve(app, url, host, port, tls):
    """Serves until the first SIGINT or SIGTERM; later ones are ignored, so
    Ctrl-C to the whole process group plus a TERM from a wrapper script still
    gives one orderly stop."""
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    try:
        await web.TCPSite(runner, host, port, ssl_context=tls, shutdown_timeout=2).start()
        log(f"devplane listening on {url} (console: {url}/)")
        await stop.wait()
    finally:
        await runner.cleanup()
    log("devplane stopped")


if __name__ == "__main__":
    main()
