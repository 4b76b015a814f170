"""The devplane web console in real headless Chromium against a real agent:
the machine list, the stats figures, and a terminal session opened, typed
into, resized, re-opened and killed from the pages."""
import os
import re
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import base_env
from devplane_support import DevKeys, start_devplane, write_state

NODE = "node-browser"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage"]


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


@pytest.fixture
def demo(tmp_path, start_agent):
    """devplane and an agent that heartbeats to it; returns (console url, agent)."""
    keys = DevKeys(tmp_path / "keys")
    env = base_env(keys.agent, keys.plane, NODE_NAME=NODE, SHELL="/bin/bash")
    state = tmp_path / "state.json"
    write_state(state, {NODE: {"apiUrl": f"http://127.0.0.1:{env['PORT']}"}})
    dp = start_devplane(start_agent, keys, state)
    env["API_SERVER_URL"] = dp.url
    agent = start_agent(env)
    dp.proc.wait_for(rf"heartbeat machine={NODE} version=1 outcome=ok", timeout=15)
    return dp.url, agent


def _wait(driver, predicate, what, timeout=15):
    def check(d):
        try:
            return predicate(d)
        except WebDriverException:
            return False
    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(check, message=what)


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
    terminal_url = browser.current_url
    session = terminal_url.rsplit("/", 1)[1]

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
    _wait(browser, lambda d: d.find_element(By.ID, "status").text == "disconnected",
          "the open terminal disconnected")
    browser.get(terminal_url)
    _wait(browser, lambda d: d.find_element(By.ID, "status").text == "terminal not found",
          "the agent's not-found message on the page")
