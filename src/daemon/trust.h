// The rules of trust: which server's broadcasts the box follows, and which it passes over
// (a copy, a replay, a server that is not synchronized, one that disagrees, a wild time).
#pragma once

#include "daemon/broadcast.h"
#include "daemon/settings.h"

#include <cstdint>

namespace wendle {

// The last broadcast taken; all zero until the first.
struct last_broadcast {
    std::int32_t stratum;
    peer_address server;
    std::int64_t set_time;   // its UTC time
    std::uint32_t fraction;  // and the fraction of that second, as it came
    bool synchronized;       // its header said its server was synchronized
    std::int64_t taken_ns;   // when it arrived, on CLOCK_MONOTONIC; 0 before the first
};

extern last_broadcast last;

// How closely a run's arrivals must keep the pace of its transmit times: the gap between
// two arrivals, on the monotonic clock, within PACE_TOLERANCE_MS plus PACE_TOLERANCE_PPM of
// the gap between their transmit times. A server's clock and the box's each run within
// 500 ppm of true (1000 between them); the fixed part is what delivery over a local network
// and a busy box may add to one gap and not the other.
inline constexpr std::int64_t PACE_TOLERANCE_MS = 250;
inline constexpr std::int64_t PACE_TOLERANCE_PPM = 1000;

// A server's pace before two of its broadcasts have shown it: NTP's longest usual interval.
inline constexpr std::int64_t SILENT_SECONDS = 1024;

// A followed server is gone once it has been silent for FOLLOWED_PACES of its intervals (the
// longest of its last few): a broadcast or two lost on a LAN is ordinary, four in a row is a
// server that stopped or a box that no longer hears it. Before its pace is known, and at
// the most, for FOLLOWED_PACES of NTP's longest usual intervals.
inline constexpr std::int64_t FOLLOWED_PACES = 4;

// How far another server's time may lie from the followed one's (the last broadcast taken,
// moved on by the time since) and still be the same time: the acceptance window.
inline constexpr std::int64_t ACCEPT_WINDOW_SECONDS = 600;

// A broadcast that would move the clock by more than this is wild (a server's year 2000, a
// GPS receiver's week rollover, 1900 from a server without its source): taken only once
// BROADCASTS_TO_CONFIRM of its sender's broadcasts at their own pace agree. NTP's panic
// threshold: further than any clock that was ever set runs off in a silence.
inline constexpr std::int64_t WILD_SECONDS = 1000;
inline constexpr std::int32_t BROADCASTS_TO_CONFIRM = 3;

// Whether the broadcast's header says its server is synchronized: no alarm (leap indicator
// 3), a stratum from 1 to 15, and a root distance within the kernel's limit.
bool synchronized_server(const time_broadcast& b);

// Whether the broadcast is the last one taken, heard again (the box on two interfaces of
// one LAN): the same sender and the same transmit time, seconds and fraction.
bool is_copy(const time_broadcast& b);

// Whether the broadcast's time goes back on the last one taken (not later than it).
bool behind_last(const time_broadcast& b);

// With keys: whether an authenticated broadcast is to be dropped as a replay, before the
// acceptance rule. One whose transmit time, seconds and fraction, is not later than the last
// broadcast taken, from any sender (the MAC does not cover the sender's address), goes back;
// it is dropped unless it is the BROADCASTS_TO_CONFIRM-th in a row from its sender to go
// back, each later than the one before and each arriving at the pace its transmit time says
// (PACE_TOLERANCE), and the broadcasts later than the last taken have stopped coming for
// half as long again as their longest recent gap: that server's own clock was set back, and
// it broadcasts at its own pace. Then b.confirmed is set. A replay between genuine
// broadcasts never gets that far, nor does a recorded run played back in a burst. Only a
// broadcast the box could follow counts as a later one still coming: not one from a server
// that is not synchronized while one that is is followed, nor one far from the followed
// time. arrival_ns: when the broadcast was read, on CLOCK_MONOTONIC.
bool replayed(time_broadcast& b, std::int64_t arrival_ns);

// The acceptance rule: whether to take the broadcast, arrived at arrival_ns (monotonic).
// - The first broadcast after a start is taken.
// - The followed server (the last one taken) is taken again.
// - While the followed server is heard (FOLLOWED_PACES): one that is not synchronized
//   never displaces one that is; another whose time lies more than ACCEPT_WINDOW_SECONDS
//   from the followed time is not taken, said once a pair; a server nearer the reference
//   (stratum 0 counting as 16) is taken at once; others are not.
// - Once it is silent, any other server may take its place, a far one too, as a box whose
//   server went wrong and silent must be corrected.
// - A synchronized server displaces one that is not.
// Then, whichever the server, a broadcast more than WILD_SECONDS from the followed time is
// taken only once confirmed by its sender's pace, said when it waits and when it is followed.
bool accepted(time_broadcast& b, std::int64_t arrival_ns, const settings& s);

// One line of what the box does with its servers: standard output in debug mode, else
// syslog at priority.
void say_line(const settings& s, int priority, const char* text);

// How long the followed server may be silent and still be heard (FOLLOWED_PACES of its
// intervals), in nanoseconds.
std::int64_t followed_hold_ns();

// Records that the broadcast, arrived at arrival_ns, was taken.
void note_taken(const time_broadcast& b, std::int64_t arrival_ns);

// Forgets every server heard, as at a start (for a fuzzer's each input).
void forget_servers();

}  // namespace wendle
