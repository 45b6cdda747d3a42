"""What a box's system sees of wendle: the kernel told the clock is synchronized after
each setting, the service's status line through the notify protocol, and the clock record
in the state directory that raises a clock left behind at the next start."""

import calendar
import os
import shutil
import socket
import subprocess
import time

import pytest

import harness
from harness import ntp_packet, send

A = "127.0.0.2"


def test_the_kernel_is_told_the_clock_is_synchronized(wendle):
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    # Root delay 0.5 s and dispersion 0.25 s (16.16 seconds): 500 ms of root distance.
    send(ntp_packet(unix_time=t, root_delay=2**15, root_dispersion=2**14), src=A)
    send(ntp_packet(unix_time=t + 1), src=A)
    assert len(w.wait_settings(2)) == 2
    deadline = time.monotonic() + 5
    while len(w.adjustments()) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    # The status word as read (strace answers the read with nothing), UNSYNC (0x40) cleared.
    assert w.adjustments() == [("ADJ_MAXERROR|ADJ_ESTERROR|ADJ_STATUS", 100_000 + 500_000, 1_000 + 250_000, "0"),
                               ("ADJ_MAXERROR|ADJ_ESTERROR|ADJ_STATUS", 100_000, 1_000, "0")]
    assert "Couldn't" not in w.err.text()


def test_a_refused_adjustment_is_one_line_and_never_fatal(wendle):
    w = wendle("-d", env={"TZ": "EST5"}, adjust="error=EPERM").ready()
    t = int(time.time())
    send(ntp_packet(unix_time=t), src=A)
    send(ntp_packet(unix_time=t + 1), src=A)
    assert [s for s, _ in w.wait_settings(2)] == [t - 18000, t + 1 - 18000]
    refused = "Couldn't mark the clock synchronized: Operation not permitted\n"
    w.err.wait_for(refused, start=w.err.wait_for(refused) + 1)
    assert [line for line in w.err.lines if "Couldn't" in line] == [refused] * 2


def test_a_refused_setting_leaves_the_kernel_state_alone(wendle):
    w = wendle("-d", env={"TZ": "EST5"}, refuse=True).ready()
    send(ntp_packet(), src=A)
    w.err.wait_for("Couldn't set the time")
    send(ntp_packet(unix_time=int(time.time()) + 1), src=A)
    w.err.wait_for("Couldn't set the time", start=w.err.wait_for("Couldn't set the time") + 1)
    assert w.adjustments() == []


class NotifySocket:
    """The service manager's end of the notify protocol: datagrams at path ("@name": abstract)."""

    def __init__(self, name):
        if not name.startswith("@") and os.path.exists(name):
            os.unlink(name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.sock.settimeout(harness.DEFAULT_TIMEOUT)

    def next(self):
        return self.sock.recv(4096).decode()


@pytest.mark.parametrize("name", ["/run/notify", "@wendle-test-notify"])
def test_the_status_line_shows_the_last_setting(wendle, name):
    notify = NotifySocket(name)
    harness.write_file("/var/hack/zoneinfo/Europe/Berlin", harness.berlin_slim())
    harness.write_file("/etc/postcodezones", "10115\tEurope/Berlin\n")
    # The postcode program is not the service: it must not find the socket.
    harness.postcode_program('echo "${NOTIFY_SOCKET-unset}" > /tmp/program-saw\necho 10115\n')
    w = wendle("-d", env={"NOTIFY_SOCKET": name}, refuse=True).ready()
    assert notify.next() == "STATUS=Waiting for a broadcast"
    t = calendar.timegm((2026, 12, 13, 10, 0, 0))  # 11:00 CET
    send(ntp_packet(unix_time=t, stratum=3, tx_fraction=2**31), src=A)
    status = notify.next()
    assert status.startswith("STATUS=Refused 2026-12-13 11:00:00.5")
    assert " CET (UTC+01:00) from 127.0.0.2, stratum 3, step " in status
    assert status.endswith("; 0 set, 1 refused, 0 dropped")
    with open("/tmp/program-saw") as f:
        assert f.read() == "unset\n"
    w.stop()
    harness.wait_port_free()
    w = wendle("-d", env={"NOTIFY_SOCKET": name, "TZ": "Europe/Berlin"}).ready()
    assert notify.next() == "STATUS=Waiting for a broadcast"
    for k in range(2):
        send(ntp_packet(unix_time=t + k), src=A)
        status = notify.next()
    # The step: the time set less the clock's reading, here years ahead of it or behind.
    step = float(status.split(" step ")[1].split(" s,")[0])
    assert ", frequency +0.000 ppm; " in status
    assert abs(step - (t + 1 + 3600 - time.time())) < 5
    assert status.startswith("STATUS=Set 2026-12-13 11:00:01.") and status.endswith("; 2 set, 0 refused, 0 dropped")


# A server that is not synchronized: its broadcasts still set the clock, but never make it
# synchronized, and undo what an earlier setting said. Root delay in units of 2^-16 s: 31.9 s
# of delay is 15.95 s of root distance, which with delivery's 0.1 s passes the kernel's 16 s.
UNSYNCHRONIZED = {
    "leap indicator 3": (dict(leap=3), "the server is not synchronized (leap indicator 3)"),
    "stratum 0": (dict(stratum=0), "the server's stratum is 0 (unspecified)"),
    "stratum 16": (dict(stratum=16), "the server's stratum is 16 (not synchronized)"),
    "stratum 255": (dict(stratum=255), "the server's stratum is 255 (not synchronized)"),
    "root distance": (dict(root_delay=int(31.9 * 2**16)), "the server's root distance is 15.949 s"),
}


@pytest.mark.parametrize("name", UNSYNCHRONIZED)
def test_an_unsynchronized_server_sets_the_clock_but_never_makes_it_synchronized(wendle, name):
    header, why = UNSYNCHRONIZED[name]
    notify = NotifySocket("/run/notify")
    w = wendle("-d", env={"TZ": "EST5", "NOTIFY_SOCKET": "/run/notify"}).ready()
    assert notify.next() == "STATUS=Waiting for a broadcast"
    t = int(time.time())
    # Synchronized first, as an attacker would find the box; then the unsynchronized server,
    # which the attacker is, or imitates; then the synchronized one again.
    send(ntp_packet(unix_time=t), src=A)
    notify.next()
    send(ntp_packet(unix_time=t + 1, **{"stratum": 2, **header}), src=A)
    status = notify.next()
    assert status.endswith(f" ppm; not synchronized: {why}; 2 set, 0 refused, 0 dropped"), status
    send(ntp_packet(unix_time=t + 2), src=A)
    assert not notify.next().count("not synchronized")
    assert [s for s, _ in w.wait_settings(3)] == [t - 18000, t + 1 - 18000, t + 2 - 18000]
    deadline = time.monotonic() + 5
    while len(w.adjustments()) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    [synced, unsynced, again] = w.adjustments()
    assert synced[0] == again[0] == "ADJ_MAXERROR|ADJ_ESTERROR|ADJ_STATUS" and synced[3] == again[3] == "0"
    # The kernel, which says synchronized (strace answers the read with nothing), is told not.
    assert unsynced[0] == "ADJ_MAXERROR|ADJ_STATUS" and unsynced[3] == "STA_UNSYNC" and unsynced[1] == 16_000_000
    # Said once, as the server's state changes: the line back comes after the third setting.
    again_at = w.out.wait_for(f"Marking the clock synchronized again: {A} is synchronized\n")
    assert w.out.lines[:again_at].count(f"Not marking the clock synchronized: {A}, {why}\n") == 1


STATE = "/var/lib/wendle-test"
RECORD = STATE + "/clock"
FLOOR = os.environ.get("FLOOR_BIN", "")


@pytest.fixture(autouse=True)
def no_state():
    shutil.rmtree(STATE, ignore_errors=True)


def record(text):
    harness.write_file(RECORD, text)


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


OTHER_BOOT = "0123abcd-0000-4000-8000-000000000000"


def floor(*, record_text=None, env=None, refuse=False):
    """Runs wendle-floor under strace, which records its clock calls and answers them; its
    exit status, standard error, and the settings and adjustments it asked for."""
    if record_text is not None:
        record(record_text)
    w = harness.Wendle(env={"STATE_DIRECTORY": STATE, **(env or {})}, refuse=refuse, program=FLOOR,
                       tracelog="/tmp/floor.strace")
    status = w.wait()
    return status, w.err.text(), w.settings(), w.adjustments()


@pytest.mark.parametrize("ahead", [3600, -3600])
def test_a_clock_behind_the_record_of_an_earlier_boot_is_stepped_forward_to_it(ahead):
    recorded = int(time.time()) + ahead
    status, err, settings, _ = floor(record_text=f"{recorded}\nboot {OTHER_BOOT}\n")
    assert status == 0
    if ahead > 0:
        assert err == "Clock stepped forward to the last setting recorded, " + time.asctime(
            time.gmtime(recorded)) + "\n"
        assert settings == [(recorded, 0)]
    else:
        assert (err, settings) == ("", [])


def test_the_floor_is_applied_once_a_boot():
    # A record made in this boot is a time the clock has passed in this boot: a clock set
    # back by hand since stays where it was put, whatever restarts.
    recorded = int(time.time()) + 3600
    status, err, settings, _ = floor(record_text=f"{recorded}\nboot {boot_id()}\n")
    assert (status, settings) == (0, [])
    assert err == "The last setting recorded was made in this boot: the clock is left as it is\n"
    # A record of 1.3.1, the seconds alone, is from an earlier boot.
    status, _, settings, _ = floor(record_text=f"{recorded}\n")
    assert (status, settings) == (0, [(recorded, 0)])


def test_the_floor_speaks_to_the_journal_at_its_priority_and_says_when_it_is_refused():
    recorded = int(time.time()) + 3600
    status, err, _, _ = floor(record_text=f"{recorded}\n", env={"JOURNAL_STREAM": "8:1234"}, refuse=True)
    assert status == 1
    assert err == "<3>Couldn't step the clock forward to the last setting recorded: Operation not permitted\n"
    status, err, _, _ = floor(env={"JOURNAL_STREAM": "8:1234"})
    assert err.startswith("<5>Clock stepped forward")


@pytest.mark.parametrize("text", ["", "12345", "12a45\n", "-5\n", "1234567890123456789\n", "1 2\n", "99\n\n",
                                  "x" * 100, "99\nboot 0123\n", f"99\nboot {OTHER_BOOT}", "99\nfrequency 32768001\n",
                                  f"99\nfrequency 5\nboot {OTHER_BOOT}\n", "99\nfrequency -\n", "9" * 200 + "\n"])
def test_a_damaged_record_is_ignored_with_a_warning(text):
    status, err, settings, adjustments = floor(record_text=text)
    assert (status, err, settings, adjustments) == (0, f"Ignoring the damaged clock record {RECORD}\n", [], [])


def test_no_state_directory_is_a_usage_fault():
    result = subprocess.run([FLOOR], capture_output=True, text=True, timeout=10)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "wendle-floor: no state directory ($STATE_DIRECTORY): no record to raise the clock to\n"


def wait_record(expected, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(RECORD) as f:
                text = f.read()
        except FileNotFoundError:
            text = None
        if text == expected:
            return
        assert time.monotonic() < deadline, text
        time.sleep(0.01)


def autumn_zone(end):
    """A zone five hours behind UTC, four in its summer, which ends at the UTC instant end."""
    local = time.gmtime(end - 4 * 3600)  # the summer's clock at the change
    day = local.tm_yday - (1 if calendar.isleap(local.tm_year) and local.tm_yday > 59 else 0)
    return f"XST5XDT,J1/0,J{day}/{local.tm_hour}:{local.tm_min:02d}:{local.tm_sec:02d}"


def renames(w):
    return [line for line in w.trace_lines() if ".clock.new" in line and "rename" in line]


def test_the_record_is_never_ahead_and_written_at_most_once_an_hour(wendle):
    # Every clock wendle reads, the monotonic one too, moves as the test rewrites the file.
    harness.write_file("/tmp/clock", "+0\n")
    os.makedirs(STATE)
    t = int(time.time())
    w = wendle("-d", env={"TZ": autumn_zone(t + 5000), "STATE_DIRECTORY": STATE}, clock_file="/tmp/clock",
               also_trace=["/^rename"])
    w.ready()
    # A setting at a fraction of a second: the record holds its whole second, not the next.
    send(ntp_packet(unix_time=t, tx_fraction=2**31), src=A)
    [(sec, usec)] = w.wait_settings(1)
    assert usec > 0 and sec == t - 4 * 3600
    # The frequency correction comes with it: the kernel's, nothing, as strace answers.
    wait_record(f"{sec}\nboot {boot_id()}\nfrequency 0\n")
    for k in range(1, 6):
        send(ntp_packet(unix_time=t + k), src=A)
    assert len(w.wait_settings(6)) == 6
    harness.write_file("/tmp/clock", "+3601\n")
    send(ntp_packet(unix_time=t + 3601), src=A)
    [*_, (sec, _)] = w.wait_settings(7)
    wait_record(f"{sec}\nboot {boot_id()}\nfrequency 0\n")
    # The clock's hour back in autumn: a record ahead of the clock would step it forward at
    # the next boot, so the setting behind it is written at once.
    harness.write_file("/tmp/clock", "+5001\n")
    send(ntp_packet(unix_time=t + 5001), src=A)
    [*_, (sec, _)] = w.wait_settings(8)
    assert sec == t + 5001 - 5 * 3600
    wait_record(f"{sec}\nboot {boot_id()}\nfrequency 0\n")
    assert len(renames(w)) == 3, renames(w)  # the first setting, the first an hour on, the one behind
    assert sorted(os.listdir(STATE)) == ["clock"]  # no half-written file left beside it


def test_broadcasts_ever_earlier_write_the_record_once(wendle):
    # Without keys anyone may send: 40 broadcasts, each a second earlier than the last, all
    # taken and each behind the record. The first setting writes it, the first one behind
    # does, and no other: flash memory is not worn by whoever sends them.
    os.makedirs(STATE)
    w = wendle("-d", env={"TZ": "EST5", "STATE_DIRECTORY": STATE}, also_trace=["/^rename"]).ready()
    t = int(time.time())
    for k in range(40):
        send(ntp_packet(unix_time=t - k), src=A)
        time.sleep(0.02)
    assert len(w.wait_settings(40)) == 40
    w.out.wait_for(f"Setting the local time to {time.asctime(time.gmtime(t - 39 - 18000))}")
    assert len(renames(w)) == 2, renames(w)
    # The record is never later than the first setting, and a clean stop brings it to the last.
    w.stop()
    wait_record(f"{t - 39 - 18000}\nboot {boot_id()}\nfrequency 0\n")


def test_an_unwritable_state_directory_is_one_warning(wendle):
    harness.write_file("/tmp/clock", "+0\n")
    w = wendle("-d", env={"TZ": "EST5", "STATE_DIRECTORY": "/var/lib/none:/var/lib/other"},
               clock_file="/tmp/clock", also_trace=["openat"]).ready()
    t = int(time.time())
    for k in range(3):
        send(ntp_packet(unix_time=t + k), src=A)
    assert len(w.wait_settings(3)) == 3
    w.err.wait_for("Couldn't record the setting")
    # A failed write is tried again a minute on, not at every setting: a full disk is not
    # written at every broadcast.
    attempts = [line for line in w.trace_lines() if ".clock.new" in line]
    assert len(attempts) == 1, attempts
    # Once written again, it says so; a failure after that is said again.
    os.makedirs("/var/lib/none")
    harness.write_file("/tmp/clock", "+61\n")
    send(ntp_packet(unix_time=t + 64), src=A)
    w.err.wait_for("Recorded the setting in /var/lib/none again")
    assert [line for line in w.err.lines if "ecord" in line or "state directory" in line] == [
        "Can't write the state directory /var/lib/none: No such file or directory: no clock record is kept until "
        "it can\n",
        "Couldn't record the setting in /var/lib/none (open): No such file or directory\n",
        "Recorded the setting in /var/lib/none again\n"]
    shutil.rmtree("/var/lib/none")


WAIT_SYNC = os.environ.get("WAIT_SYNC_BIN", "")


@pytest.mark.parametrize("answer, seconds, line", [
    ("retval=0", "180", "The clock is set\n"),  # the status word as answered: no STA_UNSYNC
    ("error=EPERM", "1", "No clock setting within 1 s: time-sync.target goes ahead without one\n"),
])
def test_the_wait_for_the_first_setting(answer, seconds, line):
    # The kernel's clock state as strace answers it: synchronized, or never readable.
    started = time.monotonic()
    result = subprocess.run(["strace", "-f", "-q", "-o", "/dev/null", "-e", "trace=adjtimex,clock_adjtime",
                             "-e", f"inject=adjtimex,clock_adjtime:{answer}", WAIT_SYNC, seconds],
                            capture_output=True, text=True, timeout=30)
    waited = time.monotonic() - started
    assert (result.returncode, result.stdout, result.stderr) == (0, line, "")
    assert waited >= int(seconds) if seconds == "1" else waited < 10


@pytest.mark.parametrize("args", [[], ["x"], ["-1"], ["86401"], ["1", "2"]])
def test_the_wait_refuses_a_bad_command_line(args):
    result = subprocess.run([WAIT_SYNC, *args], capture_output=True, text=True, timeout=10)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "Usage: wendle-wait-sync SECONDS (0 to 86400)\n"
