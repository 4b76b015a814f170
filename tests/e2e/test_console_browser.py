"""The devplane web console in real headless Chromium against a real agent:
the machine list, the stats figures, the heartbeat line kept live and times
in one format, a terminal session opened, typed into, resized, re-opened and
killed from the pages, a re-attach whose replayed terminal queries must not
turn into input, a Reconnect that draws only what was missed (or marks the
gap), and why a terminal closed."""
import ast
import datetime
import os
import re
import shutil
import signal
import socket
import tempfile
import time
import types

import pytest
import requests
import websocket
from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from api_helpers import mint
from conftest import base_env
from devplane_support import DevKeys, start_devplane, write_state

NODE = "node-browser"
# The last three keep the compositor, the network service and every tab in
# as few processes as they go: the same pages for an eighth less CPU.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--in-process-gpu",
                  "--enable-features=NetworkServiceInProcess2", "--renderer-process-limit=1"]


@pytest.fixture
def browser():
    profile = tempfile.mkdtemp(prefix="console-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}"]:
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_window_size(900, 600)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def devplane_for_node(tmp_path, start_agent, extra=()):
    """devplane knowing NODE, and the settings of an agent that heartbeats to
    it; returns (devplane, agent settings)."""
    keys = DevKeys(tmp_path / "keys")
    env = base_env(keys.agent, keys.plane, NODE_NAME=NODE, SHELL="/bin/bash")
    state = tmp_path / "state.json"
    write_state(state, {NODE: {"apiUrl": f"http://127.0.0.1:{env['PORT']}"}})
    dp = start_devplane(start_agent, keys, state, extra=extra)
    env["API_SERVER_URL"] = dp.url
    return dp, env


@pytest.fixture
def demo(tmp_path, start_agent):
    """devplane and an agent that heartbeats to it; returns (console url, agent)."""
    dp, env = devplane_for_node(tmp_path, start_agent)
    agent = start_agent(env)
    dp.proc.wait_for(rf"heartbeat machine={NODE} version=1 outcome=ok", timeout=15)
    return dp.url, agent


def _wait(driver, predicate, what, timeout=15, shown=None):
    """shown: the element whose text the failure names, where the page has
    no status line (the machine page)."""
    def check(d):
        try:
            return predicate(d)
        except WebDriverException:
            return False
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.1).until(check, message=what)
    except TimeoutException:
        # What the page said at the end: the relay's or the browser's reason.
        try:
            said = _status(driver) if shown is None else \
                driver.find_element(By.ID, shown).get_attribute("innerHTML")
        except WebDriverException:
            said = None
        raise TimeoutException(f"{what}; the page's status: {said!r}") from None


def _screen(driver):
    return driver.find_element(By.CSS_SELECTOR, ".xterm-rows").text.replace("\xa0", " ")


def _type(driver, text):
    ActionChains(driver).send_keys(text).perform()


def _meminfo_mib(name):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) // 1024
    raise AssertionError(name)


def test_machine_list_and_stats(browser, demo):
    url, _ = demo
    browser.get(url + "/")
    row = _wait(browser, lambda d: d.find_element(By.CSS_SELECTOR, f'tr.machine[data-name="{NODE}"]'),
                "machine row")
    assert "ok" in row.text and "s ago" in row.text
    row.find_element(By.LINK_TEXT, NODE).click()
    figure = lambda name: browser.find_element(By.ID, "stat-" + name).text  # noqa: E731
    _wait(browser, lambda d: figure("memTotalMiB"), "stats table")
    st = os.statvfs("/")
    assert int(figure("memTotalMiB")) == _meminfo_mib("MemTotal")
    assert int(figure("cpuTotalMillicores")) == 1000 * len(os.sched_getaffinity(0))
    assert int(figure("diskTotalMiB")) == (st.f_blocks * st.f_frsize) >> 20
    assert 0 <= float(figure("cpuPercent")) <= 100
    assert 0 < float(figure("memPercent")) < 100


def test_terminal_type_resize_reopen_and_kill(browser, demo):
    url, _ = demo
    browser.get(f"{url}/machines/{NODE}")
    browser.find_element(By.ID, "new-terminal").click()
    _wait(browser, lambda d: d.find_element(By.ID, "status").text == "connected", "connected")
    session = browser.current_url.rsplit("/", 1)[1]

    browser.find_element(By.ID, "terminal").click()
    _type(browser, "echo hello-$((6*7))\n")
    _wait(browser, lambda d: "hello-42" in _screen(d), "echo output in the terminal")

    # A bigger window: the page fits the terminal and tells the shell.
    before = browser.find_element(By.ID, "size").text
    browser.set_window_size(1300, 900)
    _wait(browser, lambda d: d.find_element(By.ID, "size").text != before, "resize")
    cols, rows = browser.find_element(By.ID, "size").text.split("x")
    _type(browser, "stty size\n")
    _wait(browser, lambda d: re.search(rf"^{rows} {cols}$", _screen(d), re.M), "stty size")

    # Leaving and re-opening the page replays the scrollback.
    browser.get(f"{url}/machines/{NODE}")
    link = _wait(browser, lambda d: d.find_element(
        By.CSS_SELECTOR, f'tr.terminal[data-id="{session}"] a.open'), "session row")
    link.click()
    _wait(browser, lambda d: "hello-42" in _screen(d), "scrollback replay")

    # Killed from the machine page in a second tab: the open terminal ends too.
    terminal_tab = browser.current_window_handle
    browser.switch_to.new_window("tab")
    browser.get(f"{url}/machines/{NODE}")
    browser.find_element(By.CSS_SELECTOR, f'tr.terminal[data-id="{session}"] button.kill').click()
    _wait(browser, lambda d: f"terminal {session} killed" in d.find_element(By.ID, "notice").text,
          "kill notice")
    assert not browser.find_elements(By.CSS_SELECTOR, f'tr.terminal[data-id="{session}"]')
    browser.switch_to.window(terminal_tab)
    _closed_with(browser, "session ended")
    browser.find_element(By.ID, "reconnect").click()
    _closed_with(browser, "this session no longer exists on the agent")
    assert "hello-42" in _screen(browser)


def _status(driver):
    return driver.find_element(By.ID, "status").text


def _new_session(url):
    r = requests.post(f"{url}/machines/{NODE}/terminals", headers={"Origin": url},
                      allow_redirects=False, timeout=10)
    assert r.status_code == 303, r.text
    return r.headers["Location"].rsplit("/", 1)[1]



def _open_terminal(browser, url, session):
    """The session's page, connected, with the keyboard in its terminal."""
    browser.get(f"{url}/machines/{NODE}/terminals/{session}")
    _wait(browser, lambda d: _status(d) == "connected", "connected")
    browser.find_element(By.ID, "terminal").click()

def _viewer(url, session):
    """A plain WebSocket viewer through the relay: it answers no terminal query."""
    ws_url = url.replace("http", "ws", 1) + f"/machines/{NODE}/terminals/{session}/ws"
    return websocket.create_connection(ws_url, origin=url, timeout=10)


# Puts the terminal in raw mode, asks for the cursor position and the device
# attributes, then logs every byte of input and every window-size signal.
QUERY_PROGRAM = r"""
import fcntl, os, signal, struct, sys, termios, tty
# One write(2) per line and no buffer: a SIGWINCH that lands while a line is
# written must not reenter a buffered file (Python refuses, and the program dies).
log = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
def winch(*_):
    rows, cols = struct.unpack("hh", fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 4))
    os.write(log, f"winch {cols}x{rows}\n".encode())
signal.signal(signal.SIGWINCH, winch)
tty.setraw(0)
os.write(1, b"\033[6n\033[c" + b"waiting for input\r\n")
while data := os.read(0, 1024):
    os.write(log, f"input {data!r}\n".encode())
"""


def test_reattach_sends_no_answers_to_replayed_queries(browser, demo, tmp_path):
    url, _ = demo
    program = tmp_path / "queries.py"
    program.write_text(QUERY_PROGRAM)
    log = tmp_path / "log"
    session = _new_session(url)
    page = f"{url}/machines/{NODE}/terminals/{session}"
    browser.get(page)  # gives the session the page's size
    _wait(browser, lambda d: _status(d) == "connected", "connected")
    size = browser.find_element(By.ID, "size").text
    browser.get(f"{url}/machines/{NODE}")

    # The queries are asked while a viewer that answers none is attached.
    viewer = _viewer(url, session)
    viewer.send_binary(f"exec /usr/bin/python3 {program} {log}\r".encode())
    seen = b""
    while b"waiting for input" not in seen:
        seen += viewer.recv()
    viewer.close()

    browser.get(page)
    _wait(browser, lambda d: "waiting for input" in _screen(d), "the replay")
    assert (browser.find_element(By.ID, "size").text, _status(browser)) == (size, "connected"), \
        _screen(browser)
    # The size is unchanged, so only the resize nudge after the replay makes
    # the program hear of it; by then the replay's answers would have been sent.
    _wait(browser, lambda d: f"winch {size}" in log.read_text(), "the redraw nudge")
    time.sleep(1)
    assert "input" not in log.read_text()

    browser.find_element(By.ID, "terminal").click()
    _type(browser, "ok")
    typed = lambda: b"".join(ast.literal_eval(line[6:]) for line in  # noqa: E731
                             log.read_text().splitlines() if line.startswith("input "))
    _wait(browser, lambda d: len(typed()) >= 2, "typed input")
    assert typed() == b"ok"


def _closed_with(driver, reason, timeout=15):
    """The connection closed, the status naming why, Reconnect offered."""
    try:
        _wait(driver, lambda d: _status(d).startswith(reason)
              and d.find_element(By.ID, "reconnect").is_displayed(), "", timeout)
    except TimeoutException:
        raise AssertionError(f"status {_status(driver)!r}, not {reason!r}") from None


def _reconnect(driver):
    driver.find_element(By.ID, "reconnect").click()
    _wait(driver, lambda d: _status(d) == "connected", "reconnected")
    assert not driver.find_element(By.ID, "reconnect").is_displayed()


def test_terminal_says_why_it_closed_and_reconnects(browser, demo):
    url, agent = demo
    session = _new_session(url)
    _open_terminal(browser, url, session)
    assert not browser.find_element(By.ID, "reconnect").is_displayed()
    _type(browser, "echo mark-$((6*7))\n")
    _wait(browser, lambda d: "mark-42" in _screen(d), "echo output")

    # Another viewer attaches: this one was taken over; Reconnect takes it back.
    other = _viewer(url, session)
    _closed_with(browser, "taken over: another viewer attached")
    _reconnect(browser)
    _wait(browser, lambda d: "mark-42" in _screen(d), "scrollback after reconnecting")
    other.settimeout(10)
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        while True:
            other.recv()

    # A frozen agent answers no ping.
    agent.signal(signal.SIGSTOP)
    try:
        _closed_with(browser, "agent unreachable: no answer to pings", timeout=20)
    finally:
        agent.signal(signal.SIGCONT)
    _reconnect(browser)

    # A dead agent: the connection ends (a reset or a refusal, as the kernel
    # tears the process's sockets down), then new ones are refused.
    agent.proc.kill()
    agent.wait()
    _closed_with(browser, "agent unreachable: ")
    browser.find_element(By.ID, "reconnect").click()
    _closed_with(browser, "agent unreachable: connection refused")



def test_machine_page_keeps_the_heartbeat_live_and_times_alike(browser, tmp_path, start_agent):
    dp, env = devplane_for_node(tmp_path, start_agent,
                                extra=["--stale-seconds", "3", "--sample-seconds", "1"])
    start_agent(env)
    dp.proc.wait_for(rf"heartbeat machine={NODE} version=1 outcome=ok", timeout=15)
    _new_session(dp.url)
    browser.get(f"{dp.url}/machines/{NODE}")
    browser.execute_script("window.sameLoad = true")
    age = lambda d: d.find_element(By.ID, "heartbeat-age").text  # noqa: E731
    line = lambda d: d.find_element(By.ID, "heartbeat")  # noqa: E731
    first = int(re.fullmatch(r"(\d+) s ago", age(browser)).group(1))
    _wait(browser, lambda d: int(age(d).split()[0]) > first, "the age counting up")
    # No heartbeat for 3 s (agents send one every 20 s): stale, then a
    # triggered pass heartbeats and the mark goes, all without a reload.
    _wait(browser, lambda d: "stale" in line(d).get_attribute("class"), "the stale mark")
    assert "(stale: heartbeats stopped)" in line(browser).text
    r = requests.post(f"{dp.url}/machines/{NODE}/reconcile", headers={"Origin": dp.url},
                      allow_redirects=False, timeout=10)
    assert r.status_code == 303
    _wait(browser, lambda d: "stale" not in line(d).get_attribute("class"), "fresh again")
    assert "(ok)" in line(browser).text
    assert browser.execute_script("return window.sameLoad") is True

    # Times read as local time, the exact one on hover: the session's start
    # (the agent's RFC 3339 time) and the latest sample alike.
    started = _wait(browser, lambda d: d.find_element(By.CSS_SELECTOR, "td.started time"),
                    "the session row", shown="terminals-part")
    exact = started.get_attribute("title")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", exact), exact
    local = datetime.datetime.fromisoformat(exact[:19] + "+00:00").astimezone()
    clock = r"(\d{1,2}):(\d\d):(\d\d)(?: ([AP]M))?"
    m = re.fullmatch(clock, started.text)
    assert m, started.text
    hour = int(m[1]) % 12 + (12 if m[4] == "PM" else 0) if m[4] else int(m[1])
    assert (hour, int(m[2]), int(m[3])) == (local.hour, local.minute, local.second)
    latest = _wait(browser, lambda d: d.find_element(By.ID, "latest").text.startswith("At ")
                   and d.find_element(By.ID, "latest"), "the latest sample")
    assert re.match(rf"At {clock}: CPU ", latest.text), latest.text
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z", latest.get_attribute("title"))
    body = browser.find_element(By.TAG_NAME, "body").text
    assert not re.search(r"\d{4}-\d\d-\d\dT\d\d:\d\d", body), body


GAP_LINE = "--- some output was lost while disconnected ---"


def _lines(driver):
    """Every line the terminal holds, scrollback included, wrapped rows joined."""
    return driver.execute_script("""
        const b = window.devplaneTerminal.buffer.normal, out = [];
        for (let i = 0; i < b.length; i++) {
          const line = b.getLine(i), text = line.translateToString(true);
          if (line.isWrapped && out.length) out[out.length - 1] += text; else out.push(text);
        }
        return out;""")


def _while_away(url, session, command, until):
    """A plain viewer takes the session over and runs a command to its end."""
    viewer = _viewer(url, session)
    viewer.send_binary(command.encode() + b"\r")
    seen = b""
    while until.encode() not in seen:
        seen += viewer.recv()
    viewer.close()


def test_reconnect_draws_what_was_missed_once_or_marks_the_gap(browser, demo):
    url, _ = demo
    session = _new_session(url)
    _open_terminal(browser, url, session)
    _type(browser, "seq -f 'n%g' 30\n")
    _wait(browser, lambda d: "n30" in _lines(d), "the first lines")

    # Away for a few lines: each line is in the terminal exactly once.
    _while_away(url, session, "seq -f 'm%g' 20", "m20")
    _closed_with(browser, "taken over")
    _reconnect(browser)
    _wait(browser, lambda d: "m20" in _lines(d), "the missed lines")
    lines = _lines(browser)
    numbered = [x for x in lines if re.fullmatch(r"[nm]\d+", x)]
    assert numbered == [f"n{i}" for i in range(1, 31)] + [f"m{i}" for i in range(1, 21)], lines
    assert GAP_LINE not in lines

    # Away for more than a replay holds: the gap line, then the replay, with
    # the earlier lines still above.
    _while_away(url, session, "head -c 70000 /dev/zero | tr '\\0' x | fold -w 1000; "
                "echo; echo gap-$((1+1))", "gap-2")
    _closed_with(browser, "taken over")
    _reconnect(browser)
    _wait(browser, lambda d: "gap-2" in _lines(d), "the replay")
    lines = _lines(browser)
    assert lines.count(GAP_LINE) == 1, lines
    at = lines.index(GAP_LINE)
    assert [x for x in lines[:at] if re.fullmatch(r"[nm]\d+", x)] == numbered
    assert set(lines[at + 1]) == {"x"} and lines.count("gap-2") == 1


def test_orderly_stop_and_a_gone_session_are_said_in_words(browser, tmp_path, start_agent):
    dp, env = devplane_for_node(tmp_path, start_agent)
    agent = start_agent(env)
    dp.proc.wait_for(rf"heartbeat machine={NODE} version=1 outcome=ok", timeout=15)
    # A viewer that reads nothing of a flood holds the agent's stop in its
    # wait for WebSocket handlers (3 s): the relay's questions meet a live
    # agent however loaded the machine, and it still has to see it go.
    flood = _new_session(dp.url)
    token = mint(types.SimpleNamespace(private_pem=(tmp_path / "keys/plane.pem").read_text()),
                 NODE)
    stuck = websocket.create_connection(
        f"ws://127.0.0.1:{env['PORT']}/v1/terminals/{flood}/ws", timeout=10,
        header=[f"Authorization: Bearer {token}"],
        sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
    stuck.send_binary(b"exec yes\r")
    session = _new_session(dp.url)
    _open_terminal(browser, dp.url, session)
    _type(browser, "echo mark-$((6*7))\n")
    _wait(browser, lambda d: "mark-42" in _screen(d), "echo output")

    agent.signal(signal.SIGTERM)
    _closed_with(browser, "session ended: the agent stopped")
    assert agent.wait() == 0
    stuck.close()
    assert "mark-42" in _screen(browser)

    # Back up without the session: a Reconnect says so and blanks nothing.
    start_agent(env).wait_for(r'msg="server listening"')
    browser.find_element(By.ID, "reconnect").click()
    _closed_with(browser, "this session no longer exists on the agent")
    assert "mark-42" in _screen(browser)
