"""The clock update end to end: acceptance, offset, the setting the kernel is asked for,
reports, bell and once mode, through the real binary with its clock calls intercepted."""

import calendar
import os
import time

import pytest

import harness
from harness import ntp_packet, send

A, B, C = "127.0.0.2", "127.0.0.3", "127.0.0.4"
MICROS = 1_000_000


def broadcast(w, src, unix_time, stratum=2, fraction=0, **kw):
    """Sends one broadcast and waits until the daemon has printed its UTC line."""
    start = len(w.out.lines)
    send(ntp_packet(unix_time=unix_time, stratum=stratum, tx_fraction=fraction, **kw), src=src)
    return w.out.wait_for("UTC Time is", start=start)


def one_setting(w, unix_time):
    """Sends one broadcast to a wendle in once mode and waits for its end: the seconds it set
    the clock to, and how long the test waited, which bounds the time wendle added."""
    sent = time.monotonic()
    send(ntp_packet(unix_time=unix_time))
    assert w.wait() == 0, w.err.text()
    spent = time.monotonic() - sent
    [(sec, _)] = w.settings()
    return sec, spent


def box_with_zone(postcode_script, offset=3600, abbr=b"CET"):
    """A table row for 12345, a zone file for it, and a postcode program."""
    harness.write_file("/etc/postcodezones", "# test box\n12345\tEurope/Test\n")
    harness.write_file("/var/hack/zoneinfo/Europe/Test", harness.tzif(types=[(offset, 0, 0)], abbrs=abbr + b"\0"))
    harness.write_file("/tmp/postcode-runs", "")
    harness.postcode_program("echo run >> /tmp/postcode-runs\n" + postcode_script)


def runs():
    try:
        with open("/tmp/postcode-runs") as f:
            return len(f.readlines())
    except FileNotFoundError:
        return 0


def test_whole_road_with_tz_absent(wendle):
    box_with_zone("echo 12345\n")
    w = wendle("-d", merge=True).ready()
    t = int(time.time())
    broadcast(w, A, t)
    w.out.wait_for("Setting the local time to")
    text = w.out.text()
    expected = [
        f"Time broadcast received from {A}\n",
        "Ver: 4 Stratum: 2 Mode: 5 Poll:6 Precision 236\n",
        f"UTC Time is {time.asctime(time.gmtime(t))}\n",
        "Our postcode is 12345. Found matching timezone Europe/Test\n",
        "Offset 3600 for timezone CET, daylight saving is 0\n",
        "UTC to local time offset is 3600\n",
        f"Setting the local time to {time.asctime(time.gmtime(t + 3600))}\n",
    ]
    assert w.out.lines[1:8] == expected, text
    [(sec, _)] = w.wait_settings(1)
    assert sec == t + 3600
    broadcast(w, A, t + 1)  # the same server again: TZ is kept, the program is not run again
    assert [s for s, _ in w.wait_settings(2)] == [t + 3600, t + 3601]
    assert runs() == 1


# Each sequence: (sender, stratum, seconds after T, taken?[, leap indicator]), or ("quiet",
# seconds): the test waits that long. The first broadcast is taken.
SEQUENCES = {
    "the same server whatever its stratum": [(A, 2, 0, True), (A, 9, 1, True)],
    "a server nearer the reference": [(A, 2, 0, True), (B, 1, 5, True)],
    "equal stratum is no better": [(A, 2, 0, True), (B, 2, 10, False)],
    "stratum 0 is unspecified, not the nearest": [(A, 1, 0, True), (B, 0, 1, False)],
    "skips don't move the window": [(A, 2, 0, True), (B, 3, 300, False), (B, 3, 600, False), (A, 2, 1, True)],
    # While the followed server is heard, another that disagrees by more than the window is
    # not followed, whichever way; A, heard again, is.
    "a server that disagrees": [(A, 2, 0, True), (B, 3, 601, False), (B, 3, -601, False), (A, 2, 1, True)],
    # One nearer the reference is, once; the server it displaced then disagrees with it.
    "one switch to a server nearer the reference": [(A, 2, 0, True), (B, 1, 900, True), (A, 2, 1, False),
                                                    (B, 1, 901, True)],
    "not synchronized never displaces a synchronized server": [(A, 3, 0, True), (B, 2, 1, False, 3),
                                                               (B, 1, 2, False, 3)],
    "a synchronized server displaces one that is not": [(A, 2, 0, True, 3), (B, 3, 1, True), (A, 1, 2, False, 3)],
    # A's pace learnt (0.3 s), then A silent for four of its intervals: its place is free,
    # for a far server too, which corrects a box whose server went wrong and silent.
    "a silent server's place is taken": [(A, 2, 0, True), ("quiet", 0.3), (A, 2, 1, True), ("quiet", 2.0),
                                         (B, 3, 601, True), (A, 2, 602, False)],
    "a silent server's place, near it": [(A, 2, 0, True), ("quiet", 0.3), (A, 2, 1, True), ("quiet", 2.0),
                                         (B, 3, 5, True)],
}


@pytest.mark.parametrize("name", SEQUENCES)
def test_acceptance(wendle, name):
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t0 = int(time.time())
    expected = []
    followed = None
    for row in SEQUENCES[name]:
        if row[0] == "quiet":
            time.sleep(row[1])
            continue
        sender, stratum, dt, taken, *leap = row
        broadcast(w, sender, t0 + dt, stratum=stratum, leap=leap[0] if leap else 0)
        if taken:
            expected.append(t0 + dt - 18000)
            followed = (sender, stratum, dt, *leap)
    # A marker from the server followed, a second on: taken, and seen after all of them.
    sender, stratum, dt, *leap = followed
    broadcast(w, sender, t0 + dt + 1, stratum=stratum, leap=leap[0] if leap else 0)
    expected.append(t0 + dt + 1 - 18000)
    assert [s for s, _ in w.wait_settings(len(expected))] == expected


def test_skipped_and_taken_lines(wendle):
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    broadcast(w, A, t)
    i = broadcast(w, B, t + 1, stratum=5)  # skipped: three lines only
    j = broadcast(w, A, t + 2)
    assert w.out.lines[i + 1:j - 2] == []
    w.out.wait_for("Setting the local time", start=j)
    assert w.out.lines[j + 1] == "UTC to local time offset is -18000\n"


@pytest.mark.parametrize("fraction, micros", [(0, 0), (4294, 0), (4295, 1), (2147483648, 499996), (4294967295, 999992)])
def test_microseconds_from_the_fraction(wendle, fraction, micros):
    w = wendle("-d", "-o", env={"TZ": "AAA-1"}).ready()
    sent = time.monotonic()
    send(ntp_packet(unix_time=946684800, tx_fraction=fraction))
    assert w.wait() == 0
    measured = (time.monotonic() - sent) * MICROS
    [(sec, usec)] = w.settings()
    # What remains is the daemon's own time since the datagram came in, which lies within what
    # the test measured (give or take 1 microsecond for its floating-point readings). The
    # conversion itself is checked exactly by the unit test of fraction_to_micros.
    late = (sec * MICROS + usec) - ((946684800 + 3600) * MICROS + micros)
    assert 0 <= late <= measured + 1


def test_postcode_program_runs_without_the_daemons_capabilities(wendle):
    # As under the systemd unit: an unprivileged user given its rights as ambient capabilities.
    box_with_zone('grep -E "^Cap(Amb|Eff):" /proc/self/status >&2\necho 12345\n')
    os.chmod("/tmp/postcode-runs", 0o666)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service", "--"]
    w = wendle("-d", "-o", runner=as_nobody).ready()
    send(ntp_packet())
    assert w.wait() == 0, w.err.text()
    # The program's standard error comes through wendle's, a line at a time, a tab as '?'.
    assert "get_postalcode: CapAmb:?0000000000000000\n" in w.err.lines
    assert "get_postalcode: CapEff:?0000000000000000\n" in w.err.lines


@pytest.mark.parametrize("change_in_days, broadcast_in_days, offset", [
    (1, 2, 7200),    # the change lies ahead of the clock's reading, the broadcast's date past it
    (-1, -2, 3600),  # the change lies behind the clock's reading, the broadcast's date before it
])
def test_offset_is_the_one_at_the_broadcasts_instant(wendle, change_in_days, broadcast_in_days, offset):
    now = int(time.time())
    harness.write_file("/var/hack/zoneinfo/Test/Change", harness.tzif(
        transitions=[(now + change_in_days * 86400, 1)], types=[(3600, 0, 0), (7200, 1, 4)], abbrs=b"STD\0DST\0"))
    w = wendle("-d", "-o", env={"TZ": "Test/Change"}).ready()
    t = now + broadcast_in_days * 86400
    sec, spent = one_setting(w, t)
    assert f"UTC to local time offset is {offset}\n" in w.out.lines
    assert 0 <= sec - (t + offset) <= spent


WINTER = calendar.timegm((2026, 1, 15, 12, 0, 0))
SUMMER = calendar.timegm((2026, 7, 15, 12, 0, 0))


# A box whose clock reads one season while the broadcast tells the other, as at power-on
# when the clock holds whatever date it was given: the offset is the broadcast's.
@pytest.mark.parametrize("clock, broadcast, offset, zone", [
    (WINTER, SUMMER, 7200, "CEST"),
    (SUMMER, WINTER, 3600, "CET"),
])
@pytest.mark.parametrize("road", ["TZ", "postcode"])
def test_a_clock_in_the_other_season_gets_the_broadcasts_offset(wendle, clock, broadcast, offset, zone, road):
    harness.write_file("/var/hack/zoneinfo/Europe/Berlin", harness.berlin_slim())
    env = {"TZ": "Europe/Berlin"}
    if road == "postcode":
        harness.write_file("/etc/postcodezones", "10115\tEurope/Berlin\n")
        harness.postcode_program("echo 10115\n")
        env = {}
    w = wendle("-d", "-o", env=env, clock=clock).ready()
    sec, spent = one_setting(w, broadcast)
    assert f"Offset {offset} for timezone {zone}, daylight saving is {int(offset == 7200)}\n" in w.err.lines
    assert f"UTC to local time offset is {offset}\n" in w.out.lines
    assert 0 <= sec - (broadcast + offset) <= spent


def test_time_spent_on_the_zone_choice_is_added(wendle):
    box_with_zone('[ "$(wc -l < /tmp/postcode-runs)" -le 2 ] && echo retry || echo 12345\n')
    w = wendle("-d", "-o").ready()
    now = time.time()
    t = int(now)
    fraction = int((now - t) * 2**32)
    sent = time.monotonic()
    send(ntp_packet(unix_time=t, tx_fraction=fraction))
    assert w.wait(timeout=60) == 0
    # From before the broadcast left to after the daemon ended, on the same monotonic clock
    # that the daemon reads: its own time from arrival to the setting lies within that.
    measured = (time.monotonic() - sent) * MICROS
    [(sec, usec)] = w.settings()
    late = (sec * MICROS + usec) - (t + 3600) * MICROS - fraction // 4295
    # At least the two 2-second pauses between the three runs; at most what the test measured,
    # give or take 1 microsecond for the test's readings, which are seconds in floating point.
    assert 4.0 * MICROS <= late <= measured + 1
    assert runs() == 3
    shown = [line for line in w.out.lines if line.startswith("Setting the local time to ")]
    assert shown == [f"Setting the local time to {time.asctime(time.gmtime(sec))}\n"]


@pytest.mark.parametrize("behind", [0, 60, -30])
def test_a_broadcast_queued_behind_the_postcode_program_counts_from_its_arrival(wendle, behind):
    # The first broadcast runs a postcode program that takes 3 s; the second, sent a second
    # later, waits in the socket meanwhile. Its time runs from the kernel's receipt of it, not
    # from when wendle reads it: about 2 s are added, not a few microseconds. The box's clock
    # is `behind` the true time, so the first setting steps it over the waiting datagram,
    # whose stamp is on the clock before that step: moved by wendle's own step, it still
    # counts its 2 s, not 62, and is not thrown away for lying ahead of the clock.
    box_with_zone("sleep 3\necho 12345\n")
    w = wendle("-d", box_clock={"offset": -behind}).ready()
    first = time.time()
    send(ntp_packet(unix_time=int(first), tx_fraction=int(first % 1 * 2**32)), src=A)
    time.sleep(1.0)
    second = time.time()
    send(ntp_packet(unix_time=int(second), tx_fraction=int(second % 1 * 2**32)), src=A)
    settings = w.wait_settings(2, timeout=30)
    seen = time.time()
    assert len(settings) == 2
    sec, usec = settings[1]
    late = sec + usec / MICROS - (int(second) + (int(second % 1 * 2**32) // 4295) / MICROS + 3600)
    # Sent at `second`, set before `seen`: the time added lies between what it waited in the
    # socket (the program's 3 s less the second between the two, give or take) and that.
    assert 1.5 <= late <= seen - second + 1e-3, late


def test_whole_road_on_a_slim_zone_file(wendle):
    # Berlin as zone compilers write it today, its rules since 1996 only in the footer; the
    # box's clock reads a summer afternoon, local time.
    harness.write_file("/etc/postcodezones", "10115\tEurope/Berlin\n")
    harness.write_file("/var/hack/zoneinfo/Europe/Berlin", harness.berlin_slim())
    harness.postcode_program("echo 10115\n")
    t = calendar.timegm((2026, 7, 15, 12, 0, 0))
    w = wendle("-d", "-o", clock=t + 7200).ready()
    sec, spent = one_setting(w, t)
    assert w.err.lines == ["Our postcode is 10115. Found matching timezone Europe/Berlin\n",
                           "Offset 7200 for timezone CEST, daylight saving is 1\n"]
    assert "UTC to local time offset is 7200\n" in w.out.lines
    assert 0 <= sec - (t + 7200) <= spent


@pytest.mark.parametrize("utc, offset", [
    ((2038, 1, 19, 3, 14, 8), 3600),    # the first second past 32-bit time
    ((2040, 7, 1, 12, 0, 0), 7200),     # summer time from the footer's rules
    ((2106, 2, 7, 6, 28, 15), 3600),    # the last second of NTP era 1
])
@pytest.mark.parametrize("zone", ["Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"])
def test_broadcasts_past_2038(wendle, utc, offset, zone):
    harness.write_file("/var/hack/zoneinfo/Europe/Berlin", harness.berlin_slim())
    t = calendar.timegm(utc)
    w = wendle("-d", "-o", env={"TZ": zone}, clock=t + offset).ready()
    sec, spent = one_setting(w, t)
    assert f"UTC Time is {time.asctime(time.gmtime(t))}\n" in w.out.lines
    assert f"UTC to local time offset is {offset}\n" in w.out.lines
    assert 0 <= sec - (t + offset) <= spent
    assert f"Setting the local time to {time.asctime(time.gmtime(sec))}\n" in w.out.lines


def test_acceptance_across_the_ntp_era(wendle):
    # NTP seconds wrap round on 2036-02-07 06:28:16 UTC; the window is measured in plain seconds.
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    era_1 = 2**32 - harness.NTP_EPOCH_OFFSET
    broadcast(w, A, era_1 - 100)
    broadcast(w, A, era_1 + 400)              # 500 s later, in the next era: no wild jump
    broadcast(w, B, era_1 - 201, stratum=3)   # 601 s back, in the era before: disagrees
    broadcast(w, B, era_1 + 450, stratum=1)   # nearer the reference: taken
    broadcast(w, B, era_1 + 451, stratum=1)
    expected = [era_1 - 100 - 18000, era_1 + 400 - 18000, era_1 + 450 - 18000, era_1 + 451 - 18000]
    assert [s for s, _ in w.wait_settings(4)] == expected
    w.out.wait_for("Servers disagree by -601 s: not following 127.0.0.3 while 127.0.0.2 is heard")


@pytest.mark.parametrize("refuse, status", [(False, 0), (True, 1)])
def test_once_mode(wendle, refuse, status):
    w = wendle("-d", "-o", env={"TZ": "EST5"}, refuse=refuse).ready()
    send(ntp_packet())
    assert w.wait() == status
    assert len(w.settings()) == 1
    if refuse:
        assert w.err.lines[-1] == "Couldn't set the time: Operation not permitted\n"


def test_refused_setting_without_once_goes_on(wendle):
    w = wendle("-d", env={"TZ": "EST5"}, refuse=True).ready()
    t = int(time.time())
    broadcast(w, A, t)
    w.err.wait_for("Couldn't set the time: Operation not permitted")
    broadcast(w, B, t + 5, stratum=9)  # last was updated: B is skipped
    broadcast(w, A, t + 6)
    assert len(w.wait_settings(2)) == 2
    assert w.proc.poll() is None


@pytest.mark.parametrize("use_syslog", [True, False])
def test_refused_setting_reaches_the_log_in_background(wendle, syslog, use_syslog):
    w = wendle(*(["-s"] if use_syslog else []), env={"TZ": "EST5"}, refuse=True)
    assert w.detached() == 0
    harness.wait_port_bound()
    send(ntp_packet())
    refused = syslog.wait(lambda m: m.get("text", "").startswith("Couldn't set the time"))
    assert refused["text"] == "Couldn't set the time: Operation not permitted"
    assert refused["severity"] == 3  # LOG_ERR
    assert refused["ident"] == "wendle"
    texts = [m.get("text", "") for m in syslog.seen]
    assert texts[texts.index(refused["text"]) - 1].startswith("Setting the local time to ")
    assert len(w.settings()) == 1


def test_failed_offset_query_does_not_end_once_mode(wendle):
    # An offset of exactly -1 second can't be told from the failure value.
    w = wendle("-d", "-o", env={"TZ": "AAA0:00:01"}).ready()
    broadcast(w, A, int(time.time()))
    w.out.wait_for("PANIC: couldn't find Plimbo's time zone\n")
    i = broadcast(w, A, int(time.time()))
    w.out.wait_for("PANIC: couldn't find Plimbo's time zone\n", start=i)
    assert w.proc.poll() is None
    assert w.settings() == []


def test_bell_in_debug_mode(wendle):
    w = wendle("-db", "-o", env={"TZ": "EST5"})
    w.ready()
    send(ntp_packet())
    assert w.wait() == 0
    text = w.out.text()
    assert text.index("\a") > text.index("Setting the local time")


@pytest.mark.parametrize("use_syslog", [True, False])
def test_background_reports_to_syslog(wendle, syslog, use_syslog):
    w = wendle(*(["-b", "-s"] if use_syslog else ["-b"]), env={"TZ": "EST5"}, also_trace=["write"])
    harness.wait_port_bound()
    t = int(time.time())
    send(ntp_packet(unix_time=t))
    msg = syslog.wait(lambda m: m.get("text", "").startswith("Setting the local time to "))
    assert msg["text"] == f"Setting the local time to {time.asctime(time.gmtime(t - 18000))}\n"
    assert msg["severity"] == 6
    if use_syslog:
        assert (msg["ident"], msg["facility"]) == ("wendle", 3)
        assert msg["pid"] in harness.wendle_pids()
    else:
        assert (msg["ident"], msg["facility"], msg["pid"]) == ("wendle", 1, None)
    assert [s for s, _ in w.wait_settings(1)] == [t - 18000]
    deadline = time.monotonic() + 5
    while not any('write(1, "\\7", 1)' in line for line in w.trace_lines()):
        assert time.monotonic() < deadline, "no bell written to descriptor 1"
        time.sleep(0.02)


@pytest.mark.parametrize("debug", [True, False])
def test_zone_discovery_failure_ends_the_daemon(wendle, syslog, debug):
    harness.postcode_program("echo 12345\n")  # but no table
    w = wendle(*(["-d"] if debug else []))
    if debug:
        w.ready()
    else:
        assert w.detached() == 0
        pid = harness.daemon_pid()
    send(ntp_packet())
    if debug:
        assert w.wait() == 1
        # Without a table the box is unconfigured, which it said at start; the failure's own
        # line comes last, as it always did.
        assert w.err.lines[0].startswith("No zone configured: TZ is not set and the postcode table")
        assert w.err.lines[1:] == ["Can't open /etc/postcodezones: No such file or directory\n"]
    else:
        msg = syslog.wait(lambda m: "Can't open" in m.get("text", ""))
        assert msg["text"] == "Can't open /etc/postcodezones: No such file or directory\n"
        assert msg["severity"] == 6
        deadline = time.monotonic() + 5
        while pid in harness.wendle_pids():
            assert time.monotonic() < deadline
            time.sleep(0.02)
