"""wendle against a real time server: chronyd broadcasting on a veth link from a
network namespace of its own, next to the sandbox's. chronyd runs with -x, so it
never touches a clock, and is ended by its own PID. The manual's own server
configurations are run here too."""

import os
import re
import time

import pytest

import harness


@pytest.fixture
def time_server():
    with harness.time_server(interval=1) as server:
        yield server


def test_takes_a_broadcast_from_chronyd(wendle, time_server):
    w = wendle("-d", "-o", env={"TZ": "EST5"}).ready()
    assert w.wait(timeout=15) == 0, w.out.text()
    taken_at = time.time()
    assert "Time broadcast received from 192.0.2.2\n" in w.out.lines
    assert "Ver: 4 Stratum: 5 Mode: 5" in w.out.text()
    [(sec, usec)] = w.settings()
    assert abs(sec + usec / 1e6 - (taken_at - 18000)) < 1.0


# ---- the manual's server ----

MANUAL = os.path.join(harness.ROOT, "doc", "wendle.8")


def manual_snippets(kind):
    """The blocks of the manual that follow a comment line '.\\" KIND: NAME', by NAME: the
    lines of the first .nf ... .fi block after it, as a reader of the page sees them."""
    with open(MANUAL) as f:
        lines = f.read().splitlines()
    found = {}
    for i, line in enumerate(lines):
        m = re.match(r'^\.\\" ' + re.escape(kind) + r": (.+)$", line)
        if not m:
            continue
        start = lines.index(".nf", i) + 1
        block = lines[start:lines.index(".fi", start)]
        found[m.group(1)] = "".join(unroff(text) + "\n" for text in block)
    return found


def unroff(text):
    """A line of a .nf block as it prints: the escapes the manual uses in them."""
    for escape, char in (("\\-", "-"), ("\\(aq", "'"), ("\\e", "\\"), ("\\&", "")):
        text = text.replace(escape, char)
    return text


def test_the_manual_marks_each_server_configuration():
    assert set(manual_snippets("chrony.conf")) == {"IPv4 broadcast", "IPv4 multicast", "IPv6 multicast"}
    assert set(manual_snippets("ntp.conf and ntp.keys")) == {"signed broadcasts"}


@pytest.mark.parametrize("name, groups, ipv6, sender", [
    ("IPv4 broadcast", None, False, "192.0.2.2"),
    ("IPv4 multicast", "224.0.1.1%wbox", False, "192.0.2.2"),
    ("IPv6 multicast", "ff02::101%wbox", True, "fd00:77::2"),
])
def test_the_manuals_chrony_configuration_reaches_the_box(wendle, name, groups, ipv6, sender):
    if groups is not None and groups.startswith("224.") and harness.ipv4_group_interface_untranslated():
        pytest.skip(harness.EMULATOR_LEAVES_OUT_THE_INTERFACE)
    conf = manual_snippets("chrony.conf")[name]
    # The manual's lines as they are, but for the interval: a broadcast a second, not a minute.
    directives = [line.split() for line in conf.splitlines() if line.strip() and not line.startswith("#")]
    assert directives and all(d[0] == "broadcast" and d[1].isdigit() for d in directives), conf
    fast = "".join(" ".join(["broadcast", "1", *d[2:]]) + "\n" for d in directives)
    with harness.time_server(conf=fast, ipv6=ipv6):
        w = wendle("-d", "-o", *(["-m", groups] if groups else []), env={"TZ": "EST5"}).ready()
        assert w.wait(timeout=15) == 0, w.out.text() + w.err.text()
    taken_at = time.time()
    assert f"Time broadcast received from {sender}\n" in w.out.lines, w.out.text()
    assert "Couldn't" not in w.err.text()
    [(sec, usec)] = w.settings()
    assert abs(sec + usec / 1e6 - (taken_at - 18000)) < 1.0


def test_the_manuals_ntpsec_configuration_has_its_shape_and_its_key_is_the_boxs(wendle):
    text = manual_snippets("ntp.conf and ntp.keys")["signed broadcasts"]
    lines = [line for line in text.splitlines() if line.strip() and not line.startswith("#")]
    keys = [line for line in lines if line[0].isdigit()]
    conf = {line.split()[0]: line.split()[1:] for line in lines if not line[0].isdigit()}
    [key_line] = keys
    key_id = key_line.split()[0]
    # keys FILE, trustedkey ID, broadcast ADDRESS key ID: the key the line holds.
    assert set(conf) == {"keys", "trustedkey", "broadcast"}
    assert conf["keys"] == ["/etc/ntpsec/ntp.keys"] and conf["trustedkey"] == [key_id]
    assert conf["broadcast"][1:] == ["key", key_id]
    # The same line is the box's key file.
    harness.write_file("/etc/wendle.keys", key_line + "\n", 0o600)
    w = wendle("--check", env={"TZ": "EST5"}, trace=False)
    w.wait()
    assert "Taking only broadcasts signed with one of the 1 keys of /etc/wendle.keys: 1 AES-128\n" in w.out.lines, \
        w.out.text() + w.err.text()
