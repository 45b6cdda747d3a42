// Reception of NTP broadcasts on UDP port 123.

#include "daemon/broadcast.h"

#include "daemon/clock_update.h"
#include "daemon/keys.h"
#include "daemon/own_steps.h"
#include "daemon/service_status.h"
#include "daemon/trust.h"
#include "daemon/watch.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace wendle {

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

constexpr int mode_of(unsigned char b0) { return b0 & 0x7; }

constexpr std::int64_t nanos_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
constexpr int version_of(unsigned char b0) { return (b0 >> 3) & 0x7; }

constexpr std::int64_t DROP_REPORT_INTERVAL = 60;  // seconds: a flood must not flood the log

// Reports a broadcast dropped before the acceptance rule: a line in debug mode; in background
// mode a count, logged at most once a minute with the last one's sender and reason.
void report_drop(const settings& s, const peer_address& from, const mac_verdict& verdict) {
    static unsigned long dropped = 0;
    static bool reported = false;
    static std::int64_t last_report = 0;
    char text[64];
    const char* why = mac_fault_text(verdict, text, sizeof text);
    char sender[PEER_TEXT_SIZE];
    status_count_drop();
    if (s.debug) {
        std::printf("Dropped broadcast from %s: %s\n", peer_text(from, sender), why);
        return;
    }
    ++dropped;
    timespec now{};  // monotonic: the clock wendle sets goes back an hour each autumn
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (reported && now.tv_sec - last_report < DROP_REPORT_INTERVAL) return;
    if (dropped == 1) {
        syslog(LOG_WARNING, "Dropped broadcast from %s: %s", peer_text(from, sender), why);
    } else {
        syslog(LOG_WARNING, "Dropped %lu broadcasts since the last such line, the last from %s: %s", dropped,
               peer_text(from, sender), why);
    }
    dropped = 0;
    reported = true;
    last_report = now.tv_sec;
}

// The socket the receive loop reads, whose last datagram's kernel stamp arrival() asks for;
// -1 outside the loop.
int stamped_socket = -1;

// Set by SIGTERM or SIGINT. The handler also shuts the socket for receiving, which wakes a
// receive that waits (it returns 0, as every one after it), also one that the signal came
// just before: the loop then sees the request. Each datagram still costs one receive.
volatile sig_atomic_t stop_requested = 0;

volatile sig_atomic_t stop_at_once_flag = 0;
extern "C" void stop_handler(int sig) {
    const int saved = errno;
    if (stop_at_once_flag != 0) {
        // The zone discovery can't be finished: its postcode program gets the same signal.
        (void)signal(sig, SIG_DFL);
        (void)raise(sig);
        return;
    }
    stop_requested = 1;
    if (stamped_socket != -1) (void)shutdown(stamped_socket, SHUT_RD);
    errno = saved;
}

// The interface of "%IFACE": a name, or an index in decimal; 0 with errno set when there is none.
unsigned interface_index(const char* name) {
    const unsigned index = if_nametoindex(name);
    if (index != 0) return index;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(name, &end, 10);
    if (name[0] >= '0' && name[0] <= '9' && *end == '\0' && errno == 0 && number <= UINT32_MAX) {
        char found[IF_NAMESIZE];
        if (if_indextoname(static_cast<unsigned>(number), found) != nullptr) return static_cast<unsigned>(number);
    }
    errno = ENODEV;
    return 0;
}

// A group of -m as the kernel takes it.
struct membership {
    bool ipv6;
    in_addr address4;
    in6_addr address6;
    unsigned index;  // its interface, from %IFACE; 0: the one the routing table gives for the group
};

// The address of "ADDRESS%IFACE", or of "ADDRESS": false, with errno EINVAL, when it is no
// address. Only an IPv6 address holds a colon. IPv4 text is read by inet_addr, as it always
// was: text it can't read gives 255.255.255.255, which the system refuses as a group.
bool read_group_address(const char* text, int length, membership& m) {
    char address[INET6_ADDRSTRLEN];
    if (length >= static_cast<int>(sizeof address)) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(address, text, static_cast<std::size_t>(length));
    address[length] = '\0';
    m.ipv6 = std::strchr(address, ':') != nullptr;
    if (!m.ipv6) {
        m.address4.s_addr = inet_addr(address);
        return true;
    }
    if (inet_pton(AF_INET6, address, &m.address6) == 1) return true;
    errno = EINVAL;
    return false;
}

// The interface after the percent sign: false, with errno EINVAL when no interface can have
// that name (none, or longer than the kernel's names), ENODEV when none has it now.
bool read_group_interface(const char* text, int length, membership& m) {
    char name[IF_NAMESIZE];
    if (length < 1 || length >= static_cast<int>(sizeof name)) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(name, text, static_cast<std::size_t>(length));
    name[length] = '\0';
    m.index = interface_index(name);
    return m.index != 0;
}

// "ADDRESS" or "ADDRESS%IFACE", either family: 0, or -1 with errno set. The interface is
// looked up afresh each time: one made anew has a new index.
int read_membership(const group_text& group, membership& m) {
    m = membership{};
    const void* found = std::memchr(group.text, '%', static_cast<std::size_t>(group.length));
    const char* percent = static_cast<const char*>(found);
    const int address_length = percent != nullptr ? static_cast<int>(percent - group.text) : group.length;
    if (!read_group_address(group.text, address_length, m)) return -1;
    if (percent != nullptr && !read_group_interface(percent + 1, group.length - address_length - 1, m)) return -1;
    return 0;
}

// Adds (join) or drops the membership; 0, or -1 with errno set. Without an interface the
// system takes the one its routing table gives for the group.
int set_membership(int fd, bool ipv6_socket, const membership& m, bool join) {
    if (m.ipv6) {
        if (!ipv6_socket) {
            errno = EAFNOSUPPORT;
            return -1;
        }
        ipv6_mreq mreq{};
        mreq.ipv6mr_multiaddr = m.address6;
        mreq.ipv6mr_interface = m.index;
        return setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mreq, sizeof mreq);
    }
    const int option = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    if (m.index == 0) {
        // Any interface: the ip_mreq of old, which every kernel and emulator reads alike.
        ip_mreq mreq{};
        mreq.imr_multiaddr = m.address4;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(fd, IPPROTO_IP, option, &mreq, sizeof mreq);
    }
    ip_mreqn mreq{};
    mreq.imr_multiaddr = m.address4;
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    mreq.imr_ifindex = static_cast<int>(m.index);  // an index the kernel gave: it fits
    return setsockopt(fd, IPPROTO_IP, option, &mreq, sizeof mreq);
}

// What became of each group of -m. A group that is no group, or that the system refuses, is
// refused for good. One that could not be joined because its interface is missing or not up
// yet (no interface of that name, or no route for the group) is pending: tried again every
// REJOIN_SECONDS while the loop receives. A joined one is asked for again every
// CHECK_SECONDS, since its membership goes with its interface: a USB or wireless interface
// whose driver restarts, a VLAN made anew. The kernel answers EADDRINUSE while it stands.
constexpr int GROUP_REFUSED = 0;
constexpr int GROUP_PENDING = 1;
constexpr int GROUP_JOINED = 2;

struct group_record {
    group_text name;      // as typed
    int state;
    bool joined_before;   // a join after the first is a rejoin, said as one
    membership joined;    // as last joined: the interface's index, which goes with it
};

constexpr std::int64_t REJOIN_SECONDS = 2;
constexpr std::int64_t CHECK_SECONDS = 5;
constexpr std::int64_t NANOS = 1'000'000'000;

group_record groups[MAX_GROUPS];
int group_count = 0;
int group_fd = -1;
bool group_ipv6 = false;
std::int64_t next_check_ns = 0;  // monotonic
std::int64_t wake_seconds = 0;   // the receive time-out the groups need; 0: none

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanos_of(now);
}

constexpr bool interface_not_ready(int error) {
    return error == ENODEV || error == EADDRNOTAVAIL || error == ENETDOWN || error == ENETUNREACH;
}

// A line about a group: in debug mode on standard output, or standard error for a warning;
// in background mode to syslog at priority.
void say(const settings& s, int priority, const char* text) {
    if (!s.debug) {
        syslog(priority, "%s", text);
    } else {
        std::fprintf(priority <= LOG_WARNING ? stderr : stdout, "%s\n", text);
    }
}

// The membership of one group asked for: 0 when it is joined now, EADDRINUSE when it still
// stood, or the errno of the refusal. The membership of an interface that is gone, or made
// anew under another index, is dropped first: the kernel keeps it on the socket (and counts
// it against the socket's limit) when the interface goes, and a new one has a new index.
int ask_membership(group_record& g) {
    membership m{};
    const int error = read_membership(g.name, m) == 0 ? 0 : errno;
    if (g.state == GROUP_JOINED && g.joined.index != 0 && (error != 0 || m.index != g.joined.index)) {
        (void)set_membership(group_fd, group_ipv6, g.joined, false);
        g.joined.index = 0;
    }
    if (error != 0) return error;
    if (set_membership(group_fd, group_ipv6, m, true) != 0) return errno;
    g.joined = m;
    return 0;
}

// The receive time-out that the groups need: every REJOIN_SECONDS while one is pending, every
// CHECK_SECONDS while any is joined, none otherwise. The receive loop sets it, with what
// the watch needs, only when it changes.
void wake_for_groups() {
    std::int64_t seconds = 0;
    for (int i = 0; i < group_count; ++i) {
        if (groups[i].state == GROUP_PENDING) seconds = REJOIN_SECONDS;
        if (groups[i].state == GROUP_JOINED && seconds == 0) seconds = CHECK_SECONDS;
    }
    wake_seconds = seconds;
}

// A pending group tried again; a joined one asked for again. Said when it changes.
void check_group(const settings& s, group_record& g) {
    const int error = ask_membership(g);
    char line[256];
    const int n = g.name.length;
    if (g.state == GROUP_PENDING && (error == 0 || error == EADDRINUSE)) {
        g.state = GROUP_JOINED;
        if (g.joined_before) {
            std::snprintf(line, sizeof line, "Joined multicast group %.*s again", n, g.name.text);
            say(s, LOG_NOTICE, line);
        } else {
            std::snprintf(line, sizeof line, "Joined multicast group %.*s", n, g.name.text);
            say(s, LOG_INFO, line);
        }
        g.joined_before = true;
    } else if (g.state == GROUP_JOINED && error == 0) {
        std::snprintf(line, sizeof line, "Joined multicast group %.*s again", n, g.name.text);
        say(s, LOG_NOTICE, line);
    } else if (g.state == GROUP_JOINED && interface_not_ready(error)) {
        g.state = GROUP_PENDING;
        std::snprintf(line, sizeof line, "Lost multicast group %.*s with its interface: trying again every %lld s",
                      n, g.name.text, static_cast<long long>(REJOIN_SECONDS));
        say(s, LOG_WARNING, line);
    } else if (error != 0 && error != EADDRINUSE && !interface_not_ready(error)) {
        // Refused now for another reason (the socket's limit of memberships, kept by the
        // kernel for interfaces that are gone): said, and not tried again, as at start.
        g.state = GROUP_REFUSED;
        std::snprintf(line, sizeof line, "Couldn't add membership of multicast group %.*s: %s", n, g.name.text,
                      std::strerror(error));
        say(s, LOG_ERR, line);
    }
}

// Every group that is not refused, when the time has come: a time-out of the receive, or a
// datagram after it (the time-out never comes while datagrams do).
void check_groups_if_due(const settings& s, std::int64_t now) {
    if (now < next_check_ns) return;
    for (int i = 0; i < group_count; ++i) {
        if (groups[i].state != GROUP_REFUSED) check_group(s, groups[i]);
    }
    wake_for_groups();
    next_check_ns = now + wake_seconds * NANOS;
}

// Joins the groups of -m at start. A refusal is reported (text that is no address included)
// and survived; a group whose interface is not ready is pending.
void join_groups(int fd, bool ipv6, const settings& s) {
    group_fd = fd;
    group_ipv6 = ipv6;
    group_count = s.group_count;
    for (int i = 0; i < group_count; ++i) {
        group_record& g = groups[i];
        g = group_record{s.groups[i], GROUP_PENDING, false, membership{}};
        const int error = ask_membership(g);
        if (error == 0) {
            g.state = GROUP_JOINED;
            g.joined_before = true;
            continue;
        }
        // Standard error, as perror would, but naming the group: a list may hold several.
        std::fprintf(stderr, "Couldn't add membership of multicast group %.*s: %s\n", g.name.length, g.name.text,
                     std::strerror(error));
        if (!interface_not_ready(error)) g.state = GROUP_REFUSED;
    }
    wake_for_groups();
    next_check_ns = monotonic_ns() + wake_seconds * NANOS;
}

}  // namespace

int try_group(const group_text& group) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    bool ipv6 = fd != -1 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    if (fd != -1 && !ipv6) close(fd);
    if (!ipv6) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return errno;
    membership m{};
    int error = 0;
    if (read_membership(group, m) != 0 || set_membership(fd, ipv6, m, true) != 0) error = errno;
    close(fd);
    return error;
}

bool group_waits(int error) { return interface_not_ready(error); }

namespace {

// Asks the kernel to stamp each datagram as it arrives, from the socket's creation on: a
// datagram that lands while wendle starts still carries its stamp. The first SIOCGSTAMPNS
// does it; with no datagram yet it answers ENOENT.
void ask_for_stamps(int fd) {
    timespec enable{};
    (void)ioctl(fd, SIOCGSTAMPNS, &enable);
}

// The IPv6 socket, which takes IPv4 too (its senders as IPv4-mapped addresses): -1, quietly,
// where the kernel has no IPv6 or the service may not use it. One socket for both families,
// not one each: the loop stays one blocking receive per datagram, with nothing to poll, and
// a server is the same server whichever family it uses. Exits if port 123 can't be bound.
int open_dual_stack_socket() {
    // Close-on-exec, so that the postcode program does not inherit port 123.
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == EPERM || errno == EACCES) return -1;
        std::perror("Couldn't create socket");
        std::exit(1);
    }
    ask_for_stamps(fd);
    const int off = 0;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(NTP_PORT);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        close(fd);
        return -1;  // IPv6 only: the IPv4 socket of old serves instead
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
            close(fd);
            return -1;
        }
        std::perror("Couldn't bind socket");
        std::exit(1);
    }
    return fd;
}

// The IPv4 socket alone, as before IPv6: for a kernel without it.
int open_ipv4_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        std::perror("Couldn't create socket");
        std::exit(1);
    }
    ask_for_stamps(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(NTP_PORT);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("Couldn't bind socket");
        std::exit(1);
    }
    return fd;
}

// One group of -m's list: the text up to the next comma or the end of the argument; false
// when that is empty. p is left on the comma or the end.
bool read_group(const char*& p, group_text& out) {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    // No argument is longer than the kernel's 128 KiB (MAX_ARG_STRLEN): an int holds it.
    out = group_text{p, static_cast<int>(end - p)};
    p = end;
    return out.length > 0;
}

}  // namespace

const char* read_group_list(const char* list, settings& s) {
    static_assert(MAX_GROUPS == 8, "the message below names the limit");
    s.group_count = 0;
    const char* p = list;
    for (;;) {
        group_text group{};
        if (!read_group(p, group)) return "-m names an empty multicast group: a comma at either end, or two together";
        if (s.group_count == MAX_GROUPS) return "-m names more than 8 multicast groups";
        s.groups[s.group_count++] = group;
        if (*p == '\0') return nullptr;
        ++p;  // the comma
    }
}

bool decode_broadcast(const unsigned char* buf, std::size_t len, const peer_address& from,
                      time_broadcast& out) {
    // A short datagram is not decoded with what an earlier one left in the buffer.
    if (len < NTP_PACKET_SIZE || mode_of(buf[0]) != MODE_BROADCAST) return false;
    out.server = from;
    out.leap = buf[0] >> 6;
    out.stratum = buf[1];
    out.utc_time = ntp_to_unix(be32(buf + 40));
    out.fraction = be32(buf + 44);
    out.root_delay_us = short_to_micros(be32(buf + 4));
    out.root_dispersion_us = short_to_micros(be32(buf + 8));
    return true;
}

int open_broadcast_socket(const settings& s) {
    int fd = open_dual_stack_socket();
    const bool ipv6 = fd != -1;
    if (!ipv6) fd = open_ipv4_socket();
    join_groups(fd, ipv6, s);
    return fd;
}

void report_pending_groups(const settings& s) {
    for (int i = 0; i < group_count; ++i) {
        const group_record& g = groups[i];
        if (g.state != GROUP_PENDING) continue;
        if (s.debug) {
            std::fprintf(stderr, "Trying multicast group %.*s again every %lld s, until its interface is up\n",
                         g.name.length, g.name.text, static_cast<long long>(REJOIN_SECONDS));
        } else {
            syslog(LOG_WARNING, "Couldn't add membership of multicast group %.*s yet: trying again every %lld s, "
                   "until its interface is up", g.name.length, g.name.text, static_cast<long long>(REJOIN_SECONDS));
        }
    }
}

void stop_at_once(bool on) { stop_at_once_flag = on ? 1 : 0; }

int arrival(const reading& read, timespec& arrived) {
    arrived = read.real;
    timespec stamp{};
    if (stamped_socket == -1 || ioctl(stamped_socket, SIOCGSTAMPNS, &stamp) != 0) return ARRIVAL_READ;
    std::int64_t at = 0;
    if (!stamp_on_clock_now(nanos_of(stamp), nanos_of(read.real), nanos_of(read.mono), steps_made, at)) {
        // Someone else's step, or a clock whose readings are faked: the reading is as good
        // as any, unless a step of wendle's own came while the datagram may have waited.
        const bool stepped_meanwhile = steps_made.count > 0 &&
            nanos_of(read.mono) - steps_made.newest_first[0].mono_ns <= MAX_QUEUED_SECONDS * 1'000'000'000;
        return stepped_meanwhile ? ARRIVAL_LOST : ARRIVAL_READ;
    }
    arrived.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    arrived.tv_nsec = static_cast<long>(at % 1'000'000'000);
    if (arrived.tv_nsec < 0) {
        arrived.tv_nsec += 1'000'000'000;
        --arrived.tv_sec;
    }
    return ARRIVAL_STAMP;
}

void handle_datagram(const unsigned char* buf, std::size_t length, const peer_address& from, const settings& s) {
    time_broadcast b{};
    if (!decode_broadcast(buf, std::min(length, MAX_DATAGRAM_SIZE), from, b)) return;
    reading received{};  // the real clock read once the broadcast is taken (update_clock)
    // For the rules of trust, whose tolerances are a quarter second and more: the coarse
    // clock, a read of memory; with keys the fine one, since the replay rule learns the
    // servers' pace from gaps that may be shorter than the coarse clock's tick. A broadcast
    // taken reads the fine one.
    clock_gettime(keys.count > 0 ? CLOCK_MONOTONIC : CLOCK_MONOTONIC_COARSE, &received.mono);
    const std::int64_t mono_ns = nanos_of(received.mono);
    mac_verdict verdict{MAC_OK, 0};
    if (keys.count > 0) verdict = check_mac(keys, buf, length, from);
    // A copy of the broadcast last taken (the box on two interfaces of one LAN) is no news,
    // and no replay either: said in debug mode alone.
    if (verdict.fault == MAC_OK && is_copy(b)) {
        if (s.debug) {
            char sender[PEER_TEXT_SIZE];
            std::printf("Dropped broadcast from %s: a copy of the last broadcast taken\n", peer_text(from, sender));
        }
        return;
    }
    if (keys.count > 0 && verdict.fault == MAC_OK && replayed(b, mono_ns)) verdict = mac_verdict{MAC_REPLAY, 0};
    if (verdict.fault != MAC_OK) {
        report_drop(s, from, verdict);
        return;
    }
    if (s.debug) {
        char sender[PEER_TEXT_SIZE];
        std::printf("Time broadcast received from %s\n", peer_text(from, sender));
        std::printf("Ver: %d Stratum: %d Mode: %d Poll:%d Precision %d\n", version_of(buf[0]), buf[1],
                    mode_of(buf[0]), buf[2], buf[3]);
    }
    update_clock(b, s, received);
}

void receive_loop(int fd, const settings& s) {
    // SIGTERM and SIGINT end the daemon between broadcasts, with the clock's rate recorded:
    // a broadcast in hand is finished first (its calls restarted, not cut short), and a
    // receive that waits is woken (stop_handler).
    stamped_socket = fd;
    struct sigaction on_stop{};
    on_stop.sa_handler = stop_handler;
    on_stop.sa_flags = SA_RESTART;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGTERM, &on_stop, nullptr);
    sigaction(SIGINT, &on_stop, nullptr);
    // Without keys the first 48 bytes are read, as they always were; with keys the datagram
    // is read up to the longest header and MAC, and MSG_TRUNC tells its whole length.
    unsigned char buf[MAX_DATAGRAM_SIZE];
    const bool keyed = keys.count > 0;
    const std::size_t room = keyed ? sizeof buf : NTP_PACKET_SIZE;
    const int flags = keyed ? MSG_TRUNC : 0;
    sockaddr_storage from{};
    std::int64_t waiting = 0;     // the receive's time-out in force, seconds; 0: none
    std::int64_t watch_wake = 0;  // what the watch asks for
    std::int64_t watch_due = 0;   // when it asks to look again (monotonic); 0: at once
    // The watch and the groups are looked at when their time comes, read on the coarse
    // monotonic clock (a read of memory, no system call: each datagram still costs one
    // receive), also while other datagrams keep the receive from timing out; and the watch
    // after each broadcast taken.
    std::int64_t watched = -1;  // last.taken_ns when the watch last ran
    for (;;) {
        if (stop_requested != 0) {
            record_at_stop(s);
            std::exit(0);
        }
        timespec coarse{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
        const std::int64_t now = nanos_of(coarse);
        if (wake_seconds != 0) check_groups_if_due(s, now);
        if (now >= watch_due || last.taken_ns != watched) {
            watched = last.taken_ns;
            timespec precise{};
            clock_gettime(CLOCK_MONOTONIC, &precise);
            watch_wake = watch_tick(s, nanos_of(precise));
            watch_due = watch_wake == 0 ? INT64_MAX : now + watch_wake * NANOS;
        }
        // The receive waits no longer than the next thing to look at (the groups, the
        // followed server's silence); its time-out is set only when that changes.
        const std::int64_t wake = wake_seconds == 0 ? watch_wake
                                  : watch_wake == 0 ? wake_seconds
                                                    : std::min(wake_seconds, watch_wake);
        if (wake != waiting) {
            waiting = wake;
            timeval timeout{};
            timeout.tv_sec = static_cast<time_t>(wake);
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
        socklen_t fromlen = sizeof from;
        const ssize_t n = recvfrom(fd, buf, room, flags, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) continue;
        handle_datagram(buf, static_cast<std::size_t>(n), peer_from_sockaddr(from), s);
    }
}

}  // namespace wendle
