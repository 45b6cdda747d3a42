"""Authenticated broadcasts end to end: a key file, broadcasts signed by the tests'
own sender with each type of key (hashlib and cryptography, not nettle), keys taken only
from the senders their lines list, and what wendle drops, reports and refuses."""

import hashlib
import os
import time

import pytest

import harness
from harness import ntp_packet, send, send6, sign

A, B, C = "127.0.0.2", "127.0.0.3", "127.0.0.4"
# A key file as NTP servers write theirs, used unchanged: a key of at most 20 characters is
# text, a longer one hexadecimal; chrony's prefixes; the servers' short type names.
KEYS = {  # id: (type, key, as the file writes them)
    1: ("MD5", b"Wh1sp3r!~", "M Wh1sp3r!~"),
    2: ("MD5", bytes.fromhex("6d6435206b6579"), "MD5 HEX:6d6435206b6579"),
    3: ("MD5", b"0123456789abcdef", "md5 ASCII:0123456789abcdef"),
    7: ("SHA1", bytes.fromhex("00112233445566778899aabbccddeeff00112233"),
        "SHA1 00112233445566778899aabbccddeeff00112233"),
    65535: ("AES128CMAC", bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c"), "AES 2b7e151628aed2a6abf7158809cf4f3c"),
}
KEY_FILE_TEXT = "# ntpkeys, as the server has it\n" + "".join(
    f"{i} {written}  # {t}\n" for i, (t, _, written) in KEYS.items())
SECRETS = [k.hex() for _, k, _ in KEYS.values()] + [k.hex().upper() for _, k, _ in KEYS.values()] + [
    "Wh1sp3r!~", "0123456789abcdef", "secret"]

# Every other type the servers write, by one of its names: as the file writes it, how the
# tests' sender signs with it (hashlib's name, or AES-CMAC), and a key of its size.
TYPES = [
    ("AES-128", "AES", bytes(range(16))),
    ("aes-192", "AES", bytes(range(24))),
    ("AES-256", "AES", bytes(range(32))),
    ("SHA-1", "sha1", b"sha-1 key"),
    ("SHA224", "sha224", b"sha224 key"),
    ("sha-256", "sha256", bytes(range(32))),
    ("SHA2-384", "sha384", b"sha384 key"),
    ("SHA512", "sha512", b"sha512 key"),
    ("SHA-512/224", "sha512_224", b"sha512/224 key"),
    ("SHA512-256", "sha512_256", b"sha512/256 key"),
    ("SHA3-224", "sha3_224", b"sha3-224 key"),
    ("sha3-256", "sha3_256", b"sha3-256 key"),
    ("SHA3-384", "sha3_384", b"sha3-384 key"),
    ("SHA3-512", "sha3_512", b"sha3-512 key"),
    ("RIPEMD-160", "ripemd160", b"ripemd key"),
    ("RMD160", "ripemd160", b"rmd key"),
    ("SM3", "sm3", b"sm3 key"),
]


def signed(key_id=1, **kw):
    key_type, key, _ = KEYS[key_id]
    return sign(ntp_packet(**kw), key_id, key_type, key)


def keyed(wendle, *args, text=KEY_FILE_TEXT, **kw):
    """wendle with the key file, ready; in debug mode its key line checked."""
    harness.write_file("/etc/wendle.keys", text, 0o600)
    w = wendle(*args, env={"TZ": "EST5", **kw.pop("env", {})}, **kw).ready()
    count = sum(1 for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#"))
    if "-d" in args:
        w.out.wait_for(f"Taking only broadcasts signed with one of the {count} keys of /etc/wendle.keys")
    return w


def no_secret_in(*texts):
    for text in texts:
        for secret in SECRETS:
            assert secret not in text


def test_sender_cmac_is_rfc_4493s():
    # The test sender's AES-CMAC, on RFC 4493's examples of 0, 16, 40 and 64 bytes.
    from cryptography.hazmat.primitives.ciphers import algorithms
    from cryptography.hazmat.primitives.cmac import CMAC
    key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    message = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
    for length, expected in ((0, "bb1d6929e95937287fa37d129b756746"), (16, "070a16b46b4d4144f79bdd9dd04a287c"),
                             (40, "dfa66747de9ae63030ca32611497c827"), (64, "51f0bebf7e3b9d92fc49741779363cfe")):
        mac = CMAC(algorithms.AES(key))
        mac.update(message[:length])
        assert mac.finalize().hex() == expected


def test_signed_broadcasts_of_every_type_are_taken(wendle):
    w = keyed(wendle, "-d")
    t = int(time.time())
    for n, key_id in enumerate(KEYS):
        send(signed(key_id, unix_time=t + n), src=A)
    assert [s for s, _ in w.wait_settings(len(KEYS))] == [t + n - 18000 for n in range(len(KEYS))]
    assert not any(line.startswith("Dropped") for line in w.out.lines)
    no_secret_in(w.out.text(), w.err.text())


def test_every_type_the_servers_write_is_checked(wendle):
    # One key of each type, each written with HEX: as the servers take it. Before each genuine
    # broadcast, one signed with another key of that type and size, from another sender.
    text = "".join(f"{100 + i} {name} HEX:{key.hex()}\n" for i, (name, _, key) in enumerate(TYPES))
    w = keyed(wendle, "-d", text=text)
    t = int(time.time())
    for i, (_, algorithm, key) in enumerate(TYPES):
        send(sign(ntp_packet(unix_time=t + i), 100 + i, algorithm, bytes(len(key))), src=B)
        send(sign(ntp_packet(unix_time=t + i), 100 + i, algorithm, key), src=A)
    assert [s for s, _ in w.wait_settings(len(TYPES))] == [t + i - 18000 for i in range(len(TYPES))]
    last = w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t + len(TYPES) - 1))}")
    w.out.wait_for("Setting the local time", start=last)
    assert [line for line in w.out.lines if line.startswith("Dropped")] == [
        f"Dropped broadcast from {B}: wrong digest for key {100 + i}\n" for i in range(len(TYPES))]


def test_a_digest_is_cut_to_20_bytes_as_the_servers_cut_it(wendle):
    w = keyed(wendle, "-d", text="3 SHA256 HEX:00112233\n")
    t = int(time.time())
    header = ntp_packet(unix_time=t)
    whole = header + b"\0\0\0\3" + hashlib.sha256(bytes.fromhex("00112233") + header).digest()
    for data in (whole, whole[:52 + 16], whole[:52 + 20]):
        send(data, src=A)
    w.out.wait_for(f"Time broadcast received from {A}")
    assert [line for line in w.out.lines if line.startswith("Dropped")] == [
        f"Dropped broadcast from {A}: not the header and one MAC\n",
        f"Dropped broadcast from {A}: wrong digest for key 3\n"]
    assert [s for s, _ in w.wait_settings(1)] == [t - 18000]


# Keys 1 and 7 with the senders they are taken from, as ntpd writes them; 65535 from any.
ADDRESS_KEYS = ("1 M Wh1sp3r!~ 127.0.0.2,::1  # the server, by both families\n"
                "7 SHA1 00112233445566778899aabbccddeeff00112233 ::ffff:127.0.0.4, 127.0.0.8/30\n"
                "65535 AES 2b7e151628aed2a6abf7158809cf4f3c\n")


def test_a_key_is_taken_only_from_the_senders_its_line_lists(wendle):
    w = keyed(wendle, "-d", text=ADDRESS_KEYS)
    t = int(time.time())
    cases = [  # (key, signed with that key or forged, sender, the reason it is dropped, or None: taken)
        (1, True, B, "key 1 is not for this sender"),  # the first broadcast, which any sender could have set
        (1, False, B, "wrong digest for key 1"),
        (1, False, A, "wrong digest for key 1"),
        (1, True, A, None),
        (1, True, "::1", None),
        (7, True, A, "key 7 is not for this sender"),
        (7, True, C, None),
        (7, True, "127.0.0.11", None),
        (7, True, "127.0.0.12", "key 7 is not for this sender"),
        (7, True, "127.0.0.7", "key 7 is not for this sender"),
        (65535, True, "127.0.0.12", None),
    ]
    expected = []
    for n, (key_id, genuine, src, reason) in enumerate(cases):
        if genuine:
            data = signed(key_id, unix_time=t + n)
        else:
            data = sign(ntp_packet(unix_time=t + n), key_id, KEYS[key_id][0], b"secret")
        (send6 if ":" in src else send)(data, src=src)
        expected.append(f"Dropped broadcast from {src}: {reason}\n" if reason else
                        f"Time broadcast received from {src}\n")
    w.out.wait_for(expected[-1])
    assert [line for line in w.out.lines if line.startswith(("Dropped", "Time broadcast received"))] == expected
    assert w.wait_settings(1)[0][0] == t + 3 - 18000
    no_secret_in(w.out.text(), w.err.text())


def flip_last_bit(data):
    return data[:-1] + bytes([data[-1] ^ 1])


# What each datagram becomes: a debug line, or (None) nothing at all.
DROPS = {
    "no MAC": (lambda t: ntp_packet(unix_time=t), "no MAC"),
    "wrong digest": (lambda t: flip_last_bit(signed(7, unix_time=t)), "wrong digest for key 7"),
    "digest of another key": (lambda t: sign(ntp_packet(unix_time=t), 7, "SHA1", b"not the key"), "wrong digest for key 7"),
    "unknown key": (lambda t: sign(ntp_packet(unix_time=t), 4, "MD5", b"guess"), "unknown key 4"),
    "truncated MAC": (lambda t: signed(65535, unix_time=t)[:60], "wrong digest for key 65535"),
    "key identifier cut short": (lambda t: signed(1, unix_time=t)[:50], "not the header and one MAC"),
    "two MACs": (lambda t: signed(1, unix_time=t) + signed(1, unix_time=t)[48:], "not the header and one MAC"),
    "header changed after signing": (lambda t: signed(1, unix_time=t)[:1] + b"\x09" + signed(1, unix_time=t)[2:],
                                     "wrong digest for key 1"),  # stratum 2 signed, 9 sent
    "MAC on a client request": (lambda t: signed(1, unix_time=t, mode=3), None),
    "MAC on a server reply": (lambda t: signed(65535, unix_time=t, mode=4), None),
}


@pytest.mark.parametrize("name", DROPS)
def test_what_is_dropped(wendle, name):
    w = keyed(wendle, "-d")
    t = int(time.time())
    make, reason = DROPS[name]
    start = len(w.out.lines)
    send(make(t), src=B)
    send(signed(1, unix_time=t + 1), src=A)  # the marker: taken, seen after it
    end = w.out.wait_for("Time broadcast received from 127.0.0.2", start=start)
    assert w.out.lines[start:end] == ([f"Dropped broadcast from {B}: {reason}\n"] if reason else [])
    assert [s for s, _ in w.wait_settings(1)] == [t + 1 - 18000]


def test_replays_do_not_set_the_clock_back(wendle):
    w = keyed(wendle, "-d")
    t = int(time.time())
    genuine = [signed(1, unix_time=t + 64 * k) for k in range(3)]

    def broadcast(data, src=A):
        start = len(w.out.lines)
        send(data, src=src)
        i = w.out.wait_for(f"from {src}", start=start)
        return w.out.lines[i]

    assert broadcast(genuine[0]).startswith("Time broadcast received")
    assert broadcast(genuine[1]).startswith("Time broadcast received")
    replay = f"Dropped broadcast from {A}: not later than the last broadcast taken\n"
    assert broadcast(genuine[0]) == replay
    # The last one taken, again from its server: a copy, as a box on two interfaces hears
    # each broadcast. Dropped too, and no warning for it.
    assert broadcast(genuine[1]) == f"Dropped broadcast from {A}: a copy of the last broadcast taken\n"
    assert broadcast(genuine[2]).startswith("Time broadcast received")
    # An old genuine broadcast from another address, which the 600-second rule alone would take.
    old = signed(7, unix_time=t - 7200)
    assert broadcast(old, src=C) == f"Dropped broadcast from {C}: not later than the last broadcast taken\n"
    # Three genuine broadcasts recorded a day earlier, 64 s apart on the server's clock, played
    # back in a burst: each later than the one before, but not at their pace. Never followed.
    recorded = [signed(65535, unix_time=t - 86400 + 64 * k) for k in range(6)]
    assert [broadcast(data) for data in recorded] == [replay] * 6
    # A server whose clock was set back, broadcasting at its own pace (a second apart on its
    # clock, a second apart on the wire): its third broadcast in a row to go back is followed.
    back = [signed(65535, unix_time=t - 3600 + k) for k in range(3)]
    assert broadcast(back[0]) == replay
    time.sleep(1.0)
    assert broadcast(back[1]) == replay
    time.sleep(1.0)
    assert broadcast(back[2]).startswith("Time broadcast received")
    assert [s for s, _ in w.wait_settings(4)] == [t - 18000, t + 64 - 18000, t + 128 - 18000, t - 3600 + 2 - 18000]


def test_a_broadcast_later_by_its_fraction_alone_is_no_replay(wendle):
    # A server sending under two keys within one second: the later is taken; the same
    # timestamp again, from either address, is a replay.
    w = keyed(wendle, "-d")
    t = int(time.time())
    first, second = signed(1, unix_time=t, tx_fraction=2**30), signed(65535, unix_time=t, tx_fraction=2**31)
    send(first, src=A)
    taken = w.out.wait_for("Setting the local time")
    send(second, src=A)
    w.out.wait_for("Setting the local time", start=taken + 1)  # its lines all read
    settings = w.wait_settings(2)
    assert [s for s, _ in settings] == [t - 18000, t - 18000]
    assert 2**31 // 4295 <= settings[1][1] < 2**31 // 4295 + 100_000  # the second's fraction, and time spent
    start = len(w.out.lines)
    send(second, src=A)
    send(second, src=B)
    send(signed(7, unix_time=t + 1), src=A)  # the marker, seen after both
    end = w.out.wait_for(f"Time broadcast received from {A}", start=start)
    # From its own sender the same timestamp is a copy; from another, a replay.
    assert w.out.lines[start:end] == [f"Dropped broadcast from {A}: a copy of the last broadcast taken\n",
                                      f"Dropped broadcast from {B}: not later than the last broadcast taken\n"]


def test_a_recorded_run_played_at_its_pace_is_never_followed_while_the_server_broadcasts(wendle):
    # The attacker keeps the recorded pace, a second apart; the genuine server goes on
    # broadcasting meanwhile, and each of its broadcasts ends the run.
    w = keyed(wendle, "-d")
    t = int(time.time())
    send(signed(1, unix_time=t), src=A)
    w.out.wait_for("Setting the local time")
    recorded = [signed(1, unix_time=t - 86400 + k) for k in range(5)]
    for k, data in enumerate(recorded):
        send(data, src=A)
        send(signed(1, unix_time=t + 1 + k), src=A)
        if k + 1 < len(recorded):
            time.sleep(1.0)
    assert [s for s, _ in w.wait_settings(6)] == [t + k - 18000 for k in range(6)]
    # Every drop is said before the last setting's line.
    last = w.out.wait_for("Setting the local time", start=w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t + 5))}"))
    assert sum(line.startswith("Dropped") for line in w.out.lines[:last]) == 5


def test_a_server_seen_twice_cant_cover_a_compressed_replay(wendle):
    # The server's broadcasts reach the box by two addresses (IPv4 and a group, say), a second
    # apart. Between them the attacker plays old ones back from both addresses, each run
    # compressed to the edge of the pace's tolerance (1 s on the server's clock, 0.77 s on
    # the wire). None is followed: each of the server's own broadcasts ends every run.
    w = keyed(wendle, "-d")
    t = int(time.time())
    for k in range(6):
        for src in (A, B):
            send(signed(1, unix_time=t + k), src=src)
        start = time.monotonic()
        for j, src in enumerate((A, B, A, B)):
            time.sleep(max(0.0, start + 0.1 + 0.385 * j - time.monotonic()))
            send(signed(1, unix_time=t - 86400 + 2 * k + j // 2), src=src)
        time.sleep(max(0.0, start + 1.0 - time.monotonic()))
    send(signed(1, unix_time=t + 6), src=A)  # the marker
    w.out.wait_for("Setting the local time", start=w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t + 6))}"))
    assert all(s >= t - 18000 for s, _ in w.settings()), w.settings()


def test_a_run_recorded_from_a_faster_server_is_not_followed_between_the_servers_broadcasts(wendle):
    # The server broadcasts every 1.5 s. Between two of its broadcasts the attacker plays back
    # old ones of another server, which broadcast every 0.2 s, at their own pace: a run that
    # keeps pace, and fits in the gap. It is not followed: the server's broadcasts have not
    # stopped.
    w = keyed(wendle, "-d")
    t = int(time.time())
    start = time.monotonic()
    at = lambda seconds: time.sleep(max(0.0, start + seconds - time.monotonic()))  # noqa: E731
    for k in range(4):
        at(1.5 * k)
        send(signed(1, unix_time=t + k), src=A)
    for j in range(5):
        at(4.6 + 0.2 * j)
        send(signed(7, unix_time=t - 86400, tx_fraction=int(j * 0.2 * 2**32)), src=C)
    at(6.0)
    send(signed(1, unix_time=t + 4), src=A)  # the marker, at the server's pace
    w.out.wait_for("Setting the local time", start=w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t + 4))}"))
    assert [s for s, _ in w.settings()] == [t + k - 18000 for k in range(5)]
    assert sum(line == f"Dropped broadcast from {C}: not later than the last broadcast taken\n"
               for line in w.out.lines) == 5


def test_a_server_set_back_and_seen_twice_is_followed(wendle):
    # The genuine case of the test above: the server's pace learnt (two copies a second),
    # then its clock set back an hour; its own broadcasts, at its pace from both addresses,
    # are followed once they have gone on for three.
    w = keyed(wendle, "-d")
    t = int(time.time())
    for k in range(3):
        for src in (A, B):
            send(signed(1, unix_time=t + k), src=src)
        time.sleep(1.0)
    for k in range(4):
        for src in (A, B):
            send(signed(1, unix_time=t - 3600 + k), src=src)
        if k < 3:
            time.sleep(1.0)
    w.out.wait_for(f"UTC Time is {time.asctime(time.gmtime(t - 3600 + 2))}")
    settings = w.wait_settings(4)
    assert settings[-1][0] in (t - 3600 + 2 - 18000, t - 3600 + 3 - 18000), settings


def test_a_replay_between_genuine_broadcasts_is_never_followed(wendle):
    w = keyed(wendle, "-d")
    t = int(time.time())
    first = signed(1, unix_time=t)
    for k in range(6):
        send(signed(1, unix_time=t + 64 * k), src=A)
        send(first, src=A)
    send(signed(1, unix_time=t + 64 * 6), src=A)  # the marker, seen after all of them
    assert [s for s, _ in w.wait_settings(7)] == [t + 64 * k - 18000 for k in range(7)]
    drops = [line for line in w.out.lines if line.startswith("Dropped")]
    assert drops == [f"Dropped broadcast from {A}: a copy of the last broadcast taken\n"] + [
        f"Dropped broadcast from {A}: not later than the last broadcast taken\n"] * 5


# Each file: a fault on the line named, and good keys after it, which do not make up for it.
@pytest.mark.parametrize("text, message", [
    ("1 MD5\n" + KEY_FILE_TEXT,
     "/etc/wendle.keys:1: not a key: an identifier, a type and the key in hexadecimal are expected"),
    ("# ok\n2 SHAKE128 00112233\n" + KEY_FILE_TEXT,
     "/etc/wendle.keys:2: key type SHAKE128 is not one wendle checks (see wendle(8))"),
    ("3 AES128CMAC 2b7e151628aed2a6abf7158809cf4f\n", "/etc/wendle.keys:1: an AES-128 key has 16 bytes"),
    ("3 AES-256 2b7e151628aed2a6abf7158809cf4f3c\n", "/etc/wendle.keys:1: an AES-256 key has 32 bytes"),
    ("1 MD5 my secret\n", "/etc/wendle.keys:1: not a list of addresses after the key: IPv4 or IPv6 addresses, "
                          "each with an optional /prefix, separated by commas"),
    ("1 M Wh1sp3r!~ 127.0.0.256\n", "/etc/wendle.keys:1: an IPv4 address has numbers from 0 to 255"),
    ("1 M Wh1sp3r!~ 127.0.0.1/33\n",
     "/etc/wendle.keys:1: an address prefix is 0 to 32 bits for IPv4, 0 to 128 for IPv6"),
    ("70000 MD5 6d6435206b6579\n", "/etc/wendle.keys:1: key identifier out of range (1 to 65535)"),
    (KEY_FILE_TEXT + "4 SHA1 00112233445566778899aabbccddeeff0011223\n",
     "/etc/wendle.keys:7: the key is not hexadecimal (two digits a byte)"),
    (KEY_FILE_TEXT + KEY_FILE_TEXT, "/etc/wendle.keys:8: this key identifier is given twice"),
    ("# none\n", "/etc/wendle.keys: no keys in the key file"),
    (None, "Can't read key file /etc/wendle.keys: not a regular file"),
])
@pytest.mark.parametrize("args", [["-d"], []])
def test_a_key_file_that_cannot_be_used_stops_wendle_at_start(wendle, text, message, args):
    if text is None:
        os.makedirs("/etc/wendle.keys")
    else:
        harness.write_file("/etc/wendle.keys", text, 0o600)
    w = wendle(*args, env={"TZ": "EST5"}, also_trace=["bind"])
    assert w.wait() == 1
    assert w.err.text() == message + "\n"
    assert not any("bind(" in line for line in w.trace_lines())
    no_secret_in(w.out.text(), w.err.text())


def test_an_unreadable_key_file_stops_wendle(wendle):
    harness.write_file("/etc/wendle.keys", KEY_FILE_TEXT, 0o600)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service", "--"]
    w = wendle("-d", env={"TZ": "EST5"}, runner=as_nobody)
    assert w.wait() == 1
    assert w.err.text() == "Can't read key file /etc/wendle.keys: Permission denied\n"


def test_the_systemd_credential_is_the_key_file(wendle):
    # The credential holds key 1; /etc/wendle.keys, which the service can't read, another key.
    harness.write_file("/run/credentials/wendle.service/wendle.keys", "1 M Wh1sp3r!~\n", 0o400)
    harness.write_file("/etc/wendle.keys", "9 MD5 00\n", 0o600)
    w = wendle("-d", env={"TZ": "EST5", "CREDENTIALS_DIRECTORY": "/run/credentials/wendle.service"}).ready()
    w.out.wait_for("one of the 1 keys of /run/credentials/wendle.service/wendle.keys")
    t = int(time.time())
    send(sign(ntp_packet(unix_time=t), 9, "MD5", b"\0"), src=B)
    send(signed(1, unix_time=t + 1), src=A)
    assert [s for s, _ in w.wait_settings(1)] == [t + 1 - 18000]
    assert f"Dropped broadcast from {B}: unknown key 9\n" in w.out.lines


def test_drops_are_logged_at_most_once_a_minute(wendle, syslog):
    harness.write_file("/etc/wendle.keys", KEY_FILE_TEXT, 0o600)
    harness.write_file("/tmp/clock", "+0\n")
    w = wendle("-s", env={"TZ": "EST5"}, clock_file="/tmp/clock")
    assert w.detached() == 0
    harness.wait_port_bound()
    syslog.wait(lambda m: m.get("text", "").startswith("Taking only broadcasts signed with one of the 5 keys"))
    t = int(time.time())
    for k in range(30):
        send(ntp_packet(unix_time=t + k), src=B)
    send(signed(1, unix_time=t + 100), src=A)
    assert len(w.wait_settings(1)) == 1
    dropped = [m for m in syslog.sync() if m.get("text", "").startswith("Dropped")]
    assert [(m["text"], m["severity"]) for m in dropped] == [(f"Dropped broadcast from {B}: no MAC", 4)]
    # A minute on (for every clock wendle reads), the next drop logs the count since.
    harness.write_file("/tmp/clock", "+61\n")
    send(sign(ntp_packet(unix_time=t + 200), 5, "MD5", b"x"), src=C)
    line = syslog.wait(lambda m: m.get("text", "").startswith("Dropped 30"))
    assert line["text"] == f"Dropped 30 broadcasts since the last such line, the last from {C}: unknown key 5"
    no_secret_in(*(m.get("text", "") for m in syslog.seen))
