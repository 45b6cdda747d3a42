"""The box at power-on: the Debian package installed with dpkg in a real virtual machine
(a Debian of this machine's release with a kernel and systemd), whose RTC starts at
2000-01-01 at every boot, whose oscillator is mistuned (the kernel's tick 400 ppm fast, set
by the agent first thing in every boot), and whose only network is a tap device, where
chronyd -x broadcasts every 2 s. The box is set up only as the manual says: the zone in a
drop-in (TZ=Europe/Berlin), found in tzdata's files, and /etc/localtime left at UTC.
The guest's clock is read through stamps exchanged with an agent on a serial line in both
directions: the host's clock before the request and after the answer bracket the guest's
reading, so the guest's error against UTC + the zone's offset is known to within half the
exchange. The clock's settings themselves are seen by the agent as they happen (a timer the
kernel cancels whenever the clock is set), never read from a log.

Four boots of one disk:
1. with the server: the first setting within 0.5 s, time-sync.target after it, the kernel
   synchronized, the status line, `date` printing the local time marked UTC; the frequency
   correction learnt, and the clock's drift for a minute after the server stops;
2. the RTC again at 2000, no server for the first 30 s, a network that comes late: the clock
   starts at the record (the floor, before time-set.target, which comes before the network),
   keeps pace from the recorded correction, and time-sync.target waits for the server;
3. no server at all, the wait shortened by a drop-in: the boot completes, time-sync.target
   comes after the bounded wait;
4. the zone's drop-in taken away, the server broadcasting: the service says what is missing,
   fails at the first broadcast, and is not restarted.

This driver runs on the host: it makes the disk, the namespace and the machine; wendle runs
only in the guest, whose clock is the only clock a test sets for real."""

import calendar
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
LATE_NETWORK = 20   # boot 2's network comes this late
# A network that comes late: a unit that holds network-online.target back, as a link that
# takes its time, or DHCP, would.
LATE_NETWORK_UNIT = f"""[Unit]
Description=a network that comes late, for the box test
Before=network-online.target

[Service]
Type=oneshot
ExecStart=/bin/sleep {LATE_NETWORK}

[Install]
WantedBy=network-online.target
"""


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


def drift_ppm(stamps):
    """The guest clock's rate against the host's over stamps: the slope of its error, by least
    squares, in ppm. Only the stamps of quick exchanges count (a half-width up to 1.5 ms):
    one held up in the serial line or the emulator says little of when the guest read."""
    points = [((s[0] + s[1]) / 2, guest_error(s)[0]) for s in stamps if s[1] - s[0] <= 0.003]
    mean_t = statistics.fmean(t for t, _ in points)
    mean_e = statistics.fmean(e for _, e in points)
    return sum((t - mean_t) * (e - mean_e) for t, e in points) / sum((t - mean_t) ** 2 for t, _ in points) * 1e6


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
        self.frequencies = []  # (guest monotonic, the kernel's frequency correction in ppm)

    def watch(self, until, timeout):
        """Takes stamps, and the kernel's frequency correction, every 0.2 s until until(self)
        holds."""
        deadline = time.monotonic() + timeout
        while not until(self):
            if time.monotonic() > deadline:
                raise AssertionError(f"not within {timeout} s; console: {self.machine.console()}")
            try:
                self.stamps.append(self.machine.agent.stamp())
                self.frequencies.append((self.stamps[-1][3], self.machine.agent.kernel_clock()[0]))
            except (OSError, EOFError):
                pass
            time.sleep(0.2)

    def command(self, cmd):
        out, status = self.machine.agent.command(cmd)
        assert status == 0, (cmd, out)
        return out

    def settings(self):
        """The guest clock's settings that brought it within a minute of the true local time,
        as (monotonic, clock after); the clock's floor and systemd's own early step do not."""
        found = []
        self.stamps.append(self.machine.agent.stamp())  # one after every jump so far
        for mono, _, after, _ in self.machine.agent.jumps():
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
    box_state = {}
    try:
        disk, installed = vm.make_disk(image, deb, os.path.join(os.path.dirname(os.path.abspath(__file__)), "agent.c"),
                                       work)
        assert f"Setting up wendle ({package_version()})" in installed
        results["accelerator"] = accelerator(work, disk)
        box_state = {"work": work, "disk": disk, "accel": results["accelerator"], "results": results}
        yield box_state
    finally:
        shutil.rmtree(work, ignore_errors=True)
        # What the boots measured, for the record (docs/performance.md).
        os.makedirs(os.path.join(ROOT, "build", "box"), exist_ok=True)
        with open(os.path.join(ROOT, "build", "box", "results.json"), "w") as f:
            json.dump(results, f, indent=1)
        with open(os.path.join(ROOT, "build", "box", "raw.json"), "w") as f:
            json.dump(box_state.get("raw", {}), f)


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
    assert b.machine.agent.kernel_clock()[1] == vm.TICK  # the oscillator, 400 ppm fast
    assert b.command("cat /sys/devices/system/clocksource/clocksource0/current_clocksource") == "acpi_pm"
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
    assert status.endswith(" refused, 0 dropped") and "; 0 set" not in status
    out, _ = b.machine.agent.command("systemctl is-system-running")
    assert out == "running", b.machine.agent.command("systemctl --failed --no-legend")
    # What the box prints as its date, /etc/localtime at UTC as the manual says: the local
    # time, marked UTC.
    before = time.time()
    shown = b.command("date")
    after = time.time()
    assert shown.endswith(" UTC " + shown.split()[-1]), shown
    local = calendar.timegm(time.strptime(shown, "%a %b %d %H:%M:%S UTC %Y"))
    assert before + zone_offset(before) - 2 <= local <= after + zone_offset(after) + 1, shown
    box["results"]["date"] = shown
    # Settings every 2 s until the frequency correction has settled (a full window of 64) and
    # a while after.
    b.watch(lambda b: len(b.settings()) >= 100, 300)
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
    rate_figures(b, box["results"])
    # The record of this boot, for the next one's floor and rate.
    record = b.command("cat /var/lib/wendle/clock").splitlines()
    box["results"]["record"] = record
    assert record[1] == "boot " + b.command("cat /proc/sys/kernel/random/boot_id")
    # The server stops, and with it the settings, one every 2 s: the clock holds its pace.
    vm.end(b.machine.server)
    time.sleep(4)
    last_mono, last = b.settings()[-1]
    box["results"]["last setting"] = last
    b.watch(lambda b: b.stamps[-1][3] - last_mono >= 64, 120)
    holdover = drift_ppm([s for s in b.stamps if s[3] > last_mono + 1])
    box["results"]["holdover drift ppm"] = holdover
    box["raw"] = {"stamps": b.stamps, "jumps": b.machine.agent.jumps(), "frequencies": b.frequencies}
    # The correction in force when the settings stopped: what the clean stop records.
    box["results"]["last frequency"] = b.frequencies[-1][1] if b.frequencies else None
    assert abs(holdover) <= 10, holdover
    # For the next boot: a network that comes late.
    unit = LATE_NETWORK_UNIT.replace("\n", "\\n")  # one line to the agent; printf makes the lines
    b.command(f"printf '{unit}' > /etc/systemd/system/box-late-network.service && "
              "systemctl enable box-late-network.service && sync")


def rate_figures(b, results):
    """The frequency correction's convergence and the steps once converged, for the record;
    checks that it offsets the oscillator."""
    settings = b.settings()
    jumps = b.machine.agent.jumps()
    final = statistics.fmean(f for _, f in b.frequencies[-10:])
    # The oscillator is 400 ppm fast, and the guest's own clock a little off besides.
    assert -450 <= final <= -350, final
    unsettled = [mono for mono, f in b.frequencies if abs(f - final) > 5]
    converged = max(unsettled, default=settings[0][0])
    steps = [step for mono, _, _, step in jumps if mono > converged and abs(step) < 1]
    signed = [step for mono, _, _, step in jumps if mono > converged and abs(step) < 1]
    intervals = [b2[0] - b1[0] for b1, b2 in zip(jumps, jumps[1:]) if b1[0] > converged]
    results["rate"] = {
        "final correction ppm": final,
        "rate left while setting ppm": -sum(signed) / sum(intervals) * 1e6 if intervals else None,
        "settings until converged": sum(1 for mono, _ in settings if mono <= converged),
        "median step once converged s": statistics.median(abs(x) for x in steps) if steps else None,
        "settings stepping back once converged": sum(1 for x in steps if x < 0),
        "settings once converged": len(steps),
    }
    assert steps, results["rate"]


def test_second_boot_starts_from_the_record_and_waits_for_the_server(box, boot):
    record = box["results"].get("record")
    if record is None:
        pytest.skip("the first boot did not finish")
    recorded, frequency = int(record[0]), int(record[2].split()[1]) / 65536
    b = boot()
    started = time.monotonic()
    # The clock's floor, early in the boot: the clock steps to the record.
    b.watch(lambda b: b.show("ActiveState", "wendle-floor.service") == "active", BOOT_TIMEOUT)
    # The record read in the first boot, or the one its clean stop wrote: the last setting's.
    last = box["results"]["last setting"]
    floor = [(mono, then) for mono, _, then, step in b.machine.agent.jumps()
             if step > 0 and recorded <= then < last + 1]
    assert floor, (recorded, last, b.machine.agent.jumps())
    # time-set.target comes after the floor and before the network, which comes late; wendle
    # itself after the network.
    b.watch(lambda b: b.show("ActiveState", "wendle.service") == "active", BOOT_TIMEOUT)
    order = {unit: b.monotonic_of(unit) for unit in
             ("wendle-floor.service", "time-set.target", "network-online.target", "wendle.service")}
    box["results"]["second boot order"] = order
    assert order["wendle-floor.service"] <= order["time-set.target"] <= order["network-online.target"] - LATE_NETWORK + 1
    assert order["wendle.service"] >= order["network-online.target"]
    # Before any broadcast the clock keeps the pace the record gave it: the correction in
    # force at the first boot's clean stop, which recorded it.
    last_frequency = box["results"].get("last frequency")
    assert abs(b.machine.agent.kernel_clock()[0] - (frequency if last_frequency is None else last_frequency)) < 0.01
    while time.monotonic() - started < 30 + LATE_NETWORK:
        b.stamps.append(b.machine.agent.stamp())
        time.sleep(0.2)
    assert b.show("ActiveState", "time-sync.target") != "active"
    assert b.show("StatusText", "wendle.service") == "Waiting for a broadcast"
    since_floor = [s for s in b.stamps if s[3] > floor[-1][0] + 1]
    rate = drift_ppm(since_floor)
    box["results"]["second boot drift ppm"] = (rate, since_floor[-1][3] - since_floor[0][3])
    assert abs(rate) <= 10, rate
    b.machine.start_server()
    b.watch(lambda b: b.settings(), 120)
    [(first_mono, _), *_] = b.settings()
    b.watch(lambda b: b.show("ActiveState", "time-sync.target") == "active", 60)
    assert b.monotonic_of("time-sync.target") >= first_mono
    error, uncertainty = guest_error(b.machine.agent.stamp())
    box["results"]["second boot error"] = (error, uncertainty)
    assert abs(error) <= 0.5 + uncertainty
    # For the next boot: a shorter bound, by the drop-in the manual shows; the network on time.
    b.command("mkdir -p /etc/systemd/system/wendle-wait-sync.service.d && printf '[Service]\\nEnvironment=WAIT_SECONDS="
              f"{WAIT_SECONDS}\\n' > /etc/systemd/system/wendle-wait-sync.service.d/wait.conf && "
              "systemctl disable box-late-network.service && sync")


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
    # For the next boot: no zone at all, the drop-in taken away.
    b.command("rm /etc/systemd/system/wendle.service.d/zone.conf && sync")
    box["results"]["third boot"] = "completed"


def test_an_unconfigured_box_says_what_it_lacks_and_does_not_loop(box, boot):
    if "third boot" not in box["results"]:
        pytest.skip("the third boot did not finish")
    b = boot(server_after=0)
    b.watch(lambda b: b.show("ActiveState", "wendle.service") == "failed", BOOT_TIMEOUT)
    # Failed, not waiting to start again: no restart is coming.
    assert b.show("NRestarts", "wendle.service") == "0"
    assert b.show("Result", "wendle.service") == "exit-code"
    warnings = b.command("journalctl -b -u wendle.service -p warning -o cat").splitlines()
    box["results"]["unconfigured warnings"] = warnings
    said = [line for line in warnings if line.startswith("No zone configured: TZ is not set and neither the "
                                                         "postcode table /etc/postcodezones nor the postcode program")]
    assert len(said) == 1, warnings
    assert ("Stopping: the box's zone can't be found: Can't open /etc/postcodezones: No such file or directory"
            in warnings), warnings
    b.watch(lambda b: b.machine.agent.command("systemctl is-system-running")[0] in ("running", "degraded"), 120)
    out, _ = b.machine.agent.command("systemctl is-system-running")
    assert out == "degraded"
