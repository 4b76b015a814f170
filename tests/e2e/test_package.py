"""The Debian package: contents, the unit as systemd reads it, and the
programs it installs, unpacked into a temporary root (never installed)."""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """AGENT_DEB when given, else a package made from the build under test."""
    if os.environ.get("AGENT_DEB"):
        return pathlib.Path(os.environ["AGENT_DEB"])
    out = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                   check=True, capture_output=True, timeout=600)
    [package] = out.glob("node-agent_*.deb")
    return package


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    return root


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True,
                          text=True).stdout


def test_control_fields(deb):
    fields = {f: dpkg_deb("-f", str(deb), f).strip()
              for f in ("Package", "Version", "Depends", "Recommends")}
    assert fields["Package"] == "node-agent"
    assert fields["Version"] == "1"
    for lib in ("libssl3", "libcurl4", "libboost-json1.81.0", "libutf8proc2"):
        assert lib in fields["Depends"]
    assert fields["Recommends"] == "ufw"


def test_files_owners_and_modes(deb, tmp_path):
    listing = {}
    for line in dpkg_deb("-c", str(deb)).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if not mode.startswith("d"):
            listing[path] = (mode, owner)
    docs = {p for p in listing if p.startswith("./usr/share/doc/node-agent/")}
    assert {pathlib.PurePath(p).name for p in docs} == {
        "operations.md", "api.md", "architecture.md", "openapi.yaml"}
    assert {p: v for p, v in listing.items() if p not in docs} == {
        "./usr/bin/node-agent": ("-rwxr-xr-x", "root/root"),
        "./usr/bin/agentctl": ("-rwxr-xr-x", "root/root"),
        "./usr/lib/systemd/system/node-agent.service": ("-rw-r--r--", "root/root"),
        "./etc/node-agent/node-agent.env": ("-rw-------", "root/root"),
    }
    # The operator's settings (the private key) survive upgrades.
    subprocess.run(["dpkg-deb", "-e", str(deb), str(tmp_path / "control")], check=True)
    assert (tmp_path / "control" / "conffiles").read_text() == "/etc/node-agent/node-agent.env\n"


def unit_settings(root):
    settings = {}
    for line in (root / "usr/lib/systemd/system/node-agent.service").read_text().splitlines():
        if line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            assert key not in settings, f"{key} set twice"
            settings[key] = value
    return settings


def test_unit_restarts_always_and_reports_readiness(root):
    s = unit_settings(root)
    assert s["Type"] == "notify"
    assert s["ExecStart"] == "/usr/bin/node-agent"
    assert s["Restart"] == "always"
    assert s["RestartSec"] == "1s"
    assert s["StartLimitIntervalSec"] == "0"
    assert s["EnvironmentFile"] == "/etc/node-agent/node-agent.env"
    assert s["User"] == "root"
    # Nothing that the sessions' shells would inherit and an operator's root
    # shell could not live with.
    for confining in ("ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices",
                      "NoNewPrivileges", "CapabilityBoundingSet", "SystemCallFilter",
                      "RestrictAddressFamilies", "ReadOnlyPaths", "InaccessiblePaths"):
        assert confining not in s


def test_systemd_accepts_the_unit(root, tmp_path):
    # systemd resolves the unit's dependencies and ExecStart inside the root,
    # so the root gets a copy of the machine's own units beside the package's.
    verify_root = tmp_path / "root"
    shutil.copytree(root, verify_root, symlinks=True)
    units = verify_root / "usr/lib/systemd/system"
    for unit in pathlib.Path("/usr/lib/systemd/system").iterdir():
        if not (units / unit.name).exists() and not unit.is_symlink() and unit.is_file():
            shutil.copy(unit, units / unit.name)
    r = subprocess.run(["systemd-analyze", "verify", f"--root={verify_root}",
                        "node-agent.service"], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_installed_programs_run(root):
    r = subprocess.run([str(root / "usr/bin/agentctl"), "--help"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("usage: agentctl")
    r = subprocess.run([str(root / "usr/bin/node-agent")], env={}, capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 1
    assert "missing required env vars: [API_SERVER_URL SIGNATURE_KEY VERIFICATION_KEY PORT " \
           "NODE_NAME]" in r.stdout


def test_sample_settings_name_every_variable(root):
    text = (root / "etc/node-agent/node-agent.env").read_text()
    for name in ("API_SERVER_URL", "SIGNATURE_KEY", "VERIFICATION_KEY", "PORT", "NODE_NAME"):
        assert f"\n{name}=" in text


def test_cmake_install_follows_the_prefix_and_keeps_the_settings(tmp_path):
    prefix = tmp_path / "opt"

    def install():
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                       capture_output=True, timeout=300)

    install()
    unit = (prefix / "lib/systemd/system/node-agent.service").read_text()
    assert f"\nExecStart={prefix}/bin/node-agent\n" in unit
    assert f"\nEnvironmentFile={prefix}/etc/node-agent/node-agent.env\n" in unit
    settings = prefix / "etc/node-agent/node-agent.env"
    assert settings.stat().st_mode & 0o777 == 0o600
    assert os.access(prefix / "bin/agentctl", os.X_OK)

    settings.write_text("NODE_NAME=filled-in\n")
    install()
    assert settings.read_text() == "NODE_NAME=filled-in\n"
