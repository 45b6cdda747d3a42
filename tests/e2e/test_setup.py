"""A box as its maker sets it up: where zone names are found (the box's own directory, then
the system's), what wendle says when TZ gives no zone of its own, a box with no zone
configured at all, keys that are required, and a multicast group whose interface comes up
after wendle has started."""

import calendar
import os
import socket
import time

import pytest

import harness
from harness import ntp_packet, send

A = "127.0.0.2"
WINTER = calendar.timegm((2026, 1, 15, 12, 0, 0))

# wendle alone sees the tests' own directory as the system's zone directory, which the build
# makes /usr/share/zoneinfo: the host's tzdata never reaches a test.
SYSTEM_ZONES = "/tmp/system-zoneinfo"
OWN_SYSTEM_ZONES = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    f'mount --bind {SYSTEM_ZONES} /usr/share/zoneinfo && exec "$@"', "sh"]
UTC_FILE = harness.tzif(types=[(0, 0, 0)], abbrs=b"UTC\0")
BOX_BERLIN = harness.tzif(types=[(7200, 0, 0)], abbrs=b"BOX\0")
DIRS = "/var/hack/zoneinfo or /usr/share/zoneinfo"

# TZ, the files laid out (path: bytes), the offset taken, and the warning (None: none).
ZONES = {
    "system's": ("Europe/Berlin", {SYSTEM_ZONES + "/Europe/Berlin": harness.berlin_slim()}, 3600, None),
    "box's own first": ("Europe/Berlin", {SYSTEM_ZONES + "/Europe/Berlin": harness.berlin_slim(),
                                          "/var/hack/zoneinfo/Europe/Berlin": BOX_BERLIN}, 7200, None),
    "TZ string with rules": ("EST5EDT,M3.2.0,M11.1.0", {"/etc/localtime": UTC_FILE}, -18000, None),
    "empty": ("", {"/etc/localtime": BOX_BERLIN}, 0, None),
    "nowhere": ("Nowhere/City", {"/etc/localtime": BOX_BERLIN}, 0,
                f'TZ "Nowhere/City" is neither a zone under {DIRS} nor a TZ string: the clock is set to UTC'),
    "a path": ("/usr/share/zoneinfo/Europe/Berlin", {SYSTEM_ZONES + "/Europe/Berlin": harness.berlin_slim(),
                                                     "/etc/localtime": UTC_FILE}, 0,
               'TZ "/usr/share/zoneinfo/Europe/Berlin" is no zone name: the default zone file /etc/localtime is '
               "used in its place"),
    "control characters": ("Bad\nZone\x1b", {}, 0,
                           f'TZ "Bad?Zone?" is neither a zone under {DIRS} nor a TZ string: the clock is set to UTC'),
}


@pytest.mark.parametrize("name", ZONES)
def test_where_zones_come_from_and_what_is_said_when_tz_gives_none(wendle, name):
    tz, files, offset, warning = ZONES[name]
    os.makedirs(SYSTEM_ZONES, exist_ok=True)
    for path, data in files.items():
        harness.write_file(path, data)
    w = wendle("-d", env={"TZ": tz}, runner=OWN_SYSTEM_ZONES).ready()
    for k in range(2):
        start = len(w.out.lines)
        send(ntp_packet(unix_time=WINTER + k), src=A)
        w.out.wait_for("Setting the local time", start=start)
    assert w.out.lines.count(f"UTC to local time offset is {offset}\n") == 2
    # The clock is set all the same; the warning comes once for the process.
    assert [s for s, _ in w.wait_settings(2)] == [WINTER + offset, WINTER + 1 + offset]
    if warning:
        w.err.wait_for(warning)
    said = [line for line in w.err.lines if line.startswith("TZ ")]
    assert said == ([warning + "\n"] if warning else [])


def test_the_warning_reaches_the_log_at_warning_level(wendle, syslog):
    w = wendle("-s", env={"TZ": "Nowhere/City"})
    assert w.detached() == 0
    harness.wait_port_bound()
    send(ntp_packet(), src=A)
    line = syslog.wait(lambda m: m.get("text", "").startswith('TZ "Nowhere/City"'))
    assert (line["severity"], line["ident"]) == (4, "wendle")


def notify_socket(path="/run/notify"):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(path):
        os.unlink(path)
    sock.bind(path)
    sock.settimeout(harness.DEFAULT_TIMEOUT)
    return sock


NONE_THERE = ("No zone configured: TZ is not set and neither the postcode table /etc/postcodezones nor the "
              "postcode program /var/hack/bin/get_postalcode is there. Set TZ for the service (systemctl edit "
              "wendle.service: [Service] Environment=TZ=Area/City) or install both; see wendle(8)")


@pytest.mark.parametrize("table, program, lacking", [
    (False, False, "neither the postcode table /etc/postcodezones nor the postcode program "
                   "/var/hack/bin/get_postalcode is there"),
    (True, False, "the postcode program /var/hack/bin/get_postalcode is not there"),
    (False, True, "the postcode table /etc/postcodezones is not there"),
])
def test_an_unconfigured_box_says_what_it_lacks_once_and_ends_at_the_first_broadcast(wendle, table, program,
                                                                                   lacking):
    if table:
        harness.write_file("/etc/postcodezones", "10115\tEurope/Berlin\n")
    if program:
        harness.postcode_program("echo 10115\n")
    status = notify_socket()
    w = wendle("-d", env={"NOTIFY_SOCKET": "/run/notify"}).ready()
    assert status.recv(4096).decode() == ("STATUS=No zone configured: set TZ, or install the postcode table and "
                                          "program (see wendle(8))")
    w.err.wait_for("No zone configured")
    assert w.err.lines[0] == NONE_THERE.replace(
        "neither the postcode table /etc/postcodezones nor the postcode program /var/hack/bin/get_postalcode "
        "is there", lacking) + "\n"
    # The first broadcast ends it, as any failure of the zone discovery does: status 1.
    send(ntp_packet(), src=A)
    assert w.wait() == 1
    assert sum(line.startswith("No zone") for line in w.err.lines) == 1 and w.settings() == []


def test_unconfigured_in_background_warns_and_says_why_it_stops(wendle, syslog):
    w = wendle("-s")
    assert w.detached() == 0
    harness.wait_port_bound()
    pid = harness.daemon_pid()
    warned = syslog.wait(lambda m: m.get("text", "").startswith("No zone configured"))
    assert (warned["severity"], warned["text"]) == (4, NONE_THERE)
    send(ntp_packet(), src=A)
    stopping = syslog.wait(lambda m: m.get("text", "").startswith("Stopping"))
    assert stopping["text"] == ("Stopping: the box's zone can't be found: Can't open /etc/postcodezones: "
                                "No such file or directory")
    assert stopping["severity"] == 4
    texts = [(m.get("text"), m.get("severity")) for m in syslog.seen]
    # The discovery's own line keeps its text and priority, right before.
    assert texts[texts.index((stopping["text"], 4)) - 1] == (
        "Can't open /etc/postcodezones: No such file or directory\n", 6)
    harness.until("the daemon's end", lambda: pid not in harness.wendle_pids())
    assert [m for m in syslog.sync() if m.get("text", "").startswith("No zone")] == [warned]


KEY_LINE = "1 M Wh1sp3r!~\n"


@pytest.mark.parametrize("value, key_file, complaint", [
    ("yes", False, "Keys are required (WENDLE_REQUIRE_KEYS=yes), and there is no key file /etc/wendle.keys"),
    ("yes", True, None),
    ("no", False, None),
    ("", False, None),
    ("Yes", False, "WENDLE_REQUIRE_KEYS must be yes or no"),  # never taken as a yes, nor as a no
    ("1", False, "WENDLE_REQUIRE_KEYS must be yes or no"),
])
def test_keys_that_are_required(wendle, value, key_file, complaint):
    if key_file:
        harness.write_file("/etc/wendle.keys", KEY_LINE, 0o600)
    w = wendle("-d", env={"TZ": "EST5", "WENDLE_REQUIRE_KEYS": value}, also_trace=["bind"])
    if complaint:
        assert w.wait() == 1
        assert w.err.text() == complaint + "\n"
        assert not any("bind(" in line for line in w.trace_lines())
        return
    w.ready()
    # Required keys are required of every broadcast, as any keys are.
    send(ntp_packet(), src=A)
    if key_file:
        w.out.wait_for(f"Dropped broadcast from {A}: no MAC")
        assert w.settings() == []
    else:
        assert len(w.wait_settings(1)) == 1


def test_required_keys_are_looked_for_as_the_credential_first(wendle):
    # Under systemd the credential is the key file; a missing credential and a key file the
    # service can't read are not keys, and required keys are not there.
    harness.write_file("/etc/wendle.keys", KEY_LINE, 0o600)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service", "--"]
    w = wendle("-d", runner=as_nobody, env={"TZ": "EST5", "WENDLE_REQUIRE_KEYS": "yes",
                                             "CREDENTIALS_DIRECTORY": "/run/credentials/wendle.service"})
    assert w.wait() == 1
    assert w.err.text() == "Can't read key file /etc/wendle.keys: Permission denied\n"


def test_an_ipv4_group_is_joined_once_there_is_a_route_for_it(wendle):
    # The sandbox's lo takes no multicast yet: the kernel has no interface for the group.
    w = wendle("-d", "-m", "224.0.1.1", env={"TZ": "EST5"}).ready()
    w.err.wait_for("Couldn't add membership of multicast group 224.0.1.1: No such device")
    w.err.wait_for("Trying multicast group 224.0.1.1 again every 2 s, until its interface is up")
    assert "224.0.1.1" not in harness.joined_groups()
    harness.enable_loopback_multicast()
    w.out.wait_for("Joined multicast group 224.0.1.1")
    harness.wait_joined("224.0.1.1")
    harness.send_multicast(ntp_packet(), "224.0.1.1")
    assert len(w.wait_settings(1)) == 1


@pytest.mark.parametrize("group", ["ff02::101%wlate", "224.0.1.1%wlate"])
def test_a_group_is_joined_once_its_interface_comes_up(wendle, syslog, group):
    if group.startswith("224.") and harness.ipv4_group_interface_untranslated():
        pytest.skip(harness.EMULATOR_LEAVES_OUT_THE_INTERFACE)
    w = wendle("-s", "-m", group, env={"TZ": "EST5"})
    assert w.detached() == 0
    line = syslog.wait(lambda m: "trying again" in m.get("text", ""))
    assert (line["text"], line["severity"]) == (
        f"Couldn't add membership of multicast group {group} yet: trying again every 2 s, until its "
        "interface is up", 4)
    # The interface appears, as a USB or wireless one does after the daemon started.
    address, interface = group.split("%")
    try:
        harness.add_link(interface)
        joined = syslog.wait(lambda m: m.get("text", "").startswith("Joined"))
        assert (joined["text"], joined["severity"]) == (f"Joined multicast group {group}", 6)
        harness.until(f"the group joined on {interface}", lambda: harness.joined_on(interface, address))
    finally:
        harness.delete_link(interface)


def test_both_families_at_once_each_on_its_interface(wendle):
    if harness.ipv4_group_interface_untranslated():
        pytest.skip(harness.EMULATOR_LEAVES_OUT_THE_INTERFACE)
    # lo is the routing table's choice for an IPv4 group: the one named is joined all the same.
    harness.enable_loopback_multicast()
    started = time.monotonic()
    try:
        harness.add_link("wdual")
        w = wendle("-d", "-m", "224.0.1.1%wdual,10.1.2.3,ff02::101%wdual", env={"TZ": "EST5"},
                   also_trace=["setsockopt", "recvfrom"]).ready()
        harness.until("both groups joined on wdual",
                      lambda: harness.joined_on("wdual", "224.0.1.1") and harness.joined_on("wdual", "ff02::101"))
        assert not harness.joined_on("lo", "224.0.1.1")
        # The group that is no group is refused alone, for good.
        assert [line for line in w.err.lines if "multicast" in line] == [
            "Couldn't add membership of multicast group 10.1.2.3: Invalid argument\n"]
        # The groups cost no call per datagram: one receive each, the time-out set once, and
        # the memberships asked for again only every 5 s.
        t = int(time.time())
        for i in range(5):
            send(ntp_packet(unix_time=t + i), src=A)
            assert len(w.wait_settings(i + 1)) == i + 1
        elapsed = time.monotonic() - started
        calls = w.trace_lines()
        assert sum(line.rstrip().endswith(") = 48") for line in calls if "recvfrom(" in line) == 5
        # The receive's time-out is set when what it waits for changes (the groups' look, then
        # the server's silence once its pace is heard), never for each datagram.
        assert 1 <= sum("SO_RCVTIMEO" in line for line in calls) <= 2
        asked = [line for line in calls if "IP_ADD_MEMBERSHIP" in line and '"224.0.1.1"' in line]
        assert 1 <= len(asked) <= 1 + elapsed // 5, asked
    finally:
        harness.delete_link("wdual")


def expect_line(w, syslog, mode, text, severity, timeout=15):
    """text said: in background mode to syslog at severity; in debug mode on standard error
    for a warning, else on standard output."""
    if mode == "-s":
        line = syslog.wait(lambda m: m.get("text") == text, timeout)
        assert line["severity"] == severity, line
    else:
        (w.err if severity <= 4 else w.out).wait_for(text + "\n", timeout)


# A group, the mode, and whether its interface stays away long enough to be missed (said) or
# comes back at once, between two of wendle's looks at its groups.
LOST = [
    ("224.0.1.1%wre", "-s", True),
    ("ff02::101%wre", "-d", True),
    ("224.0.1.1%wre", "-d", False),
    ("ff02::101%wre", "-s", False),
]


@pytest.mark.parametrize("group, mode, missed", LOST)
def test_a_group_lost_with_its_interface_is_joined_again(wendle, syslog, group, mode, missed):
    if group.startswith("224.") and harness.ipv4_group_interface_untranslated():
        pytest.skip(harness.EMULATOR_LEAVES_OUT_THE_INTERFACE)
    address, interface = group.split("%")
    try:
        harness.add_link(interface)
        w = wendle(mode, "-m", group, env={"TZ": "EST5"})
        assert w.ready() if mode == "-d" else w.detached() == 0
        harness.until(f"{group} joined", lambda: harness.joined_on(interface, address))
        # The driver restarts: the interface is deleted and made anew, with a new index.
        harness.delete_link(interface)
        if missed:
            expect_line(w, syslog, mode, f"Lost multicast group {group} with its interface: trying again every 2 s", 4)
        harness.add_link(interface)
        expect_line(w, syslog, mode, f"Joined multicast group {group} again", 5)
        harness.until(f"{group} joined again", lambda: harness.joined_on(interface, address))
    finally:
        harness.delete_link(interface)


def test_a_group_that_is_no_group_is_not_tried_again(wendle):
    w = wendle("-d", "-m", "10.1.2.3", env={"TZ": "EST5"}, also_trace=["setsockopt"]).ready()
    w.err.wait_for("Couldn't add membership of multicast group 10.1.2.3: Invalid argument")
    send(ntp_packet(), src=A)
    assert len(w.wait_settings(1)) == 1
    assert not any("Trying" in line for line in w.err.lines)
    # The receive never times out to try again: a refusal for good is taken for good. (It
    # waits no longer than the server's silence would last, which the watch says.)
    assert not any("SO_RCVTIMEO" in line and "tv_sec=2," in line for line in w.trace_lines())
