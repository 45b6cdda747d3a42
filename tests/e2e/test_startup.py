"""Command line, start-up, channels and broadcast reception, through the real binary."""

import socket
import time

import pytest

import harness
from harness import ntp_packet, send

USAGE = "Usage: wendle [-b][-d][-f][-o][-s][-m multicast_address] | --check | --version | --help\n"
HEADER_LINE = "Ver: {} Stratum: {} Mode: {} Poll:{} Precision {}\n"


@pytest.fixture
def wendle(wendle):
    """The daemon with a zone in TZ, so that broadcasts never start the zone discovery."""
    def start(*args, env=None, **kw):
        return wendle(*args, env={"TZ": "EST5", **(env or {})}, **kw)
    return start


def received_from(w, start=0):
    """Senders of the broadcasts the debug output shows, in order."""
    return [line.split()[-1] for line in w.out.lines[start:] if line.startswith("Time broadcast received from")]


def header_after(w, i):
    """The header line that follows the received-from line at index i."""
    return w.out.lines[w.out.wait_for("Ver: ", start=i + 1)]


def mark(w, src="127.0.0.9"):
    """Sends a marker broadcast and waits for it: everything sent before it has been handled."""
    send(ntp_packet(stratum=99), src=src)
    w.out.wait_for(f"received from {src}")


EMPTY_GROUP = "-m names an empty multicast group: a comma at either end, or two together"


@pytest.mark.parametrize("args, complaint", [
    (["-x"], "invalid option -- 'x'"),
    (["-d", "-m"], "option requires an argument -- 'm'"),
    (["-dq"], "invalid option -- 'q'"),
    # -m's list: checked before anything else, a later -m's included.
    (["-d", "-m", ""], EMPTY_GROUP),
    (["-d", "-m", "224.0.1.1,"], EMPTY_GROUP),
    (["-d", "-m", "224.0.1.1,,ff02::101%lo"], EMPTY_GROUP),
    (["-d", "-m", "224.0.1.1", "-m", ",ff02::101%lo"], EMPTY_GROUP),
    (["-d", "-m", ",".join(f"239.1.2.{i}" for i in range(9))], "-m names more than 8 multicast groups"),
])
def test_bad_command_line(wendle, args, complaint):
    w = wendle(*args)
    assert w.wait() == 1
    assert w.out.text() == USAGE
    assert complaint in w.err.text()
    assert not harness.udp_port_bound()


@pytest.mark.parametrize("args", [["-d"], ["-d", "-s"], ["-ds"], ["-d", "-d", "stray"]])
def test_debug_mode_prints_banner_and_never_logs(wendle, syslog, args):
    w = wendle(*args).ready()
    assert w.out.wait_for("V1.3") == 0
    assert w.out.lines[0].startswith("wendle ")
    mark(w)  # whatever it logged before handling the marker has reached the socket by now
    assert w.proc.poll() is None
    assert syslog.sync() == []


def test_background_with_syslog_option_logs_banner(wendle, syslog):
    w = wendle("-s")
    assert w.detached() == 0
    assert w.out.lines == []
    msg = syslog.wait(lambda m: "V1.3" in m.get("text", ""))
    pid = harness.daemon_pid()
    assert msg["ident"] == "wendle"
    assert msg["pid"] == pid
    assert msg["facility"] == 3  # LOG_DAEMON
    assert msg["severity"] == 6  # LOG_INFO
    assert harness.udp_port_bound()


def test_background_without_syslog_option_logs_no_banner(wendle, syslog):
    w = wendle()
    assert w.detached() == 0
    assert len(harness.wendle_pids()) == 1
    send(ntp_packet())
    syslog.wait(lambda m: m.get("text", "").startswith("Setting the local time"))
    assert not [m for m in syslog.sync() if "V1.3" in m.get("text", "")]


@pytest.mark.parametrize("background", [False, True])
def test_busy_port_fails_the_command_typed(wendle, background):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("0.0.0.0", 123))
        w = wendle(*([] if background else ["-d"]))
        assert w.wait() == 1
    assert "Couldn't bind socket: Address already in use\n" in w.err.text()
    assert harness.wendle_pids() == []


def test_a_failed_detach_fails_the_command_typed(wendle):
    # daemon()'s fork fails, as it does when no process or memory is left: no daemon, and the
    # command says so with status 1, as a port that can't be bound does.
    if harness.EMULATED:
        pytest.skip("qemu-user starts threads of its own with clone: the injected failure would be the emulator's")
    calls = ["clone", "clone3", "fork", "vfork"]
    w = wendle(also_trace=calls, inject=[",".join(calls) + ":error=EAGAIN"])
    assert w.wait() == 1
    assert w.err.text().endswith("Couldn't detach: Resource temporarily unavailable\n"), w.err.text()
    assert harness.wendle_pids() == []


@pytest.mark.parametrize("fd", [0, 1, 2])
def test_closed_standard_descriptor_at_start(wendle, fd):
    # The socket must not take the closed descriptor, which detaching then covers.
    w = wendle(closed=[fd], also_trace=["recvfrom"])
    assert w.detached() == 0
    pid = harness.daemon_pid()
    t = int(time.time())
    for i in range(2):
        send(ntp_packet(unix_time=t + i))
        assert [s for s, _ in w.wait_settings(i + 1)] == [t - 18000 + j for j in range(i + 1)]
    assert harness.port_inodes() & harness.socket_inodes(pid)
    # Idle between broadcasts: one finished receive for each datagram, none failing. A finished
    # call is the line with its result (strace may split a call into an unfinished line and a
    # resumed one); the receive in progress has none yet.
    received = [line for line in w.trace_lines() if "recvfrom" in line and ") = " in line]
    assert len(received) == 2 and all(line.rstrip().endswith(") = 48") for line in received), received


def test_only_broadcast_mode_passes(wendle):
    w = wendle("-d").ready()
    for mode in (0, 1, 2, 3, 4, 6, 7):
        send(ntp_packet(mode=mode), src="127.0.0.3")
    mark(w)
    assert received_from(w) == ["127.0.0.9"]


@pytest.mark.parametrize("head, shown", [
    # The first four bytes as sent (leap, version and mode; stratum; poll; precision) and the
    # header line's fields; poll and precision are unsigned bytes, never sign-extended.
    (bytes([37, 2, 6, 236]), (4, 2, 5, 6, 236)),    # precision -20
    (bytes([13, 2, 6, 236]), (1, 2, 5, 6, 236)),    # version 1
    (bytes([229, 2, 6, 236]), (4, 2, 5, 6, 236)),   # leap indicator 3
    (bytes([37, 0, 6, 236]), (4, 0, 5, 6, 236)),    # stratum 0
    (bytes([37, 16, 6, 236]), (4, 16, 5, 6, 236)),  # stratum 16
    (bytes([37, 255, 255, 236]), (4, 255, 5, 255, 236)),  # poll -1
])
def test_any_broadcast_header_passes_and_is_shown_unsigned(wendle, head, shown):
    w = wendle("-d").ready()
    send(head + ntp_packet()[4:], src="127.0.0.4")
    i = w.out.wait_for("Time broadcast received from 127.0.0.4\n")
    assert header_after(w, i) == HEADER_LINE.format(*shown)


def test_datagram_sizes(wendle):
    w = wendle("-d").ready()
    send(ntp_packet(stratum=7, tail=b"\xff" * 20), src="127.0.0.5")  # header plus an authenticator
    i = w.out.wait_for("received from 127.0.0.5")
    assert header_after(w, i) == HEADER_LINE.format(4, 7, 5, 6, 236)
    send(ntp_packet()[:47], src="127.0.0.6")  # short: never decoded with the previous bytes
    send(b"\x25", src="127.0.0.6")
    send(b"", src="127.0.0.6")
    mark(w)
    assert "127.0.0.6" not in received_from(w)


def test_broadcast_address_and_any_source_port(wendle):
    w = wendle("-d").ready()
    send(ntp_packet(), src="127.0.0.7", dst="127.255.255.255", src_port=40123)
    w.out.wait_for("received from 127.0.0.7")
    send(ntp_packet(), src="127.0.0.8", src_port=1123)
    w.out.wait_for("received from 127.0.0.8")


def test_last_multicast_group_is_joined(wendle):
    # A later -m replaces an earlier one, its whole list.
    harness.enable_loopback_multicast()
    w = wendle("-d", "-m", "224.0.1.1,239.4.5.6", "-m239.1.2.3").ready()
    harness.wait_joined("239.1.2.3")
    assert not {"224.0.1.1", "239.4.5.6"} & harness.joined_groups()
    harness.send_multicast(ntp_packet(stratum=11), "224.0.1.1")
    harness.send_multicast(ntp_packet(stratum=12), "239.1.2.3")
    i = w.out.wait_for("Stratum: 12")
    mark(w)
    assert "Stratum: 11" not in w.out.text()
    assert "Couldn't add membership" not in w.err.text()
    assert w.out.lines[i - 1] == "Time broadcast received from 127.0.0.1\n"  # the group's sender


@pytest.mark.parametrize("group", ["10.1.2.3", "not-an-address"])
def test_refused_group_is_reported_and_survived(wendle, group):
    w = wendle("-d", "-m", group).ready()
    w.err.wait_for(f"Couldn't add membership of multicast group {group}: ")
    mark(w)


def test_receive_stamps_are_asked_for_before_the_port_is_bound(wendle):
    # A broadcast that lands while wendle starts carries the kernel's stamp too.
    w = wendle("-d", env={"TZ": "EST5"}, also_trace=["ioctl", "bind"]).ready()
    calls = [line for line in w.trace_lines() if "SIOCGSTAMP" in line or "bind(" in line]
    assert "SIOCGSTAMP" in calls[0] and "bind(" in calls[1], calls


def test_a_broadcast_without_a_receive_stamp_is_said_in_debug_mode(wendle):
    w = wendle("-d", env={"TZ": "EST5"}, also_trace=["ioctl"], inject=["ioctl:error=ENOENT"]).ready()
    send(ntp_packet())
    i = w.out.wait_for("No receive stamp: the time counts from the broadcast's reading")
    w.out.wait_for("Setting the local time", start=i)
