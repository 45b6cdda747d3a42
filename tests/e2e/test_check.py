"""A box maker's checks before shipping: wendle --check on boxes set up right and wrong, and
the mistakes that the daemon now says at start rather than at the first broadcast, or never."""

import os
import shutil
import socket
import time

import pytest

import harness
from harness import ntp_packet, send

SYSTEM_ZONES = "/tmp/system-zoneinfo"
OWN_SYSTEM_ZONES = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    f'mount --bind {SYSTEM_ZONES} /usr/share/zoneinfo && exec "$@"', "sh"]
DIRS = "/var/hack/zoneinfo or /usr/share/zoneinfo"
UTC_FILE = harness.tzif(types=[(0, 0, 0)], abbrs=b"UTC\0")
PARIS = harness.tzif(types=[(3600, 0, 0)], abbrs=b"CET\0")
GOOD_PROGRAM = "echo 10115\n"


@pytest.fixture(autouse=True)
def system_zones():
    shutil.rmtree("/var/lib/wendle", ignore_errors=True)  # each case its own state
    harness.write_file(SYSTEM_ZONES + "/Europe/Berlin", harness.berlin_slim())
    harness.write_file(SYSTEM_ZONES + "/Etc/UTC", UTC_FILE)
    yield


def notify_socket(path="/run/notify"):
    """systemd's end of the notify protocol, as the service has it."""
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(harness.DEFAULT_TIMEOUT)
    return sock


def box(table=None, program=None, files=()):
    if table is not None:
        harness.write_file("/etc/postcodezones", table)
    if program is not None:
        harness.postcode_program(program)
    for path, data in dict(files).items():
        harness.write_file(path, data)


# Each case: TZ (None: unset), the table, the postcode program, other files (path: text),
# the exit status, and a line the check must print (a problem's line is behind "Problem: ").
CASES = {
    "right, by TZ": ("Europe/Berlin", None, None, {}, 0,
                     'TZ "Europe/Berlin": the zone file /usr/share/zoneinfo/Europe/Berlin; the offset now +0'),
    "right, by postcode": (None, "10115\tEurope/Berlin\n", GOOD_PROGRAM, {}, 0,
                           'TZ "Europe/Berlin": the zone file /usr/share/zoneinfo/Europe/Berlin'),
    "a zone name in the wrong case": ("Europe/berlin", None, None, {}, 1,
                                      f'Problem: TZ "Europe/berlin" is neither a zone under {DIRS} nor a TZ string: '
                                      "the clock is set to UTC"),
    "a path for TZ": ("/usr/share/zoneinfo/Europe/Berlin", None, None, {"/etc/localtime": UTC_FILE}, 1,
                      'Problem: TZ "/usr/share/zoneinfo/Europe/Berlin" is no zone name: the default zone file '
                      "/etc/localtime is used in its place"),
    "a CR at a row's end": (None, "10115\tEurope/Berlin\r\n", GOOD_PROGRAM, {}, 1,
                            f'Problem: /etc/postcodezones:1: postcode 10115: TZ "Europe/Berlin?" is neither a zone '
                            f"under {DIRS} nor a TZ string: the clock is set to UTC"),
    "101 rows": (None, "".join(f"{10000 + k}\tEurope/Berlin\n" for k in range(101)), "echo 10000\n", {}, 1,
                 "Problem: /etc/postcodezones has more than 100 rows: the rows after the 100th are not read"),
    # A shell's trace of megabytes on its standard error: read as it comes, never a wait.
    "a program that talks a lot": (None, "10115\tEurope/Berlin\n",
                                   "head -c 2000000 /dev/zero | tr '\\0' x >&2\necho 10115\n", {}, 0,
                                   'TZ "Europe/Berlin": the zone file /usr/share/zoneinfo/Europe/Berlin'),
    "a postcode the table lacks": (None, "10115\tEurope/Berlin\n", "echo 99999\n", {}, 1,
                                   "No matching timezone for postcode 99999"),
    "no postcode program": (None, "10115\tEurope/Berlin\n", None, {}, 1,
                            "Problem: No zone configured: TZ is not set and the postcode program "
                            "/var/hack/bin/get_postalcode is not there"),
    "/etc/localtime not UTC": ("Europe/Berlin", None, None, {"/etc/localtime": PARIS}, 1,
                               "Problem: /etc/localtime is not UTC: the clock holds local time"),
    "/etc/adjtime says LOCAL": ("Europe/Berlin", None, None, {"/etc/adjtime": "0.0 0 0.0\n0\nLOCAL\n"}, 1,
                                "Problem: /etc/adjtime says the RTC holds LOCAL time"),
    "/etc/adjtime says UTC": ("Europe/Berlin", None, None, {"/etc/adjtime": "0.0 0 0.0\n0\nUTC\n"}, 0,
                              "/etc/adjtime keeps the RTC in UTC"),
    "a key file that can't be used": ("Europe/Berlin", None, None, {"/etc/wendle.keys": "1 MD5\n"}, 1,
                                      "Problem: /etc/wendle.keys:1: not a key"),
    "keys": ("Europe/Berlin", None, None, {"/etc/wendle.keys": "1 MD5 HEX:6d6435206b6579\n7 M secret\n"}, 0,
             "Taking only broadcasts signed with one of the 2 keys of /etc/wendle.keys: 1 MD5, 7 MD5"),
    "a clock record ahead of the clock": ("Europe/Berlin", None, None, {"/var/lib/wendle/clock": "999999999999\n"}, 1,
                                          "Problem: The clock record /var/lib/wendle/clock is ahead of the clock"),
    "nothing at all": (None, None, None, {}, 1,
                       "Problem: No zone configured: TZ is not set and neither the postcode table /etc/postcodezones "
                       "nor the postcode program /var/hack/bin/get_postalcode is there"),
    "a group that is no group": ("Europe/Berlin", None, None, {"-m": "ff02::101%lo,10.1.2.3"}, 1,
                                 "Problem: Couldn't add membership of multicast group 10.1.2.3: Invalid argument"),
    "a group whose interface is not there yet": ("Europe/Berlin", None, None, {"-m": "ff02::101%wlate"}, 0,
                                                 "Multicast group ff02::101%wlate: not yet (No such device): wendle "
                                                 "tries again every 2 s until its interface is up"),
    "a damaged clock record": ("Europe/Berlin", None, None, {"/var/lib/wendle/clock": "12x\n"}, 1,
                               "Problem: Ignoring the damaged clock record /var/lib/wendle/clock"),
}


@pytest.mark.parametrize("name", CASES)
def test_check(wendle, name):
    tz, table, program, files, status, line = CASES[name]
    files = dict(files)
    args = files.pop("-m", None)
    box(table, program, files)
    os.makedirs("/var/lib/wendle", exist_ok=True)
    w = wendle("--check", *(["-m", args] if args else []), env={"TZ": tz, "STATE_DIRECTORY": "/var/lib/wendle"},
               runner=OWN_SYSTEM_ZONES, also_trace=["bind"], merge=True)
    assert w.wait(timeout=30) == status, w.out.text()
    assert any(line in said for said in w.out.lines), w.out.text()
    # The last word: all is well, or how many problems (or the zone discovery's own failure,
    # which ends the check as it would end the daemon).
    last = w.out.lines[-1]
    assert last == "No problems found\n" if status == 0 else (
        last.endswith("the box would be stopped or misled\n") or line in last), last
    # Never the clock, never the port.
    assert w.settings() == [] and w.adjustments() == [] and w.frequencies() == []
    assert not any("bind(" in call for call in w.trace_lines())


def test_check_never_shows_a_key(wendle):
    box(files={"/etc/wendle.keys": "1 M Wh1sp3r!~\n2 SHA1 00112233445566778899aabbccddeeff00112233\n"})
    w = wendle("--check", env={"TZ": "UTC0"}, merge=True)
    assert w.wait() == 0
    assert "Wh1sp3r" not in w.out.text() and "00112233" not in w.out.text()


def test_mistakes_are_said_at_start_before_any_broadcast(wendle, syslog):
    # The box maker installs and looks at the log (systemctl status): what would mislead the
    # box is there at once, at warning level, and in the status line.
    box(table="10115\tEurope/Berlin\r\n", program=GOOD_PROGRAM,
        files={"/etc/localtime": PARIS, "/etc/adjtime": "0.0 0 0.0\n0\nLOCAL\n"})
    notify = notify_socket()
    w = wendle("-s", env={"NOTIFY_SOCKET": "/run/notify"}, runner=OWN_SYSTEM_ZONES)
    assert w.detached() == 0
    warned = [syslog.wait(lambda m, start=start: m.get("text", "").startswith(start)) for start in (
        "/etc/localtime is not UTC", "/etc/adjtime says the RTC holds LOCAL time",
        '/etc/postcodezones:1: postcode 10115: TZ "Europe/Berlin?" is neither a zone')]
    assert all(m["severity"] == 4 for m in warned)
    statuses = []
    while not any(b"problems in the set-up" in s for s in statuses):
        statuses.append(notify.recv(4096))
    assert b"STATUS=Waiting for a broadcast; 3 problems in the set-up: see the log, or wendle --check" in statuses
    assert w.settings() == []


def test_a_zone_name_that_gives_no_zone_is_said_at_start_once(wendle):
    w = wendle("-d", env={"TZ": "Europe/berlin"}, runner=OWN_SYSTEM_ZONES)
    warning = f'TZ "Europe/berlin" is neither a zone under {DIRS} nor a TZ string: the clock is set to UTC\n'
    w.err.wait_for(warning)
    send(ntp_packet(), src="127.0.0.2")
    w.out.wait_for("Setting the local time")
    assert w.err.lines.count(warning) == 1


def test_version_and_help(wendle):
    w = wendle("--version", trace=False)
    assert w.wait() == 0 and w.out.text() == f"wendle {harness.package_version()}\n"
    w = wendle("--help", trace=False)
    assert w.wait() == 0
    assert w.out.lines[0].startswith("Usage: wendle ") and any("--check" in line for line in w.out.lines)


def test_quiet_foreground_logs_as_the_background_does(wendle, syslog):
    # For a supervisor: no detaching, no debug lines; the log's lines, also on standard error.
    w = wendle("-f", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    send(ntp_packet(unix_time=t), src="127.0.0.2")
    line = syslog.wait(lambda m: m.get("text", "").startswith("Setting the local time"))
    assert (line["ident"], line["severity"]) == ("wendle", 6)
    w.err.wait_for("Setting the local time to")
    assert w.out.text() == ""
    assert w.proc.poll() is None  # still the process started: nothing detached


def test_a_program_that_talks_a_lot_still_sets_the_clock(wendle, syslog):
    box(table="10115\tEST5\n", program="head -c 2000000 /dev/zero | tr '\\0' x >&2\necho 10115\n")
    w = wendle("-s")
    assert w.detached() == 0
    harness.wait_port_bound()
    send(ntp_packet(), src="127.0.0.2")
    assert len(w.wait_settings(1, timeout=15)) == 1
    said = syslog.wait(lambda m: m.get("text", "").startswith("get_postalcode: xxx"))
    assert len(said["text"]) == len("get_postalcode: ") + 1024  # its first KiB


def test_the_postcode_programs_complaints_reach_the_log(wendle, syslog):
    # Detached, wendle's standard error is the null device: what the program says there goes
    # to the log, a line at a time, at warning level.
    box(table="10115\tEST5\n", program="echo 'cat: /etc/postcode: Permission denied' >&2\n"
                                       "printf 'odd\\033line\\n' >&2\necho 10115\n")
    w = wendle("-s")
    assert w.detached() == 0
    harness.wait_port_bound()
    send(ntp_packet(), src="127.0.0.2")
    w.wait_settings(1)
    said = syslog.wait(lambda m: m.get("text", "").startswith("get_postalcode: cat:"))
    assert (said["text"], said["severity"]) == ("get_postalcode: cat: /etc/postcode: Permission denied", 4)
    syslog.wait(lambda m: m.get("text", "") == "get_postalcode: odd?line")


def test_broadcasts_that_stop_are_said_once_and_so_is_their_return(wendle, syslog):
    # The server broadcasts every 0.2 s, then stops: after four of its intervals the log
    # says so once, and the status line tells how long; when it comes back, one line more.
    notify = notify_socket()
    w = wendle("-s", env={"TZ": "EST5", "NOTIFY_SOCKET": "/run/notify"})
    assert w.detached() == 0
    harness.wait_port_bound()
    t = int(time.time())
    for k in range(4):
        send(ntp_packet(unix_time=t + k), src="127.0.0.2")
        time.sleep(0.2)
    # Other datagrams go on arriving (a client's requests, three a second): they must not
    # hide the silence.
    deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
    stopped = None
    while stopped is None:
        send(ntp_packet(mode=3), src="127.0.0.3")
        try:
            stopped = syslog.wait(lambda m: m.get("text", "").startswith("No broadcast taken from"), timeout=0.3)
        except AssertionError:
            assert time.monotonic() < deadline, "no line for the silence"

    assert stopped["severity"] == 4 and stopped["text"].endswith(
        "s: the clock keeps its pace alone until one comes"), stopped
    status = b""
    while not status.startswith(b"STATUS=No broadcast for "):
        status = notify.recv(4096)
    assert b"; last: Set " in status and status.endswith(b"4 set, 0 refused, 0 dropped")
    send(ntp_packet(unix_time=t + 10), src="127.0.0.2")
    back = syslog.wait(lambda m: m.get("text", "").startswith("Broadcasts again"))
    assert back["severity"] == 5 and back["text"].startswith("Broadcasts again, from 127.0.0.2, after ")
    assert sum(m.get("text", "").startswith("No broadcast taken") for m in syslog.sync()) == 1


def test_refused_settings_are_logged_at_most_once_a_minute(wendle, syslog):
    harness.write_file("/tmp/clock", "+0\n")
    w = wendle("-s", env={"TZ": "EST5"}, refuse=True, clock_file="/tmp/clock")
    assert w.detached() == 0
    harness.wait_port_bound()
    t = int(time.time())
    for k in range(3):
        send(ntp_packet(unix_time=t + k), src="127.0.0.2")
    w.wait_settings(3)
    refused = [m for m in syslog.sync() if m.get("text", "").startswith("Couldn't set the time")]
    assert [(m["text"], m["severity"]) for m in refused] == [("Couldn't set the time: Operation not permitted", 3)]
    harness.write_file("/tmp/clock", "+61\n")
    send(ntp_packet(unix_time=t + 64), src="127.0.0.2")
    line = syslog.wait(lambda m: m.get("text", "").startswith("Couldn't set the time 3 times"))
    assert line["text"] == "Couldn't set the time 3 times since the last such line: Operation not permitted"
