"""scripts/test-count, which ends `make test` with a line per pass and the
closing "N passed, N failed": fed the reports that ctest, pytest and
GoogleTest really write, and fuzz/run's summary lines."""
import subprocess
import sys

from conftest import ROOT

COUNT = ROOT / "scripts" / "test-count"

# A GoogleTest report: two passed, one failed, one skipped, one disabled.
GTEST_XML = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="5" failures="1" disabled="1" errors="0" name="AllTests">
  <testsuite name="Queue" tests="5" failures="1" disabled="1" skipped="1" errors="0">
    <testcase name="Order" status="run" result="completed" classname="Queue" />
    <testcase name="Close" status="run" result="completed" classname="Queue" />
    <testcase name="Race" status="run" result="completed" classname="Queue">
      <failure message="a.cpp:3&#x0A;Expected equality" type=""></failure>
    </testcase>
    <testcase name="Slow" status="run" result="skipped" classname="Queue"><skipped message="" /></testcase>
    <testcase name="DISABLED_Old" status="notrun" result="suppressed" classname="Queue" />
  </testsuite>
</testsuites>
"""

FUZZ_TXT = """fuzz jwt: ok, 1200 runs in 5s, cov: 10 ft: 20 corp: 3, crashes: none
fuzz pem: FAILED, log in build-asan/fuzz-work/pem/last.log
==1==ERROR: AddressSanitizer: heap-buffer-overflow
fuzz json: ok, 900 runs in 5s, cov: 11 ft: 21 corp: 4, crashes: none
"""

# Passes, fails, skips, errors at set-up: 2 passed, 2 failed, 1 skipped.
PYTEST_FILE = """
import pytest

@pytest.fixture
def broken():
    raise RuntimeError("set-up")

def test_a(): pass
def test_b(): pass
def test_c(): assert False
def test_d(broken): pass
@pytest.mark.skip(reason="n/a")
def test_e(): pass
"""

CTEST_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(t NONE)
enable_testing()
add_test(NAME ok1 COMMAND true)
add_test(NAME ok2 COMMAND true)
add_test(NAME ok3 COMMAND true)
add_test(NAME bad COMMAND false)
add_test(NAME skip COMMAND sh -c "exit 77")
set_tests_properties(skip PROPERTIES SKIP_RETURN_CODE 77)
"""


def _count(*args):
    return subprocess.run([sys.executable, str(COUNT), *args], capture_output=True, text=True)


def _reports(tmp_path):
    """Real ctest and pytest reports, a GoogleTest one and fuzz output."""
    proj = tmp_path / "proj"
    proj.mkdir()
    (proj / "CMakeLists.txt").write_text(CTEST_PROJECT)
    subprocess.run(["cmake", "-S", proj, "-B", proj / "b", "-G", "Ninja"], check=True,
                   capture_output=True)
    ctest = tmp_path / "unit.xml"
    subprocess.run(["ctest", "--test-dir", proj / "b", "--output-junit", ctest],
                   capture_output=True)
    (tmp_path / "test_sample.py").write_text(PYTEST_FILE)
    pytest_xml = tmp_path / "e2e.xml"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                    f"--junitxml={pytest_xml}", str(tmp_path / "test_sample.py")],
                   cwd=tmp_path, capture_output=True)
    gtest = tmp_path / "tsan.xml"
    gtest.write_text(GTEST_XML)
    fuzz = tmp_path / "fuzz.txt"
    fuzz.write_text(FUZZ_TXT)
    return ctest, pytest_xml, gtest, fuzz


def test_each_pass_and_the_closing_line(tmp_path):
    ctest, pytest_xml, gtest, fuzz = _reports(tmp_path)
    r = _count(f"unit={ctest}", f"unit-tsan={gtest},{gtest}", f"e2e={pytest_xml}",
               f"fuzz-smoke={fuzz}")
    assert r.stdout.splitlines() == [
        "unit: 3 passed, 1 failed, 1 skipped",
        "unit-tsan: 4 passed, 2 failed, 4 skipped",
        "e2e: 2 passed, 2 failed, 1 skipped",
        "fuzz-smoke: 2 passed, 1 failed",
        "11 passed, 6 failed, 6 skipped",
    ], r.stderr
    assert r.returncode == 1

    clean = tmp_path / "clean.txt"
    clean.write_text(FUZZ_TXT.replace("FAILED", "ok"))
    r = _count(f"fuzz-smoke={clean}")
    assert (r.returncode, r.stdout) == (0, "fuzz-smoke: 3 passed, 0 failed\n3 passed, 0 failed\n")


def test_a_pass_without_results_counts_as_failed(tmp_path):
    """A pass whose build failed, or that crashed before writing its report,
    never leaves a clean closing line."""
    fuzz = tmp_path / "fuzz.txt"
    fuzz.write_text(FUZZ_TXT.replace("FAILED", "ok"))
    cut = tmp_path / "cut.xml"
    cut.write_text('<?xml version="1.0"?><testsuites><testsuite><testcase name="a"')
    r = _count(f"unit-asan={tmp_path / 'none.xml'}", f"unit-tsan={cut}", f"fuzz-smoke={fuzz}")
    lines = r.stdout.splitlines()
    assert lines[0] == f"test-count: unit-asan: {tmp_path / 'none.xml'} missing, counted as 1 failed"
    assert lines[1].startswith(f"test-count: unit-tsan: {cut} unreadable (")
    assert lines[2:] == ["unit-asan: 0 passed, 1 failed", "unit-tsan: 0 passed, 1 failed",
                         "fuzz-smoke: 3 passed, 0 failed", "3 passed, 2 failed"]
    assert r.returncode == 1
