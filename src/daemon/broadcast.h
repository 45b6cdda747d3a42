// Reception of NTP broadcasts: the socket, the decoding and the receive loop.
#pragma once

#include "daemon/peer_address.h"
#include "daemon/settings.h"

#include <cstddef>
#include <cstdint>

#include <ctime>

#include <netinet/in.h>

namespace wendle {

inline constexpr std::size_t NTP_PACKET_SIZE = 48;
inline constexpr std::size_t MAX_DATAGRAM_SIZE = NTP_PACKET_SIZE + 4 + 20;  // the header and the longest MAC
inline constexpr std::uint16_t NTP_PORT = 123;
inline constexpr int MODE_BROADCAST = 5;

// One broadcast, as the clock update needs it.
struct time_broadcast {
    peer_address server;     // sender
    std::int32_t leap;       // leap indicator, 0 to 3: 3 is the server's alarm, not synchronized
    std::int32_t stratum;    // 0 to 255
    std::int64_t utc_time;   // seconds since 1970-01-01 00:00:00 UTC
    std::uint32_t fraction;  // of the transmit second, in units of 2^-32 s
    std::int64_t root_delay_us;       // the server's round trip to the reference
    std::int64_t root_dispersion_us;  // and its own error bound, as it states them
    bool confirmed;          // a run of its sender's at their pace has confirmed its time
};

// Microseconds of an NTP short-format figure (16.16 seconds), rounded down.
constexpr std::int64_t short_to_micros(std::uint32_t value) {
    return static_cast<std::int64_t>((std::uint64_t{value} * 1'000'000) >> 16);
}

inline constexpr std::int64_t NTP_TO_UNIX = 2208988800;  // seconds from 1900-01-01 to 1970-01-01
inline constexpr std::int64_t NTP_ERA = std::int64_t{1} << 32;

// NTP transmit seconds to Unix seconds: from 2208988800 up, era 0 (1970 to 2036-02-07
// 06:28:15 UTC); below it, era 1 (2036-02-07 06:28:16 to 2106-02-07 06:28:15 UTC). No
// server sends a time before 1970; after 2036 every one sends era 1.
constexpr std::int64_t ntp_to_unix(std::uint32_t ntp_seconds) {
    return ntp_seconds >= NTP_TO_UNIX ? ntp_seconds - NTP_TO_UNIX : ntp_seconds + NTP_ERA - NTP_TO_UNIX;
}

// Microseconds of an NTP transmit fraction (units of 2^-32 s): divided by 4295, 2^32 / 10^6
// rounded up, and rounded down, so that the result never reaches a whole second (0 .. 999992).
constexpr std::uint32_t fraction_to_micros(std::uint32_t fraction) { return fraction / 4295u; }

// Decodes a received datagram; false when it is shorter than a header or not in broadcast mode.
bool decode_broadcast(const unsigned char* buf, std::size_t len, const peer_address& from,
                      time_broadcast& out);

// Reads -m's argument, up to MAX_GROUPS groups separated by commas, into s.groups, in place
// of any earlier list: null, or what is wrong with it. The groups themselves are read when
// they are joined: a group that is no group is no fault of the command line.
const char* read_group_list(const char* list, settings& s);

// Creates the socket on UDP port 123, for IPv4 and IPv6 where the kernel has IPv6, and
// joins the groups; exits with status 1 if it can't bind. A group whose interface is missing
// or not up yet is joined by the receive loop once it is, and one lost with its interface
// is joined again when the interface comes back.
int open_broadcast_socket(const settings& s);

// Joins a group on a socket of its own, unbound, and leaves it: 0, or the errno of the
// refusal. For the check of the set-up: port 123 is not touched.
int try_group(const group_text& group);

// Whether a group refused with error is one the daemon tries again (its interface is
// missing or not up), rather than refuses for good.
bool group_waits(int error);

// Says which groups wait for their interface, if any do: once the log is open.
void report_pending_groups(const settings& s);

// One received datagram of length bytes (its first min(length, buffer) in buf): a broadcast
// that passes the mode filter, and with keys its MAC and the replay check, is reported in
// debug mode and handed to update_clock; a dropped one is reported as dropped.
void handle_datagram(const unsigned char* buf, std::size_t length, const peer_address& from, const settings& s);

// When a datagram was read: CLOCK_MONOTONIC's coarse reading right after the receive, for the
// rules of trust; CLOCK_REALTIME and the fine CLOCK_MONOTONIC, together, once the broadcast
// is taken (the microseconds between change nothing, and a broadcast skipped costs neither).
struct reading {
    timespec real;
    timespec mono;
};

// When the datagram last received arrived, on CLOCK_REALTIME as it reads now, into
// arrived: the kernel's stamp of it where there is one and it is this clock's, moved by
// wendle's own steps made since (stamp_on_clock_now), ARRIVAL_STAMP; else the time it was
// read, ARRIVAL_READ; or ARRIVAL_LOST when its stamp can't be placed and wendle stepped the
// clock while it may have waited: its reading would be off by that step.
inline constexpr int ARRIVAL_STAMP = 0;
inline constexpr int ARRIVAL_READ = 1;
inline constexpr int ARRIVAL_LOST = 2;
int arrival(const reading& read, timespec& arrived);

// While on, SIGTERM and SIGINT end the process at once, as by default, not between
// broadcasts: the zone discovery, whose postcode program a service's stop ends too, can't
// be finished.
void stop_at_once(bool on);

// Receives datagrams, handing each to handle_datagram, until SIGTERM or SIGINT asks it to
// stop: then the clock's rate is recorded and the process ends with status 0.
[[noreturn]] void receive_loop(int fd, const settings& s);

}  // namespace wendle
