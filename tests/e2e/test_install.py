"""What a person installs: the tree of cmake --install, the systemd unit and the
manual page."""

import os
import shutil
import subprocess

import pytest

BUILD = os.environ.get("WENDLE_BUILD_DIR", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def systemd_says(variable):
    """Where this machine's systemd keeps what its pkg-config file names, without the root."""
    return run("pkg-config", f"--variable={variable}", "systemd").stdout.strip().lstrip("/")


UNITS = systemd_says("systemdsystemunitdir")
UNIT_NAMES = ("wendle.service", "wendle-wait-sync.service", "wendle-floor.service")
TREE = {
    "usr/sbin/wendle",
    "usr/share/man/man8/wendle.8",
    "usr/share/doc/wendle/examples/get_postalcode",
    "usr/share/doc/wendle/examples/postcodezones",
    *(f"{UNITS}/{name}" for name in UNIT_NAMES),
    # timedatectl set-ntp finds wendle here
    systemd_says("systemdutildir") + "/ntp-units.d/50-wendle.list",
    "usr/libexec/wendle/wendle-wait-sync",
    "usr/libexec/wendle/wendle-floor",
}


@pytest.fixture(scope="module")
def stage():
    path = "/tmp/stage"
    shutil.rmtree(path, ignore_errors=True)
    run("cmake", "--install", BUILD, env={**os.environ, "DESTDIR": path})
    return path


def files_under(path):
    return {os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs}


def test_install_tree(stage):
    assert files_under(stage) == TREE
    assert os.access(f"{stage}/usr/sbin/wendle", os.X_OK)
    assert os.access(f"{stage}/usr/libexec/wendle/wendle-wait-sync", os.X_OK)
    assert os.access(f"{stage}/usr/libexec/wendle/wendle-floor", os.X_OK)
    with open(f"{stage}/{systemd_says('systemdutildir')}/ntp-units.d/50-wendle.list") as f:
        assert f.read() == "wendle.service\n"
    assert os.access(f"{stage}/usr/share/doc/wendle/examples/get_postalcode", os.X_OK)


def test_systemd_units(stage):
    units = {}
    for name in UNIT_NAMES:
        with open(f"{stage}/{UNITS}/{name}") as f:
            units[name] = f.read()
    expected = {
        "wendle.service": (
            "Type=forking", "ExecStart=/usr/sbin/wendle -s", "Restart=on-abnormal",
            "Before=time-sync.target", "Wants=network-online.target time-sync.target",
            "After=network-online.target wendle-floor.service", "ConditionCapability=CAP_SYS_TIME",
            "StateDirectory=wendle", "NotifyAccess=exec", "Also=wendle-wait-sync.service wendle-floor.service",
            "Conflicts=systemd-timesyncd.service chrony.service ntpsec.service openntpd.service",
            "DynamicUser=yes", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SYS_TIME",
            "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_SYS_TIME",
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "SystemCallFilter=@system-service @clock",
            "LoadCredential=wendle.keys"),
        "wendle-wait-sync.service": (
            "Before=time-sync.target shutdown.target", "Type=oneshot", "RemainAfterExit=yes",
            "Environment=WAIT_SECONDS=180", "ExecStart=/usr/libexec/wendle/wendle-wait-sync ${WAIT_SECONDS}",
            "StopPropagatedFrom=wendle.service", "WantedBy=sysinit.target",
            "ConditionCapability=CAP_SYS_TIME", "DynamicUser=yes", "CapabilityBoundingSet="),
        # Early in the boot, before time-set.target, as wendle.service's own user.
        "wendle-floor.service": (
            "DefaultDependencies=no", "Before=time-set.target sysinit.target shutdown.target",
            "Wants=time-set.target", "ExecStart=/usr/libexec/wendle/wendle-floor", "User=wendle",
            "DynamicUser=yes", "StateDirectory=wendle", "CapabilityBoundingSet=CAP_SYS_TIME",
            "ConditionCapability=CAP_SYS_TIME", "WantedBy=sysinit.target"),
    }
    for name, lines in expected.items():
        for line in lines:
            assert line + "\n" in units[name], (name, line)
    # wendle.service waits for the network, and the floor and time-set.target do not.
    def settings(name):
        return [line for line in units[name].splitlines() if not line.startswith("#")]
    assert not any("time-set.target" in line for line in settings("wendle.service"))
    assert not any("network" in line for line in settings("wendle-floor.service"))
    # Checked with ExecStart pointing into the staging tree, where the binaries are.
    os.makedirs("/tmp/unit", exist_ok=True)
    for name, text in units.items():
        with open(f"/tmp/unit/{name}", "w") as f:
            f.write(text.replace("/usr/sbin/wendle", f"{stage}/usr/sbin/wendle")
                    .replace("/usr/libexec/wendle/", f"{stage}/usr/libexec/wendle/"))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", "--recursive-errors=no",
                             *(f"/tmp/unit/{name}" for name in UNIT_NAMES)], capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    # Exposure at most 2.0 (20 on the command's own scale of 100).
    for name in UNIT_NAMES:
        result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                                 f"/tmp/unit/{name}"], capture_output=True, text=True)
        assert result.returncode == 0, name + result.stdout + result.stderr


def test_manual_is_lint_clean():
    page = os.path.join(ROOT, "doc", "wendle.8")
    result = subprocess.run(["groff", "-ww", "-z", "-man", page], capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    text = run("man", "--warnings", "-l", page, env={**os.environ, "MANWIDTH": "80"}).stdout
    for needed in ("SYNOPSIS", "OPTIONS", "FILES", "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES", "2038",
                   "not authenticated", "Couldn't bind socket", "THE SERVICE", "drop-in",
                   "AUTHENTICATED BROADCASTS", "AES128CMAC", "LOG_WARNING", "Limits:"):
        assert needed in text


def test_sample_postcode_program_and_table_agree():
    program = os.path.join(ROOT, "examples", "get_postalcode")
    if os.path.exists("/etc/postcode"):
        os.unlink("/etc/postcode")
    assert run(program).stdout == "retry\n"
    try:
        # As postcodes are written on letters: the first five characters, without blanks.
        for written, printed in (("1011599 extra", "10115"), ("90210-1234", "90210"), ("SW1A 1AA", "SW1A1")):
            with open("/etc/postcode", "w") as f:
                f.write(written + "\n")
            assert run(program).stdout == printed + "\n", written
        # Every row of the sample table is a postcode the program prints as the row has it, and
        # its zone is one of tzdata's.
        with open(os.path.join(ROOT, "examples", "postcodezones")) as f:
            rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#") and "\t" in line]
        assert len(rows) >= 5
        for postcode, zone in rows:
            with open("/etc/postcode", "w") as f:
                f.write(postcode + "\n")
            assert run(program).stdout == postcode + "\n"
            assert os.path.isfile(os.path.join("/usr/share/zoneinfo", zone)), zone
    finally:
        os.unlink("/etc/postcode")
