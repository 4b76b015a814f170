"""The web console: pages over the machines that heartbeated, calls to their
agent API with tokens minted here, and the terminal WebSocket relay."""
import asyncio
import html
import json
import os
import socket
import time
import urllib.parse

import aiohttp
from aiohttp import web

from history import FIELDS
from plane import mint_api_token, utc_now_text

STATS_FIELDS = [
    ("cpuPercent", "CPU", "%"),
    ("cpuMillicores", "CPU in use", " millicores"),
    ("cpuTotalMillicores", "CPU total", " millicores"),
    ("memPercent", "Memory", "%"),
    ("memUsedMiB", "Memory used", " MiB"),
    ("memTotalMiB", "Memory total", " MiB"),
    ("diskPercent", "Disk /", "%"),
    ("diskUsedMiB", "Disk used", " MiB"),
    ("diskTotalMiB", "Disk total", " MiB"),
]
# A request to an agent that does not answer within this many seconds is
# reported as a failure, so a frozen agent never stalls a page.
AGENT_SECONDS = 5
# An attached terminal pings the agent after this many idle seconds and
# gives up when no pong comes within half of it.
PING_SECONDS = 5
# Agents heartbeat every 20 s; two missed in a row make a machine stale.
STALE_SECONDS = 40
# The machine list's sparkline covers this much of the CPU history.
SPARK_SECONDS = 15 * 60
# The history a machine page may ask for at most.
HISTORY_MINUTES = 24 * 60

# Close codes the relay gives the browser when the agent side of a terminal
# ends; the reason text says why in words.
CLOSE_ENDED = 4000
CLOSE_TAKEN_OVER = 4001
CLOSE_UNREACHABLE = 4002
CLOSE_REFUSED = 4003
NOT_FOUND_TEXT = '{"error":"terminal not found"}'
AGENT_STOPPED = "session ended: the agent stopped"
NO_SUCH_SESSION = "this session no longer exists on the agent"
# How long an agent that answered after a terminal's session ended is watched:
# one that is stopping drops an idle connection within this time (its wait for
# WebSocket handlers is at most 3 s), a running one keeps it.
STOP_WATCH_SECONDS = 4


class AgentError(Exception):
    pass


# tcpi_state, the first byte of TCP_INFO, of a connection the peer reset.
TCP_CLOSE = 7


class ResetWatch:
    """Tells whether the agent reset a terminal connection: it does when its
    process ends (a crash, the exit after a self-update) and closes in order
    when another viewer takes the session over, and aiohttp reports both
    alike. A duplicate of the socket keeps it from being released, so the
    kernel's state of the connection still tells once aiohttp let it go:
    closed after a reset, half-closed after an orderly end."""

    def __init__(self, ws):
        raw = ws.get_extra_info("socket")
        self.sock = socket.socket(fileno=os.dup(raw.fileno())) if raw is not None else None

    def was_reset(self):
        if self.sock is None:
            return False
        return self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == TCP_CLOSE

    def close(self):
        if self.sock is not None:
            self.sock.close()


def worded(e, seconds=AGENT_SECONDS):
    """What went wrong talking to an agent, for a person rather than a
    programmer: no exception names."""
    if isinstance(e, asyncio.TimeoutError):
        return f"agent not answering (no reply within {seconds:g} s)"
    if isinstance(e, aiohttp.WSServerHandshakeError):
        return f"agent refused the terminal (status {e.status})"
    if isinstance(e, aiohttp.ClientConnectorCertificateError):
        cert = e.certificate_error
        why = getattr(cert, "verify_message", None) or getattr(cert, "reason", None) or cert
        return f"agent's TLS certificate refused: {why} ({e.host}:{e.port})"
    if isinstance(e, aiohttp.ClientConnectorError):
        os_error = e.os_error
        if isinstance(os_error, ConnectionRefusedError):
            why = "connection refused"
        else:
            why = (getattr(os_error, "strerror", None) or str(os_error) or "cannot connect").lower()
        return f"agent unreachable: {why} ({e.host}:{e.port})"
    if isinstance(e, aiohttp.ServerDisconnectedError):
        return "agent closed the connection without answering"
    if isinstance(e, aiohttp.ClientPayloadError):
        return "agent's reply was cut off"
    if isinstance(e, aiohttp.InvalidURL):
        return f"invalid apiUrl {e.url}"
    if isinstance(e, aiohttp.ClientOSError):
        return f"agent unreachable: {(e.strerror or str(e)).lower()}"
    return str(e) or "request to the agent failed"


def esc(value):
    return html.escape(str(value), quote=True)


def page(title, body, refresh=None, main_class="page"):
    meta = f'<meta http-equiv="refresh" content="{refresh}">' if refresh else ""
    # Never framed by another site, which could otherwise steer clicks on Reboot or Kill.
    headers = {"X-Frame-Options": "DENY", "Content-Security-Policy": "frame-ancestors 'none'"}
    return web.Response(content_type="text/html", charset="utf-8", headers=headers,
                        text=f"""<!doctype html>
<html><head><meta charset="utf-8">{meta}<title>{esc(title)} · devplane</title>
<link rel="stylesheet" href="/static/console.css"></head>
<body><header><a href="/">devplane</a> <span>{esc(title)}</span></header>
<main class="{main_class}">{body}</main></body></html>
""")


def answered(status, reply):
    """An agent's unexpected reply in words: its envelope's message or data."""
    if isinstance(reply, dict):
        reply = reply.get("message") or reply.get("data") or reply.get("error") or reply
    return f"agent answered {status}: {reply}"


def is_stale(machine, now=None, stale_seconds=STALE_SECONDS):
    now = time.time() if now is None else now
    return machine.last_seen is None or now - machine.last_seen > stale_seconds


def heartbeat_state(machine, now=None, stale_seconds=STALE_SECONDS):
    """The last heartbeat's outcome, or why it no longer counts."""
    if is_stale(machine, now, stale_seconds):
        return "stale: heartbeats stopped"
    return machine.outcome


def time_html(text):
    """A time for people: the page script shows it as local time, the exact
    value on hover; without the script it reads as given."""
    return f'<time datetime="{esc(text)}" title="{esc(text)}">{esc(text)}</time>'


def ago(then, now=None):
    if then is None:
        return "never"
    secs = int((time.time() if now is None else now) - then)
    return f"{secs} s ago" if secs < 120 else f"{secs // 60} min ago"


def _ask_health(sock, url):
    """Sends a health check on an idle connection at once, without waiting;
    returns whether it was sent whole."""
    if sock is None:
        return False
    host = urllib.parse.urlsplit(url).netloc
    request = f"GET /healthz HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    try:
        return sock.send(request) == len(request)
    except OSError:
        return False


async def _dropped_within(sock, seconds):
    """Whether the peer closes a connection that sent nothing within the time."""
    try:
        data = await asyncio.wait_for(asyncio.get_running_loop().sock_recv(sock, 1), seconds)
        return data == b""
    except asyncio.TimeoutError:
        return False
    except OSError:
        return True


async def _answers(sock, seconds):
    """Whether an HTTP reply comes on the connection within the time."""
    loop = asyncio.get_running_loop()
    got = b""
    try:
        async with asyncio.timeout(seconds):
            while len(got) < 5:
                data = await loop.sock_recv(sock, 64)
                if not data:
                    break
                got += data
    except (OSError, TimeoutError):
        pass
    return got.startswith(b"HTTP/")


class Console:
    def __init__(self, plane, plane_key, issuer, agent_seconds=AGENT_SECONDS,
                 ping_seconds=PING_SECONDS, history=None, sample_seconds=None,
                 stale_seconds=STALE_SECONDS):
        self.plane = plane
        self.stale_seconds = stale_seconds
        self.history = history
        self.sample_seconds = sample_seconds
        self.plane_key = plane_key
        self.issuer = issuer
        self.agent_seconds = agent_seconds
        self.ping_seconds = ping_seconds
        self.session = None
        self.sockets = set()

    def routes(self):
        return [
            web.get("/", self.index),
            web.get("/machines/{name}", self.machine_page),
            web.get("/machines/{name}/history", self.history_json),
            web.get("/machines/{name}/heartbeat", self.heartbeat_part),
            web.get("/machines/{name}/terminals", self.terminals_part),
            web.post("/machines/{name}/reconcile", self.reconcile),
            web.post("/machines/{name}/reboot", self.reboot),
            web.post("/machines/{name}/terminals", self.new_terminal),
            web.post("/machines/{name}/terminals/{id}/kill", self.kill_terminal),
            web.get("/machines/{name}/terminals/{id}", self.terminal_page),
            web.get("/machines/{name}/terminals/{id}/ws", self.relay),
        ]

    async def start(self, _app):
        # A fresh connection per request: one kept from before an agent's
        # restart would fail with a reset instead of the agent's real state.
        self.session = aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(force_close=True),
            timeout=aiohttp.ClientTimeout(total=self.agent_seconds))

    async def stop(self, _app):
        for ws in list(self.sockets):
            await ws.close(code=aiohttp.WSCloseCode.GOING_AWAY, message=b"devplane stopping")

    async def cleanup(self, _app):
        await self.session.close()

    # --- agent API ----------------------------------------------------------

    def _api_url(self, name):
        entry = self.plane.state.machine(name) or {}
        url = entry.get("apiUrl")
        if not url:
            raise AgentError(f"no apiUrl for {name} in the state file")
        return url.rstrip("/")

    def _auth(self, name):
        return {"Authorization": "Bearer " + mint_api_token(self.plane_key, name, self.issuer)}

    async def call(self, name, method, path, payload=None):
        """One agent API request; returns (status, decoded JSON or text)."""
        url = self._api_url(name) + path
        try:
            async with self.session.request(method, url, headers=self._auth(name),
                                            json=payload) as r:
                text = await r.text()
                if r.content_type == "application/json":
                    try:
                        return r.status, json.loads(text)
                    except ValueError:
                        pass
                return r.status, text
        except (aiohttp.ClientError, asyncio.TimeoutError) as e:
            raise AgentError(worded(e, self.agent_seconds)) from None

    def _machine(self, request):
        name = request.match_info["name"]
        if name not in self.plane.machines:
            raise web.HTTPNotFound(text=f"no heartbeat from {name} yet")
        return name

    def _back(self, name, notice):
        q = urllib.parse.urlencode({"notice": notice})
        return web.HTTPSeeOther(f"/machines/{urllib.parse.quote(name)}?{q}")

    # --- pages --------------------------------------------------------------

    async def index(self, _request):
        rows = []
        now = time.time()
        for m in self.plane.seen():
            href = "/machines/" + urllib.parse.quote(m.name)
            stale = " stale" if is_stale(m, now, self.stale_seconds) else ""
            rows.append(
                f'<tr class="machine{stale}" data-name="{esc(m.name)}"><td><a href="{esc(href)}">'
                f'{esc(m.name)}</a></td><td>{esc(m.version)}</td>'
                f'<td title="{esc(utc_now_text(m.last_seen))}">{esc(ago(m.last_seen, now))}</td>'
                f'<td>{esc(m.peer)}</td>'
                f'<td class="outcome">{esc(heartbeat_state(m, now, self.stale_seconds))}</td>'
                f'<td class="spark">{await self._sparkline(m.name, now)}</td></tr>')
        table = ("<table id=machines><tr><th>Machine</th><th>Version</th><th>Last seen</th>"
                 "<th>Address</th><th>Last heartbeat</th><th>CPU, 15 min</th></tr>" +
                 "".join(rows) + "</table>")
        if not rows:
            table += '<p id="empty">No machine has heartbeated yet.</p>'
        return page("machines", table, refresh=5)

    async def machine_page(self, request):
        name = self._machine(request)
        m = self.plane.machines[name]
        notice = request.query.get("notice")
        parts = []
        if notice:
            parts.append(f'<p class="notice" id="notice">{esc(notice)}</p>')
        base = "/machines/" + urllib.parse.quote(name)
        parts.append(
            f'<div id="heartbeat-part" data-src="{esc(base)}/heartbeat">'
            f'{self._heartbeat_html(m)}</div>'
            f'<form method="post" action="{esc(base)}/reconcile"><button id="reconcile">'
            f'Reconcile now</button></form>'
            f'<form method="post" action="{esc(base)}/reboot" '
            f'onsubmit="{esc("return confirm(" + json.dumps(f"Reboot {name}?") + ")")}">'
            f'<button id="reboot">Reboot</button></form>')
        # Both asked at once: a silent agent costs one timeout, not two.
        stats, terminals = await asyncio.gather(self._stats_html(name),
                                                self._terminals_html(name, base))
        parts.append(self._charts_html(base, stats))
        parts.append(f'<section id="terminals-part" data-src="{esc(base)}/terminals">'
                     f'{terminals}</section>')
        if self.history is not None:
            parts.append('<link rel="stylesheet" href="/static/uplot/uPlot.min.css">'
                         '<script src="/static/uplot/uPlot.iife.min.js"></script>')
        parts.append('<script src="/static/times.js"></script>'
                     '<script src="/static/machine.js"></script>')
        return page(name, "".join(parts))

    def _heartbeat_html(self, m):
        now = time.time()
        stale = ' class="stale"' if is_stale(m, now, self.stale_seconds) else ""
        seen = f' title="{esc(utc_now_text(m.last_seen))}"' if m.last_seen is not None else ""
        return (f'<p id="heartbeat"{stale}>Version {esc(m.version)}, last heartbeat '
                f'<span id="heartbeat-age"{seen}>{esc(ago(m.last_seen, now))}</span> '
                f'({esc(heartbeat_state(m, now, self.stale_seconds))}) from {esc(m.peer)}.</p>')

    async def heartbeat_part(self, request):
        """The heartbeat line alone, which the machine page polls: its age and
        the stale mark follow the clock."""
        name = self._machine(request)
        return web.Response(content_type="text/html", charset="utf-8",
                            text=self._heartbeat_html(self.plane.machines[name]))

    def _charts_html(self, base, stats):
        """The charts beside the latest figures; the page script draws them
        and keeps both up to date."""
        if self.history is None:
            return stats
        ranges = "".join(
            f'<button type="button" data-minutes="{m}" aria-pressed="{str(m == 15).lower()}">'
            f'{label}</button>' for m, label in ((15, "15 min"), (60, "1 h"), (1440, "24 h")))
        charts = "".join(
            f'<figure class="chart" id="chart-{key}"><figcaption>{label}</figcaption>'
            f'<div class="plot"></div><p class="hover" aria-live="off"></p></figure>'
            for key, label in (("cpu", "CPU %"), ("mem", "Memory %"), ("disk", "Disk % of /")))
        return (f'<div id="live" data-history="{esc(base)}/history" '
                f'data-interval="{self.sample_seconds:g}"><div id="charts">'
                f'<div id="range">Last {ranges}</div>{charts}</div>'
                f'<aside id="figures">{stats}<p id="latest"></p></aside></div>')

    async def _sparkline(self, name, now):
        """The last minutes of CPU as a small inline SVG; failed samples break
        the line."""
        if self.history is None:
            return ""
        rows = await self.history.since(name, now - SPARK_SECONDS)
        width, height = 120, 24
        cpu = FIELDS.index("cpuPercent") + 2
        lines, line = [], []
        for row in rows:
            if row[1] is not None or row[cpu] is None:
                if line:
                    lines.append(line)
                line = []
                continue
            x = (row[0] - (now - SPARK_SECONDS)) / SPARK_SECONDS * width
            y = height - 1 - min(max(row[cpu], 0), 100) / 100 * (height - 2)
            line.append(f"{x:.1f},{y:.1f}")
        if line:
            lines.append(line)
        good = [r for r in rows if r[1] is None and r[cpu] is not None]
        title = f"CPU {good[-1][cpu]:g}% now" if good else "no CPU samples yet"
        if rows and rows[-1][1] is not None:
            title = f"last sample failed: {rows[-1][1]}"
        polylines = "".join(f'<polyline points="{" ".join(p)}"/>' for p in lines)
        return (f'<svg class="sparkline" width="{width}" height="{height}" '
                f'viewBox="0 0 {width} {height}" data-samples="{len(good)}" '
                f'role="img" aria-label="{esc(title)}"><title>{esc(title)}</title>'
                f'{polylines}</svg>')

    async def history_json(self, request):
        """The machine's samples, oldest first: those of the last `minutes`,
        or those after the time `after` (what a page polls for)."""
        name = self._machine(request)
        if self.history is None:
            raise web.HTTPNotFound(text="no history kept\n")
        try:
            if "after" in request.query:
                after = float(request.query["after"])
            else:
                minutes = float(request.query.get("minutes", 15))
                after = time.time() - min(max(minutes, 0), HISTORY_MINUTES) * 60
        except ValueError:
            raise web.HTTPBadRequest(text="minutes and after are numbers\n") from None
        rows = await self.history.since(name, after)
        return web.json_response({"interval": self.sample_seconds,
                                  "fields": ["time", "error", *FIELDS],
                                  "rows": [list(r) for r in rows]})

    async def terminals_part(self, request):
        """The terminals list alone, which the machine page polls."""
        name = self._machine(request)
        base = "/machines/" + urllib.parse.quote(name)
        return web.Response(content_type="text/html", charset="utf-8",
                            text=await self._terminals_html(name, base))

    async def _stats_html(self, name):
        try:
            status, reply = await self.call(name, "GET", "/v1/stats")
        except AgentError as e:
            return f'<h2>Stats</h2><p class="error" id="stats-error">{esc(e)}</p>'
        data = reply.get("data") if isinstance(reply, dict) else None
        if status != 200 or not isinstance(data, dict):
            return (f'<h2>Stats</h2><p class="error" id="stats-error">'
                    f'{esc(answered(status, reply))}</p>')
        rows = "".join(
            f'<tr><th>{esc(label)}</th><td id="stat-{field}">{esc(data.get(field))}</td>'
            f'<td>{esc(unit.strip())}</td></tr>' for field, label, unit in STATS_FIELDS)
        return f'<h2>Stats</h2><table id="stats">{rows}</table>'

    async def _terminals_html(self, name, base):
        head = (f'<h2>Terminals</h2><form method="post" action="{esc(base)}/terminals">'
                f'<button id="new-terminal">New terminal</button></form>')
        try:
            status, reply = await self.call(name, "GET", "/v1/terminals")
        except AgentError as e:
            return head + f'<p class="error" id="terminals-error">{esc(e)}</p>'
        data = reply.get("data") if isinstance(reply, dict) else None
        if status != 200 or not isinstance(data, list):
            return head + (f'<p class="error" id="terminals-error">'
                           f'{esc(answered(status, reply))}</p>')
        rows = []
        for t in sorted(data, key=lambda t: str(t.get("created_at", ""))):
            tid = str(t.get("id", ""))
            href = f"{base}/terminals/{urllib.parse.quote(tid, safe='')}"
            rows.append(
                f'<tr class="terminal" data-id="{esc(tid)}"><td><a class="open" '
                f'href="{esc(href)}">{esc(tid)}</a></td><td>{esc(t.get("pid"))}</td>'
                f'<td>{esc(t.get("cols"))}×{esc(t.get("rows"))}</td>'
                f'<td class="started">{time_html(t.get("created_at", ""))}</td>'
                f'<td><form method="post" '
                f'action="{esc(href)}/kill"><button class="kill">Kill</button></form></td></tr>')
        if not rows:
            return head + '<p id="no-terminals">No terminal sessions.</p>'
        return head + ('<table id="terminals"><tr><th>Session</th><th>Shell pid</th>'
                       '<th>Size</th><th>Started</th><th></th></tr>' + "".join(rows) + "</table>")

    async def terminal_page(self, request):
        name = self._machine(request)
        tid = request.match_info["id"]
        base = "/machines/" + urllib.parse.quote(name)
        ws_path = f"{base}/terminals/{urllib.parse.quote(tid, safe='')}/ws"
        body = (f'<div id="bar"><a href="{esc(base)}">← {esc(name)}</a> '
                f'<span id="status">connecting</span> '
                f'<button id="reconnect" hidden>Reconnect</button> '
                f'<span>session {esc(tid)}</span> <span id="size"></span></div>'
                f'<div id="terminal" data-ws="{esc(ws_path)}"></div>'
                '<link rel="stylesheet" href="/static/xterm/xterm.css">'
                '<script src="/static/xterm/xterm.js"></script>'
                '<script src="/static/xterm/addon-fit.js"></script>'
                '<script src="/static/terminal.js"></script>')
        return page(f"{name} terminal", body, main_class="terminal-page")

    # --- actions ------------------------------------------------------------

    async def _action(self, request, method, path, done, payload=None):
        name = self._machine(request)
        try:
            status, reply = await self.call(name, method, path, payload)
        except AgentError as e:
            raise self._back(name, f"failed: {e}")
        if status >= 300:
            raise self._back(name, f"failed: {answered(status, reply)}")
        return name, reply, done

    async def reconcile(self, request):
        name, _, done = await self._action(request, "POST", "/v1/trigger-reconcile",
                                           "reconcile pass started")
        raise self._back(name, done)

    async def reboot(self, request):
        name, _, done = await self._action(request, "POST", "/v1/reboot", "reboot scheduled")
        raise self._back(name, done)

    async def new_terminal(self, request):
        name, reply, _ = await self._action(request, "POST", "/v1/terminals", "",
                                            {"cols": 80, "rows": 24})
        tid = reply.get("data", {}).get("id") if isinstance(reply, dict) else None
        if not isinstance(tid, str):
            raise self._back(name, f"failed: unexpected reply {reply}")
        raise web.HTTPSeeOther(
            f"/machines/{urllib.parse.quote(name)}/terminals/{urllib.parse.quote(tid, safe='')}")

    async def kill_terminal(self, request):
        tid = request.match_info["id"]
        path = "/v1/terminals/" + urllib.parse.quote(tid, safe="")
        name, _, done = await self._action(request, "DELETE", path, f"terminal {tid} killed")
        raise self._back(name, done)

    # --- WebSocket relay ----------------------------------------------------

    async def relay(self, request):
        """Browser <-> agent: binary (output, keystrokes) and text (resize,
        errors) pass unchanged; the bearer token, which a browser cannot set on
        a WebSocket, is added here. Either side ending ends the other; when the
        agent's side ends, the browser's connection is closed with a code and a
        reason that say why."""
        name = self._machine(request)
        tid = request.match_info["id"]
        browser = web.WebSocketResponse(autoping=True)
        await browser.prepare(request)
        self.sockets.add(browser)
        code, reason = CLOSE_UNREACHABLE, "agent unreachable"
        try:
            code, reason = await self._attach(name, tid, browser)
        except AgentError as e:
            reason = str(e)
        finally:
            self.sockets.discard(browser)
            # A close reason is limited to 123 bytes.
            await browser.close(code=code, message=reason.encode()[:123])
        return browser

    async def _attach(self, name, tid, browser):
        url = self._api_url(name).replace("http", "ws", 1)
        url += f"/v1/terminals/{urllib.parse.quote(tid, safe='')}/ws"
        try:
            agent = await self.session.ws_connect(
                url, headers=self._auth(name), autoping=True, heartbeat=self.ping_seconds,
                timeout=self.agent_seconds, max_msg_size=0)
        except aiohttp.WSServerHandshakeError as e:
            return CLOSE_REFUSED, worded(e)
        except (aiohttp.ClientError, asyncio.TimeoutError) as e:
            return CLOSE_UNREACHABLE, worded(e, self.agent_seconds)
        watch = ResetWatch(agent)
        # Two plain connections beside the terminal's (see _why_agent_closed),
        # made while the output already flows.
        sentinels = asyncio.ensure_future(
            asyncio.gather(self._sentinel(name), self._sentinel(name)))
        ready = lambda: (sentinels.result() if sentinels.done() and not sentinels.cancelled()  # noqa: E731
                         else (None, None))
        asked = []
        # Down also tells whether the agent said the terminal does not exist.
        down = asyncio.ensure_future(self._forward(
            agent, browser, watch=NOT_FOUND_TEXT,
            at_end=lambda: asked.append(_ask_health(ready()[0], url))))
        up = asyncio.ensure_future(self._forward(browser, agent))
        try:
            await asyncio.wait({down, up}, return_when=asyncio.FIRST_COMPLETED)
            if up.done():
                # The viewer left (or the agent refused its input): end the agent side.
                await agent.close()
            not_found = await down
            if browser.closed:
                await up
                return aiohttp.WSCloseCode.OK, ""
            probe, idle = ready()
            code, reason = await self._why_agent_closed(
                name, tid, agent, not_found, watch, probe if asked and asked[0] else None, idle,
                browser)
            await browser.close(code=code, message=reason.encode()[:123])
            await up
            return code, reason
        finally:
            down.cancel()
            up.cancel()
            await agent.close()
            watch.close()
            if not sentinels.done():
                sentinels.cancel()
                try:
                    await sentinels
                except asyncio.CancelledError:
                    pass
            for sock in ready():
                if sock is not None:
                    sock.close()

    async def _sentinel(self, name):
        """An idle TCP connection to the agent (it sends no request), or None."""
        parts = urllib.parse.urlsplit(self._api_url(name))
        port = parts.port or (443 if parts.scheme == "https" else 80)
        loop = asyncio.get_running_loop()
        sock = None
        try:
            family, kind, proto, _, addr = (await loop.getaddrinfo(
                parts.hostname, port, type=socket.SOCK_STREAM))[0]
            sock = socket.socket(family, kind, proto)
            sock.setblocking(False)
            await asyncio.wait_for(loop.sock_connect(sock, addr), self.agent_seconds)
            return sock
        except BaseException as e:  # a cancelled attempt closes its socket too
            if sock is not None:
                sock.close()
            if isinstance(e, (OSError, IndexError, asyncio.TimeoutError)):
                return None
            raise

    async def _why_agent_closed(self, name, tid, agent, not_found, watch, probe=None, idle=None,
                                browser=None):
        """The agent ends a terminal connection without a close frame when the
        session ended, when another viewer took it over and when the agent
        stops; asking for the session afterwards tells the first two apart.
        An orderly stop closes the sessions first, then waits for its
        WebSocket handlers, closes its listener and drops the connections
        that sent no request; a crash ends everything at once and answers
        nothing. So the agent stopped in order when it was alive after the
        session ended, by answering the listing or the health check sent on
        probe the moment the terminal's connection ended, and then went away:
        the listing failed, or it dropped idle, a connection that never sent a
        request (which a running agent keeps). A reset means the agent's
        process ended without an orderly stop: its next process may answer by
        then (the listening socket outlives it), and would list the session as
        if taken over."""
        if isinstance(agent.exception(), asyncio.TimeoutError):
            return CLOSE_UNREACHABLE, (f"agent unreachable: no answer to pings for "
                                       f"{self.ping_seconds * 1.5:g} s")
        if not_found:
            return CLOSE_ENDED, NO_SUCH_SESSION
        if watch.was_reset():
            return CLOSE_UNREACHABLE, "agent unreachable: connection reset"
        try:
            status, reply = await self.call(name, "GET", "/v1/terminals")
        except AgentError as e:
            if probe is not None and await _answers(probe, self.agent_seconds):
                return CLOSE_ENDED, AGENT_STOPPED
            return CLOSE_UNREACHABLE, str(e)
        data = reply.get("data") if isinstance(reply, dict) else None
        if status != 200 or not isinstance(data, list):
            return CLOSE_UNREACHABLE, answered(status, reply)
        if any(isinstance(t, dict) and t.get("id") == tid for t in data):
            return CLOSE_TAKEN_OVER, "taken over: another viewer attached"
        if idle is not None:
            # Said at once; whether the agent is stopping takes a moment.
            if browser is not None and not browser.closed:
                try:
                    await browser.send_str(json.dumps({"error": "session ended"}))
                except ConnectionError:
                    pass
            if await _dropped_within(idle, STOP_WATCH_SECONDS):
                return CLOSE_ENDED, AGENT_STOPPED
        return CLOSE_ENDED, "session ended"

    @staticmethod
    async def _forward(src, dst, watch=None, at_end=None):
        """Forwards until src ends or dst closes; returns whether src sent the
        text watch. at_end runs as soon as src has ended, before anything
        else is awaited."""
        seen = False
        async for msg in src:
            if dst.closed:
                return seen
            try:
                if msg.type == aiohttp.WSMsgType.BINARY:
                    await dst.send_bytes(msg.data)
                elif msg.type == aiohttp.WSMsgType.TEXT:
                    seen = seen or msg.data == watch
                    await dst.send_str(msg.data)
                else:
                    break
            except ConnectionError:
                return seen
        if at_end is not None:
            at_end()
        return seen
