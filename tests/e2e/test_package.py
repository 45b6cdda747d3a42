"""The Debian package that scripts/package builds (the package_build test, run
before these): its contents, control fields, maintainer scripts, lintian's
verdict and the hardening of its binary. The package is this machine's, or the one
for the architecture that WENDLE_PACKAGE_ARCH names (scripts/package ARCH)."""

import os
import re
import subprocess

import pytest

from harness import ROOT, package_version

VERSION = package_version()


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)



def package_tree(units):
    """What the package holds, its units where the build machine's systemd keeps them."""
    return {
        "usr/sbin/wendle",
        "usr/share/man/man8/wendle.8.gz",
        "usr/share/man/man8/wendle-floor.8.gz",
        "usr/share/man/man8/wendle-wait-sync.8.gz",
        "usr/share/man/man5/wendle.keys.5.gz",
        "usr/share/man/man5/postcodezones.5.gz",
        "usr/share/doc/wendle/examples/get_postalcode",
        "usr/share/doc/wendle/examples/postcodezones",
        "usr/share/doc/wendle/changelog.gz",
        "usr/share/doc/wendle/NEWS.Debian.gz",
        "usr/share/doc/wendle/README.Debian",
        "usr/share/doc/wendle/copyright",
        f"{units}/system/wendle.service",
        f"{units}/system/wendle-wait-sync.service",
        f"{units}/system/wendle-floor.service",
        f"{units}/ntp-units.d/50-wendle.list",
        "usr/libexec/wendle/wendle-wait-sync",
        "usr/libexec/wendle/wendle-floor",
    }


@pytest.fixture(scope="module")
def deb():
    native = run("dpkg", "--print-architecture").stdout.strip()
    arch = os.environ.get("WENDLE_PACKAGE_ARCH", native)
    folder = "package" if arch == native else f"package-{arch}"
    path = os.path.join(ROOT, "build", folder, f"wendle_{VERSION}_{arch}.deb")
    assert os.path.exists(path), f"{path} is missing: scripts/package {'' if arch == native else arch} builds it"
    assert run("dpkg-deb", "-f", path, "Architecture").stdout.strip() == arch
    return path


def test_debian_package_contents(deb):
    entries = [line.split(None, 5)[5] for line in run("dpkg-deb", "-c", deb).stdout.splitlines()
               if not line.startswith("d")]
    listed = {entry.split(" -> ")[0].lstrip("./") for entry in entries}
    # Where this release's systemd keeps its units, as its pkg-config file says: /lib on
    # Debian 12, /usr/lib after; the same in a cross build's root, which is of this release.
    units = run("pkg-config", "--variable=systemdutildir", "systemd").stdout.strip().lstrip("/")
    assert run("pkg-config", "--variable=systemdsystemunitdir", "systemd").stdout.strip() == f"/{units}/system"
    assert listed == package_tree(units)
    # No credential link: postinst makes it once, so that no upgrade replaces what an
    # administrator put there.
    assert not any("credstore" in entry for entry in entries)
    fields = dict(line.split(": ", 1) for line in run("dpkg-deb", "-f", deb).stdout.splitlines() if ": " in line)
    assert (fields["Package"], fields["Version"]) == ("wendle", VERSION)
    assert fields["Description"] == "sets an appliance's local clock from NTP broadcasts"
    assert "libc6" in fields["Depends"]
    # nettle is loaded only with keys, so no link names it: the package does. Zone names are
    # looked up in tzdata's directory.
    depends = fields["Depends"].split(", ")
    assert "libnettle8" in depends and "tzdata" in depends
    # A time daemon like the archive's others: only one of them may steer the clock.
    assert fields["Provides"] == fields["Conflicts"] == fields["Replaces"] == "time-daemon"


def test_debian_package_maintainer_scripts(deb, tmp_path):
    run("dpkg-deb", "-e", deb, str(tmp_path))
    script = {name: (tmp_path / name).read_text() for name in ("preinst", "postinst", "prerm", "postrm", "triggers")}
    [purge] = [line for line in script["postrm"].splitlines() if "deb-systemd-helper purge" in line]
    for unit in ("wendle.service", "wendle-wait-sync.service", "wendle-floor.service"):
        assert f"deb-systemd-helper enable '{unit}'" in script["postinst"]
        assert f"'{unit}'" in purge
    # Only wendle.service is started, restarted and stopped by the package: the floor and
    # the wait for the first setting belong to the boot; a removal ends them too, and an
    # upgrade the wait. debhelper starts and stops nothing itself (debian/rules says why).
    assert "action=restart" in script["postinst"] and "action=start" in script["postinst"]
    assert 'deb-systemd-invoke "$action" wendle.service >' in script["postinst"]
    assert "deb-systemd-invoke stop wendle.service wendle-floor.service wendle-wait-sync.service" in script["prerm"]
    assert "deb-systemd-invoke stop wendle-wait-sync.service" in script["preinst"]
    invoked = [line.split()[1:] for name in ("preinst", "postinst", "prerm", "postrm")
               for line in script[name].splitlines() if line.strip().startswith("deb-systemd-invoke ")]
    assert sorted(map(tuple, invoked)) == sorted([
        ("stop", "wendle-wait-sync.service", ">/dev/null", "||", "true"),
        ("try-restart", "wendle.service", ">/dev/null", "||", "true"),
        ("\"$action\"", "wendle.service", ">/dev/null", "||", "true"),
        ("stop", "wendle.service", "wendle-floor.service", "wendle-wait-sync.service", ">/dev/null", "||", "true"),
    ]), invoked
    # The daemon is started once the systemd snippets have enabled it.
    assert script["postinst"].index("deb-systemd-helper enable 'wendle.service'") < \
        script["postinst"].index('deb-systemd-invoke "$action" wendle.service')
    # A tzdata update restarts the daemon.
    assert "interest-noawait /usr/share/zoneinfo" in script["triggers"]
    assert "deb-systemd-invoke try-restart wendle.service" in script["postinst"]
    # The credential's link: made once, kept aside from the upgrade that removes 1.3.1's.
    assert 'ln -s ../wendle.keys "$credential"' in script["postinst"]
    assert 'mv --backup=numbered "$credential" "$credential.dpkg-wendle"' in script["preinst"]


def test_key_files_kept_aside_outlive_an_upgrade_tried_twice_and_go_with_a_purge(deb, tmp_path):
    # Run inside the sandbox, whose /etc and /var are its own.
    run("dpkg-deb", "-e", deb, str(tmp_path))
    credential = "/etc/credstore/wendle.keys"
    os.makedirs("/etc/credstore", exist_ok=True)

    def maintainer(script, *args):
        run("sh", str(tmp_path / script), *args)

    with open(credential, "w") as f:
        f.write("1 MD5 first\n")
    maintainer("preinst", "upgrade", "1.3.1")
    # The upgrade is interrupted; the administrator puts a new key file in place, and the
    # upgrade is tried again. Neither file is lost; the newest goes back.
    with open(credential, "w") as f:
        f.write("1 MD5 second\n")
    maintainer("preinst", "upgrade", "1.3.1")
    kept = sorted(os.listdir("/etc/credstore"))
    assert kept == ["wendle.keys.dpkg-wendle", "wendle.keys.dpkg-wendle.~1~"], kept
    with open(credential + ".dpkg-wendle.~1~") as f:
        assert f.read() == "1 MD5 first\n"
    maintainer("postinst", "configure", "1.3.1")
    with open(credential) as f:
        assert f.read() == "1 MD5 second\n"
    # A purge takes what was kept aside, which holds keys; the administrator's own file stays.
    maintainer("postrm", "purge")
    assert sorted(os.listdir("/etc/credstore")) == ["wendle.keys"]


def test_debian_package_is_lintian_clean(deb):
    result = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout == "", result.stdout + result.stderr


PROGRAMS = ("usr/sbin/wendle", "usr/libexec/wendle/wendle-floor", "usr/libexec/wendle/wendle-wait-sync")


def hardening_report(path):
    report = subprocess.run(["hardening-check", path], capture_output=True, text=True).stdout
    return dict(line.strip().split(": ", 1) for line in report.splitlines()[1:] if ": " in line)


def unprobed_and_probed_pages(path):
    """The stack allocations of a page or more in the x86-64 code of path that no probe
    follows, and the count of those that one does: with -fstack-clash-protection GCC moves
    the stack pointer a page at a time and touches each page (sub rsp,0x1000; or [rsp],0)."""
    lines = run("objdump", "-d", "--no-show-raw-insn", "-M", "intel", path).stdout.splitlines()
    code = [line.split("\t", 1)[1].split() for line in lines if re.match(r"^\s+[0-9a-f]+:\t", line)]
    unprobed, probed = [], 0
    for i, words in enumerate(code):
        if len(words) == 2 and words[0] == "sub" and re.fullmatch(r"rsp,0x[0-9a-f]+", words[1]):
            size = int(words[1].split(",")[1], 16)
            if 0x1000 <= size < 1 << 63:  # above: a negative, which gives back
                following = " ".join(code[i + 1]) if i + 1 < len(code) else ""
                if re.fullmatch(r"or QWORD PTR \[rsp(\+0x[0-9a-f]+)?\],0x0", following):
                    probed += 1
                else:
                    unprobed.append(" ".join(words))
    return unprobed, probed


def test_debian_package_binary_is_hardened(deb, tmp_path):
    run("dpkg-deb", "-x", deb, str(tmp_path))
    reports = {program: hardening_report(str(tmp_path / program)) for program in PROGRAMS}
    for program, report in reports.items():
        for feature in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                        "Read-only relocations", "Immediate binding"):
            assert report[feature].startswith("yes"), (program, feature, report)
    if run("dpkg-deb", "-f", deb, "Architecture").stdout.strip() != "amd64":
        return  # what follows reads x86-64 code and x86's control-flow note

    # The two features Debian 12's dpkg-buildflags does not give (debian/rules adds them): in
    # every compilation and link of the package's build, as CMake passed them on.
    with open(os.path.join(os.path.dirname(deb), "build.log")) as f:
        commands = [line for line in f if re.search(r"(^|&& )/usr/bin/(c\+\+|cc) .* -o ", line)]
    assert len(commands) >= 10
    for command in commands:
        assert "-fstack-clash-protection" in command and "-fcf-protection" in command, command

    # Stack clash protection: hardening-check looks only for the probe loop that GCC makes for
    # a dynamic allocation (alloca, an array of variable length), which wendle has none of;
    # the probes of a fixed frame of a page or more, which wendle's three biggest frames get,
    # it does not recognise, and says "unknown". So the code is read here: every allocation
    # of a page or more is probed, and wendle has some (without the flag, one sub each).
    for program, report in reports.items():
        assert report["Stack clash protection"].split(",")[0] in ("yes", "unknown"), (program, report)
        unprobed, probed = unprobed_and_probed_pages(str(tmp_path / program))
        assert unprobed == [], (program, unprobed)
        if program.endswith("/wendle"):
            assert probed > 0

    # Control-flow protection: hardening-check wants the IBT and SHSTK property in the
    # program's note, which the linker gives a program only when every object linked in has
    # it. The C library's start files (Scrt1.o, crti.o, crtn.o) of Debian 12 have none, so
    # no program linked with them has it however it is compiled ("no, not found!"); with
    # start files that have it, wendle's programs must have it too.
    start_files = [run("gcc", f"-print-file-name={name}").stdout.strip() for name in ("Scrt1.o", "crti.o", "crtn.o")]
    marked = all("x86 feature: IBT, SHSTK" in run("readelf", "-n", path).stdout for path in start_files)
    for program, report in reports.items():
        assert report["Control flow integrity"] == ("yes" if marked else "no, not found!"), (program, report)
