"""What a person installs: the tree of cmake --install, with a prefix and with DESTDIR, each
with everything outside it read-only; the systemd unit and the manual page."""

import os
import shutil
import subprocess

import pytest

BUILD = os.environ.get("WENDLE_BUILD_DIR", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def systemd_says(variable):
    """Where systemd keeps what its pkg-config file names, relative to the install prefix: its
    own prefixes defined empty, as the build takes them."""
    return run("pkg-config", "--define-variable=prefix=", "--define-variable=root_prefix=",
               "--define-variable=rootprefix=", f"--variable={variable}", "systemd").stdout.strip().lstrip("/")


def configured_prefix():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        [prefix] = [line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_INSTALL_PREFIX:")]
    return prefix.strip("/")


UNITS = systemd_says("systemdsystemunitdir")
UNIT_NAMES = ("wendle.service", "wendle-wait-sync.service", "wendle-floor.service")
# What an install puts under its prefix, and nothing anywhere else.
TREE = {
    "sbin/wendle",
    "share/man/man8/wendle.8",
    "share/man/man8/wendle-floor.8",
    "share/man/man8/wendle-wait-sync.8",
    "share/man/man5/wendle.keys.5",
    "share/man/man5/postcodezones.5",
    "share/doc/wendle/examples/get_postalcode",
    "share/doc/wendle/examples/postcodezones",
    *(f"{UNITS}/{name}" for name in UNIT_NAMES),
    # timedatectl set-ntp finds wendle here
    systemd_says("systemdutildir") + "/ntp-units.d/50-wendle.list",
    "libexec/wendle/wendle-wait-sync",
    "libexec/wendle/wendle-floor",
}


def confined(writable, *cmd, **kw):
    """Runs cmd with the whole file system read-only but for the directory writable (and the
    list of installed files that cmake --install keeps in the build tree): the sandbox's own
    /etc, /var and /tmp are writable, so a write outside an install's prefix would go
    unnoticed there; here it fails the command."""
    manifest = os.path.join(BUILD, "install_manifest.txt")
    open(manifest, "a").close()
    os.makedirs(writable, exist_ok=True)
    return subprocess.run(["bwrap", "--ro-bind", "/", "/", "--bind", writable, writable,
                           "--bind", manifest, manifest, "--dev", "/dev", "--proc", "/proc",
                           "--die-with-parent", *cmd], capture_output=True, text=True, **kw)


def install(target, *args, **kw):
    shutil.rmtree(target, ignore_errors=True)
    result = confined(target, "cmake", "--install", BUILD, *args, **kw)
    assert result.returncode == 0, result.stdout + result.stderr
    return target


@pytest.fixture(scope="module")
def prefix():
    """cmake --install --prefix DIR: everything under DIR."""
    path = "/tmp/prefix"
    return install(path, "--prefix", path)


@pytest.fixture(scope="module")
def stage():
    """DESTDIR: everything under DESTDIR, below the prefix the build was configured with."""
    path = "/tmp/stage"
    return install(path, env={**os.environ, "DESTDIR": path})


def files_under(path):
    return {os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs}


def test_confinement_refuses_writes_outside_the_target():
    target = "/tmp/confined"
    for outside in ("/lib/systemd/system/wendle.service", "/etc/wendle-probe", "/var/wendle-probe",
                    "/tmp/wendle-probe", "/usr/wendle-probe", os.path.join(BUILD, "wendle-probe")):
        result = confined(target, "sh", "-c", f'mkdir -p "$(dirname {outside})" && : > {outside}')
        assert result.returncode != 0 and not os.path.exists(outside), outside
    assert confined(target, "sh", "-c", f": > {target}/inside").returncode == 0


def test_install_with_a_prefix_stays_under_it(prefix):
    assert files_under(prefix) == TREE
    for program in ("sbin/wendle", "libexec/wendle/wendle-wait-sync", "libexec/wendle/wendle-floor",
                    "share/doc/wendle/examples/get_postalcode"):
        assert os.access(f"{prefix}/{program}", os.X_OK), program


def test_install_tree(stage):
    assert files_under(stage) == {os.path.join(configured_prefix(), path) for path in TREE}
    under = os.path.join(stage, configured_prefix())
    for program in ("sbin/wendle", "libexec/wendle/wendle-wait-sync", "libexec/wendle/wendle-floor",
                    "share/doc/wendle/examples/get_postalcode"):
        assert os.access(f"{under}/{program}", os.X_OK), program
    with open(f"{under}/{systemd_says('systemdutildir')}/ntp-units.d/50-wendle.list") as f:
        assert f.read() == "wendle.service\n"


def test_systemd_units(stage):
    units = {}
    for name in UNIT_NAMES:
        with open(os.path.join(stage, configured_prefix(), UNITS, name)) as f:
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


# Each manual page, and what it must say.
PAGES = {
    "wendle.8": ("SYNOPSIS", "OPTIONS", "FILES", "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES", "2038",
                 "not authenticated", "Couldn't bind socket", "THE SERVICE", "drop-in",
                 "AUTHENTICATED BROADCASTS", "AES128CMAC", "LOG_WARNING", "Limits:", "THE SERVER",
                 "WATCHING A BOX", "--check", "wendle.keys(5)", "postcodezones(5)"),
    "wendle-floor.8": ("SYNOPSIS", "EXIT STATUS", "DIAGNOSTICS", "Clock stepped forward"),
    "wendle-wait-sync.8": ("SYNOPSIS", "EXIT STATUS", "DIAGNOSTICS", "The clock is set"),
    "wendle.keys.5": ("FORMAT", "TYPES", "AES128CMAC", "RIPEMD160", "SM3", "not for this sender"),
    "postcodezones.5": ("FORMAT", "198 bytes", "carriage return", "100 rows", "retry"),
}


@pytest.mark.parametrize("name", sorted(PAGES))
def test_manual_is_lint_clean(name):
    page = os.path.join(ROOT, "doc", name)
    result = subprocess.run(["groff", "-ww", "-z", "-man", page], capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    rendered = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                              env={**os.environ, "MANWIDTH": "80"})
    assert rendered.returncode == 0 and rendered.stderr == "", rendered.stderr
    text = rendered.stdout
    for needed in PAGES[name]:
        assert needed in text, needed
    # Every page is installed, and every page there is is checked here.
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        assert f"doc/{name}" in f.read()
    assert set(os.listdir(os.path.join(ROOT, "doc"))) == set(PAGES)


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
