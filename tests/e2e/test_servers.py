"""Servers as they behave on a LAN, and LANs as they are: a server that is not synchronized
beside one that is, a wild time, two servers that disagree, each broadcast heard twice,
replays from many addresses, broadcasts queued behind a big step; on the real binary."""

import time

import harness
from harness import ntp_packet, send, sign

A, B = "127.0.0.2", "127.0.0.3"
REPLAYERS = ["127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"]
KEY = bytes.fromhex("6d6435206b6579")
KEY_FILE = "1 MD5 HEX:6d6435206b6579\n"
EST = -18000


def signed(**kw):
    return sign(ntp_packet(**kw), 1, "MD5", KEY)


def heard(w, data, src):
    """Sends one datagram and waits until the daemon has printed a line for it (its UTC line,
    or the line that drops it)."""
    start = len(w.out.lines)
    send(data, src=src)
    return w.out.wait_for(f"from {src}", start=start)


def handled(w, data, src, unix_time):
    """Sends one broadcast and waits until its UTC line is printed."""
    start = len(w.out.lines)
    send(data, src=src)
    return w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(unix_time))}", start=start)


def settled(w, src, unix_time, data=None):
    """A marker from the followed server, taken: every broadcast before it has been handled."""
    start = handled(w, data or ntp_packet(unix_time=unix_time), src, unix_time)
    w.out.wait_for("Setting the local time", start=start)


def keyed(wendle, *args, **kw):
    harness.write_file("/etc/wendle.keys", KEY_FILE, 0o600)
    return wendle(*args, env={"TZ": "EST5"}, **kw)


def test_a_server_that_is_not_synchronized_never_takes_the_box_from_one_that_is(wendle):
    # A chronyd without a source yet broadcasts leap indicator 3 and stratum 0, here with its
    # clock an hour and a half behind; the synchronized stratum-2 server is heard first.
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    for k in range(6):
        handled(w, ntp_packet(unix_time=t + k), A, t + k)
        handled(w, ntp_packet(unix_time=t + k - 5400, leap=3, stratum=0), B, t + k - 5400)
    settled(w, A, t + 6)
    assert [s for s, _ in w.settings()] == [t + k + EST for k in range(7)]


def test_with_keys_a_server_that_is_not_synchronized_and_ahead_makes_no_replays(wendle):
    # Signed with the same key, an unsynchronized server 1.5 h ahead: taken, it would make
    # every broadcast of the synchronized one a replay.
    w = keyed(wendle, "-d").ready()
    t = int(time.time())
    for k in range(6):
        handled(w, signed(unix_time=t + k), A, t + k)
        handled(w, signed(unix_time=t + k + 5400, leap=3, stratum=0), B, t + k + 5400)
    settled(w, A, t + 6, signed(unix_time=t + 6))
    assert [s for s, _ in w.settings()] == [t + k + EST for k in range(7)]
    assert not any(line.startswith("Dropped") for line in w.out.lines)


def test_a_wild_broadcast_is_not_followed_and_a_change_that_holds_is(wendle, syslog):
    w = wendle("-s", env={"TZ": "EST5"})
    assert w.detached() == 0
    harness.wait_port_bound()
    t = int(time.time())
    twelve_years = 378691200
    times = [t, t + 1, t + 2, t - twelve_years, t + 4, t + 5]
    for unix_time in times:
        send(ntp_packet(unix_time=unix_time), src=A)
        time.sleep(0.05)
    w.wait_settings(5)
    held = syslog.wait(lambda m: m.get("text", "").startswith("Not following"))
    assert held["text"] == (f"Not following {A} yet: its time is -{twelve_years + 2} s from the clock's, until its "
                            "next broadcasts confirm it")
    assert held["severity"] == 4
    # A GPS receiver's week rollover, 1024 weeks back, sent at the server's own pace: its
    # third broadcast is followed, and said.
    rollover = t + 6 - 1024 * 7 * 86400
    for k in range(3):
        send(ntp_packet(unix_time=rollover + k), src=A)
        if k < 2:
            time.sleep(1.0)
    followed = syslog.wait(lambda m: m.get("text", "").startswith("Following"))
    assert followed["text"].startswith(f"Following {A}: its time is -61931") and followed["severity"] == 5
    assert [s for s, _ in w.wait_settings(6)] == [u + EST for u in times if u != t - twelve_years] + [
        rollover + 2 + EST]


def test_two_servers_that_disagree_take_no_turns(wendle):
    # Two synchronized stratum-2 servers 900 s apart, heard in turn: the first heard is
    # followed while it is heard; the other is said once, naming both and the gap.
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    for k in range(6):
        handled(w, ntp_packet(unix_time=t + k), A, t + k)
        handled(w, ntp_packet(unix_time=t + 900 + k), B, t + 900 + k)
    settled(w, A, t + 6)
    assert [s for s, _ in w.settings()] == [t + k + EST for k in range(7)]
    said = [line for line in w.out.lines if line.startswith("Servers disagree")]
    assert said == [f"Servers disagree by +900 s: not following {B} while {A} is heard\n"]


def test_each_broadcast_heard_twice_sets_the_clock_once(wendle):
    # A box on two interfaces of one LAN: each broadcast arrives again 20 ms later.
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    for k in range(5):
        send(ntp_packet(unix_time=t + k, tx_fraction=2**30), src=A)
        time.sleep(0.02)
        heard(w, ntp_packet(unix_time=t + k, tx_fraction=2**30), A)
    settled(w, A, t + 5)
    assert [s for s, _ in w.settings()] == [t + k + EST for k in range(6)]
    assert sum(line == f"Dropped broadcast from {A}: a copy of the last broadcast taken\n" for line in w.out.lines) == 5


def test_with_keys_copies_are_no_warning(wendle, syslog):
    w = keyed(wendle, "-s")
    assert w.detached() == 0
    harness.wait_port_bound()
    t = int(time.time())
    for k in range(5):
        for _ in range(2):
            send(signed(unix_time=t + k), src=A)
            time.sleep(0.02)
    assert [s for s, _ in w.wait_settings(5)] == [t + k + EST for k in range(5)]
    assert not [m for m in syslog.sync() if "Dropped" in m.get("text", "")]


def test_a_server_set_back_is_followed_whatever_others_replay(wendle):
    # The server broadcasts a second apart; its clock is then set back an hour. After each
    # of its broadcasts, four spoofed addresses replay signed broadcasts recorded a day
    # earlier, at their own pace. The server's own run is followed at its third broadcast;
    # no replay ever is.
    w = keyed(wendle, "-d").ready()
    t = int(time.time())
    start = time.monotonic()
    at = lambda seconds: time.sleep(max(0.0, start + seconds - time.monotonic()))  # noqa: E731
    for k in range(3):
        at(k)
        send(signed(unix_time=t + k), src=A)
    for k in range(5):
        at(3 + k)
        send(signed(unix_time=t - 3600 + k), src=A)
        for j, replayer in enumerate(REPLAYERS):
            send(signed(unix_time=t - 86400 + 10 * j + k), src=replayer)
    w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t - 3600 + 4))}")
    settings = [s for s, _ in w.wait_settings(6)]
    assert settings[:4] == [t + EST, t + 1 + EST, t + 2 + EST, t - 3600 + 2 + EST], settings
    assert all(s > t - 86400 + EST + 100 for s in settings), settings


def test_broadcasts_queued_behind_a_step_of_an_hour_each_count_their_wait(wendle):
    # The first broadcast runs a postcode program of 4 s; three more queue meanwhile, 0.7 s
    # apart. The box's clock is an hour behind: the first setting steps it forward an hour,
    # the next ones a little. Each counts the time it waited, about 4.0, 3.3, 2.6 and 1.9 s.
    harness.write_file("/etc/postcodezones", "12345\tEurope/Test\n")
    harness.write_file("/var/hack/zoneinfo/Europe/Test", harness.tzif(types=[(3600, 0, 0)], abbrs=b"CET\0"))
    harness.postcode_program("sleep 4\necho 12345\n")
    w = wendle("-d", box_clock={"offset": -3600}).ready()
    sent = []
    for k in range(4):
        now = time.time()
        send(ntp_packet(unix_time=int(now), tx_fraction=int(now % 1 * 2**32)), src=A)
        sent.append(now)
        time.sleep(0.7)
    settings = w.wait_settings(4, timeout=30)
    seen = time.time()
    assert len(settings) == 4
    for (sec, usec), at in zip(settings, sent):
        added = sec + usec / 1e6 - (int(at) + int(at % 1 * 2**32) // 4295 / 1e6 + 3600)
        # From what it waited in the socket behind the program to what the test saw.
        assert 4.0 - (at - sent[0]) - 0.5 <= added <= seen - at + 1e-3, (added, settings)


def test_a_replay_taken_first_is_left_for_the_genuine_server(wendle):
    # With keys, a replay can be the first broadcast after a start: an attacker who sends
    # recorded ones all the time has one there. The genuine server, a day ahead, is no replay
    # (none can be later than what it copies): confirmed by its pace, it is followed, and the
    # recording, played on and then looped, never again.
    w = keyed(wendle, "-d").ready()
    t = int(time.time())
    old = t - 86400
    start = time.monotonic()
    at = lambda seconds: time.sleep(max(0.0, start + seconds - time.monotonic()))  # noqa: E731
    for k in range(8):
        at(k)
        send(signed(unix_time=old + (k % 5)), src=REPLAYERS[0])  # a recording of five, looped
        at(k + 0.5)
        send(signed(unix_time=t + k), src=A)
    w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t + 7))}")
    settings = [s for s, _ in w.wait_settings(6)]
    assert settings[0] == old + EST
    genuine = [s for s in settings if s > old + EST + 100]
    assert genuine and genuine[0] == t + 2 + EST, settings  # its third broadcast
    assert all(s > old + EST + 100 for s in settings[settings.index(genuine[0]):]), settings
    said = [line for line in w.out.lines if line.startswith("Servers disagree by +86")]
    assert len(said) == 1 and said[0].endswith(f"following {A}, later, in place of {REPLAYERS[0]}\n"), said


def test_a_replay_run_refused_does_not_end_the_run_of_a_server_set_back(wendle):
    # The server is set back an hour; a replayer interleaves runs of its own on both sides of
    # each of the server's broadcasts, each run's third just before the server's broadcast.
    # Its runs are confirmed and refused (it disagrees with the server followed), and the
    # server's own run goes on: followed at its third broadcast.
    w = keyed(wendle, "-d").ready()
    t = int(time.time())
    start = time.monotonic()
    at = lambda seconds: time.sleep(max(0.0, start + seconds - time.monotonic()))  # noqa: E731
    events = [(k, A, t + k, 0) for k in range(3)] + [(3 + k, A, t - 3600 + k, 0) for k in range(5)]
    base = 2.03
    while base < 8:
        for dt in (0.0, 0.97, 1.94):
            offset = base + dt - 2.0
            events.append((base + dt, REPLAYERS[0], t - 86400 + int(offset), int(offset % 1 * 2**32)))
        base += 2.0
    for when, src, unix_time, fraction in sorted(events):
        at(when)
        send(signed(unix_time=unix_time, tx_fraction=fraction), src=src)
    w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t - 3600 + 4))}")
    settings = [s for s, _ in w.wait_settings(6)]
    assert settings[:4] == [t + EST, t + 1 + EST, t + 2 + EST, t - 3600 + 2 + EST], settings
    assert all(s > t - 86400 + EST + 100 for s in settings), settings
