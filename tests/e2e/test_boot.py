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
    assert status.endswith("; 0 set, 1 refused")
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
    step = float(status.split(" step ")[1].split(" s;")[0])
    assert abs(step - (t + 1 + 3600 - time.time())) < 5
    assert status.startswith("STATUS=Set 2026-12-13 11:00:01.") and status.endswith("; 2 set, 0 refused")


STATE = "/var/lib/wendle-test"
RECORD = STATE + "/clock"


@pytest.fixture(autouse=True)
def no_state():
    shutil.rmtree(STATE, ignore_errors=True)


def record(text):
    harness.write_file(RECORD, text)


@pytest.mark.parametrize("ahead", [3600, -3600])
def test_a_clock_behind_the_record_is_stepped_forward_to_it_at_start(wendle, ahead):
    recorded = int(time.time()) + ahead
    record(f"{recorded}\n")
    w = wendle("-d", env={"TZ": "EST5", "STATE_DIRECTORY": STATE}).ready()
    if ahead > 0:
        w.out.wait_for("Clock stepped forward to the last setting recorded, "
                       + time.asctime(time.gmtime(recorded)))
        assert w.settings() == [(recorded, 0)]
    else:
        assert w.settings() == []
        assert not any("stepped" in line for line in w.out.lines)
    # Each setting is recorded: the local time set, rounded up to the whole second.
    t = int(time.time())
    send(ntp_packet(unix_time=t), src=A)
    [sec, usec] = w.wait_settings(2 if ahead > 0 else 1)[-1]
    deadline = time.monotonic() + 5
    while open(RECORD).read() != f"{sec + (usec > 0)}\n":
        assert time.monotonic() < deadline, open(RECORD).read()
        time.sleep(0.01)
    assert sorted(os.listdir(STATE)) == ["clock"]  # no half-written file left beside it
    assert "Couldn't" not in w.err.text() and "Ignoring" not in w.err.text()


@pytest.mark.parametrize("text", ["", "12345", "12a45\n", "-5\n", "1234567890123456789\n", "1 2\n", "99\n\n",
                                  "x" * 100])
def test_a_damaged_record_is_ignored_with_a_warning(wendle, text):
    record(text)
    w = wendle("-d", env={"TZ": "EST5", "STATE_DIRECTORY": STATE}).ready()
    w.err.wait_for(f"Ignoring the damaged clock record {RECORD}")
    assert w.settings() == []
    send(ntp_packet(), src=A)
    assert len(w.wait_settings(1)) == 1


def test_an_unwritable_state_directory_is_one_warning(wendle):
    w = wendle("-d", env={"TZ": "EST5", "STATE_DIRECTORY": "/var/lib/none:/var/lib/other"}).ready()
    t = int(time.time())
    for k in range(3):
        send(ntp_packet(unix_time=t + k), src=A)
    assert len(w.wait_settings(3)) == 3
    w.err.wait_for("Couldn't record the setting")
    # The third setting's lines are all read once the process has nothing more to say: stop it.
    w.stop()
    w.err.wait_closed()
    assert [line for line in w.err.lines if "Couldn't" in line] == [
        "Couldn't record the setting in /var/lib/none (open): No such file or directory\n"]


def test_the_floor_reaches_the_log_in_background(wendle, syslog):
    recorded = int(time.time()) + 86400
    record(f"{recorded}\n")
    w = wendle("-s", env={"TZ": "EST5", "STATE_DIRECTORY": STATE})
    assert w.detached() == 0
    line = syslog.wait(lambda m: m.get("text", "").startswith("Clock stepped forward"))
    assert line["text"] == "Clock stepped forward to the last setting recorded, " + time.asctime(
        time.gmtime(recorded)) + "\n"
    assert (line["ident"], line["severity"]) == ("wendle", 5)
    assert w.settings() == [(recorded, 0)]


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
