"""The machine page's stats charts and live lists in headless Chromium against
a real agent sampled every second: the plotted points are the stored
samples, new ones arrive without a reload, a stopped agent is a gap with its
reason, and the terminals list follows kills made elsewhere."""
import sqlite3
import subprocess

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from conftest import BUILD, base_env
from devplane_support import DevKeys, start_devplane, write_state
from test_console_browser import NODE, _wait, browser  # noqa: F401 - a fixture

AGENTCTL = BUILD / "tools" / "agentctl" / "agentctl"
CHARTS = {"cpu": "cpuPercent", "mem": "memPercent", "disk": "diskPercent"}


class Sampled:
    def __init__(self, tmp_path, start_agent):
        self.start_agent = start_agent
        self.keys = DevKeys(tmp_path / "keys")
        self.env = base_env(self.keys.agent, self.keys.plane, NODE_NAME=NODE, SHELL="/bin/bash")
        state = tmp_path / "state.json"
        write_state(state, {NODE: {}})
        self.history = tmp_path / "state-history.sqlite"
        self.dp = start_devplane(start_agent, self.keys, state, extra=["--sample-seconds", "1"])
        self.env["API_SERVER_URL"] = self.dp.url
        self.agent = self.start()
        self.dp.proc.wait_for(rf"heartbeat machine={NODE} version=1 outcome=ok", timeout=15)
        # Sampled from now on, when the agent answers.
        write_state(state, {NODE: {"apiUrl": f"http://127.0.0.1:{self.env['PORT']}"}})

    def start(self):
        self.agent = self.start_agent(self.env)
        return self.agent

    def rows(self):
        db = sqlite3.connect(self.history)
        try:
            return db.execute("SELECT time, error, cpuPercent, memPercent, diskPercent "
                              "FROM samples WHERE machine = ? ORDER BY time", (NODE,)).fetchall()
        finally:
            db.close()

    def ctl(self, *args):
        env = {"PATH": "/usr/bin:/bin", "AGENT_URL": f"http://127.0.0.1:{self.env['PORT']}",
               "AGENT_KEY_FILE": str(self.keys.dir / "plane.pem"), "AGENT_NODE": NODE}
        return subprocess.run([str(AGENTCTL), *args], env=env, capture_output=True,
                              text=True, timeout=30, check=True).stdout


@pytest.fixture
def sampled(tmp_path, start_agent):
    return Sampled(tmp_path, start_agent)


def _plotted(driver):
    """Each chart's [xs, ys] as the page holds them."""
    return driver.execute_script("return window.devplaneCharts && window.devplaneCharts.data()")


def _points(driver, key):
    """(x, y) of one chart; none before the page drew it."""
    return list(zip(*(_plotted(driver) or {}).get(key, [[], []])))


def test_charts_plot_the_stored_samples_and_grow_without_a_reload(browser, sampled):  # noqa: F811
    url = sampled.dp.url
    browser.get(f"{url}/machines/{NODE}")
    _wait(browser, lambda d: len(_points(d, "cpu")) >= 3, "three samples plotted")
    browser.execute_script("window.notReloaded = true")
    plotted = _plotted(browser)
    stored = sampled.rows()
    times = {r[0] for r in stored}
    for index, key in enumerate(CHARTS, start=2):
        xs, ys = plotted[key]
        # Breaks the page adds for a stretch without samples are not stored.
        points = [(x, y) for x, y in zip(xs, ys) if x in times or y is not None]
        assert points == [(r[0], r[index]) for r in stored if r[0] <= xs[-1]], key
    assert all(err is None for _, err, *_ in stored)

    # A new sample reaches the charts and the text beside them.
    seen = len(_points(browser, "cpu"))
    _wait(browser, lambda d: len(_points(d, "cpu")) > seen + 1, "new samples plotted")
    assert browser.execute_script("return window.notReloaded") is True
    # Both in one script: a sample that arrives between two reads changes both.
    last, latest = browser.execute_script(
        "const [xs, ys] = window.devplaneCharts.data().mem;"
        "return [[xs.at(-1), ys.at(-1)], document.getElementById('latest').textContent];")
    assert f"memory {last[1]:g} %" in latest, latest
    assert [b.text for b in browser.find_elements(By.CSS_SELECTOR, "#range button")] == \
        ["15 min", "1 h", "24 h"]

    # Another range: the same samples over the last hour.
    span = "const x = window.devplaneCharts.charts.cpu.scales.x; return x.max - x.min"
    assert 890 < browser.execute_script(span) < 910
    browser.find_element(By.CSS_SELECTOR, '#range button[data-minutes="60"]').click()
    _wait(browser, lambda d: 3590 < d.execute_script(span) < 3610, "the 1 h range")
    assert len(_points(browser, "cpu")) >= seen

    # The machine list draws the same history as a sparkline.
    browser.get(url + "/")
    spark = browser.find_element(By.CSS_SELECTOR, f'tr.machine[data-name="{NODE}"] svg.sparkline')
    assert int(spark.get_attribute("data-samples")) >= seen
    assert spark.find_elements(By.TAG_NAME, "polyline")


def _hover(driver, key, x):
    """Moves the mouse over time `x` of a chart; returns the hover line."""
    pos = driver.execute_script(
        "const u = window.devplaneCharts.charts[arguments[0]];"
        "return [u.valToPos(arguments[1], 'x'), u.over.clientWidth, u.over.clientHeight];",
        key, x)
    over = driver.find_element(By.CSS_SELECTOR, f"#chart-{key} .u-over")
    ActionChains(driver).move_to_element_with_offset(
        over, round(pos[0] - pos[1] / 2), 0).perform()
    return driver.find_element(By.CSS_SELECTOR, f"#chart-{key} .hover").text


def test_stopped_agent_is_a_gap_with_its_reason_and_the_line_resumes(
        browser, sampled):  # noqa: F811
    url = sampled.dp.url
    browser.get(f"{url}/machines/{NODE}")
    _wait(browser, lambda d: len(_points(d, "cpu")) >= 2, "first samples")
    sampled.agent.proc.kill()
    sampled.agent.wait()
    reason = f"agent unreachable: connection refused (127.0.0.1:{sampled.env['PORT']})"
    _wait(browser, lambda d: reason in d.find_element(By.ID, "latest").text, "gap as latest")
    # A sample under way at the kill may be a gap of its own, with its own error,
    # and a second is under a pixel wide: the pointer goes to the middle of three
    # refused gaps.
    refused = lambda: {r[0] for r in sampled.rows() if r[1] == reason}  # noqa: E731
    _wait(browser, lambda d: len(refused() & {x for x, _ in _points(d, "cpu")}) >= 3,
          "three refused samples plotted")
    points, gaps = _points(browser, "cpu"), refused()
    gap_x = next(x for i, (x, _) in enumerate(points[1:-1], start=1)
                 if {points[j][0] for j in (i - 1, i, i + 1)} <= gaps)
    assert (gap_x, reason, None, None, None) in sampled.rows()  # no zero stored either

    sampled.start()
    _wait(browser, lambda d: _points(d, "disk")[-1][1] is not None, "line resumed", timeout=20)
    for key in CHARTS:
        points = _points(browser, key)
        gaps = [i for i, (_, y) in enumerate(points) if y is None]
        assert gaps and 0 < gaps[0] and gaps[-1] < len(points) - 1, (key, points)
    assert f"gap, {reason}" in _hover(browser, "cpu", gap_x)
    assert "AgentError" not in browser.page_source


def test_terminals_list_drops_a_session_killed_elsewhere(browser, sampled):  # noqa: F811
    session = sampled.ctl("terminal", "new").strip()
    browser.get(f"{sampled.dp.url}/machines/{NODE}")
    row = f'tr.terminal[data-id="{session}"]'
    _wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, row), "session listed")
    browser.execute_script("window.notReloaded = true")
    sampled.ctl("terminal", "kill", session)
    # The list refreshes every sample interval (1 s): gone within one refresh and a margin.
    _wait(browser, lambda d: not d.find_elements(By.CSS_SELECTOR, row), "session dropped",
          timeout=3)
    assert browser.find_element(By.ID, "no-terminals").text == "No terminal sessions."
    assert browser.execute_script("return window.notReloaded") is True
