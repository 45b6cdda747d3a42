"""wendle as a box maker ships it: the Debian package installed with dpkg into a
minimal Debian booted under a real systemd (systemd-nspawn), taking chronyd's
broadcasts over a veth pair.

This driver runs on the host, because it makes the container; wendle runs only
inside it. The container's capability bounding set is read before anything runs
in it, and the test stops if CAP_SYS_TIME is there. Every command run in it, and
chronyd, run with CAP_SYS_TIME dropped from their bounding set as well; chronyd
runs with -x, never steering a clock, in a network namespace the test made, and
is ended by its own PID. Everything made is removed on the way out, also when a
test fails.
"""

import calendar
import contextlib
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import harness  # noqa: E402
from harness import CHRONY_CONF, CHRONYD, ROOT, ntp_packet, package_version, sign  # noqa: E402

VERSION = package_version()

TOOLS = os.path.join(ROOT, "build", "tools", "root")
NSPAWN = os.path.join(TOOLS, "usr", "bin", "systemd-nspawn")
# systemd's private library, in the multiarch directory of whatever machine this is
NSPAWN_LIBS = ":".join(glob.glob(os.path.join(TOOLS, "usr", "lib", "*", "systemd")))
PACKAGES = os.path.join(ROOT, "build", "package")
CAP_SYS_TIME = 25
NO_CLOCK = ["setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--"]
TIMEOUT = 60.0

POSTCODE = "10115"
ZONE = "Europe/Berlin"
# The box's postcode program: it also logs who it runs as and its capabilities.
POSTCODE_PROGRAM = f"""#!/bin/sh
logger -t get_postalcode "uid $(id -u) $(grep CapEff: /proc/self/status)"
echo {POSTCODE}
"""


def require_host():
    """Stops the run unless this is the host, as root, with the unpacked tools."""
    if os.path.exists("/run/wendle-sandbox"):
        pytest.exit("the service test makes a container and namespaces: it runs on the host, "
                    "not in tests/sandbox/run", returncode=2)
    if os.geteuid() != 0:
        pytest.exit("the service test needs root", returncode=2)
    for path in (NSPAWN, CHRONYD):
        if not os.access(path, os.X_OK):
            pytest.exit(f"{path} is missing: scripts/setup unpacks it", returncode=2)


def sys_time_in(status_text):
    """Whether a /proc/PID/status text has CAP_SYS_TIME in its bounding set."""
    for line in status_text.splitlines():
        if line.startswith("CapBnd:"):
            return bool(int(line.split()[1], 16) >> CAP_SYS_TIME & 1)
    raise AssertionError(f"no CapBnd line in {status_text!r}")


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return f.read()


def until(what, check, timeout=TIMEOUT):
    """check()'s first true answer, polled; fails naming what did not come."""
    return harness.until(what, check, timeout)


def net_holder():
    """A process in a new network namespace of its own, for as long as it lives."""
    holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
    until("a network namespace", lambda: os.readlink(f"/proc/{holder.pid}/ns/net") != os.readlink("/proc/self/ns/net"))
    return holder


end = harness.end_process


class Container:
    """The booted container: its init's host PID, and commands run inside it."""

    def __init__(self, image, workdir, netns_pid, machine):
        self.options = [NSPAWN, "--quiet", f"--directory={image}", "--volatile=overlay",
                        f"--machine={machine}", "--register=no", "--keep-unit",
                        f"--network-namespace-path=/proc/{netns_pid}/ns/net",
                        "--drop-capability=CAP_SYS_TIME", f"--bind-ro={PACKAGES}:/mnt/package"]
        self.env = {**os.environ, "LD_LIBRARY_PATH": NSPAWN_LIBS}
        self.log = os.path.join(workdir, "console.log")
        self.nspawn = None
        self.init = None
        self.server_netns = None  # the PID of a process in the time server's network namespace

    def bounding_set_before_boot(self):
        """The bounding set that the container's first process gets, read before booting."""
        result = subprocess.run([*self.options, "--pipe", "--", "/bin/cat", "/proc/self/status"],
                                capture_output=True, text=True, env=self.env, timeout=TIMEOUT)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def boot(self):
        with open(self.log, "wb") as log:
            self.nspawn = subprocess.Popen([*self.options, "--console=read-only", "--boot"], stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT, env=self.env)
        self.init = until("the container's init", self._find_init)

    def _find_init(self):
        """The host PID of the process that is PID 1 in the container's pid namespace."""
        assert self.nspawn.poll() is None, f"systemd-nspawn ended: {self.console()}"
        parents = {}
        for name in filter(str.isdigit, os.listdir("/proc")):
            try:
                fields = dict(line.split(":\t", 1) for line in proc_status(name).splitlines() if ":\t" in line)
            except OSError:
                continue
            parents[int(name)] = (int(fields["PPid"]), fields["NSpid"].split())
        for pid, (_, nspid) in parents.items():
            if len(nspid) >= 2 and nspid[-1] == "1":
                ancestor = pid
                while ancestor in parents and ancestor != self.nspawn.pid:
                    ancestor = parents[ancestor][0]
                if ancestor == self.nspawn.pid:
                    return pid
        return None

    def run(self, *cmd, input=None, check=True):
        """Runs a command in the container, without CAP_SYS_TIME, with a clean environment."""
        argv = [*NO_CLOCK, "nsenter", "-t", str(self.init), "-a", "-r", "-w", "--",
                "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", *cmd]
        result = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=TIMEOUT)
        if check:
            assert result.returncode == 0, f"{cmd}: {result.stdout}{result.stderr}"
        return result

    def journal(self, *match):
        """Journal entries (parsed JSON) for the matches, oldest first."""
        out = self.run("journalctl", "--no-pager", "-q", "-o", "json", *match).stdout
        return [json.loads(line) for line in out.splitlines()]

    def console(self):
        with open(self.log, errors="replace") as f:
            return f.read()[-3000:]

    def poweroff(self):
        if self.nspawn is None:
            return
        if self.init is not None and self.nspawn.poll() is None:
            os.kill(self.init, signal.SIGRTMIN + 4)  # systemd: power off
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                os.kill(self.init, signal.SIGKILL)
        end(self.nspawn)


@contextlib.contextmanager
def removed_afterwards(path):
    """On the way out, removes what of path did not exist before: from its first missing
    ancestor down."""
    first_missing = None
    while not os.path.exists(path):
        first_missing, path = path, os.path.dirname(path)
    try:
        yield
    finally:
        if first_missing is not None:
            shutil.rmtree(first_missing, ignore_errors=True)


@pytest.fixture(scope="module")
def box():
    require_host()
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    deb = f"wendle_{VERSION}_{arch}.deb"
    assert os.path.exists(os.path.join(PACKAGES, deb)), "no package: scripts/package builds it"
    image = subprocess.run([os.path.join(ROOT, "tests", "service", "image")], capture_output=True, text=True,
                           check=True).stdout.strip()
    machine = f"wendle-test-{os.getpid()}"
    holders = []
    container = None
    server = None
    with removed_afterwards("/run/systemd/nspawn"), tempfile.TemporaryDirectory(prefix="wendle-service-") as work:
        try:
            # Two network namespaces joined by a veth pair: the box's eth0, 192.0.2.1 (the name
            # the manual's drop-ins use), the server's 192.0.2.2; IPv6 link-local on both.
            box_ns, server_ns = net_holder(), net_holder()
            holders += [box_ns, server_ns]
            subprocess.run(["ip", "link", "add", "wbox", "netns", str(box_ns.pid), "type", "veth",
                            "peer", "name", "wsrv", "netns", str(server_ns.pid)], check=True)
            subprocess.run(["nsenter", "-t", str(box_ns.pid), "-n", "ip", "link", "set", "wbox", "name", "eth0"],
                           check=True)
            for ns, dev, addr in ((box_ns, "eth0", "192.0.2.1/24"), (server_ns, "wsrv", "192.0.2.2/24")):
                subprocess.run(["nsenter", "-t", str(ns.pid), "-n", "sh", "-c",
                                f"ip link set lo up && ip addr add {addr} dev {dev} && ip link set {dev} up && "
                                f"ip route add default dev {dev}"], check=True)

            container = Container(image, work, box_ns.pid, machine)
            container.server_netns = server_ns.pid
            if sys_time_in(container.bounding_set_before_boot()):
                pytest.exit("the container would have CAP_SYS_TIME: stopping before anything runs in it",
                            returncode=3)
            container.boot()
            if sys_time_in(proc_status(container.init)):
                pytest.exit("the container's init has CAP_SYS_TIME: stopping", returncode=3)
            until("the container's systemd running",
                  lambda: container.run("systemctl", "is-system-running", check=False).stdout.strip()
                  in ("running", "degraded"))

            # The box as its maker lays it out, before the package goes in: the postcode table
            # and program. The zone files are tzdata's, where wendle finds them.
            container.run("sh", "-c", "mkdir -p /var/hack/bin && cat > /etc/postcodezones",
                          input=f"# postcode\tzone\n{POSTCODE}\t{ZONE}\n")
            container.run("sh", "-c", "cat > /var/hack/bin/get_postalcode && chmod 755 /var/hack/bin/get_postalcode",
                          input=POSTCODE_PROGRAM)
            # As the manual says: apt, which removes the time daemon the package replaces.
            installed = container.run("apt-get", "install", "-y", "-q", f"/mnt/package/{deb}")

            with open(os.path.join(work, "chrony.conf"), "w") as f:
                f.write(CHRONY_CONF.format(interval=1, dir=work, group="192.0.2.255"))
            server = subprocess.Popen([*NO_CLOCK, "nsenter", "-t", str(server_ns.pid), "-n", CHRONYD, "-x", "-d",
                                       "-u", "root", "-f", os.path.join(work, "chrony.conf")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            yield container, installed
        finally:
            if container is not None:
                container.poweroff()
            if server is not None:
                end(server)
            for holder in holders:
                end(holder, signal.SIGKILL)
            shutil.rmtree(f"/run/systemd/nspawn/propagate/{machine}", ignore_errors=True)


def messages(entries):
    return [e.get("MESSAGE") for e in entries]


def manual_drop_ins():
    """The drop-ins the manual prints (man, 80 columns): each block of lines that begins with
    a section header, up to the next blank line, as text."""
    text = subprocess.run(["man", "-l", os.path.join(ROOT, "doc", "wendle.8")], capture_output=True, text=True,
                          env={**os.environ, "MANWIDTH": "80"}, check=True).stdout
    blocks, block = [], None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped in ("[Service]", "[Unit]"):
            block = [stripped]
        elif block is not None and stripped:
            block.append(stripped)
        elif block is not None:
            blocks.append("\n".join(block) + "\n")
            block = None
    return blocks


def drop_in(container, name, text):
    container.run("sh", "-c", f"mkdir -p /etc/systemd/system/wendle.service.d && "
                  f"cat > /etc/systemd/system/wendle.service.d/{name}.conf && systemctl daemon-reload", input=text)


def active(container, unit="wendle.service"):
    return container.run("systemctl", "is-active", unit, check=False).stdout == "active\n"


def test_the_package_installs_and_skips_the_service_where_the_clock_cant_be_set(box):
    container, installed = box
    assert f"Setting up wendle ({VERSION})" in installed.stdout
    # The time daemon it replaces, installed on a stock box, is gone.
    assert "Removing systemd-timesyncd" in installed.stdout, installed.stdout
    for unit in ("wendle.service", "wendle-floor.service", "wendle-wait-sync.service"):
        assert container.run("systemctl", "is-enabled", unit).stdout == "enabled\n", unit
    # Started at install, and skipped: the container's bounding set has no CAP_SYS_TIME.
    until("wendle.service tried", lambda: container.run("systemctl", "show", "-P", "ConditionResult",
                                                        "wendle.service").stdout == "no\n")
    assert not active(container)
    assert not any(e["MESSAGE"].startswith("Setting") for e in container.journal("SYSLOG_IDENTIFIER=wendle"))
    # The credential's link, made by the package's first install.
    assert container.run("readlink", "/etc/credstore/wendle.keys").stdout == "../wendle.keys\n"


def test_the_manuals_container_drop_in_runs_it(box):
    container, _ = box
    [condition] = [b for b in manual_drop_ins() if "ConditionCapability=" in b]
    assert condition == "[Unit]\nConditionCapability=\n"
    drop_in(container, "container", condition)
    container.run("systemctl", "start", "wendle.service")
    until("wendle.service active", lambda: active(container))
    [banner] = [e for e in container.journal("SYSLOG_IDENTIFIER=wendle") if "V1.3" in e["MESSAGE"]]
    assert banner["_SYSTEMD_UNIT"] == "wendle.service"
    assert banner["SYSLOG_FACILITY"] == "3" and banner["PRIORITY"] == "6"  # daemon, info


def test_broadcast_sets_the_zones_local_time_and_the_refusal_is_logged(box):
    container, _ = box

    def setting_and_refusal():
        entries = container.journal("SYSLOG_IDENTIFIER=wendle")
        for i, e in enumerate(entries[:-1]):
            if e["MESSAGE"].startswith("Setting the local time to ") and \
                    entries[i + 1]["MESSAGE"].startswith("Couldn't set the time"):
                return e, entries[i + 1]
        return None

    setting, refusal = until("a setting and its refusal in the journal", setting_and_refusal)
    # The local time of the zone the postcode named, by the platform's C library with the
    # same zone, at the moment the line was logged; the broadcast came at most a second before.
    os.environ["TZ"] = ZONE
    time.tzset()
    logged_at = int(setting["__REALTIME_TIMESTAMP"]) / 1e6
    expected = calendar.timegm(time.localtime(logged_at))
    shown = calendar.timegm(time.strptime(setting["MESSAGE"][len("Setting the local time to "):].strip(),
                                          "%a %b %d %H:%M:%S %Y"))
    assert -2 <= expected - shown <= 2, (setting["MESSAGE"], time.asctime(time.localtime(logged_at)))
    # The container can't set the clock, and the journal says so at LOG_ERR.
    assert refusal["MESSAGE"] == "Couldn't set the time: Operation not permitted"
    assert refusal["PRIORITY"] == "3"
    # systemctl status shows the last setting; the wait for one does not run where the clock
    # can't be set, so time-sync.target is not held back.
    status = container.run("systemctl", "show", "-P", "StatusText", "wendle.service").stdout
    assert status.startswith("Refused ") and " CET (UTC+01:00) from 192.0.2.2, stratum 5, step " in status, status
    assert status.rstrip().endswith(" refused, 0 dropped") and "; 0 set, " in status, status
    assert container.run("systemctl", "show", "-P", "ConditionResult", "wendle-wait-sync.service").stdout == "no\n"
    assert container.run("systemctl", "is-active", "time-sync.target").stdout == "active\n"


def test_a_mistake_shows_in_systemctl_status_and_in_the_check(box):
    # A zone name in the wrong case, as a box maker may type it: said at start, where
    # systemctl status shows it, and by wendle --check with status 1.
    container, _ = box
    drop_in(container, "typo", "[Service]\nEnvironment=TZ=Europe/berlin\n")
    try:
        container.run("systemctl", "restart", "wendle.service")
        line = 'TZ "Europe/berlin" is neither a zone under /var/hack/zoneinfo or /usr/share/zoneinfo nor a TZ string'

        def shown():
            status = container.run("systemctl", "status", "--no-pager", "-l", "-n", "20", "wendle.service",
                                   check=False).stdout
            return line in status and "problem in the set-up" in status
        until("the mistake in systemctl status", shown)
        check = container.run("env", "TZ=Europe/berlin", "wendle", "--check", check=False)
        assert check.returncode == 1 and f"Problem: {line}" in check.stdout, check.stdout + check.stderr
    finally:
        container.run("sh", "-c", "rm /etc/systemd/system/wendle.service.d/typo.conf && systemctl daemon-reload")
        container.run("systemctl", "restart", "wendle.service")


def test_postcode_program_runs_confined(box):
    container, _ = box
    [line] = messages(container.journal("SYSLOG_IDENTIFIER=get_postalcode"))
    uid, caps = line.split(" ", 2)[1], line.split()[-1]
    assert uid != "0", line  # the unit's own user, not root
    assert caps == "0000000000000000", line


def restarted(container):
    """Restarts wendle.service and waits for its new main process; the journal's entries of
    wendle since then, as a function."""
    before = container.run("systemctl", "show", "-P", "MainPID", "wendle.service").stdout
    since = int(container.run("date", "+%s%6N").stdout)
    container.run("systemctl", "restart", "wendle.service")
    until("a new wendle", lambda: container.run("systemctl", "show", "-P", "MainPID",
                                                "wendle.service").stdout not in (before, "0\n"))
    return lambda: [e for e in container.journal("SYSLOG_IDENTIFIER=wendle") if int(e["__REALTIME_TIMESTAMP"]) > since]


def from_server(container, datagram, address, family=socket.AF_INET):
    """Sends one datagram from the server's side of the link to address (a tuple)."""
    sender = (f"import socket, sys; s = socket.socket({int(family)}, socket.SOCK_DGRAM); "
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
              f"s.sendto(sys.stdin.buffer.read(), {address!r})")
    subprocess.run([*NO_CLOCK, "nsenter", "-t", str(container.server_netns), "-n", "/usr/bin/python3", "-c", sender],
                   input=datagram, check=True, timeout=TIMEOUT)


@pytest.mark.parametrize("family", ["IPv4", "IPv6"])
def test_the_manuals_multicast_drop_ins_join_their_groups(box, family):
    container, _ = box
    [multicast] = [b for b in manual_drop_ins() if " -m " in b and (":" in b.split(" -m ")[1]) == (family == "IPv6")]
    drop_in(container, "multicast", multicast)
    try:
        since = restarted(container)
        if family == "IPv4":
            group, table, address = "224.0.1.1", "/proc/net/igmp", ("224.0.1.1", 123)
            joined = lambda: any(line.split()[0] == "010100E0" for line in container.run(  # noqa: E731
                "cat", table).stdout.splitlines()[1:] if line.startswith("\t"))
        else:
            group, table, address = "ff02::101", "/proc/net/igmp6", ("ff02::101%wsrv", 123, 0, 0)
            joined = lambda: any(line.split()[1] == "eth0" and line.split()[2] == "ff020000000000000000000000000101"  # noqa: E731
                                 for line in container.run("cat", table).stdout.splitlines())
        until(f"{group} joined on eth0", joined)
        # A broadcast sent to the group alone (stratum 1: not chronyd's) is taken.
        from_server(container, ntp_packet(stratum=1), address, socket.AF_INET if family == "IPv4" else socket.AF_INET6)
        until("the group's broadcast taken", lambda: " stratum 1, " in container.run(
            "systemctl", "show", "-P", "StatusText", "wendle.service").stdout)
        assert not any("Couldn't add membership" in e["MESSAGE"] for e in since())
    finally:
        container.run("sh", "-c", "rm /etc/systemd/system/wendle.service.d/multicast.conf && systemctl daemon-reload")


def test_timedatectl_set_ntp_stops_and_starts_it(box):
    container, _ = box
    container.run("timedatectl", "set-ntp", "false")
    until("wendle.service stopped", lambda: not active(container))
    assert container.run("systemctl", "is-enabled", "wendle.service", check=False).stdout == "disabled\n"
    assert container.run("timedatectl", "show", "-p", "NTP", "--value").stdout == "no\n"
    container.run("timedatectl", "set-ntp", "true")
    until("wendle.service started", lambda: active(container))
    assert container.run("systemctl", "is-enabled", "wendle.service").stdout == "enabled\n"
    assert container.run("timedatectl", "show", "-p", "NTP", "--value").stdout == "yes\n"


def test_a_tzdata_update_restarts_it(box):
    container, _ = box
    before = container.run("systemctl", "show", "-P", "MainPID", "wendle.service").stdout
    # What tzdata's upgrade does to the packages that watch its directory.
    container.run("sh", "-c", "dpkg-trigger --by-package=tzdata --no-await /usr/share/zoneinfo && "
                  "dpkg --triggers-only --pending")
    until("a new wendle", lambda: container.run("systemctl", "show", "-P", "MainPID",
                                                "wendle.service").stdout not in (before, "0\n"))


KEY_ID, KEY = 5, bytes.fromhex("0123456789abcdef0123456789abcdef01234567")


def test_the_key_file_reaches_the_service_as_its_credential(box):
    container, _ = box
    # Readable by root alone: the service's dynamic user gets it through the credential store.
    container.run("sh", "-c", "umask 077; cat > /etc/wendle.keys", input=f"{KEY_ID} SHA1 {KEY.hex()}\n")
    container.run("systemctl", "restart", "wendle.service")
    key_line = "Taking only broadcasts signed with one of the 1 keys of /run/credentials/wendle.service/wendle.keys"
    until("the key file in force", lambda: any(e["MESSAGE"] == key_line for e in container.journal(
        "SYSLOG_IDENTIFIER=wendle")))
    [restarted] = [e for e in container.journal("SYSLOG_IDENTIFIER=wendle") if e["MESSAGE"] == key_line]
    since = int(restarted["__REALTIME_TIMESTAMP"])

    def after_restart():
        return [e for e in container.journal("SYSLOG_IDENTIFIER=wendle") if int(e["__REALTIME_TIMESTAMP"]) > since]

    # chronyd signs nothing: its broadcasts are dropped.
    dropped = until("chronyd's broadcasts dropped", lambda: [
        e for e in after_restart() if e["MESSAGE"] == "Dropped broadcast from 192.0.2.2: no MAC"])
    assert dropped[0]["PRIORITY"] == "4"
    assert not any(e["MESSAGE"].startswith("Setting the local time") for e in after_restart())
    # A signed broadcast from the server's side of the link is taken.
    from_server(container, sign(ntp_packet(stratum=1), KEY_ID, "SHA1", KEY), ("192.0.2.255", 123))
    until("the signed broadcast taken", lambda: any(
        e["MESSAGE"].startswith("Setting the local time to ") for e in after_restart()))
    everything = "".join(str(e.get("MESSAGE", "")) for e in container.journal())
    assert KEY.hex() not in everything and KEY.hex().upper() not in everything
    container.run("rm", "/etc/wendle.keys")


def test_required_keys_that_are_missing_fail_the_service_once(box):
    container, _ = box
    drop_in(container, "keys", "[Service]\nEnvironment=WENDLE_REQUIRE_KEYS=yes\n")
    try:
        container.run("systemctl", "restart", "wendle.service", check=False)
        # Failed, and no restart to come: a restart would show as "activating".
        until("wendle.service failed", lambda: container.run("systemctl", "is-active", "wendle.service",
                                                             check=False).stdout == "failed\n")
        assert container.run("systemctl", "show", "-P", "Result", "wendle.service").stdout == "exit-code\n"
        assert container.run("systemctl", "show", "-P", "NRestarts", "wendle.service").stdout == "0\n"
        said = messages(container.journal("_SYSTEMD_UNIT=wendle.service"))
        assert ("Keys are required (WENDLE_REQUIRE_KEYS=yes), and there is no key file "
                "/etc/wendle.keys") in said
    finally:
        container.run("sh", "-c", "rm /etc/systemd/system/wendle.service.d/keys.conf && systemctl daemon-reload && "
                      "systemctl reset-failed wendle.service && systemctl start wendle.service")


def test_a_key_file_in_the_credential_store_outlives_an_upgrade(box):
    container, _ = box
    # An administrator puts the key there, as systemd suggests, in place of the link.
    container.run("sh", "-c", "rm /etc/credstore/wendle.keys && umask 077 && cat > /etc/credstore/wendle.keys",
                  input=f"{KEY_ID} SHA1 {KEY.hex()}\n")
    arch = container.run("dpkg", "--print-architecture").stdout.strip()
    container.run("apt-get", "install", "-y", "-q", "--reinstall", f"/mnt/package/wendle_{VERSION}_{arch}.deb")
    assert container.run("sh", "-c", "test -f /etc/credstore/wendle.keys && ! test -L /etc/credstore/wendle.keys "
                         "&& cat /etc/credstore/wendle.keys").stdout == f"{KEY_ID} SHA1 {KEY.hex()}\n"
    container.run("sh", "-c", "rm /etc/credstore/wendle.keys && ln -s ../wendle.keys /etc/credstore/wendle.keys")


def test_stop_and_purge_leave_nothing(box):
    container, _ = box
    container.run("systemctl", "stop", "wendle.service")
    assert container.run("systemctl", "is-active", "wendle.service", check=False).stdout == "inactive\n"
    container.run("dpkg", "--purge", "wendle")
    left = container.run("sh", "-c", "ls -d /usr/sbin/wendle /lib/systemd/system/wendle*.service "
                         "/usr/lib/systemd/system/wendle*.service /lib/systemd/ntp-units.d/*wendle* "
                         "/usr/lib/systemd/ntp-units.d/*wendle* /usr/libexec/wendle /etc/credstore/wendle.keys "
                         "/var/lib/wendle /var/lib/private/wendle "
                         "/etc/systemd/system/*/wendle.service /var/lib/systemd/deb-systemd-helper-enabled/*wendle* "
                         "/var/lib/systemd/deb-systemd-helper-enabled/*/wendle.service 2>/dev/null; "
                         "grep -lx wendle /proc/[0-9]*/comm 2>/dev/null; true").stdout
    assert left == ""
    assert container.run("systemctl", "is-enabled", "wendle.service", check=False).returncode != 0
