"""Broadcasts over IPv6: chronyd multicasting to the NTP group on an IPv6-only link, test
senders on lo's IPv6 addresses, groups that can't be joined, a kernel whose IPv6 is
disabled or missing, and signed IPv6 broadcasts."""

import time

import pytest

import harness
from harness import ntp_packet, send, send6, sign

A6, B6 = "fd00:77::a", "fd00:77::b"
KEY = ("AES128CMAC", bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c"))


@pytest.fixture(autouse=True)
def loopback_senders():
    harness.add_loopback_ipv6(A6, B6)


def received(w, text, start=0):
    return w.out.wait_for(text, start=start)


def test_whole_road_from_chronyd_on_an_ipv6_only_link(wendle):
    # TZ absent: the postcode table, the program and a zone file, as on any box.
    harness.write_file("/etc/postcodezones", "12345\tEurope/Test\n")
    harness.write_file("/var/hack/zoneinfo/Europe/Test", harness.tzif(types=[(3600, 0, 0)], abbrs=b"CET\0"))
    harness.postcode_program("echo 12345\n")
    with harness.time_server(interval=1, ipv6=True):
        w = wendle("-d", "-o", "-m", "ff02::101%wbox").ready()
        assert w.wait(timeout=15) == 0, w.out.text() + w.err.text()
    taken_at = time.time()
    assert w.out.lines[1] == "Time broadcast received from fd00:77::2\n", w.out.text()
    assert "Ver: 4 Stratum: 5 Mode: 5" in w.out.lines[2]
    assert "Our postcode is 12345. Found matching timezone Europe/Test\n" in w.err.lines
    assert "Couldn't" not in w.err.text()
    [(sec, usec)] = w.settings()
    assert abs(sec + usec / 1e6 - (taken_at + 3600)) < 1.0


def test_the_acceptance_rule_over_both_families(wendle):
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    send6(ntp_packet(unix_time=t, stratum=3), src=A6)
    received(w, f"Time broadcast received from {A6}\n")
    # Another server, worse stratum, within 600 s: skipped; the first again: taken.
    start = len(w.out.lines)
    send6(ntp_packet(unix_time=t + 5, stratum=4), src=B6)
    received(w, "UTC Time is", start)
    send(ntp_packet(unix_time=t + 6, stratum=4), src="127.0.0.2")  # nor over IPv4
    received(w, "UTC Time is", received(w, "from 127.0.0.2\n", start))
    send6(ntp_packet(unix_time=t + 7, stratum=9), src=A6)
    assert [s for s, _ in w.wait_settings(2)] == [t - 18000, t + 7 - 18000]
    assert "Couldn't" not in w.err.text()


@pytest.mark.parametrize("group, error", [
    ("ff02::101%nosuch", "No such device"),
    ("fd00:77::1", "Invalid argument"),  # not a group
    ("ff02::zz", "Invalid argument"),    # no address of either family
])
def test_an_ipv6_group_that_cannot_be_joined_is_reported_and_survived(wendle, group, error):
    w = wendle("-d", "-m", group, env={"TZ": "EST5"}).ready()
    w.err.wait_for(f"Couldn't add membership of multicast group {group}: {error}")
    t = int(time.time())
    send6(ntp_packet(unix_time=t), src=A6)
    received(w, f"Time broadcast received from {A6}\n")
    assert [s for s, _ in w.wait_settings(1)] == [t - 18000]
    assert [line for line in w.err.lines if "Couldn't" in line] == [
        f"Couldn't add membership of multicast group {group}: {error}\n"]


def write_sysctl(name, value):
    with open(f"/proc/sys/net/ipv6/conf/{name}/disable_ipv6", "w") as f:
        f.write(value)


def test_ipv6_disabled_in_the_namespace_ipv4_is_still_taken(wendle):
    write_sysctl("all", "1")
    write_sysctl("lo", "1")
    try:
        w = wendle("-d", env={"TZ": "EST5"}).ready()
        t = int(time.time())
        send(ntp_packet(unix_time=t), src="127.0.0.2")
        received(w, "Time broadcast received from 127.0.0.2\n")
        assert [s for s, _ in w.wait_settings(1)] == [t - 18000]
        assert "Couldn't" not in w.err.text()
        w.stop()
        harness.wait_port_free()
        # Asked for an IPv6 group all the same: one line, and on it goes.
        w = wendle("-d", "-m", "ff02::101", env={"TZ": "EST5"}).ready()
        w.err.wait_for("Couldn't add membership of multicast group ff02::101: ")
        send(ntp_packet(unix_time=t + 1), src="127.0.0.2")
        received(w, "Time broadcast received from 127.0.0.2\n")
    finally:
        write_sysctl("all", "0")
        write_sysctl("lo", "0")
        harness.add_loopback_ipv6(A6, B6)


def test_a_kernel_without_ipv6_runs_on_ipv4_as_before(wendle):
    # The first socket wendle asks for is the IPv6 one; a kernel without IPv6 refuses it.
    w = wendle("-d", env={"TZ": "EST5"}, also_trace=["socket", "bind"],
               inject=["socket:error=EAFNOSUPPORT:when=1"]).ready()
    t = int(time.time())
    send(ntp_packet(unix_time=t), src="127.0.0.2")
    received(w, "Time broadcast received from 127.0.0.2\n")
    assert [s for s, _ in w.wait_settings(1)] == [t - 18000]
    assert "Couldn't" not in w.err.text()
    assert [sock["family"] for sock in harness.udp_sockets()] == [4]
    binds = [line for line in w.trace_lines() if "bind(" in line]
    assert len(binds) == 1 and "sin_port=htons(123)" in binds[0] and "AF_INET," in binds[0]


def test_signed_ipv6_broadcasts(wendle):
    harness.write_file("/etc/wendle.keys", "9 AES 2b7e151628aed2a6abf7158809cf4f3c\n", 0o600)
    w = wendle("-d", env={"TZ": "EST5"}).ready()
    t = int(time.time())
    genuine = sign(ntp_packet(unix_time=t), 9, *KEY)
    send6(ntp_packet(unix_time=t), src=B6)
    send6(genuine, src=A6)
    received(w, f"Time broadcast received from {A6}\n")
    send6(genuine, src=B6)  # the same broadcast again, from elsewhere: a replay
    send6(sign(ntp_packet(unix_time=t + 1), 9, *KEY), src=A6)
    received(w, f"Time broadcast received from {A6}\n", received(w, "UTC Time is") + 1)
    assert [line for line in w.out.lines if line.startswith("Dropped")] == [
        f"Dropped broadcast from {B6}: no MAC\n",
        f"Dropped broadcast from {B6}: not later than the last broadcast taken\n"]
    assert [s for s, _ in w.wait_settings(2)] == [t - 18000, t + 1 - 18000]
