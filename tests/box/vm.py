"""The box test's machinery: a disk made from the box image with the package installed
by dpkg, a virtual machine (qemu-system-x86_64, KVM where it runs the guest, else TCG)
whose RTC starts at 2000-01-01, its network a tap device in a namespace the test made,
chronyd -x broadcasting there, and the guest's agent on a serial line.

Runs on the host, as root. Nothing here runs with CAP_SYS_TIME: qemu, chronyd and the
package's installation run with it dropped from every set. qemu is given the disk image
and its two serial lines, and no host directory; the guest's only network is the tap."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from harness import CHRONYD, ROOT, until  # noqa: E402
from harness import end_process as end  # noqa: E402

NO_CLOCK = ["setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--"]
QEMU = "/usr/bin/qemu-system-x86_64"
RTC_START = "2000-01-01T00:00:00"
BOX_ADDRESS, SERVER_ADDRESS = "192.0.2.2", "192.0.2.1"
ZONE = "Europe/Berlin"

CHRONY_CONF = """local stratum 5
broadcast {interval} 192.0.2.255
cmdport 0
bindcmdaddress /
pidfile {dir}/chronyd.pid
"""

# The box's oscillator: the kernel's tick made 400 ppm fast (10000 microseconds is true), by
# the agent as it starts, early in every boot.
TICK = 10004

# What the box's maker adds to the image: the zone for the service as the manual shows it, a
# static address, and the test's agent. /etc/localtime stays UTC, tzdata's default, as the
# manual says it must.
BOX_FILES = {
    "etc/systemd/system/wendle.service.d/zone.conf": "[Service]\nEnvironment=TZ=Europe/Berlin\n",
    "etc/systemd/network/box.network": f"[Match]\nName=en* eth*\n\n[Network]\nAddress={BOX_ADDRESS}/24\n",
    "etc/hostname": "box\n",
    "etc/fstab": "/dev/vda / ext4 rw 0 1\n",
    "etc/systemd/system/box-agent.service": """[Unit]
Description=the box test's agent on the second serial line
DefaultDependencies=no
After=systemd-udevd.service
Before=sysinit.target shutdown.target
Conflicts=shutdown.target

[Service]
ExecStart=/usr/local/sbin/box-agent /dev/ttyS1 {tick}

[Install]
WantedBy=sysinit.target
""",
}


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def make_disk(image, deb, agent_source, work):
    """The box's disk: a copy of the image with the package installed as the manual says, by
    apt (in a sandbox without network or CAP_SYS_TIME; apt needs none, removing the time
    daemon the package replaces), the maker's files and the agent, as an ext4 image."""
    root = os.path.join(work, "root")
    run("cp", "-a", image, root)
    shutil.copy(deb, os.path.join(root, "tmp", "wendle.deb"))
    installed = run(*NO_CLOCK, "bwrap", "--bind", root, "/", "--dev", "/dev", "--proc", "/proc",
                    "--tmpfs", "/run", "--unshare-all", "--cap-drop", "CAP_SYS_TIME",
                    "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin",
                    "apt-get", "install", "-y", "-q", "-o", "APT::Sandbox::User=root", "/tmp/wendle.deb")
    os.unlink(os.path.join(root, "tmp", "wendle.deb"))
    for path, text in BOX_FILES.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text.replace("{tick}", str(TICK)))
    with open(os.path.join(root, "etc", "machine-id"), "w") as f:
        f.write(os.urandom(16).hex() + "\n")
    os.makedirs(os.path.join(root, "usr", "local", "sbin"), exist_ok=True)
    run("gcc", "-static", "-O2", "-pthread", "-o", os.path.join(root, "usr", "local", "sbin", "box-agent"),
        agent_source)
    for unit, target in (("box-agent.service", "sysinit.target"),
                         ("systemd-networkd.service", "multi-user.target"),
                         ("systemd-networkd-wait-online.service", "network-online.target")):
        wants = os.path.join(root, "etc", "systemd", "system", f"{target}.wants")
        os.makedirs(wants, exist_ok=True)
        source = f"/etc/systemd/system/{unit}" if unit.startswith("box") else f"/lib/systemd/system/{unit}"
        link = os.path.join(wants, unit)
        if not os.path.lexists(link):
            os.symlink(source, link)
    kernel = sorted(p for p in os.listdir(os.path.join(root, "boot")) if p.startswith("vmlinuz-"))[-1]
    initrd = kernel.replace("vmlinuz-", "initrd.img-")
    shutil.copy(os.path.join(root, "boot", kernel), os.path.join(work, "vmlinuz"))
    shutil.copy(os.path.join(root, "boot", initrd), os.path.join(work, "initrd.img"))
    disk = os.path.join(work, "disk.raw")
    run("mkfs.ext4", "-q", "-F", "-L", "box", "-d", root, disk, "3G")
    shutil.rmtree(root)
    return disk, installed.stdout


def net_holder():
    holder = subprocess.Popen([*NO_CLOCK, "unshare", "--net", "sleep", "infinity"])
    until("a network namespace",
          lambda: os.readlink(f"/proc/{holder.pid}/ns/net") != os.readlink("/proc/self/ns/net"), 10, 0.01)
    return holder


class Agent:
    """The host's end of the guest agent's serial line."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(5)
        self.buffer = b""
        self.tag = 0

    def _send(self, request):
        """Sends a request with a tag of its own; returns the tag its answer ends with."""
        self.tag += 1
        self.sock.sendall(f"{self.tag} {request}\n".encode())
        return str(self.tag)

    def _line(self, timeout):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the agent's line closed")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")

    def stamp(self, timeout=2.0):
        """(host before, host after, guest clock, guest monotonic clock)."""
        before = time.time()
        tag = self._send("t")
        while True:
            line = self._line(timeout)
            if line.startswith("T ") and line.split()[-1] == tag:
                after = time.time()
                real, mono = line.split()[1:3]
                return before, after, float(real), float(mono)

    def _listing(self, letter):
        """The rows of a listing request: a line "LETTER N TAG" and N rows of numbers."""
        tag = self._send(letter.lower())
        while True:
            line = self._line(5)
            if line.startswith(letter + " ") and line.split()[-1] == tag:
                return [tuple(map(float, self._line(5).split())) for _ in range(int(line.split()[1]))]

    def jumps(self):
        """Every setting of the guest's clock: (monotonic, clock before, clock after, step), the
        step what the setting moved the clock by: its readings' difference less the monotonic
        time between them."""
        return [(mono, before, after, (after - before) - (mono - armed))
                for mono, before, after, armed in self._listing("J")]

    def packets(self):
        """Every NTP broadcast that reached the guest: (transmit time, guest kernel's stamp)."""
        return self._listing("P")

    def kernel_clock(self):
        """The kernel's frequency correction in ppm, its tick, and its status word."""
        tag = self._send("f")
        while True:
            line = self._line(5)
            if line.startswith("F ") and line.split()[-1] == tag:
                freq, tick, status = line.split()[1:4]
                return int(freq) / 65536, int(tick), int(status)

    def command(self, cmd, timeout=30):
        """The output of a shell command in the guest, and its status."""
        tag = self._send("c " + cmd)
        out = []
        while True:
            line = self._line(timeout)
            if line.startswith("@@end "):
                if line.split()[-1] == tag:
                    return "\n".join(out).rstrip("\n"), int(line.split()[1])
                out = []  # the end of an earlier request's answer
                continue
            out.append(line)

    def responsive(self):
        try:
            self.stamp(timeout=1.0)
            return True
        except (OSError, EOFError):
            return False


class Machine:
    """One boot of the box: qemu in a network namespace of its own with a tap device, where
    chronyd broadcasts every 2 s once started; the agent reached through a socket."""

    def __init__(self, work, disk, accel):
        self.work, self.disk, self.accel = work, disk, accel
        self.holder = net_holder()
        self.qemu = None
        self.server = None
        self.agent = None
        ns = ["nsenter", "-t", str(self.holder.pid), "-n"]
        self.ns = ns
        run(*ns, "sh", "-c", "ip link set lo up && ip tuntap add dev tap0 mode tap && "
            f"ip addr add {SERVER_ADDRESS}/24 dev tap0 && ip link set tap0 up")

    def boot(self):
        self.agent_path = os.path.join(self.work, "agent.sock")
        if os.path.exists(self.agent_path):
            os.unlink(self.agent_path)
        console = os.path.join(self.work, "console.log")
        # -rtc base: the RTC starts at 2000 and runs with the guest; no-kvmclock: the guest
        # takes its time from that RTC, not from the host through the paravirtual clock.
        # clocksource=acpi_pm: the guest keeps time by the ACPI PM timer, whose rate qemu
        # takes from the host's clock, so that the box's oscillator is the same at every boot,
        # mistuned only by the tick the agent sets: an emulated TSC is calibrated anew at
        # every boot, off by a different 10 ppm each time, which no record could carry.
        cmd = [*NO_CLOCK, *self.ns, QEMU, "-accel", self.accel, "-m", "768", "-smp", "1",
               "-nodefaults", "-nographic", "-no-reboot", "-display", "none", "-monitor", "none",
               "-kernel", os.path.join(self.work, "vmlinuz"), "-initrd", os.path.join(self.work, "initrd.img"),
               "-append", "root=/dev/vda rw console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 no-kvmclock clocksource=acpi_pm panic=-1 systemd.show_status=false",
               "-drive", f"file={self.disk},format=raw,if=virtio",
               "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
               "-device", "virtio-net-pci,netdev=n0",
               "-rtc", f"base={RTC_START},clock=vm",
               "-serial", f"file:{console}",
               "-serial", f"unix:{self.agent_path},server=on,wait=off"]
        if self.accel == "kvm":
            cmd[cmd.index("-smp"):cmd.index("-smp")] = ["-cpu", "host,kvmclock=off"]
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        until("qemu's agent socket", lambda: os.path.exists(self.agent_path) or self.qemu.poll() is not None, 30, 0.05)
        if self.qemu.poll() is not None:
            raise AssertionError(f"qemu ended: {self.qemu.stdout.read().decode(errors='replace')}")
        self.agent = Agent(self.agent_path)
        self.started = time.monotonic()

    def wait_agent(self, timeout):
        until("the guest's agent", lambda: self.qemu.poll() is None and self.agent.responsive(), timeout, 1.0)

    def start_server(self):
        conf = os.path.join(self.work, "chrony.conf")
        with open(conf, "w") as f:
            f.write(CHRONY_CONF.format(interval=2, dir=self.work))
        self.server = subprocess.Popen([*NO_CLOCK, *self.ns, CHRONYD, "-x", "-d", "-u", "root", "-f", conf],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def console(self):
        try:
            with open(os.path.join(self.work, "console.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def poweroff(self, timeout):
        if self.qemu is not None and self.qemu.poll() is None and self.agent is not None:
            try:
                self.agent._send("c systemctl poweroff")
            except OSError:
                pass
            try:
                self.qemu.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        end(self.qemu)

    def close(self):
        end(self.qemu, signal.SIGKILL)
        # setpriv and nsenter exec chronyd: the child's PID is chronyd's own. A PID file left
        # from an earlier boot could name another process by now, so it is not read.
        end(self.server)
        end(self.holder, signal.SIGKILL)
