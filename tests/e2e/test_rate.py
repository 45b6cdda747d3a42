"""The clock keeps pace between broadcasts: the frequency correction that wendle learns from
its settings, on a box clock (the tests' own, fakeclock.c) whose oscillator is mistuned and
which follows the corrections wendle gives the kernel, as a kernel's clock would; the
correction kept in the clock record and applied at the next boot."""

import os
import shutil
import socket
import struct
import time

import pytest

import harness
from harness import ntp_packet, send

A = "127.0.0.2"
STATE = "/var/lib/wendle-rate"
OTHER_BOOT = "0123abcd-0000-4000-8000-000000000000"


@pytest.fixture(autouse=True)
def no_state():
    shutil.rmtree(STATE, ignore_errors=True)
    os.makedirs(STATE)


class Server:
    """A server on lo that stamps each broadcast with the true time right before it sends it,
    as a real server does: its stamps' noise is the few microseconds from there to the wire."""

    def __init__(self, src=A):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((src, 0))

    def broadcast(self):
        head = ntp_packet(tx_seconds=0)[:40]
        now = time.time()
        self.sock.sendto(head + struct.pack("!II", int(now) + harness.NTP_EPOCH_OFFSET, int(now % 1 * 2**32)),
                         ("127.0.0.1", 123))


@pytest.mark.parametrize("ppm", [300])
def test_the_correction_offsets_a_mistuned_oscillator(wendle, ppm):
    w = wendle("-d", env={"TZ": "UTC0", "STATE_DIRECTORY": STATE}, box_clock={"ppm": ppm}).ready()
    # Broadcasts half a second apart for 25 s, each a setting from the same server.
    server = Server()
    for k in range(50):
        server.broadcast()
        time.sleep(0.5)
    assert len(w.wait_settings(50)) == 50
    corrections = w.frequencies()
    # Nearly every setting moves it: not the first few, before the link's noise is known, nor
    # one whose slope lies within that noise.
    assert len(corrections) >= 30
    # It closes in on -ppm from one side: never the wrong way nor past it by more than the
    # noise of a short window, and in the end within that noise: a few ppm natively, some
    # tens under an emulator, whose every call comes late by a varying amount.
    noise = 30 if harness.EMULATED else 10
    assert all(-noise <= c * -ppm / abs(ppm) <= abs(ppm) + noise for c in corrections), (
        min(corrections), max(corrections), corrections[-5:])
    assert abs(corrections[-1] + ppm) <= noise, corrections[-5:]
    # Shown as it changes.
    w.out.wait_for(f"Clock frequency correction {corrections[-1]:+.3f} ppm, from ")


def test_the_recorded_correction_is_applied_at_start_after_a_boot(wendle, syslog):
    with open(f"{STATE}/clock", "w") as f:
        f.write(f"{int(time.time()) - 60}\nboot {OTHER_BOOT}\nfrequency {-400 * 65536 + 1234}\n")
    w = wendle("-s", env={"TZ": "UTC0", "STATE_DIRECTORY": STATE})
    assert w.detached() == 0
    line = syslog.wait(lambda m: m.get("text", "").startswith("Clock frequency correction"))
    assert line["text"] == "Clock frequency correction from the record: -399.981 ppm"
    assert w.frequencies() == [(-400 * 65536 + 1234) / 65536]


def test_a_recorded_correction_the_kernel_refuses_is_said_and_never_claimed(wendle):
    with open(f"{STATE}/clock", "w") as f:
        f.write(f"{int(time.time()) - 60}\nboot {OTHER_BOOT}\nfrequency {-400 * 65536}\n")
    w = wendle("-d", env={"TZ": "UTC0", "STATE_DIRECTORY": STATE}, adjust="error=EPERM").ready()
    refused = "Couldn't set the clock's frequency correction: Operation not permitted\n"
    w.err.wait_for(refused)
    send(ntp_packet(), src=A)
    # Whatever start said on standard output comes before the setting's line.
    w.out.wait_for("Setting the local time")
    assert not any("from the record" in line for line in w.out.lines)


@pytest.mark.parametrize("text, warned", [
    (f"100\nboot {{boot}}\nfrequency 655360\n", False),  # made in this boot: the kernel's is wendle's own
    ("100\nfrequency 99999999\n", True),                  # beyond the kernel's range: damaged
    ("100\nfrequency 12x\n", True),
    ("100\n", False),                                     # 1.3.1's record: no correction in it
])
def test_a_correction_not_to_be_taken_from_the_record(wendle, text, warned):
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    with open(f"{STATE}/clock", "w") as f:
        f.write(text.format(boot=boot))
    w = wendle("-d", env={"TZ": "UTC0", "STATE_DIRECTORY": STATE}).ready()
    send(ntp_packet(), src=A)
    w.out.wait_for("Setting the local time")
    assert w.frequencies() == []  # the kernel's correction stands
    damaged = "Ignoring the damaged clock record " + STATE + "/clock\n"
    if warned:
        w.err.wait_for(damaged)
    else:
        assert damaged not in w.err.lines


def recorded_frequency():
    with open(f"{STATE}/clock") as f:
        [line] = [line for line in f if line.startswith("frequency ")]
    return int(line.split()[1]) / 65536


def test_the_rate_learnt_is_recorded_at_a_clean_stop(wendle):
    # A box 400 ppm fast learns its correction from 37 settings, and is shut down well
    # within the hour: the record holds the rate it learnt, for the next boot to start from.
    w = wendle("-d", env={"TZ": "UTC0", "STATE_DIRECTORY": STATE}, box_clock={"ppm": 400}).ready()
    server = Server()
    for k in range(37):
        server.broadcast()
        time.sleep(0.5)
    assert len(w.wait_settings(37)) == 37
    w.out.wait_for("Setting the local time", start=w.out.wait_for("Setting the local time") + 35)
    learnt = w.frequencies()[-1]
    w.stop()
    noise = 30 if harness.EMULATED else 10
    assert recorded_frequency() == learnt and abs(learnt + 400) <= noise, (learnt, w.frequencies())


def test_a_correction_the_kernel_refuses_is_never_recorded(wendle):
    w = wendle("-d", env={"TZ": "UTC0", "STATE_DIRECTORY": STATE}, box_clock={"ppm": 300},
               adjust="error=EPERM").ready()
    server = Server()
    for k in range(20):
        server.broadcast()
        time.sleep(0.2)
    assert len(w.wait_settings(20)) == 20
    w.err.wait_for("Couldn't set the clock's frequency correction: Operation not permitted\n")
    w.stop()
    # The kernel's correction stands, whatever the filter measured: nothing, here.
    assert recorded_frequency() == 0
    assert sum("frequency correction" in line for line in w.err.lines) == 1
