"""End-to-end harness: the real wendle binary, real datagrams, a syslog catcher,
and strace in front of the daemon so that every clock setting is recorded and
answered without reaching the kernel.

Everything here runs inside tests/sandbox/run: /etc, /var, /tmp and /dev are
private, the network is the sandbox's own loopback, CAP_SYS_TIME is gone.
"""

import calendar
import contextlib
import glob
import hashlib
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

WENDLE = os.environ.get("WENDLE_BIN", "")
# The program itself: WENDLE_BIN may be a script that runs it under an emulator.
WENDLE_EXE = os.environ.get("WENDLE_EXE", WENDLE)
EMULATED = WENDLE != WENDLE_EXE  # WENDLE_BIN runs the program under an emulator


def ipv4_group_interface_untranslated():
    """Whether the emulator passes an IPv4 group's interface index (struct ip_mreqn) on
    wrong: qemu-user 7.2 takes a 64-bit target's ip_mreqn for a size it is not, and leaves
    the index out. Such a target is tested for the rest; a real kernel reads it as sent."""
    if not EMULATED:
        return False
    with open(WENDLE, errors="replace") as f:
        script = f.read()
    return any(f"qemu-{arch} " in script for arch in ("s390x", "aarch64", "ppc64", "ppc64le", "riscv64", "x86_64"))


EMULATOR_LEAVES_OUT_THE_INTERFACE = "qemu-user leaves a 64-bit target's IPv4 group interface out (ip_mreqn)"
# The tests' own clock (fakeclock.c), preloaded into wendle alone.
FAKECLOCK = os.environ.get("FAKECLOCK", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# chronyd is unpacked there by scripts/setup, never installed: it would be a time service here.
CHRONYD = os.path.join(ROOT, "build", "tools", "root", "usr", "sbin", "chronyd")
NTP_EPOCH_OFFSET = 2208988800


def package_version():
    """The Debian package's version, from the first line of debian/changelog."""
    with open(os.path.join(ROOT, "debian", "changelog")) as f:
        return re.match(r"^wendle \(([^)]+)\)", f.readline()).group(1)

DEFAULT_TIMEOUT = 10.0


def in_sandbox():
    """True inside tests/sandbox/run: the marker is there and CAP_SYS_TIME is in none of the
    five capability sets."""
    if not os.path.exists("/run/wendle-sandbox"):
        return False
    with open("/proc/self/status") as f:
        sets = [int(line.split()[1], 16) for line in f
                if line.split(":")[0] in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")]
    return len(sets) == 5 and not any((mask >> 25) & 1 for mask in sets)


# ---- datagrams ----

def ntp_packet(mode=5, version=4, leap=0, stratum=2, poll=6, precision=236,
               tx_seconds=None, tx_fraction=0, unix_time=None, tail=b"", root_delay=0, root_dispersion=0):
    """A 48-byte NTP header (plus tail); the transmit time from unix_time or tx_seconds; root
    delay and dispersion in units of 2^-16 s."""
    if tx_seconds is None:
        tx_seconds = (int(time.time() if unix_time is None else unix_time) + NTP_EPOCH_OFFSET) % 2**32
    head = struct.pack("!BBBBII", (leap << 6) | (version << 3) | mode, stratum, poll & 0xFF, precision & 0xFF,
                       root_delay, root_dispersion)
    return head + bytes(28) + struct.pack("!II", tx_seconds, tx_fraction) + tail


def sign(packet, key_id, key_type, key):
    """The packet's 48-byte header followed by one MAC (RFC 5905, 7.3): the key identifier
    and the digest: the header's AES-CMAC for a key_type starting "AES" (AES-128, -192 or
    -256 by the key's length), else the hash of the key and the header by hashlib's name
    ("md5", "sha3_256", ...), cut to 20 bytes as the servers cut theirs."""
    header = packet[:48]
    if key_type.upper().startswith("AES"):
        from cryptography.hazmat.primitives.ciphers import algorithms
        from cryptography.hazmat.primitives.cmac import CMAC
        mac = CMAC(algorithms.AES(key))
        mac.update(header)
        digest = mac.finalize()
    else:
        digest = hashlib.new(key_type.lower(), key + header).digest()[:20]
    return header + struct.pack("!I", key_id) + digest


def send(data, src="127.0.0.2", dst="127.0.0.1", port=123, src_port=0):
    """Sends one datagram from src (a loopback address, so that senders differ)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((src, src_port))
        s.sendto(data, (dst, port))


def send6(data, src="::1", dst="::1", port=123):
    """Sends one datagram over IPv6 from src."""
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.bind((src, 0))
        s.sendto(data, (dst, port))


def add_loopback_ipv6(*addresses):
    """IPv6 addresses on lo, usable at once (no duplicate detection), as test senders."""
    for address in addresses:
        subprocess.run(["ip", "-6", "addr", "replace", f"{address}/128", "dev", "lo", "nodad"], check=True)


def enable_loopback_multicast():
    """Multicast over lo inside the sandbox's own network namespace."""
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
    subprocess.run(["ip", "route", "replace", "224.0.0.0/4", "dev", "lo"], check=True)


def joined_groups():
    """Multicast groups joined on any interface, dotted."""
    groups = set()
    with open("/proc/net/igmp") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 4 and len(fields[0]) == 8 and fields[0] not in ("Idx",):
                groups.add(socket.inet_ntoa(struct.pack("<I", int(fields[0], 16))))
    return groups


def joined_on(interface, group):
    """True when the kernel's tables hold group (either family) joined on interface."""
    if ":" in group:
        wanted = socket.inet_pton(socket.AF_INET6, group).hex()
        with open("/proc/net/igmp6") as f:
            return any(fields[1] == interface and fields[2] == wanted for fields in map(str.split, f))
    wanted = "%08X" % struct.unpack("<I", socket.inet_aton(group))[0]
    device = None
    with open("/proc/net/igmp") as f:
        for line in f:
            fields = line.split()
            if not line.startswith("\t"):
                device = fields[1] if len(fields) > 1 else None  # "Idx Device : Count ..."
            elif fields and fields[0] == wanted and device == interface:
                return True
    return False


def add_link(name):
    """An interface of the sandbox's own namespace, up: one end of a veth pair (the kernel here
    has no dummy driver), as a USB or wireless interface appears after wendle started."""
    subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"], check=True)
    for end in (name, name + "p"):
        subprocess.run(["ip", "link", "set", end, "up"], check=True)


def delete_link(name):
    """Deletes the pair that add_link made, if it is there."""
    subprocess.run(["ip", "link", "del", name], stderr=subprocess.DEVNULL, check=False)


def wait_joined(group, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while group not in joined_groups():
        if time.monotonic() > deadline:
            raise AssertionError(f"{group} not joined; joined: {joined_groups()}")
        time.sleep(0.01)


def send_multicast(data, group, port=123):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        s.sendto(data, (group, port))


# ---- files of the box ----

def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def postcode_program(script):
    """Installs a shell script as /var/hack/bin/get_postalcode."""
    write_file("/var/hack/bin/get_postalcode", "#!/bin/sh\n" + script, 0o755)


def tzif(transitions=(), types=((0, 0, 0),), abbrs=b"UTC\0", leaps=(), std=None, ut=None, version=b"\0", wide=False):
    """One zone file block: transitions [(time, type)], types [(utc_offset, is_dst, abbr_index)].
    By itself a version-1 zone file; wide: the 8-byte times of a version-2+ file's second block."""
    std = list(std or [])
    ut = list(ut or [])
    time_format = "!q" if wide else "!i"
    head = b"TZif" + version + b"\0" * 15 + struct.pack(
        "!6i", len(ut), len(std), len(leaps), len(transitions), len(types), len(abbrs))
    body = b"".join(struct.pack(time_format, t) for t, _ in transitions)
    body += bytes(k for _, k in transitions)
    body += b"".join(struct.pack("!iBB", off, dst, idx) for off, dst, idx in types)
    body += abbrs
    body += b"".join(struct.pack(time_format, t) + struct.pack("!i", c) for t, c in leaps)
    return head + body + bytes(std) + bytes(ut)


def tzif_slim(transitions, types, abbrs, footer, version=b"2"):
    """A version-2+ zone file as zone compilers write it today: an empty version-1 block, the
    zone in the 64-bit block (cut where the footer takes over), and the footer."""
    return (tzif(abbrs=b"\0", version=version) + tzif(transitions, types, abbrs, version=version, wide=True)
            + b"\n" + footer + b"\n")


def berlin_slim():
    """Europe/Berlin's shape in a slim file: local mean time, CET from 1893, the last Sundays of
    March and October from 1980 to 1996 at 01:00 UT, and the rules since then in the footer."""
    def last_sunday_1am(year, month):
        day = max(week[6] for week in calendar.monthcalendar(year, month))
        return calendar.timegm((year, month, day, 1, 0, 0))
    transitions = [(-2422051208, 2)]
    for year in range(1980, 1997):
        transitions += [(last_sunday_1am(year, 3), 1), (last_sunday_1am(year, 10), 2)]
    return tzif_slim(transitions, [(3208, 0, 0), (7200, 1, 4), (3600, 0, 9)], b"LMT\0CEST\0CET\0",
                     b"CET-1CEST,M3.5.0,M10.5.0/3")


# ---- syslog ----

class Syslog:
    """A datagram listener at /dev/log; each message parsed into facility, severity, ident, pid, text."""

    LINE = re.compile(rb"^<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ([^:\[]+)(?:\[(\d+)\])?: (.*)$", re.S)

    def __init__(self, path="/dev/log"):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        # The pump polls a flag: closing a socket that another thread is blocked on would let
        # that thread go on with whatever socket takes the descriptor number next.
        self.sock.settimeout(0.05)
        self.stopping = False
        self.messages = queue.Queue()
        self.seen = []
        self._markers = 0
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        while not self.stopping:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            m = self.LINE.match(data)
            if m:
                pri = int(m.group(1))
                self.messages.put({"facility": pri >> 3, "severity": pri & 7,
                                   "ident": m.group(3).decode(), "pid": int(m.group(4)) if m.group(4) else None,
                                   "text": m.group(5).decode(errors="replace")})
            else:
                self.messages.put({"raw": data})

    def wait(self, pred, timeout=DEFAULT_TIMEOUT):
        """The first message (seen before or arriving) for which pred holds."""
        deadline = time.monotonic() + timeout
        while True:
            for m in self.seen:
                if pred(m):
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no such syslog message; seen: {self.seen}")
            try:
                self.seen.append(self.messages.get(timeout=left))
            except queue.Empty:
                pass

    def sync(self, timeout=DEFAULT_TIMEOUT):
        """Every message that reached the socket before this call. Datagrams queue in the order
        they were sent, so once a marker sent now has been read, all of those have been."""
        self._markers += 1
        marker = f"<15>wendle-test marker {self._markers}".encode()  # no syslog line: kept raw
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(marker, self.path)
        self.wait(lambda m: m.get("raw") == marker, timeout)
        self.seen = [m for m in self.seen if m.get("raw") != marker]
        return list(self.seen)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()
        os.unlink(self.path)


# ---- the daemon ----

class Stream:
    """Lines of one output stream of a process, collected as they arrive."""

    def __init__(self, pipe):
        self.lines = []
        self._cond = threading.Condition()
        self._pipe = pipe
        self.closed = False
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in iter(self._pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode(errors="replace"))
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_for(self, text, timeout=DEFAULT_TIMEOUT, start=0):
        """Index of the first line from start on that contains text."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError(f"no line with {text!r}; got {self.lines!r}")
                self._cond.wait(left)

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("stream not closed")
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "".join(self.lines)


# The calls that read and change the kernel's clock state.
CLOCK_STATE_CALLS = ("adjtimex", "clock_adjtime")
ADJUSTMENT = re.compile(r"(?:adjtimex\(|clock_adjtime\(CLOCK_REALTIME, )\{modes=([A-Z_|]+), .*?maxerror=(\d+), "
                        r"esterror=(\d+), status=([A-Z_|0-9x]+)")

FREQUENCY = re.compile(r"(?:adjtimex\(|clock_adjtime\(CLOCK_REALTIME, )\{modes=[A-Z_|]*ADJ_FREQUENCY[A-Z_|]*, "
                       r"offset=-?\d+, freq=(-?\d+)")

SETTING = re.compile(
    r"(?:settimeofday\(\{tv_sec=(-?\d+), tv_usec=(\d+)\}|clock_settime\(CLOCK_REALTIME, \{tv_sec=(-?\d+), tv_nsec=(\d+)\}\))")


def faketime_library():
    """libfaketime, which fakes the clock's reading for the program it is preloaded into."""
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if not found:
        raise AssertionError("no libfaketime: scripts/setup installs it")
    return found[0]


class Wendle:
    """One run of the real binary. With trace, strace records every clock setting and makes it
    succeed (or, with refuse, fail with EPERM) without the kernel doing it. clock: a reading of
    the clock (seconds since the epoch) that wendle gets, through libfaketime, instead of the
    real one; the faked clock goes on from there. clock_file: a file holding an offset ("+120"),
    which libfaketime reads afresh at every reading of every clock, the monotonic one too: the
    test moves wendle's clocks on by rewriting it. inject: further strace fault injections
    ("socket:error=EAFNOSUPPORT:when=1"), with trace. The kernel's clock state (adjtimex) is
    answered as the setting is, or as adjust says ("error=EPERM"). box_clock: the tests' own
    clock (fakeclock.c) in place of libfaketime, {"offset": seconds, "ppm": rate}, whose
    readings, steps, rate and receive stamps behave as the kernel's would."""

    def __init__(self, *args, env=None, trace=True, refuse=False, tracelog="/tmp/wendle.strace",
                 stdin=subprocess.DEVNULL, merge=False, also_trace=(), closed=(), runner=(), clock=None,
                 clock_file=None, inject=(), adjust=None, box_clock=None, program=None):
        self.tracelog = tracelog if trace else None
        # runner: a command that execs wendle, such as setpriv; program: another of the
        # project's programs in wendle's place (wendle-floor).
        cmd = [*runner, program or WENDLE, *args]
        if closed:
            # closed: descriptors that wendle starts without, as an init script may leave it.
            cmd = ["/bin/sh", "-c", 'exec "$0" "$@" ' + " ".join(f"{fd}>&-" for fd in closed), *cmd]
        faked = {}
        if clock is not None:
            # An offset from the real clock (not a date, which libfaketime reads in the
            # program's own zone); the monotonic clock, which measures time spent, stays real.
            faked = {"LD_PRELOAD": faketime_library(), "FAKETIME": f"{int(clock - time.time()):+d}",
                     "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        elif clock_file is not None:
            faked = {"LD_PRELOAD": faketime_library(), "FAKETIME_TIMESTAMP_FILE": clock_file,
                     "FAKETIME_NO_CACHE": "1"}
        elif box_clock is not None:
            # Under an emulator the library is the target's, preloaded into the program by
            # the emulator's script, not into the emulator.
            faked = {"WENDLE_GUEST_PRELOAD" if EMULATED else "LD_PRELOAD": FAKECLOCK,
                     "FAKECLOCK_OFFSET": str(box_clock.get("offset", 0)),
                     "FAKECLOCK_PPM": str(box_clock.get("ppm", 0))}
        if faked and "ASAN_OPTIONS" in os.environ:  # the sanitizer build: its runtime is not loaded first now
            faked["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
        if trace:
            if os.path.exists(tracelog):
                os.unlink(tracelog)
            answer = "error=EPERM" if refuse else "retval=0"
            cmd = ["strace", "-f", "-q", "--seccomp-bpf", "-o", tracelog,
                   "-e", "trace=" + ",".join(["clock_settime", "settimeofday", *CLOCK_STATE_CALLS, *also_trace]),
                   "-e", f"inject=clock_settime,settimeofday:{answer}",
                   "-e", f"inject={','.join(CLOCK_STATE_CALLS)}:{adjust or answer}",
                   *[arg for rule in inject for arg in ("-e", f"inject={rule}")],
                   *[arg for k, v in faked.items() for arg in ("-E", f"{k}={v}")], *cmd]
            faked = {}  # strace gives them to wendle alone
        full_env = {k: v for k, v in os.environ.items() if k != "TZ"}
        full_env.update(faked)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        # merge: standard error into the same pipe, so that the order of the two shows.
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT if merge else subprocess.PIPE, env=full_env)
        self.out = Stream(self.proc.stdout)
        self.err = self.out if merge else Stream(self.proc.stderr)

    def settings(self):
        """The clock settings the daemon asked for, as (seconds, microseconds)."""
        found = []
        for line in self.trace_lines():
            m = SETTING.search(line)
            if m and m.group(1) is not None:
                found.append((int(m.group(1)), int(m.group(2))))
            elif m:
                found.append((int(m.group(3)), int(m.group(4)) // 1000))
        return found

    def adjustments(self):
        """The changes of the kernel's clock state asked for, but for its frequency: (modes,
        maxerror, esterror, status)."""
        found = []
        for line in self.trace_lines():
            m = ADJUSTMENT.search(line)
            if m and "ADJ_FREQUENCY" not in m.group(1):
                found.append((m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)))
        return found

    def frequencies(self):
        """The frequency corrections asked of the kernel, in ppm."""
        return [int(m.group(1)) / 65536 for m in map(FREQUENCY.search, self.trace_lines()) if m]

    def wait_settings(self, n, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            s = self.settings()
            if len(s) >= n or time.monotonic() > deadline:
                return s
            time.sleep(0.02)

    def trace_lines(self):
        if not self.tracelog or not os.path.exists(self.tracelog):
            return []
        with open(self.tracelog) as f:
            return f.readlines()

    def detached(self, timeout=DEFAULT_TIMEOUT):
        """In background mode under strace: the exit status of the starting process, which
        ends when it has detached, while strace goes on following the daemon."""
        exited = re.compile(r"^\d+ +\+\+\+ exited with (\d+) \+\+\+")
        deadline = time.monotonic() + timeout
        while True:
            for line in self.trace_lines():
                m = exited.match(line)
                if m:
                    return int(m.group(1))
            if self.proc.poll() is not None:
                return self.proc.returncode
            if time.monotonic() > deadline:
                raise AssertionError("the starting process did not end")
            time.sleep(0.01)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """The exit status; the streams are read to their end."""
        status = self.proc.wait(timeout)
        self.out.wait_closed()
        self.err.wait_closed()
        return status

    def ready(self, timeout=DEFAULT_TIMEOUT):
        """Waits until this daemon itself holds the socket on port 123."""
        deadline = time.monotonic() + timeout
        while True:
            pids = children(self.proc.pid) if self.tracelog else [self.proc.pid]
            if any(port_inodes() & socket_inodes(pid) for pid in pids):
                return self
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"the daemon did not bind port 123: {self.err.text()!r}")
            time.sleep(0.01)

    def stop(self):
        if self.proc.poll() is None:
            # strace would only detach on SIGTERM and leave the daemon running: end the tracee.
            for pid in children(self.proc.pid) if self.tracelog else []:
                end_pid(pid)
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def udp_sockets(port=123):
    """The UDP sockets bound to port, of either family (wendle's takes both where the kernel
    has IPv6, and is listed in /proc/net/udp6): inode, bytes queued, datagrams dropped."""
    found = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            found += [{"inode": int(fields[9]), "rx_queue": int(fields[4].split(":")[1], 16),
                       "drops": int(fields[12]), "family": 6 if table.endswith("6") else 4}
                      for fields in map(str.split, f) if int(fields[1].split(":")[1], 16) == port]
    return found


def port_inodes(port=123):
    """Inodes of the UDP sockets bound to port."""
    return {sock["inode"] for sock in udp_sockets(port)}


def udp_port_bound(port=123):
    return bool(port_inodes(port))


def socket_inodes(pid):
    found = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if link.startswith("socket:["):
                found.add(int(link[8:-1]))
    except OSError:
        pass
    return found


def wait_port_bound(timeout=DEFAULT_TIMEOUT, port=123):
    deadline = time.monotonic() + timeout
    while not udp_port_bound(port):
        if time.monotonic() > deadline:
            raise AssertionError(f"nothing bound UDP port {port}")
        time.sleep(0.01)


def wait_port_free(timeout=DEFAULT_TIMEOUT, port=123):
    """A socket whose last process has just ended may linger a moment in the kernel."""
    deadline = time.monotonic() + timeout
    while udp_port_bound(port):
        if time.monotonic() > deadline:
            raise AssertionError(f"UDP port {port} is still bound")
        time.sleep(0.01)


def wendle_pids():
    """Processes of the wendle binary in this sandbox's pid namespace, also those of an
    emulator (qemu-user) that runs it."""
    target = os.path.realpath(WENDLE_EXE)
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                exe = os.readlink(f"/proc/{name}/exe")
                if exe == target:
                    pids.append(int(name))
                elif os.path.basename(exe).startswith("qemu-"):
                    with open(f"/proc/{name}/cmdline", "rb") as f:
                        if target.encode() in f.read().split(b"\0"):
                            pids.append(int(name))
            except OSError:
                pass
    return pids


def daemon_pid(timeout=DEFAULT_TIMEOUT):
    """The PID of the one wendle left once the starting process has detached. Under an
    emulator the starting process may linger a moment after strace saw it exit (qemu-user's
    own threads end after the program's), so this waits until one is left."""
    deadline = time.monotonic() + timeout
    while True:
        pids = wendle_pids()
        if len(pids) == 1:
            return pids[0]
        if time.monotonic() > deadline:
            raise AssertionError(f"not one wendle process: {pids}")
        time.sleep(0.01)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def end_pid(pid, timeout=5.0):
    """Ends one process by its PID and waits until it is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[1].startswith("Z"):
                    return
        except OSError:
            return
        time.sleep(0.01)


def until(what, check, timeout=DEFAULT_TIMEOUT, interval=0.2):
    """check()'s first true answer, polled every interval; fails naming what did not come."""
    deadline = time.monotonic() + timeout
    while True:
        answer = check()
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout:.0f} s")
        time.sleep(interval)


def end_process(proc, sig=signal.SIGTERM, timeout=10):
    """Ends a child process (a Popen) with sig, then for good, and reaps it."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- a real time server next door ----

# What every test server has: its own clock the reference (it has no sources), no command
# port, and its PID where the test ends it from. The broadcasts come after.
CHRONY_BASE = """local stratum 5
cmdport 0
bindcmdaddress /
pidfile {dir}/chronyd.pid
"""
CHRONY_CONF = CHRONY_BASE + """allow 192.0.2.0/24
broadcast {interval} {group}
"""


@contextlib.contextmanager
def time_server(interval=1, workdir="/tmp/chrony", ipv6=False, conf=None):
    """chronyd -x broadcasting every interval seconds from a network namespace of its own,
    joined to this one by a veth pair: this side 192.0.2.1 (wbox), the server 192.0.2.2,
    whose default route goes out through the link, as a LAN server's does.
    With ipv6, the link has IPv6 addresses only, fd00:77::1 and fd00:77::2 (the server
    without a link-local one, so that it sends from that address), and the server
    broadcasts to the NTP group ff02::101. conf: the server's own directives (the manual's
    broadcast lines), after CHRONY_BASE, in place of the broadcast that interval and ipv6
    choose. Everything it made is removed on the way out, also when the body fails."""
    if not os.access(CHRONYD, os.X_OK):
        raise AssertionError(f"no chronyd at {CHRONYD}: scripts/setup unpacks it there")
    os.makedirs(workdir, exist_ok=True)
    # chronyd looks up the user it runs as; inside the sandbox /etc is our own.
    write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    write_file("/etc/group", "root:x:0:\n")
    group = "ff02::101" if ipv6 else "192.0.2.255"
    if conf is None:
        conf = CHRONY_CONF.format(interval=interval, dir=workdir, group=group)
    else:
        conf = CHRONY_BASE.format(dir=workdir) + conf
    write_file(f"{workdir}/chrony.conf", conf)
    holder = subprocess.Popen(["unshare", "--net", "sleep", "600"])
    server = None
    try:
        deadline = time.monotonic() + 5
        while os.readlink(f"/proc/{holder.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise AssertionError("no network namespace for the time server")
            time.sleep(0.01)
        if ipv6:
            box_address = ["ip", "-6", "addr", "add", "fd00:77::1/64", "dev", "wbox", "nodad"]
            server_up = ("ip link set lo up && ip link set wsrv addrgenmode none"
                         " && ip -6 addr add fd00:77::2/64 dev wsrv nodad && ip link set wsrv up")
        else:
            box_address = ["ip", "addr", "add", "192.0.2.1/24", "dev", "wbox"]
            server_up = ("ip link set lo up && ip addr add 192.0.2.2/24 dev wsrv && ip link set wsrv up"
                         " && ip route add default dev wsrv")
        for cmd in (["ip", "link", "add", "wbox", "type", "veth", "peer", "name", "wsrv", "netns", str(holder.pid)],
                    box_address,
                    ["ip", "link", "set", "wbox", "up"],
                    ["nsenter", "-t", str(holder.pid), "-n", "sh", "-c", server_up]):
            subprocess.run(cmd, check=True)
        server = subprocess.Popen(["nsenter", "-t", str(holder.pid), "-n", CHRONYD, "-x", "-d", "-u", "root",
                                   "-f", f"{workdir}/chrony.conf"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        yield server
    finally:
        pidfile = f"{workdir}/chronyd.pid"
        if os.path.exists(pidfile):
            with open(pidfile) as f:
                end_pid(int(f.read()))
        if server is not None:
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        holder.kill()
        holder.wait()
        subprocess.run(["ip", "link", "del", "wbox"], stderr=subprocess.DEVNULL)
        shutil.rmtree(workdir, ignore_errors=True)
