"""The Debian package: contents, the unit as systemd reads it, the programs
it installs, and its maintainer scripts run by dpkg in a scratch root with
recording stand-ins for systemd's tools (never on the real system)."""
import os
import pathlib
import re
import shutil
import stat
import subprocess
import textwrap

import pytest

from conftest import BUILD, SANITIZED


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
    assert fields["Version"] == "1-1"
    for lib in ("libssl3", "libcurl4", "libboost-json1.81.0", "libutf8proc2"):
        assert lib in fields["Depends"]
    assert fields["Recommends"] == "ufw"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer builds carry no hardening flags")
def test_lintian_finds_no_fault_and_no_hardening_gap(deb):
    """lintian with its informational tags: every hardening check holds
    (fortified calls, stack protector, full RELRO and immediate binding,
    PIE) in both programs, and there is no error or warning."""
    r = subprocess.run(["lintian", "-I", "--tag-display-limit", "0", str(deb)],
                       capture_output=True, text=True, timeout=300)
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EWI]: ", line)]
    assert not [t for t in tags if " hardening-" in t or not t.startswith("I: ")], r.stdout


def test_files_owners_and_modes(deb, tmp_path):
    listing = {}
    for line in dpkg_deb("-c", str(deb)).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if not mode.startswith("d"):
            listing[path] = (mode, owner)
    docs = {p for p in listing if p.startswith("./usr/share/doc/node-agent/")}
    assert {pathlib.PurePath(p).name for p in docs} == {
        "operations.md", "api.md", "architecture.md", "openapi.yaml", "copyright",
        "changelog.Debian.gz"}
    assert all(listing[p] == ("-rw-r--r--", "root/root") for p in docs)
    assert {p: v for p, v in listing.items() if p not in docs} == {
        # The unit runs the agent's own copy; the package's stays as installed.
        "./usr/bin/node-agent -> /var/lib/node-agent/node-agent": ("lrwxrwxrwx", "root/root"),
        "./usr/lib/node-agent/node-agent": ("-rwxr-xr-x", "root/root"),
        "./usr/lib/node-agent/update-guard": ("-rwxr-xr-x", "root/root"),
        "./usr/bin/agentctl": ("-rwxr-xr-x", "root/root"),
        "./usr/lib/systemd/system/node-agent.service": ("-rw-r--r--", "root/root"),
        "./usr/share/man/man8/node-agent.8.gz": ("-rw-r--r--", "root/root"),
        "./usr/share/man/man1/agentctl.1.gz": ("-rw-r--r--", "root/root"),
        "./usr/share/lintian/overrides/node-agent": ("-rw-r--r--", "root/root"),
        "./etc/node-agent/node-agent.env": ("-rw-------", "root/root"),
    }
    # The operator's settings (the private key) survive upgrades.
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(deb), str(control)], check=True)
    assert (control / "conffiles").read_text() == "/etc/node-agent/node-agent.env\n"
    for script in ("postinst", "prerm", "postrm"):
        assert (control / script).stat().st_mode & 0o777 == 0o755


def test_maintainer_and_description(deb):
    assert re.fullmatch(r"[^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>",
                        dpkg_deb("-f", str(deb), "Maintainer").strip())
    summary, *body = dpkg_deb("-f", str(deb), "Description").splitlines()
    assert summary.startswith("management agent") and len(body) >= 3


def test_manual_pages_render_without_warnings(root):
    for page, sections in (("usr/share/man/man8/node-agent.8.gz",
                            ("ENVIRONMENT", "SIGNALS", "EXIT STATUS", "FILES")),
                           ("usr/share/man/man1/agentctl.1.gz",
                            ("COMMANDS", "ENVIRONMENT", "EXIT STATUS"))):
        r = subprocess.run(["man", "--warnings", "-l", "-Tutf8", str(root / page)],
                           capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        assert (r.returncode, r.stderr) == (0, "")
        for section in sections:
            assert re.search(rf"^{section}$", re.sub(r".\x08", "", r.stdout), re.M), section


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
    assert s["ExecStart"] == "/var/lib/node-agent/node-agent"
    assert s["ExecStartPre"] == ("-/usr/lib/node-agent/update-guard /var/lib/node-agent/node-agent "
                                 "/usr/lib/node-agent/node-agent 120")
    assert s["TimeoutStartSec"] == "120s"
    assert s["TimeoutStartFailureMode"] == "kill"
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


def test_unit_store_can_be_handed_to_the_next_agent(root):
    s = unit_settings(root)
    store = int(s["FileDescriptorStoreMax"])
    # The agent counts what it keeps against FDSTORE, which systemd 252 does not set.
    assert s["Environment"] == f"FDSTORE={store}"
    # systemd moves the stored descriptors to 3 and up under the soft limit.
    soft, hard = (int(v) for v in s["LimitNOFILE"].split(":"))
    assert store + 3 < soft <= hard


def test_systemd_accepts_the_unit(root, tmp_path):
    # systemd resolves the unit's dependencies and ExecStart inside the root,
    # so the root gets a copy of the machine's own units beside the package's.
    verify_root = tmp_path / "root"
    shutil.copytree(root, verify_root, symlinks=True)
    units = verify_root / "usr/lib/systemd/system"
    # What postinst does: the agent's copy of the package's executable.
    (verify_root / "var/lib/node-agent").mkdir(parents=True)
    shutil.copy2(verify_root / "usr/lib/node-agent/node-agent",
                 verify_root / "var/lib/node-agent/node-agent")
    for unit in pathlib.Path("/usr/lib/systemd/system").iterdir():
        if not (units / unit.name).exists() and not unit.is_symlink() and unit.is_file():
            shutil.copy(unit, units / unit.name)
    # The unit's man: link is looked up by `man`, which reads the root's pages.
    r = subprocess.run(["systemd-analyze", "verify", f"--root={verify_root}",
                        "node-agent.service"], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, MANPATH=str(verify_root / "usr/share/man")))
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_installed_programs_run(root):
    r = subprocess.run([str(root / "usr/bin/agentctl"), "--help"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("usage: agentctl")
    r = subprocess.run([str(root / "usr/lib/node-agent/node-agent")], env={},
                       capture_output=True, text=True, timeout=10)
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
    assert f"\nExecStart={prefix}/var/lib/node-agent/node-agent\n" in unit
    assert os.readlink(prefix / "bin/node-agent") == f"{prefix}/var/lib/node-agent/node-agent"
    assert os.access(prefix / "lib/node-agent/node-agent", os.X_OK)
    assert f"\nEnvironmentFile={prefix}/etc/node-agent/node-agent.env\n" in unit
    settings = prefix / "etc/node-agent/node-agent.env"
    assert settings.stat().st_mode & 0o777 == 0o600
    assert os.access(prefix / "bin/agentctl", os.X_OK)

    settings.write_text("NODE_NAME=filled-in\n")
    install()
    assert settings.read_text() == "NODE_NAME=filled-in\n"


# --- Maintainer scripts, run by dpkg in a scratch root ---------------------
#
# dpkg runs the scripts chrooted into the root, where /bin/sh is a copy of
# the machine's and systemctl, deb-systemd-helper and deb-systemd-invoke
# are stand-ins that append their arguments to /calls.

STAND_IN = textwrap.dedent("""\
    #!/bin/sh
    echo "${0##*/} $*" >> /calls
    # An operator's `systemctl disable` is what was-enabled reports.
    if [ "$1 $2" = "--quiet was-enabled" ] && [ -e /operator-disabled ]; then exit 1; fi
    exit 0
    """)

COMPLETE_SETTINGS = textwrap.dedent("""\
    API_SERVER_URL=https://plane.example
    NODE_NAME=vm-1
    PORT=8085
    SIGNATURE_KEY='-----BEGIN RSA PRIVATE KEY-----
    MIIEowIBAAKCAQEA
    -----END RSA PRIVATE KEY-----'
    VERIFICATION_KEY="-----BEGIN RSA PUBLIC KEY-----
    MIIBCgKCAQEA
    -----END RSA PUBLIC KEY-----"
    """)

INSTALLED = ["deb-systemd-helper unmask node-agent.service",
             "deb-systemd-helper --quiet was-enabled node-agent.service",
             "deb-systemd-helper enable node-agent.service",
             "systemctl --system daemon-reload"]


class ScratchRoot:
    def __init__(self, path):
        self.path = path
        for d in ("usr/bin", "lib64", "lib/x86_64-linux-gnu", "var/lib/dpkg/info",
                  "var/lib/dpkg/updates", "run/systemd/system", "tmp", "dev"):
            (path / d).mkdir(parents=True, exist_ok=True)
        os.mknod(path / "dev/null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        for f in ("status", "available"):
            (path / "var/lib/dpkg" / f).touch()
        (path / "bin").symlink_to("usr/bin")
        # The shell and the tools postinst uses; the libraries of the agent,
        # whose copy it asks for its version.
        for prog in ["/bin/sh"] + [shutil.which(t) for t in (
                "cp", "mv", "mkdir", "chmod", "rm", "env", "timeout")] + [BUILD / "node-agent"]:
            prog = pathlib.Path(prog).resolve()
            if prog.name != "node-agent":
                shutil.copy(prog, path / "usr/bin" / prog.name)
            libs = subprocess.run(["ldd", str(prog)], capture_output=True, text=True).stdout
            for lib in re.findall(r"(/\S+\.so[.\d]*)", libs):
                (path / lib.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(lib, path / lib.lstrip("/"))
        if (path / "usr/bin/dash").exists() and not (path / "usr/bin/sh").exists():
            (path / "usr/bin/sh").symlink_to("dash")
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
            stand_in = path / "usr/bin" / tool
            stand_in.write_text(STAND_IN)
            stand_in.chmod(0o755)
        self.calls_file = path / "calls"
        self.settings = path / "etc/node-agent/node-agent.env"

    def dpkg(self, *args):
        r = subprocess.run(["dpkg", f"--root={self.path}", "--force-depends", "--force-confold",
                            "--force-not-root", *args],
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"},
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout + r.stderr

    def calls(self):
        """The stand-ins' calls since the last look."""
        calls = self.calls_file.read_text().splitlines() if self.calls_file.exists() else []
        self.calls_file.unlink(missing_ok=True)
        return calls

    def status(self):
        r = subprocess.run(["dpkg-query", f"--admindir={self.path}/var/lib/dpkg", "-W",
                            "-f=${Version} ${db:Status-Abbrev}", "node-agent"],
                           capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else "unknown"


@pytest.fixture(scope="module")
def deb_v2(deb, tmp_path_factory):
    """The same package as version 2: an upgrade for dpkg."""
    tree = tmp_path_factory.mktemp("deb2") / "tree"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN/control"
    control.write_text(re.sub(r"(?m)^Version: .*$", "Version: 2", control.read_text()))
    out = tree.parent / "node-agent_2_amd64.deb"
    # Quick gzip: this copy only has to be an upgrade for dpkg, and dpkg-deb's
    # default, xz, took half a minute of CPU on the sanitizer build's programs.
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", str(tree), str(out)],
                   check=True, capture_output=True)
    return out


@pytest.fixture
def scratch(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("dpkg runs the scripts chrooted into the scratch root: needs root")
    return ScratchRoot(tmp_path / "scratch")


def test_install_upgrade_remove_purge(scratch, deb, deb_v2):
    # A first installation enables the unit but cannot start it: the sample
    # settings are empty.
    out = scratch.dpkg("-i", str(deb))
    assert scratch.calls() == INSTALLED
    assert "node-agent: not started: fill in /etc/node-agent/node-agent.env" in out
    assert scratch.status() == "1-1 ii"
    # The unit's executable: the agent's own copy of the package's.
    copy = scratch.path / "var/lib/node-agent/node-agent"
    assert copy.read_bytes() == (scratch.path / "usr/lib/node-agent/node-agent").read_bytes()
    assert (copy.parent.stat().st_mode & 0o777, copy.stat().st_mode & 0o777) == (0o700, 0o755)

    # Once the operator filled them in, an upgrade restarts the agent, and
    # keeps the operator's settings file as it is.
    scratch.settings.write_text(COMPLETE_SETTINGS)
    scratch.dpkg("-i", str(deb_v2))
    assert scratch.calls() == INSTALLED + ["deb-systemd-invoke restart node-agent.service"]
    assert scratch.settings.read_text() == COMPLETE_SETTINGS
    assert scratch.settings.stat().st_mode & 0o777 == 0o600
    assert scratch.status() == "2 ii"

    scratch.dpkg("-r", "node-agent")
    assert scratch.calls() == ["deb-systemd-invoke stop node-agent.service",
                               "deb-systemd-helper mask node-agent.service",
                               "systemctl --system daemon-reload"]
    assert not (scratch.path / "usr/bin/node-agent").is_symlink()
    assert not copy.exists()
    assert scratch.settings.read_text() == COMPLETE_SETTINGS
    assert scratch.status() == "2 rc"

    scratch.dpkg("--purge", "node-agent")
    assert scratch.calls() == ["deb-systemd-helper purge node-agent.service",
                               "deb-systemd-helper unmask node-agent.service"]
    assert not (scratch.path / "etc/node-agent").exists()
    assert not copy.parent.exists()
    assert scratch.status() == "unknown"


# What the agent's copy answers to --version (a stand-in for a self-updated
# build), whether installing the package (version 1) replaces it, and what
# postinst says.
COPIES = [
    ("newer", "echo 'node-agent 2'", False,
     "node-agent: keeping version 2, installed by a self-update (the package holds version 1)"),
    ("same", "echo 'node-agent 1'", False, None),
    ("older", "echo 'node-agent 0'", True, "node-agent: version 1 of the package replaces version 0"),
    ("silent", "exit 1", True, None),
    ("not an agent", "echo 'something 9'", True, None),
]


@pytest.mark.parametrize("name,answer,replaced,said", COPIES, ids=[c[0] for c in COPIES])
def test_reinstalling_replaces_the_agents_copy_only_by_a_newer_version(
        scratch, deb, name, answer, replaced, said):
    copy = scratch.path / "var/lib/node-agent/node-agent"
    copy.parent.mkdir(parents=True)
    build = f"#!/bin/sh\n{answer}\n"
    copy.write_text(build)
    copy.chmod(0o755)
    for leftover in ("node-agent.trial", "node-agent.good"):
        (copy.parent / leftover).write_text("x")
    out = scratch.dpkg("-i", str(deb))
    packaged = (scratch.path / "usr/lib/node-agent/node-agent").read_bytes()
    assert copy.read_bytes() == (packaged if replaced else build.encode())
    left = sorted(p.name for p in copy.parent.iterdir())
    assert left == (["node-agent"] if replaced else
                    ["node-agent", "node-agent.good", "node-agent.trial"])
    for line in COPIES:
        if line[3]:
            assert (line[3] in out) == (line[3] == said), out


def test_settings_provided_before_installation_start_the_agent(scratch, deb):
    scratch.settings.parent.mkdir(parents=True)
    scratch.settings.write_text(COMPLETE_SETTINGS)
    scratch.settings.chmod(0o600)
    out = scratch.dpkg("-i", str(deb))
    assert scratch.calls() == INSTALLED + ["deb-systemd-invoke start node-agent.service"]
    assert "not started" not in out
    assert scratch.settings.read_text() == COMPLETE_SETTINGS


def test_upgrade_keeps_an_operators_disable(scratch, deb, deb_v2):
    scratch.dpkg("-i", str(deb))
    scratch.settings.write_text(COMPLETE_SETTINGS)
    (scratch.path / "operator-disabled").touch()
    scratch.calls()
    scratch.dpkg("-i", str(deb_v2))
    # deb-systemd-invoke itself leaves a disabled unit stopped.
    assert scratch.calls() == [
        "deb-systemd-helper unmask node-agent.service",
        "deb-systemd-helper --quiet was-enabled node-agent.service",
        "deb-systemd-helper update-state node-agent.service",
        "systemctl --system daemon-reload",
        "deb-systemd-invoke restart node-agent.service"]


def test_without_systemd_running_only_the_enablement_changes(scratch, deb):
    # A chroot or an image build: the unit is enabled for the next boot.
    (scratch.path / "run/systemd/system").rmdir()
    scratch.settings.parent.mkdir(parents=True)
    scratch.settings.write_text(COMPLETE_SETTINGS)
    scratch.dpkg("-i", str(deb))
    assert scratch.calls() == INSTALLED[:3]
    scratch.dpkg("-r", "node-agent")
    assert scratch.calls() == ["deb-systemd-helper mask node-agent.service"]


@pytest.mark.parametrize("settings, starts", [
    (COMPLETE_SETTINGS, True),
    ("  " + COMPLETE_SETTINGS.replace("\n", "\n  "), True),          # indented
    (COMPLETE_SETTINGS.replace("NODE_NAME=vm-1", "NODE_NAME="), False),
    (COMPLETE_SETTINGS.replace("NODE_NAME=vm-1", "NODE_NAME=''"), False),
    (COMPLETE_SETTINGS.replace("NODE_NAME=vm-1", "# NODE_NAME=vm-1"), False),
    (COMPLETE_SETTINGS.replace("PORT=8085", "PORT=8085\nPORT="), False),  # the last one counts
    (COMPLETE_SETTINGS.replace("VERIFICATION_KEY=", "VERIFY_KEY="), False),
    (COMPLETE_SETTINGS.rstrip("\n"), True),                          # no final line break
    ("", False),
])
def test_which_settings_count_as_complete(scratch, deb, settings, starts):
    scratch.settings.parent.mkdir(parents=True)
    scratch.settings.write_text(settings)
    scratch.dpkg("-i", str(deb))
    assert ("deb-systemd-invoke start node-agent.service" in scratch.calls()) == starts
