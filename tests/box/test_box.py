"""The box at power-on: the Debian package installed with dpkg in a real virtual machine
(a Debian of this machine's release with a kernel and systemd), whose RTC starts at
2000-01-01 at every boot and whose only network is a tap device, where chronyd -x
broadcasts every 2 s. The zone is set as the manual shows (TZ=Europe/Berlin in a drop-in).
The guest's clock is read through stamps exchanged with an agent on a serial line in both
directions: the host's clock before the request and after the answer bracket the guest's
reading, so the guest's error against UTC + the zone's offset is known to within half the
exchange. The clock's settings themselves are seen by the agent as they happen (a timer the
kernel cancels whenever the clock is set), never read from a log.

Three boots of one disk:
1. with the server: the first setting within 0.5 s, time-sync.target after it, the kernel
   synchronized, the status line;
2. the RTC again at 2000 and no server for the first 30 s: the clock starts no earlier than
   the first boot's last setting (the clock record), and time-sync.target waits for the
   server;
3. no server at all, the wait shortened by a drop-in: the boot completes, time-sync.target
   comes after the bounded wait.

This driver runs on the host: it makes the disk, the namespace and the machine; wendle runs
only in the guest, whose clock is the only clock a test sets for real."""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm  # noqa: E402
from harness import CHRONYD, ROOT, package_version  # noqa: E402

BOOT_TIMEOUT = 300  # TCG on a busy 2-core machine
WAIT_SECONDS = 40   # boot 3's bounded wait, set by a drop-in


def zone_offset(utc):
    """The zone's offset at a UTC instant, by the platform's C library."""
    os.environ["TZ"] = vm.ZONE
    time.tzset()
    return time.localtime(utc).tm_gmtoff


def guest_error(stamp):
    """The guest clock's error against UTC + the zone's offset, and its uncertainty: the
    guest read its clock between the host's two readings."""
    before, after, real, _ = stamp
    middle = (before + after) / 2
    return real - (middle + zone_offset(middle)), (after - before) / 2


def setting_figures(b):
    """For each setting after the first: the guest clock's error after it, the delivery time
    of its broadcast (from the server's transmit stamp into the guest's kernel, which no
    broadcast can know), and wendle's own share of the error, the two added: what wendle
    lost or gained between the kernel's stamp and the clock call."""
    settings = b.settings()
    packets = b.machine.agent.packets()
    figures = []
    for k in range(1, len(settings)):
        mono, after = settings[k]
        later = settings[k + 1][0] if k + 1 < len(settings) else float("inf")
        before_it = [s for s in b.stamps if settings[k - 1][0] < s[3] < mono]
        after_it = [s for s in b.stamps if mono < s[3] < later]
        # Its broadcast: the last to arrive before it (the next comes 2 s later).
        arrived = [p for p in packets if 0 <= after - p[1] < 1.0]
        if not before_it or not after_it or not arrived:
            continue
        prior, _ = guest_error(before_it[-1])
        error, _ = guest_error(after_it[0])
        transmit, stamp = max(arrived, key=lambda p: p[1])
        delivery = stamp - prior - zone_offset(transmit) - transmit
        figures.append((error, delivery, error + delivery))
    return figures


def require_host():
    if os.path.exists("/run/wendle-sandbox"):
        pytest.exit("the box test makes a virtual machine and namespaces: it runs on the host", returncode=2)
    if os.geteuid() != 0:
        pytest.exit("the box test needs root", returncode=2)
    for path in (vm.QEMU, CHRONYD):
        if not os.access(path, os.X_OK):
            pytest.exit(f"{path} is missing: scripts/setup installs or unpacks it", returncode=2)


def accelerator(work, disk):
    """KVM when it runs this guest (its agent answers), else TCG."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    machine = vm.Machine(work, disk, "kvm")
    try:
        machine.boot()
        # A kernel that KVM will not run never prints a line; one it runs does so at once.
        vm.until("the kernel under KVM", lambda: "Linux version" in machine.console(), 20, 0.5)
        machine.wait_agent(120)
        return "kvm"
    except AssertionError:
        return "tcg"
    finally:
        machine.close()


class Boot:
    """One boot: the machine, and the stamps taken while it ran."""

    def __init__(self, work, disk, accel):
        self.machine = vm.Machine(work, disk, accel)
        self.stamps = []

    def watch(self, until, timeout):
        """Takes stamps every 0.2 s until until(self) holds."""
        deadline = time.monotonic() + timeout
        while not until(self):
            if time.monotonic() > deadline:
                raise AssertionError(f"not within {timeout} s; console: {self.machine.console()}")
            try:
                self.stamps.append(self.machine.agent.stamp())
            except (OSError, EOFError):
                pass
            time.sleep(0.2)

    def settings(self):
        """The guest clock's settings that brought it within a minute of the true local time,
        as (monotonic, clock after); the clock's floor and systemd's own early step do not."""
        found = []
        self.stamps.append(self.machine.agent.stamp())  # one after every jump so far
        for mono, _, after in self.machine.agent.jumps():
            later = [s for s in self.stamps if s[3] >= mono]
            if later:
                s = later[0]
                host = (s[0] + s[1]) / 2 - (s[3] - mono)
                if abs(after - (host + zone_offset(host))) < 60:
                    found.append((mono, after))
        return found

    def show(self, prop, unit):
        out, status = self.machine.agent.command(f"systemctl show -P {prop} {unit}")
        assert status == 0, out
        return out.strip()

    def monotonic_of(self, unit):
        """When the unit became active, on the guest's monotonic clock (seconds)."""
        return int(self.show("ActiveEnterTimestampMonotonic", unit)) / 1e6


@pytest.fixture(scope="module")
def box():
    require_host()
    arch = vm.run("dpkg", "--print-architecture").stdout.strip()
    deb = os.path.join(ROOT, "build", "package", f"wendle_{package_version()}_{arch}.deb")
    assert os.path.exists(deb), "no package: scripts/package builds it"
    image = vm.run(os.path.join(os.path.dirname(os.path.abspath(__file__)), "image")).stdout.strip()
    work = tempfile.mkdtemp(prefix="wendle-box-", dir="/var/tmp")
    results = {}
    try:
        disk, installed = vm.make_disk(image, deb, os.path.join(os.path.dirname(os.path.abspath(__file__)), "agent.c"),
                                       work)
        assert f"Setting up wendle ({package_version()})" in installed
        results["accelerator"] = accelerator(work, disk)
        yield {"work": work, "disk": disk, "accel": results["accelerator"], "results": results}
    finally:
        shutil.rmtree(work, ignore_errors=True)
        # What the boots measured, for the record (docs/performance.md).
        os.makedirs(os.path.join(ROOT, "build", "box"), exist_ok=True)
        with open(os.path.join(ROOT, "build", "box", "results.json"), "w") as f:
            json.dump(results, f, indent=1)


@pytest.fixture
def boot(box):
    made = []

    def start(server_after=None):
        b = Boot(box["work"], box["disk"], box["accel"])
        made.append(b)
        if server_after == 0:
            b.machine.start_server()
        b.machine.boot()
        b.machine.wait_agent(BOOT_TIMEOUT)
        return b

    yield start
    for b in made:
        b.machine.poweroff(120)
        b.machine.close()


def test_first_boot_sets_the_clock_right_and_tells_systemd(box, boot):
    b = boot(server_after=0)
    b.watch(lambda b: b.settings(), BOOT_TIMEOUT)
    [(first_mono, _), *_] = b.settings()
    # The first setting's error, from the first stamp after it, before the next broadcast.
    [stamp] = [s for s in b.stamps if s[3] > first_mono][:1] or [b.machine.agent.stamp()]
    error, uncertainty = guest_error(stamp)
    box["results"]["first setting error"] = (error, uncertainty)
    assert abs(error) <= 0.5 + uncertainty, (error, uncertainty)
    # time-sync.target after the first setting, and the kernel synchronized.
    b.watch(lambda b: b.show("ActiveState", "time-sync.target") == "active", 60)
    assert b.monotonic_of("time-sync.target") >= first_mono
    out, _ = b.machine.agent.command("timedatectl show -p NTPSynchronized --value")
    assert out == "yes"
    status = b.show("StatusText", "wendle.service")
    assert status.startswith("Set ") and " CET (UTC+01:00) from 192.0.2.1, stratum 5, step " in status, status
    assert status.endswith(" refused") and "; 0 set" not in status
    out, _ = b.machine.agent.command("systemctl is-system-running")
    assert out == "running", b.machine.agent.command("systemctl --failed --no-legend")
    # A dozen settings more, one every 2 s, for the figures of wendle's own share.
    b.watch(lambda b: len(b.settings()) >= 14, 60)
    figures = setting_figures(b)
    assert len(figures) >= 8, figures
    box["results"]["settings"] = {
        "count": len(figures),
        "median error": statistics.median(f[0] for f in figures),
        "median delivery": statistics.median(f[1] for f in figures),
        "median own share": statistics.median(f[2] for f in figures),
        "worst own share": max((f[2] for f in figures), key=abs),
        "median stamp half-width": statistics.median((s[1] - s[0]) / 2 for s in b.stamps),
    }
    # The last setting of this boot, for the next one's floor: the server stops, and with it
    # the settings, one every 2 s.
    vm.end(b.machine.server)
    time.sleep(4)
    box["results"]["last setting"] = b.settings()[-1][1]


def test_second_boot_starts_from_the_record_and_waits_for_the_server(box, boot):
    last = box["results"].get("last setting")
    if last is None:
        pytest.skip("the first boot did not finish")
    b = boot()
    started = time.monotonic()
    # The clock's floor: wendle's first act steps the clock to the record of its last setting.
    b.watch(lambda b: b.show("ActiveState", "wendle.service") == "active", BOOT_TIMEOUT)
    # The record holds the last setting rounded up to the whole second: no earlier than it.
    floor = [after for _, before, after in b.machine.agent.jumps() if after > before and 0 <= after - last < 1.5]
    assert floor, (last, b.machine.agent.jumps())
    wendle_started = b.monotonic_of("wendle.service")
    assert b.monotonic_of("time-set.target") >= wendle_started
    # No server yet: time-sync.target waits.
    while time.monotonic() - started < 30:
        b.stamps.append(b.machine.agent.stamp())
        time.sleep(0.5)
    assert b.show("ActiveState", "time-sync.target") != "active"
    assert b.show("StatusText", "wendle.service") == "Waiting for a broadcast"
    b.machine.start_server()
    b.watch(lambda b: b.settings(), 120)
    [(first_mono, _), *_] = b.settings()
    b.watch(lambda b: b.show("ActiveState", "time-sync.target") == "active", 60)
    assert b.monotonic_of("time-sync.target") >= first_mono
    error, uncertainty = guest_error(b.machine.agent.stamp())
    box["results"]["second boot error"] = (error, uncertainty)
    assert abs(error) <= 0.5 + uncertainty
    # For the next boot: a shorter bound, by the drop-in the manual shows.
    out, status = b.machine.agent.command(
        "mkdir -p /etc/systemd/system/wendle-wait-sync.service.d && printf '[Service]\\nEnvironment=WAIT_SECONDS="
        f"{WAIT_SECONDS}\\n' > /etc/systemd/system/wendle-wait-sync.service.d/wait.conf && sync")
    assert status == 0, out


def test_a_boot_without_any_server_completes_after_the_bounded_wait(box, boot):
    if "second boot error" not in box["results"]:
        pytest.skip("the second boot did not finish")
    b = boot()
    b.watch(lambda b: b.show("ActiveState", "time-sync.target") == "active", BOOT_TIMEOUT)
    waited_from = int(b.show("ExecMainStartTimestampMonotonic", "wendle-wait-sync.service")) / 1e6
    assert b.monotonic_of("time-sync.target") >= waited_from + WAIT_SECONDS
    assert b.show("Result", "wendle-wait-sync.service") == "success"
    assert b.show("StatusText", "wendle.service") == "Waiting for a broadcast"
    b.watch(lambda b: b.machine.agent.command("systemctl is-system-running")[0] in ("running", "degraded"), 120)
    out, _ = b.machine.agent.command("systemctl is-system-running")
    assert out == "running", b.machine.agent.command("systemctl --failed --no-legend")
    out, _ = b.machine.agent.command("timedatectl show -p NTPSynchronized --value")
    assert out == "no"
